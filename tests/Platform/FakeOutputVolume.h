#pragma once

#include "Platform/OutputVolume.h"

#include <map>

// Outputs and their volumes in memory; a write can be made to fail.
class FakeOutputVolume final : public OutputVolume {
public:
    std::map<QString, float> volumes;
    std::optional<QString> defaultName;
    int writeStatus = 0; // what setVolume answers; non-zero leaves the volume alone
    int writes = 0;

    std::optional<QString> defaultOutput() override { return defaultName; }
    std::optional<float> volume(const QString& output) override {
        const auto found = volumes.find(output);
        return found == volumes.end() ? std::nullopt : std::optional<float>(found->second);
    }
    int setVolume(const QString& output, float value) override {
        ++writes;
        if (writeStatus != 0)
            return writeStatus;
        if (!volumes.contains(output))
            return -5;
        volumes[output] = value;
        return 0;
    }
};
