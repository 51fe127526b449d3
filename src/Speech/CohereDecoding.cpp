/*
 * Turns audio samples into text by greedy decoding. transcribe() splits long audio into chunks,
 * and a Walk runs each chunk through the opener, decode() and the vocabulary. decode() feeds the
 * prompt once and then one token at a time, adjusting each step's logits with processLogits()
 * before taking the highest. A pass that reaches the token limit without ending is cut near its
 * quietest middle, and both halves are decoded again recursively. join() glues the pass texts
 * together.
 */
#include "Speech/CohereDecoding.h"

#include "Speech/CohereVocabulary.h"
#include "Speech/SpeechError.h"
#include "Speech/WhisperTranscriber.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Trailing whitespace always goes; leading whitespace goes only when `front` is set.
std::string trimmed(const std::string& text, bool front) {
    std::size_t begin = 0, end = text.size();
    while (front && begin < end && isSpace(text[begin]))
        ++begin;
    while (end > begin && isSpace(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// The middle of the quietest 0.1 s of audio[from, to).
std::size_t quietest(std::span<const float> audio, std::size_t from, std::size_t to) {
    // Windows of 1600 samples step by 800, overlapping by half, and ties keep the earliest window.
    // A range shorter than one window yields its midpoint.
    constexpr std::size_t frame = coheredecoding::sampleRate / 10;
    std::size_t cut = (from + to) / 2;
    double lowest = std::numeric_limits<double>::infinity();
    for (std::size_t at = from; at + frame <= to; at += frame / 2) {
        double energy = 0;
        for (std::size_t i = at; i < at + frame; ++i)
            energy += double(audio[i]) * audio[i];
        if (energy < lowest) {
            lowest = energy;
            cut = at + frame / 2;
        }
    }
    return cut;
}

// The first half of a cut always finishes before the second starts, so texts stay in audio order;
// cuts counts nested splits too.
struct Walk {
    const CoherePassOpener& open;
    const CohereVocabulary& vocabulary;
    const CohereDecodeOptions& options;
    CohereTimings* timings;
    std::vector<int> prompt;
    int end;
    std::vector<std::string> texts;
    int cuts = 0;

    void pass(std::span<const float> audio) {
        std::unique_ptr<CohereLogitSource> source = open(audio, timings);
        if (!source)
            return;
        const auto start = Clock::now();
        const coheredecoding::Pass decoded = coheredecoding::decode(*source, prompt, end, options);
        if (timings)
            timings->decoder += since(start);
        // The decoder is released before any halves open theirs.
        source.reset();
        // A pass that ran out of tokens lost its end: the limit holds per pass, so a long or quick
        // stretch is heard again as two shorter ones.
        if (!decoded.ended && audio.size() > coheredecoding::shortestCutPass) {
            // Near the middle, so that halves of a long pass stay alike and few cuts are needed.
            const std::size_t n = audio.size();
            // Only the middle half is searched: for 160000 samples the cut falls between 40000 and
            // 120000.
            const std::size_t cut = quietest(audio, n / 4, 3 * n / 4);
            ++cuts;
            pass(audio.first(cut));
            pass(audio.subspan(cut));
            return;
        }
        texts.push_back(vocabulary.decode(decoded.tokens));
    }
};

} // namespace

namespace coheredecoding {

std::vector<int> prompt(const CohereVocabulary& vocabulary, std::string_view language) {
    // The language code appears twice among the ten pieces. A missing language gets its own
    // message, while any other missing piece is named.
    const std::string code = "<|" + std::string(language) + "|>";
    const std::vector<std::string> pieces = {
        "\xe2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", code, code,
        "<|pnc|>",      "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>"};
    std::vector<int> ids;
    for (const std::string& piece : pieces) {
        const auto id = vocabulary.id(piece);
        if (!id) {
            if (piece == code)
                throw SpeechError("This Cohere Transcribe model does not know the language \"" +
                                  std::string(language) + "\".");
            throw SpeechError("The model's tokenizer lacks its prompt token " + piece + ".");
        }
        ids.push_back(*id);
    }
    return ids;
}

int endToken(const CohereVocabulary& vocabulary) {
    const auto id = vocabulary.id("<|endoftext|>");
    if (!id)
        throw SpeechError("The model's tokenizer lacks its end token <|endoftext|>.");
    return *id;
}

void processLogits(std::span<float> logits, std::span<const int> fed, float repetitionPenalty,
                   int ngramSize) {
    const int vocab = static_cast<int>(logits.size());
    // Each distinct token is penalised once however often it was fed, ids outside the logits are
    // skipped, and the prompt counts as fed. With 1.1, a logit of 2.2 becomes 2.0 and −1.1 becomes
    // −1.21.
    if (repetitionPenalty != 1.0f) {
        std::set<int> seen;
        for (int token : fed) {
            if (token < 0 || token >= vocab || !seen.insert(token).second)
                continue;
            float& value = logits[static_cast<std::size_t>(token)];
            value = value < 0 ? value * repetitionPenalty : value / repetitionPenalty;
        }
    }
    const std::size_t n = static_cast<std::size_t>(std::max(ngramSize, 0));
    // For n = 3 and fed a b c a b, the tail a b matches at 0, so c is banned. With n = 1 the tail
    // is empty and every fed token is banned.
    if (n == 0 || fed.size() + 1 < n)
        return;
    // The last n − 1 tokens, and every earlier place they were followed by a token.
    const std::span<const int> tail = fed.last(n - 1);
    for (std::size_t i = 0; i + n <= fed.size(); ++i) {
        if (std::equal(tail.begin(), tail.end(), fed.begin() + static_cast<std::ptrdiff_t>(i))) {
            const int banned = fed[i + n - 1];
            if (banned >= 0 && banned < vocab)
                logits[static_cast<std::size_t>(banned)] = -std::numeric_limits<float>::infinity();
        }
    }
}

Pass decode(CohereLogitSource& source, std::span<const int> prompt, int endToken,
            const CohereDecodeOptions& options) {
    Pass pass;
    std::vector<int> fed(prompt.begin(), prompt.end());
    std::vector<float> logits = source.feed(prompt);
    while (static_cast<int>(pass.tokens.size()) < options.maxNewTokens) {
        processLogits(logits, fed, options.repetitionPenalty, options.noRepeatNgramSize);
        const auto best = std::max_element(logits.begin(), logits.end());
        // Thrown when every token is banned to −∞ or there are no logits.
        if (best == logits.end() || !std::isfinite(*best))
            throw SpeechError("The decoder produced no usable scores.");
        const int token = static_cast<int>(best - logits.begin());
        if (token == endToken) {
            pass.ended = true;
            return pass;
        }
        pass.tokens.push_back(token);
        fed.push_back(token);
        // Prompt and generated tokens together count against the decoder's positions.
        if (static_cast<int>(fed.size()) >= source.contextSize()) {
            // The position table ends here: nothing more can be heard in this pass.
            pass.ended = true;
            return pass;
        }
        // There is no feed after the last allowed token, whose logits would go unused; the pass
        // then returns with ended false.
        if (static_cast<int>(pass.tokens.size()) < options.maxNewTokens)
            logits = source.feed(std::span<const int>(&fed.back(), 1));
    }
    return pass;
}

std::string join(const std::vector<std::string>& texts, std::string_view language) {
    const std::string separator = language == "ja" || language == "zh" ? "" : " ";
    std::string text;
    for (const std::string& part : texts) {
        // The first kept piece keeps its leading whitespace, later ones are trimmed at both ends,
        // and an empty piece adds no separator.
        const std::string piece = trimmed(part, !text.empty());
        if (piece.empty() || std::all_of(piece.begin(), piece.end(), isSpace))
            continue;
        text += (text.empty() ? "" : separator) + piece;
    }
    return text;
}

CohereTranscript transcribe(const CoherePassOpener& open, const CohereVocabulary& vocabulary,
                            std::span<const float> samples, const CohereDecodeOptions& options,
                            CohereTimings* timings) {
    // The prompt and end token are resolved before the empty check, so a vocabulary lacking them
    // throws even for no audio.
    Walk walk{open, vocabulary, options, timings, prompt(vocabulary, options.language), endToken(vocabulary),
              {},   0};
    if (samples.empty())
        return {};
    // Up to 480000 samples is one pass; longer audio is split into chunks of at most 35 s, each
    // cut searched in the 5 s before its limit.
    const auto chunks = samples.size() <= onePassSamples
                            ? std::vector<std::pair<std::size_t, std::size_t>>{{0, samples.size()}}
                            : whisperchunks::split(samples, chunkSamples, cutSearchSamples);
    for (const auto& [begin, end] : chunks)
        walk.pass(samples.subspan(begin, end - begin));
    return {join(walk.texts, options.language), walk.cuts};
}

} // namespace coheredecoding
