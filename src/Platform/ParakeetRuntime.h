#pragma once

#include "Platform/ComputeUnits.h"
#include "Support/Result.h"

#include <QString>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

// The Parakeet TDT recogniser as the engine uses it: load the ".nemo" archive of a version from
// its folder, then transcribe 16 kHz mono samples with a fresh decoder state and an optional
// language hint. load() and transcribe() block and run off the main thread.

class ParakeetDecoderState {
public:
    virtual ~ParakeetDecoderState() = default;
};

class ParakeetRecognizer {
public:
    virtual ~ParakeetRecognizer() = default;
    virtual int decoderLayerCount() const = 0;
    virtual Result<std::unique_ptr<ParakeetDecoderState>> makeDecoderState(int layerCount) const = 0;
    // language: a two-letter code of the supported set, or none for detection.
    virtual Result<QString> transcribe(const std::vector<float>& samples, ParakeetDecoderState& state,
                                       const std::optional<QString>& language) = 0;
};

class ParakeetRuntime {
public:
    virtual ~ParakeetRuntime() = default;
    virtual bool isAvailable() const = 0;
    // version: 2 or 3.
    virtual Result<std::shared_ptr<ParakeetRecognizer>> load(const std::filesystem::path& folder, int version,
                                                             ComputeUnits units) = 0;
};
