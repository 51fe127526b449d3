#include "Speech/WhisperDecoding.h"

#include "Speech/SpeechError.h"
#include "Speech/WhisperModel.h"
#include "Speech/WhisperTextTokenizer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <zlib.h>

namespace {

constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
constexpr double secondsPerTimestamp = 0.02;
constexpr int framesPerTimestamp = 2; // feature frames (10 ms) per 20 ms timestamp step

void mask(std::span<float> logits, long from, long to) {
    from = std::clamp<long>(from, 0, static_cast<long>(logits.size()));
    to = std::clamp<long>(to, from, static_cast<long>(logits.size()));
    std::fill(logits.begin() + from, logits.begin() + to, minusInfinity);
}

// log Σ exp over a range, in double.
double logSumExp(std::span<const float> values) {
    double top = -INFINITY;
    for (float v : values)
        top = std::max(top, double(v));
    if (!std::isfinite(top))
        return top;
    double sum = 0;
    for (float v : values)
        sum += std::exp(double(v) - top);
    return top + std::log(sum);
}

// The log-probability of `token` under the softmax of `logits`.
double logProbability(std::span<const float> logits, int token) {
    return double(logits[static_cast<std::size_t>(token)]) - logSumExp(logits);
}

struct Prefill {
    std::vector<int> initial;
    int startOfTranscriptIndex = 0;
    Matrix logits; // rows from the start of transcript to the last initial token
};

Prefill prefill(WhisperLogitSource& source, const WhisperSpecialTokens& specials,
                const WhisperWindowOptions& options, int contextSize) {
    Prefill p;
    p.initial = whisperdecoding::initialTokens(specials, options, contextSize, &p.startOfTranscriptIndex);
    source.truncate(0);
    p.logits = source.feed(p.initial, p.startOfTranscriptIndex);
    return p;
}

WhisperWindowResult decodeAfter(WhisperLogitSource& source, const Prefill& p,
                                const WhisperSpecialTokens& specials, const WhisperTextTokenizer& tokenizer,
                                const WhisperWindowOptions& options, int contextSize, std::mt19937& random) {
    WhisperWindowResult result;
    result.temperature = options.temperature;
    source.truncate(static_cast<int>(p.initial.size()));
    if (specials.noSpeech >= 0) {
        std::span<const float> row(p.logits.row(0), static_cast<std::size_t>(p.logits.cols));
        result.noSpeechProbability = std::exp(logProbability(row, specials.noSpeech));
    }
    std::vector<int> blank;
    if (options.suppressBlank)
        blank = tokenizer.encode(" ");
    std::vector<float> logits(p.logits.row(p.logits.rows - 1),
                              p.logits.row(p.logits.rows - 1) + p.logits.cols);
    int total = static_cast<int>(p.initial.size());
    for (int step = 0; step < options.sampleLength; ++step) {
        whisperdecoding::applyRules(logits, result.tokens, specials, options, blank);
        int token;
        if (options.temperature <= 0.0f) {
            token = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
            if (!std::isfinite(logits[static_cast<std::size_t>(token)]))
                token = specials.endOfText; // nothing may follow: end the window
        } else {
            std::vector<int> order(logits.size());
            std::iota(order.begin(), order.end(), 0);
            const auto k =
                static_cast<std::size_t>(std::clamp(options.topK, 1, static_cast<int>(logits.size())));
            std::partial_sort(
                order.begin(), order.begin() + static_cast<long>(k), order.end(), [&](int a, int b) {
                    return logits[static_cast<std::size_t>(a)] > logits[static_cast<std::size_t>(b)];
                });
            std::vector<double> weights;
            for (std::size_t i = 0; i < k; ++i) {
                const float value = logits[static_cast<std::size_t>(order[i])];
                weights.push_back(std::isfinite(value) ? double(value) / options.temperature : -INFINITY);
            }
            const double top = weights[0];
            if (!std::isfinite(top)) {
                token = specials.endOfText; // nothing may follow: end the window
            } else {
                for (double& weight : weights)
                    weight = std::exp(weight - top);
                std::discrete_distribution<int> pick(weights.begin(), weights.end());
                token = order[static_cast<std::size_t>(pick(random))];
            }
        }
        const double tokenLogProbability = logProbability(logits, token);
        if (step == 0)
            result.firstTokenLogProbability = tokenLogProbability;
        result.tokens.push_back(token);
        ++total;
        // The end counts too: the average divides by the text's length plus one for it, and a
        // window the model hesitates to end is one to decode again.
        result.sumLogProbability += tokenLogProbability;
        if (token == specials.endOfText)
            break;
        if (total > contextSize)
            break;
        const Matrix next = source.feed(std::span<const int>(&token, 1), 0);
        logits.assign(next.row(0), next.row(0) + next.cols);
    }
    std::vector<int> textTokens;
    for (int token : result.tokens)
        if (token < specials.endOfText)
            textTokens.push_back(token);
    result.text = tokenizer.decode(textTokens);
    const std::size_t length =
        result.tokens.size() - (!result.tokens.empty() && result.tokens.back() == specials.endOfText);
    result.averageLogProbability = result.sumLogProbability / double(length + 1);
    result.compressionRatio = whisperdecoding::compressionRatio(result.text);
    return result;
}

} // namespace

WhisperSpecialTokens WhisperSpecialTokens::of(const WhisperTextTokenizer& tokenizer, int vocabSize) {
    WhisperSpecialTokens s;
    auto required = [&](const char* text) {
        const auto id = tokenizer.addedToken(text);
        if (!id || *id >= vocabSize)
            throw SpeechError(std::string("The model's tokenizer has no ") + text + " token.");
        return *id;
    };
    auto optional = [&](const char* text) {
        const auto id = tokenizer.addedToken(text);
        return id && *id < vocabSize ? *id : -1;
    };
    s.endOfText = required("<|endoftext|>");
    s.startOfTranscript = required("<|startoftranscript|>");
    s.translate = optional("<|translate|>");
    s.transcribe = optional("<|transcribe|>");
    s.startOfPrevious = optional("<|startofprev|>");
    s.noSpeech = optional("<|nospeech|>");
    if (s.noSpeech < 0)
        s.noSpeech = optional("<|nocaptions|>");
    s.noTimestamps = required("<|notimestamps|>");
    s.timestampBegin = optional("<|0.00|>");
    if (s.timestampBegin < 0)
        s.timestampBegin = s.noTimestamps + 1; // older files list no time tokens; they follow
    if (s.timestampBegin >= vocabSize)
        throw SpeechError("The model's vocabulary has no time tokens.");
    // Language tokens sit between the start of transcript and the task tokens.
    const int languagesEnd = s.translate >= 0 ? s.translate : s.noTimestamps;
    for (const auto& [text, id] : tokenizer.addedTokens()) {
        if (id > s.startOfTranscript && id < languagesEnd && text.size() > 4 && text.starts_with("<|") &&
            text.ends_with("|>"))
            s.languages.emplace_back(text.substr(2, text.size() - 4), id);
    }
    std::sort(s.languages.begin(), s.languages.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    // English-only checkpoints have a vocabulary one token shorter and no task or language tokens
    // in their prompts.
    s.multilingual = !s.languages.empty() && s.translate >= 0 && s.transcribe >= 0 && vocabSize != 51864;
    return s;
}

std::optional<int> WhisperSpecialTokens::language(std::string_view code) const {
    for (const auto& [name, id] : languages)
        if (name == code)
            return id;
    return std::nullopt;
}

std::string WhisperSpecialTokens::languageCode(int token) const {
    for (const auto& [name, id] : languages)
        if (id == token)
            return name;
    return {};
}

namespace whisperdecoding {

std::vector<int> initialTokens(const WhisperSpecialTokens& specials, const WhisperWindowOptions& options,
                               int contextSize, int* startOfTranscriptIndex) {
    std::vector<int> tokens;
    if (!options.prompt.empty() && specials.startOfPrevious >= 0) {
        tokens.push_back(specials.startOfPrevious);
        const std::size_t keep =
            std::min(options.prompt.size(), static_cast<std::size_t>(contextSize / 2 - 1));
        tokens.insert(tokens.end(), options.prompt.end() - static_cast<long>(keep), options.prompt.end());
    }
    if (startOfTranscriptIndex)
        *startOfTranscriptIndex = static_cast<int>(tokens.size());
    tokens.push_back(specials.startOfTranscript);
    if (specials.multilingual) {
        tokens.push_back(
            options.language.value_or(specials.language("en").value_or(specials.languages.front().second)));
        tokens.push_back(options.translate ? specials.translate : specials.transcribe);
    }
    if (!options.timestamps)
        tokens.push_back(specials.noTimestamps);
    return tokens;
}

void applyRules(std::span<float> logits, std::span<const int> sampled, const WhisperSpecialTokens& specials,
                const WhisperWindowOptions& options, std::span<const int> blankTokens) {
    // Only text, the end and times may be sampled: never another control token.
    mask(logits, specials.endOfText + 1, specials.timestampBegin);
    for (int token : options.suppressTokens)
        if (token >= 0 && token < static_cast<int>(logits.size()))
            logits[static_cast<std::size_t>(token)] = minusInfinity;
    if (sampled.empty() && options.suppressBlank) {
        for (int token : blankTokens)
            if (token >= 0 && token < static_cast<int>(logits.size()))
                logits[static_cast<std::size_t>(token)] = minusInfinity;
        logits[static_cast<std::size_t>(specials.endOfText)] = minusInfinity;
    }
    const long timestampBegin = specials.timestampBegin;
    if (!options.timestamps) {
        mask(logits, timestampBegin, static_cast<long>(logits.size()));
        return;
    }
    const std::size_t n = sampled.size();
    const bool lastWasTimestamp = n >= 1 && sampled[n - 1] >= timestampBegin;
    const bool penultimateWasTimestamp = n < 2 || sampled[n - 2] >= timestampBegin;
    if (lastWasTimestamp) {
        if (penultimateWasTimestamp)
            mask(logits, timestampBegin,
                 static_cast<long>(logits.size())); // a pair ends: text or the end next
        else
            mask(logits, 0, specials.endOfText); // a segment's text ended: its closing time next
    }
    // Times never go back, and a segment has a length.
    for (std::size_t i = n; i-- > 0;) {
        if (sampled[i] >= timestampBegin) {
            const long last = lastWasTimestamp && !penultimateWasTimestamp ? sampled[i] : sampled[i] + 1;
            mask(logits, timestampBegin, last);
            break;
        }
    }
    if (n == 0) {
        mask(logits, 0, timestampBegin); // a window starts with its first time
        if (options.maxInitialTimestamp) {
            const long lastAllowed =
                timestampBegin + std::lround(*options.maxInitialTimestamp / secondsPerTimestamp);
            mask(logits, lastAllowed + 1, static_cast<long>(logits.size()));
        }
    }
    // When a time is likelier than any single text token, a time comes next.
    const std::span<const float> all(logits.data(), logits.size());
    const double total = logSumExp(all);
    const double timeMass = logSumExp(all.subspan(static_cast<std::size_t>(timestampBegin))) - total;
    const std::span<const float> text = all.first(static_cast<std::size_t>(timestampBegin));
    const double bestText = double(*std::max_element(text.begin(), text.end())) - total;
    if (timeMass > bestText)
        mask(logits, 0, timestampBegin);
}

int detectLanguage(WhisperLogitSource& source, const WhisperSpecialTokens& specials) {
    if (specials.languages.empty())
        throw SpeechError("The model knows no languages to detect.");
    source.truncate(0);
    const int start = specials.startOfTranscript;
    const Matrix logits = source.feed(std::span<const int>(&start, 1), 0);
    int best = specials.languages.front().second;
    for (const auto& [code, id] : specials.languages)
        if (logits.row(0)[id] > logits.row(0)[best])
            best = id;
    source.truncate(0);
    return best;
}

WhisperWindowResult decodeWindow(WhisperLogitSource& source, const WhisperSpecialTokens& specials,
                                 const WhisperTextTokenizer& tokenizer, const WhisperWindowOptions& options,
                                 std::mt19937& random) {
    const int context = source.contextSize();
    const Prefill p = prefill(source, specials, options, context);
    return decodeAfter(source, p, specials, tokenizer, options, context, random);
}

WhisperWindowResult decodeWithFallback(WhisperLogitSource& source, const WhisperSpecialTokens& specials,
                                       const WhisperTextTokenizer& tokenizer, WhisperWindowOptions options,
                                       const WhisperFallback& fallback, std::uint32_t seed) {
    const int context = source.contextSize();
    const Prefill p = prefill(source, specials, options, context);
    std::mt19937 random(seed);
    const float first = options.temperature;
    WhisperWindowResult result;
    for (int attempt = 0; attempt <= std::max(0, fallback.count); ++attempt) {
        options.temperature = first + fallback.temperatureIncrement * static_cast<float>(attempt);
        if (options.temperature > 1.0f + 1e-4f && attempt > 0)
            break;
        result = decodeAfter(source, p, specials, tokenizer, options, context, random);
        if (!looksFailed(result, fallback))
            break;
    }
    return result;
}

bool looksFailed(const WhisperWindowResult& result, const WhisperFallback& fallback) {
    // Silence is not a failure: a hotter decoding would only invent words.
    if (fallback.noSpeechThreshold && result.noSpeechProbability > *fallback.noSpeechThreshold &&
        fallback.logProbabilityThreshold && result.averageLogProbability < *fallback.logProbabilityThreshold)
        return false;
    return (fallback.compressionRatioThreshold &&
            result.compressionRatio > *fallback.compressionRatioThreshold) ||
           (fallback.logProbabilityThreshold &&
            result.averageLogProbability < *fallback.logProbabilityThreshold) ||
           (fallback.firstTokenLogProbabilityThreshold &&
            result.firstTokenLogProbability < *fallback.firstTokenLogProbabilityThreshold);
}

double compressionRatio(std::string_view text) {
    if (text.empty())
        return 0.0;
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<Bytef> compressed(size);
    if (compress(compressed.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
                 static_cast<uLong>(text.size())) != Z_OK ||
        size == 0)
        return 0.0;
    return double(text.size()) / double(size);
}

std::vector<Segment> segments(std::span<const int> tokens, const WhisperSpecialTokens& specials,
                              const WhisperTextTokenizer& tokenizer, double offsetSeconds, int windowFrames,
                              int* consumedFrames) {
    std::vector<int> body;
    for (int token : tokens)
        if (token != specials.endOfText)
            body.push_back(token);
    auto isTime = [&](std::size_t i) { return body[i] >= specials.timestampBegin; };
    // A time past the audio in the window (the model may name any time up to 30 s) is the end of
    // that audio.
    const double windowSeconds = windowFrames * 0.01;
    auto timeOf = [&](int token) {
        return std::min((token - specials.timestampBegin) * secondsPerTimestamp, windowSeconds);
    };
    auto textOf = [&](std::size_t from, std::size_t to) {
        std::vector<int> text;
        for (std::size_t i = from; i < to; ++i)
            if (body[i] < specials.endOfText)
                text.push_back(body[i]);
        return tokenizer.decode(text);
    };
    const std::size_t n = body.size();
    const bool singleTimestampEnding = n >= 2 && !isTime(n - 2) && isTime(n - 1);
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < n; ++i)
        if (isTime(i - 1) && isTime(i))
            cuts.push_back(i);

    std::vector<Segment> out;
    *consumedFrames = windowFrames;
    if (!cuts.empty()) {
        if (singleTimestampEnding)
            cuts.push_back(n);
        std::size_t last = 0;
        for (std::size_t cut : cuts) {
            if (cut - last >= 2) {
                const std::string text = textOf(last, cut);
                out.push_back(
                    {offsetSeconds + timeOf(body[last]), offsetSeconds + timeOf(body[cut - 1]), text});
            }
            last = cut;
        }
        if (!singleTimestampEnding) {
            // The model stopped mid-window: the next window starts at the last closed segment.
            const int consumed = (body[last - 1] - specials.timestampBegin) * framesPerTimestamp;
            if (consumed > 0)
                *consumedFrames = std::min(consumed, windowFrames);
        }
        return out;
    }
    double duration = windowSeconds;
    for (std::size_t i = n; i-- > 0;) {
        if (isTime(i)) {
            if (body[i] != specials.timestampBegin)
                duration = timeOf(body[i]);
            break;
        }
    }
    const std::string text = textOf(0, n);
    out.push_back({offsetSeconds, offsetSeconds + duration, text});
    return out;
}

} // namespace whisperdecoding
