#pragma once

#include "Platform/CohereRuntime.h"
#include "Platform/KokoroRuntime.h"
#include "Platform/ParakeetRuntime.h"
#include "Platform/WhisperRuntime.h"

#include <memory>

// The speech runtimes this build has. A family whose runtime has not landed gets one that says
// so: isAvailable() is false and any load fails with the sentence naming what is missing.
namespace SpeechRuntimes {

inline constexpr int unavailableCode = 8;

std::shared_ptr<WhisperRuntime> whisper();
std::shared_ptr<ParakeetRuntime> parakeet();
std::shared_ptr<CohereRuntime> cohere();
std::shared_ptr<KokoroRuntime> kokoro();

// "<Family> models can’t run on this computer yet — choose another model for this mode."
CorvalenError unavailable(const char* family);

} // namespace SpeechRuntimes
