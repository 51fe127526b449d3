#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class CohereVocabulary;

// Where a pass gets its next logits from: the model's decoder with its caches, or a script in
// tests.
class CohereLogitSource {
public:
    virtual ~CohereLogitSource() = default;
    // The most tokens one pass holds, prompt included.
    virtual int contextSize() const = 0;
    // Runs `tokens` after those fed so far; returns the logits [vocabulary] after the last one.
    virtual std::vector<float> feed(std::span<const int> tokens) = 0;
};

struct CohereDecodeOptions {
    std::string language = "en";
    int maxNewTokens = 108; // per pass
    float repetitionPenalty = 1.1f;
    int noRepeatNgramSize = 3;
};

// Seconds spent in each stage of one transcription.
struct CohereTimings {
    double encoder = 0; // front end, encoder and the decoder's keys and values of its output
    double decoder = 0;
};

struct CohereTranscript {
    std::string text;
    // Passes that reached the token limit without the end token and were cut in two.
    int cutPasses = 0;
};

// The decoder of one pass over `audio` (at most 35 s), or null when the audio holds nothing to
// hear (no frame, or features without any variation: digital silence).
using CoherePassOpener =
    std::function<std::unique_ptr<CohereLogitSource>(std::span<const float> audio, CohereTimings* timings)>;

namespace coheredecoding {

// The decoder's prompt for `language` (one of the model's 14 codes). Throws SpeechError when the
// vocabulary lacks a prompt piece or the language.
std::vector<int> prompt(const CohereVocabulary& vocabulary, std::string_view language);
// The end token. Throws SpeechError when the vocabulary has none.
int endToken(const CohereVocabulary& vocabulary);

// The repetition penalty on every token fed so far (divided when positive, multiplied when
// negative), then the ban of each token that would repeat an n-gram already fed.
void processLogits(std::span<float> logits, std::span<const int> fed, float repetitionPenalty, int ngramSize);

struct Pass {
    std::vector<int> tokens; // without the prompt and the end token
    bool ended = false;      // the end token came, or nothing more fits the decoder's context
};
// Greedy decoding after `prompt`, at most options.maxNewTokens tokens.
Pass decode(CohereLogitSource& source, std::span<const int> prompt, int endToken,
            const CohereDecodeOptions& options);

// Whole takes: one pass up to 30 s, else chunks of at most 35 s cut at the quietest 0.1 s of the
// 5 s before each limit. A pass that reaches the token limit without the end token is cut at its
// quietest moment near the middle and both halves decoded again, down to passes of 5 s.
// Texts are joined by a space, by nothing for "ja" and "zh".
CohereTranscript transcribe(const CoherePassOpener& open, const CohereVocabulary& vocabulary,
                            std::span<const float> samples, const CohereDecodeOptions& options,
                            CohereTimings* timings = nullptr);

// Joins the texts of consecutive passes for `language`.
std::string join(const std::vector<std::string>& texts, std::string_view language);

inline constexpr std::size_t sampleRate = 16000;
inline constexpr std::size_t onePassSamples = 30 * sampleRate;
inline constexpr std::size_t chunkSamples = 35 * sampleRate;
inline constexpr std::size_t cutSearchSamples = 5 * sampleRate;
inline constexpr std::size_t shortestCutPass = 5 * sampleRate;

} // namespace coheredecoding
