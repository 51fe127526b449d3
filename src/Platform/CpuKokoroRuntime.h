#pragma once

#include "Platform/KokoroRuntime.h"

// The Kokoro voice on the CPU: espeak-ng's phonemes for the text, then the speech library's
// network for the sound. All compute units run it the same way.
class CpuKokoroRuntime final : public KokoroRuntime {
public:
    bool isAvailable() const override { return true; }
    Result<std::shared_ptr<const KokoroVoice>> load(const std::filesystem::path& voiceFolder,
                                                    const std::filesystem::path& phonemeFolder,
                                                    ComputeUnits units) override;
};
