#pragma once

#include "Speech/Matrix.h"

#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class WhisperLogitSource;
class WhisperTextTokenizer;

// The control tokens of a Whisper vocabulary, found by their texts in the tokenizer.
struct WhisperSpecialTokens {
    int endOfText = -1;
    int startOfTranscript = -1;
    int translate = -1;
    int transcribe = -1;
    int startOfPrevious = -1;
    int noSpeech = -1;
    int noTimestamps = -1;
    int timestampBegin = -1; // "<|0.00|>"; every id from here on is a time, 20 ms apart
    std::vector<std::pair<std::string, int>> languages; // ("en", id of "<|en|>") in vocabulary order
    bool multilingual = true;

    // Throws SpeechError when the tokenizer lacks the tokens a decoding needs.
    static WhisperSpecialTokens of(const WhisperTextTokenizer& tokenizer, int vocabSize);
    std::optional<int> language(std::string_view code) const;
    std::string languageCode(int token) const;
};

// How one 30 s window is decoded.
struct WhisperWindowOptions {
    std::optional<int> language; // its token; none for a model that has none (English only)
    bool translate = false;
    bool timestamps = true;
    std::vector<int> prompt; // previous-text tokens, the custom vocabulary
    float temperature = 0.0f;
    int topK = 5;
    int sampleLength = 224;
    std::optional<float> maxInitialTimestamp;
    bool suppressBlank = false;
    std::vector<int> suppressTokens;
};

struct WhisperWindowResult {
    std::vector<int> tokens; // the sampled tokens, with the closing end-of-text when the model ended
    std::string text;
    float temperature = 0;
    double sumLogProbability = 0;
    double averageLogProbability = 0;
    double firstTokenLogProbability = 0;
    double noSpeechProbability = 0;
    double compressionRatio = 0;
};

// The thresholds of the temperature fallback.
struct WhisperFallback {
    float temperatureIncrement = 0.2f;
    int count = 5;
    std::optional<float> compressionRatioThreshold = 2.4f;
    std::optional<float> logProbabilityThreshold = -1.0f;
    std::optional<float> firstTokenLogProbabilityThreshold = -1.5f;
    std::optional<float> noSpeechThreshold = 0.6f;
};

namespace whisperdecoding {

// [start of previous, prompt tail...] start of transcript, language, task [, no timestamps].
std::vector<int> initialTokens(const WhisperSpecialTokens& specials, const WhisperWindowOptions& options,
                               int contextSize, int* startOfTranscriptIndex);

// Masks what may not come next: control tokens, the suppressed tokens and, with timestamps,
// the rules that keep them paired, non-decreasing and first.
void applyRules(std::span<float> logits, std::span<const int> sampled, const WhisperSpecialTokens& specials,
                const WhisperWindowOptions& options, std::span<const int> blankTokens);

// The language token the decoder finds most likely after the start of transcript alone.
int detectLanguage(WhisperLogitSource& source, const WhisperSpecialTokens& specials);

// Decodes one window at options.temperature: greedy at 0, else top-K sampling from `random`.
WhisperWindowResult decodeWindow(WhisperLogitSource& source, const WhisperSpecialTokens& specials,
                                 const WhisperTextTokenizer& tokenizer, const WhisperWindowOptions& options,
                                 std::mt19937& random);

// Decodes at the options' temperature and, while the result looks like a failure (too repetitive,
// too unlikely, an unlikely first token) and is not silence, again at higher temperatures. The
// prompt's decoder cache is computed once. Sampling is seeded with `seed`: runs repeat.
WhisperWindowResult decodeWithFallback(WhisperLogitSource& source, const WhisperSpecialTokens& specials,
                                       const WhisperTextTokenizer& tokenizer, WhisperWindowOptions options,
                                       const WhisperFallback& fallback, std::uint32_t seed);

// Whether a decoding looks like a failure by the fallback's thresholds (too repetitive, too
// unlikely, an unlikely first token) without being silence.
bool looksFailed(const WhisperWindowResult& result, const WhisperFallback& fallback);

// UTF-8 length over zlib-compressed length: high for repetitive text.
double compressionRatio(std::string_view text);

struct Segment {
    double start = 0;
    double end = 0;
    std::string text;
};

// The segments of a window's tokens (timestamps pair up around each one's text) and how many
// feature frames (10 ms) the window consumed: up to the last closed segment, or all of it.
std::vector<Segment> segments(std::span<const int> tokens, const WhisperSpecialTokens& specials,
                              const WhisperTextTokenizer& tokenizer, double offsetSeconds, int windowFrames,
                              int* consumedFrames);

} // namespace whisperdecoding
