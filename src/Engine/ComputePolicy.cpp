#include "Engine/ComputePolicy.h"

#include "Platform/SystemInfo.h"
#include "Support/CVLog.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"

namespace {

constexpr int lastVersionWithNeuralEngine = 26;

QString key(const char* name) {
    return QString::fromLatin1(name);
}

} // namespace

QString rawValue(ComputeUnitsSetting setting) {
    switch (setting) {
    case ComputeUnitsSetting::automatic:
        return QStringLiteral("auto");
    case ComputeUnitsSetting::neuralEngine:
        return QStringLiteral("neuralEngine");
    case ComputeUnitsSetting::cpuAndGPU:
        return QStringLiteral("cpuAndGPU");
    }
    return QStringLiteral("auto");
}

std::optional<ComputeUnitsSetting> computeUnitsSettingFromRaw(const QString& raw) {
    for (ComputeUnitsSetting setting :
         {ComputeUnitsSetting::automatic, ComputeUnitsSetting::neuralEngine, ComputeUnitsSetting::cpuAndGPU})
        if (rawValue(setting) == raw)
            return setting;
    return std::nullopt;
}

namespace ComputePolicy {

ComputeUnitsSetting setting() {
    return computeUnitsSettingFromRaw(PreferenceKeys::computeUnits())
        .value_or(ComputeUnitsSetting::automatic);
}

bool neuralEnginePreferred() {
    switch (setting()) {
    case ComputeUnitsSetting::automatic:
        return SystemInfo::operatingSystemMajorVersion() <= lastVersionWithNeuralEngine;
    case ComputeUnitsSetting::neuralEngine:
        return true;
    case ComputeUnitsSetting::cpuAndGPU:
        return false;
    }
    return false;
}

ComputeUnits whisperUnits() {
    return neuralEnginePreferred() ? ComputeUnits::all : ComputeUnits::cpuAndGPU;
}
ComputeUnits parakeetUnits() {
    return neuralEnginePreferred() ? ComputeUnits::all : ComputeUnits::cpuOnly;
}
ComputeUnits cohereUnits() {
    return neuralEnginePreferred() ? ComputeUnits::all : ComputeUnits::cpuOnly;
}

bool loadNeedsCrashMarker() {
    return neuralEnginePreferred() && SystemInfo::operatingSystemMajorVersion() > lastVersionWithNeuralEngine;
}

void recoverFromANECrash() {
    Preferences& defaults = Preferences::standard();
    if (!PreferenceKeys::aneLoadAttemptInFlight())
        return;
    defaults.remove(key(PreferenceKeys::aneLoadAttemptInFlightKey));
    if (setting() != ComputeUnitsSetting::neuralEngine)
        return;
    defaults.set(key(PreferenceKeys::computeUnitsKey), "auto");
    CVLog::emit(std::string_view(
                    "previous launch crashed preparing models on the neural accelerator — compute reset to "
                    "Automatic"),
                true);
}

QString describe() {
    const bool onNeuralEngine = neuralEnginePreferred() && SystemInfo::hasNeuralEngine();
    const QString path = onNeuralEngine ? QStringLiteral("neural accelerator") : QStringLiteral("CPU/GPU");
    QString origin;
    switch (setting()) {
    case ComputeUnitsSetting::neuralEngine:
        origin = QStringLiteral("forced (neural accelerator)");
        break;
    case ComputeUnitsSetting::cpuAndGPU:
        origin = QStringLiteral("forced (CPU & GPU)");
        break;
    case ComputeUnitsSetting::automatic:
        origin = SystemInfo::operatingSystemMajorVersion() <= lastVersionWithNeuralEngine
                     ? QStringLiteral("auto")
                     : QStringLiteral("auto — neural accelerator disabled on Linux 27+");
        break;
    }
    return path + QStringLiteral(" · ") + origin;
}

} // namespace ComputePolicy
