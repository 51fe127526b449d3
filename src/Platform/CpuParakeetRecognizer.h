#pragma once

#include "Platform/ParakeetRuntime.h"

#include <memory>

class ParakeetModel;

// One loaded Parakeet model. The model keeps its decoding state inside each call, so the decoder
// state the engine asks for only carries the layer count it was made for.
class CpuParakeetRecognizer final : public ParakeetRecognizer {
public:
    explicit CpuParakeetRecognizer(std::shared_ptr<const ParakeetModel> model);

    int decoderLayerCount() const override;
    Result<std::unique_ptr<ParakeetDecoderState>> makeDecoderState(int layerCount) const override;
    // The network has no language input (version 3 recognises the language itself, version 2 is
    // English only); the hint is passed on as the user chose it.
    Result<QString> transcribe(const std::vector<float>& samples, ParakeetDecoderState& state,
                               const std::optional<QString>& language) override;

private:
    std::shared_ptr<const ParakeetModel> m_model;
};
