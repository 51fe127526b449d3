#include "Platform/CpuParakeetRecognizer.h"

#include "Speech/ParakeetConfig.h"
#include "Speech/ParakeetModel.h"

#include <exception>
#include <new>
#include <string>

namespace {

constexpr int transcriptionFailedCode = 21;

class LayerCountState final : public ParakeetDecoderState {
public:
    explicit LayerCountState(int layers) : layers(layers) {}
    const int layers;
};

} // namespace

CpuParakeetRecognizer::CpuParakeetRecognizer(std::shared_ptr<const ParakeetModel> model)
    : m_model(std::move(model)) {}

int CpuParakeetRecognizer::decoderLayerCount() const {
    return m_model->config().predictionLayers;
}

Result<std::unique_ptr<ParakeetDecoderState>> CpuParakeetRecognizer::makeDecoderState(int layerCount) const {
    if (layerCount != decoderLayerCount())
        return CorvalenError{transcriptionFailedCode, "The decoder of this model has " +
                                                          std::to_string(decoderLayerCount()) +
                                                          " layers, not " + std::to_string(layerCount) + "."};
    return std::unique_ptr<ParakeetDecoderState>(std::make_unique<LayerCountState>(layerCount));
}

Result<QString> CpuParakeetRecognizer::transcribe(const std::vector<float>& samples,
                                                  ParakeetDecoderState& state,
                                                  const std::optional<QString>& language) {
    const auto* own = dynamic_cast<const LayerCountState*>(&state);
    if (!own || own->layers != decoderLayerCount())
        return CorvalenError{transcriptionFailedCode, "The decoder state belongs to another model."};
    const std::string code = language ? language->toStdString() : std::string();
    try {
        return QString::fromStdString(m_model->transcribe(samples, code).text);
    } catch (const std::bad_alloc&) {
        return CorvalenError{transcriptionFailedCode, "There is not enough memory to transcribe this take."};
    } catch (const std::exception&) {
        return CorvalenError{transcriptionFailedCode, "The speech model could not transcribe this take."};
    }
}
