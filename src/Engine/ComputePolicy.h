#pragma once

#include "Platform/ComputeUnits.h"

#include <QString>
#include <optional>

// The user's compute preference, as stored under "computeUnits".
enum class ComputeUnitsSetting { automatic, neuralEngine, cpuAndGPU };

QString rawValue(ComputeUnitsSetting setting);
std::optional<ComputeUnitsSetting> computeUnitsSettingFromRaw(const QString& raw);

// One rule, read afresh at every load, decides whether a speech model goes to the neural
// accelerator; it also keeps the marker that undoes a forced accelerator path that crashed the
// last run. Reads are safe from any thread; recoverFromANECrash() runs on the main thread at launch.
namespace ComputePolicy {

ComputeUnitsSetting setting();
bool neuralEnginePreferred();

ComputeUnits whisperUnits();
ComputeUnits parakeetUnits();
ComputeUnits cohereUnits();

// Whether a load about to start must be bracketed by the "aneLoadAttemptInFlight" marker.
bool loadNeedsCrashMarker();

void recoverFromANECrash();

// "<path> · <origin>" for the diagnostics report and the engines' log lines. The path says
// "neural accelerator" only when it is preferred and the machine has one.
QString describe();

} // namespace ComputePolicy
