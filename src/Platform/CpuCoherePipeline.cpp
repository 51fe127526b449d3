#include "Platform/CpuCoherePipeline.h"

#include "Speech/CohereModel.h"
#include "Speech/PackedLinear.h"

#include <cstdio>
#include <exception>
#include <new>

namespace {

constexpr int transcriptionFailedCode = CohereModel::unreadableModelCode;

class CpuCohereModels final : public CohereModels {
public:
    explicit CpuCohereModels(std::shared_ptr<const CohereModel> model) : model(std::move(model)) {}
    std::string description() const override {
        // fp32 doubles the memory, so the log says why when the processor left no choice.
        const bool bf16 = model->precision() == WeightPrecision::bf16;
        char size[32];
        std::snprintf(size, sizeof size, "%.1f GB packed",
                      static_cast<double>(model->packedWeightBytes()) / 1e9);
        return std::string(bf16                 ? "bf16, "
                           : cpuHasNativeBf16() ? "fp32, "
                                                : "fp32 (no native bf16 here), ") +
               size;
    }
    const std::shared_ptr<const CohereModel> model;
};

} // namespace

Result<std::shared_ptr<CohereModels>> CpuCoherePipeline::load(const std::filesystem::path& encoderFolder,
                                                              const std::filesystem::path&,
                                                              const std::filesystem::path&, int,
                                                              ComputeUnits) {
    CohereMelSettings mel;
    mel.sampleRate = m_mel.sampleRate;
    mel.windowLength = m_mel.windowLength;
    mel.hopLength = m_mel.hopLength;
    mel.melBands = m_mel.melBands;
    mel.lowestFrequency = m_mel.lowestFrequency;
    mel.highestFrequency = m_mel.highestFrequency;
    mel.preEmphasis = m_mel.preEmphasis;
    mel.magnitudePower = m_mel.magnitudePower;
    mel.logZeroGuard = m_mel.logZeroGuard;
    mel.normalisationEpsilon = m_mel.normalisationEpsilon;
    try {
        Result<std::shared_ptr<const CohereModel>> model =
            CohereModel::load(encoderFolder, WeightPrecision::automatic, mel);
        if (!model)
            return model.error();
        return std::shared_ptr<CohereModels>(std::make_shared<CpuCohereModels>(model.value()));
    } catch (const std::bad_alloc&) {
        return CorvalenError{CohereModel::unreadableModelCode,
                             "There is not enough memory to load the speech model."};
    } catch (const std::exception&) {
        return CorvalenError{CohereModel::unreadableModelCode,
                             "The speech model in " + encoderFolder.string() + " could not be read."};
    }
}

Result<CohereTranscription> CpuCoherePipeline::transcribeLong(const std::vector<float>& samples,
                                                              const CohereModels& models,
                                                              const QString& language, int maxNewTokens,
                                                              float repetitionPenalty,
                                                              int noRepeatNgramSize) {
    const auto* own = dynamic_cast<const CpuCohereModels*>(&models);
    if (!own)
        return CorvalenError{transcriptionFailedCode,
                             "The Cohere Transcribe model belongs to another runtime."};
    CohereDecodeOptions options;
    options.language = language.toStdString();
    options.maxNewTokens = maxNewTokens;
    options.repetitionPenalty = repetitionPenalty;
    options.noRepeatNgramSize = noRepeatNgramSize;
    try {
        CohereTimings timings;
        const CohereTranscript transcript = own->model->transcribe(samples, options, &timings);
        CohereTranscription out;
        out.text = QString::fromStdString(transcript.text);
        out.encoderSeconds = timings.encoder;
        out.decoderSeconds = timings.decoder;
        out.cutPasses = transcript.cutPasses;
        return out;
    } catch (const std::bad_alloc&) {
        return CorvalenError{transcriptionFailedCode, "There is not enough memory to transcribe this take."};
    } catch (const std::exception&) {
        return CorvalenError{transcriptionFailedCode, "The speech model could not transcribe this take."};
    }
}
