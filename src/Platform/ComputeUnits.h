#pragma once

// Where a speech model may run. On Linux every runtime runs on all CPU cores whatever the value;
// the value still decides whether a loaded model must be loaded again after the user changes the
// compute preference, so a later accelerator backend finds the same rule in place.
enum class ComputeUnits { all, cpuAndGPU, cpuOnly };
