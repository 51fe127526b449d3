#include "Platform/SystemInfo.h"

#include <atomic>

namespace {

constexpr int linuxReportedVersion = 26;

// -1 means "no override".
std::atomic<int> versionOverride{-1};
std::atomic<int> minorVersionOverride{-1};
std::atomic<int> neuralEngineOverride{-1};

} // namespace

namespace SystemInfo {

int operatingSystemMajorVersion() {
    const int overridden = versionOverride.load();
    return overridden >= 0 ? overridden : linuxReportedVersion;
}

int operatingSystemMinorVersion() {
    const int overridden = minorVersionOverride.load();
    return overridden >= 0 ? overridden : 0;
}

bool hasNeuralEngine() {
    const int overridden = neuralEngineOverride.load();
    return overridden >= 0 ? overridden == 1 : false;
}

void setOperatingSystemMajorVersionForTesting(std::optional<int> version) {
    versionOverride = version.value_or(-1);
}

void setOperatingSystemMinorVersionForTesting(std::optional<int> version) {
    minorVersionOverride = version.value_or(-1);
}

void setHasNeuralEngineForTesting(std::optional<bool> present) {
    neuralEngineOverride = present ? (*present ? 1 : 0) : -1;
}

} // namespace SystemInfo
