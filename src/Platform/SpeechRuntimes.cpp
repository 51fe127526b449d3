#include "Platform/SpeechRuntimes.h"

#include "Platform/CpuCohereRuntime.h"
#include "Platform/CpuKokoroRuntime.h"
#include "Platform/CpuParakeetRuntime.h"
#include "Platform/CpuWhisperRuntime.h"

#include <string>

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
    return std::make_shared<CpuKokoroRuntime>();
}

CorvalenError unavailable(const char* family) {
    return CorvalenError{unavailableCode,
                         std::string(family) +
                             " models can’t run on this computer yet — choose another model for "
                             "this mode."};
}

} // namespace SpeechRuntimes
