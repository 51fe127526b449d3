#include "Platform/CpuCohereRuntime.h"

#include "Platform/CpuCoherePipeline.h"

std::unique_ptr<CoherePipeline> CpuCohereRuntime::makePipeline(const CohereMelConfiguration& mel) {
    return std::make_unique<CpuCoherePipeline>(mel);
}
