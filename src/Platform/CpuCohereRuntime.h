#pragma once

#include "Platform/CohereRuntime.h"

// Cohere Transcribe on our own CPU speech library: the hub's checkpoint in the model's folder
// (config.json, the tokenizer, the safetensors shards) with its weights mapped. Every call runs on
// all CPU cores, so the decoder variant and the compute units change nothing here (the engine
// still reloads when the units change).
class CpuCohereRuntime final : public CohereRuntime {
public:
    bool isAvailable() const override { return true; }
    std::unique_ptr<CoherePipeline> makePipeline(const CohereMelConfiguration& mel) override;
};
