#include "Platform/CpuKokoroRuntime.h"

#include "Speech/KokoroModel.h"
#include "Speech/KokoroPhonemizer.h"

#include <exception>
#include <new>

namespace {

class CpuKokoroVoice final : public KokoroVoice {
public:
    explicit CpuKokoroVoice(std::shared_ptr<const KokoroModel> model) : m_model(std::move(model)) {}

    Result<std::vector<float>> synthesize(const std::string& text, double speed,
                                          const std::atomic<bool>* stop) const override {
        try {
            const Result<std::string> phonemes = KokoroPhonemizer::phonemize(text);
            if (!phonemes)
                return phonemes.error();
            const std::vector<int> ids = KokoroPhonemizer::tokenIds(phonemes.value(), m_model->vocabulary());
            if (ids.empty())
                return std::vector<float>{};
            Result<std::vector<float>> samples = m_model->synthesize(ids, speed, stop);
            if (samples)
                return samples;
            return asReadAloudError(samples.error());
        } catch (const std::bad_alloc&) {
            return CorvalenError{KokoroModel::unreadableModelCode,
                                 "There is not enough memory to read this aloud."};
        } catch (const std::exception&) {
            return CorvalenError{KokoroModel::unreadableModelCode, "The voice could not read this text."};
        }
    }

private:
    // The library numbers its refusals its own way; read-aloud splits a text only on the two
    // too-long kinds, so those take the runtime's codes and nothing else may look like them.
    static CorvalenError asReadAloudError(CorvalenError error) {
        switch (error.code) {
        case KokoroModel::tooManyPhonemesCode:
            error.code = KokoroRuntime::tooManyPhonemesCode;
            break;
        case KokoroModel::tooManyFramesCode:
            error.code = KokoroRuntime::tooManyFramesCode;
            break;
        default:
            if (KokoroRuntime::isTooLong(error))
                error.code = KokoroModel::unreadableModelCode;
            break;
        }
        return error;
    }

    std::shared_ptr<const KokoroModel> m_model;
};

} // namespace

Result<std::shared_ptr<const KokoroVoice>> CpuKokoroRuntime::load(const std::filesystem::path& voiceFolder,
                                                                  const std::filesystem::path& phonemeFolder,
                                                                  ComputeUnits) {
    if (Result<void> phonemes = checkPhonemes(phonemeFolder); !phonemes)
        return phonemes.error();
    try {
        // The generator, most of a synthesis, in bf16 where the processor multiplies it natively:
        // its waveform stays within the reference's bound there.
        Result<std::shared_ptr<const KokoroModel>> model =
            KokoroModel::load(voiceFolder, WeightPrecision::automatic);
        if (!model)
            return model.error();
        return std::shared_ptr<const KokoroVoice>(std::make_shared<CpuKokoroVoice>(model.value()));
    } catch (const std::bad_alloc&) {
        return CorvalenError{KokoroModel::unreadableModelCode,
                             "There is not enough memory to load the voice."};
    } catch (const std::exception&) {
        return CorvalenError{KokoroModel::unreadableModelCode,
                             "The voice in " + voiceFolder.string() + " could not be read."};
    }
}
