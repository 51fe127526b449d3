#pragma once

#include "Platform/ParakeetRuntime.h"

// Parakeet on our own CPU speech library: the ".nemo" archive the downloader leaves in the
// version's folder is read with its weights mapped, and every call runs on all CPU cores, so the
// compute units change nothing here (the engine still reloads when they change).
class CpuParakeetRuntime final : public ParakeetRuntime {
public:
    bool isAvailable() const override { return true; }
    Result<std::shared_ptr<ParakeetRecognizer>> load(const std::filesystem::path& folder, int version,
                                                     ComputeUnits units) override;
};
