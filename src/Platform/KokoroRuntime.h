#pragma once

#include "Platform/ComputeUnits.h"
#include "Support/Result.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// The Kokoro voice as read-aloud uses it: load the voice from its two folders (the weights, then
// the phoneme manifest; ModelCatalog::kokoroDirs()), then synthesise English text at a speaking
// rate into 24 kHz mono samples. load() and synthesize() block and run off the main thread; a
// loaded voice is immutable and may be used from several threads.

class KokoroVoice {
public:
    static constexpr int sampleRate = 24'000;

    virtual ~KokoroVoice() = default;
    // speed > 0 (1.0 is the voice's own rate). When `stop` is given and becomes true, the
    // synthesis gives up between its stages.
    virtual Result<std::vector<float>> synthesize(const std::string& text, double speed,
                                                  const std::atomic<bool>* stop) const = 0;
};

class KokoroRuntime {
public:
    // The two errors of a text too long for one pass (more phonemes than the voice takes, or more
    // sound than it makes at once); read-aloud splits such a text and tries the pieces.
    static constexpr int tooManyPhonemesCode = 27;
    static constexpr int tooManyFramesCode = 28;
    static bool isTooLong(const CorvalenError& error) {
        return error.code == tooManyPhonemesCode || error.code == tooManyFramesCode;
    }

    // The phoneme folder's manifest names the phonemes this build makes ("en-us" through
    // "espeak-ng") and espeak-ng starts its English voice; else the sentence saying what to do.
    // Every runtime's load() checks this first.
    static Result<void> checkPhonemes(const std::filesystem::path& phonemeFolder);

    virtual ~KokoroRuntime() = default;
    virtual bool isAvailable() const = 0;
    virtual Result<std::shared_ptr<const KokoroVoice>> load(const std::filesystem::path& voiceFolder,
                                                            const std::filesystem::path& phonemeFolder,
                                                            ComputeUnits units) = 0;
};
