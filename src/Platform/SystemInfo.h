#pragma once

#include <optional>

// Facts about the machine that decide which model paths apply. Any thread.
namespace SystemInfo {

// The operating-system major version the version thresholds of the catalogue, the compute policy
// and the engines compare against. Linux reports 26: the version on which every branch that
// Linux can serve applies.
int operatingSystemMajorVersion();
// The minor version beside it (26.0 on Linux); read-aloud is refused on 26.4 and 26.5.
int operatingSystemMinorVersion();
// Whether the machine has a neural accelerator a model could be placed on. None on Linux yet.
bool hasNeuralEngine();

// Tests exercise the other branches; nothing resets to the real values.
void setOperatingSystemMajorVersionForTesting(std::optional<int> version);
void setOperatingSystemMinorVersionForTesting(std::optional<int> version);
void setHasNeuralEngineForTesting(std::optional<bool> present);

} // namespace SystemInfo
