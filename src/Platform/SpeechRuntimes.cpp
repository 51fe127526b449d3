#include "Platform/SpeechRuntimes.h"

#include "Platform/CpuCohereRuntime.h"
#include "Platform/CpuParakeetRuntime.h"
#include "Platform/CpuWhisperRuntime.h"

#include <string>

namespace {

// The read-aloud voice until its runtime is part of the build: every load says so.
class MissingKokoro final : public KokoroRuntime {
public:
    bool isAvailable() const override { return false; }
    Result<std::shared_ptr<const KokoroVoice>> load(const std::filesystem::path&,
                                                    const std::filesystem::path&, ComputeUnits) override {
        return CorvalenError{SpeechRuntimes::unavailableCode,
                             "The Kokoro voice can’t run on this computer yet."};
    }
};

} // namespace

namespace SpeechRuntimes {

std::shared_ptr<WhisperRuntime> whisper() {
    return std::make_shared<CpuWhisperRuntime>();
}
std::shared_ptr<ParakeetRuntime> parakeet() {
    return std::make_shared<CpuParakeetRuntime>();
}
std::shared_ptr<CohereRuntime> cohere() {
    return std::make_shared<CpuCohereRuntime>();
}
std::shared_ptr<KokoroRuntime> kokoro() {
    return std::make_shared<MissingKokoro>();
}

CorvalenError unavailable(const char* family) {
    return CorvalenError{unavailableCode,
                         std::string(family) +
                             " models can’t run on this computer yet — choose another model for "
                             "this mode."};
}

} // namespace SpeechRuntimes
