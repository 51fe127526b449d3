#pragma once

#include "Platform/WhisperRuntime.h"

// Whisper checkpoints in the hub's layout (config.json, tokenizer.json, model.safetensors or its
// shards) on our own CPU runtime. The compute units do not change where it runs.
class CpuWhisperRuntime final : public WhisperRuntime {
public:
    bool isAvailable() const override { return true; }
    Result<std::shared_ptr<WhisperRecognizer>> load(const WhisperConfiguration& configuration) override;
};
