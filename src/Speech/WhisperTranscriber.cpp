#include "Speech/WhisperTranscriber.h"

#include "Speech/SpeechError.h"
#include "Speech/ThreadPolicy.h"
#include "Speech/WhisperFrontEnd.h"
#include "Speech/WhisperModel.h"
#include "Speech/WhisperTextTokenizer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool isBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n'; });
}

} // namespace

namespace whisperchunks {

std::vector<std::pair<std::size_t, std::size_t>> split(std::span<const float> samples, std::size_t maxSamples,
                                                       std::size_t searchSamples) {
    constexpr std::size_t frame = WhisperFrontEnd::sampleRate / 10;
    std::vector<std::pair<std::size_t, std::size_t>> chunks;
    std::size_t begin = 0;
    while (samples.size() - begin > maxSamples) {
        // Search the span before the limit for the quietest 100 ms and cut in its middle.
        const std::size_t searchBegin = begin + maxSamples - std::clamp(searchSamples, frame, maxSamples);
        const std::size_t searchEnd = begin + maxSamples - frame;
        std::size_t cut = begin + maxSamples;
        double quietest = INFINITY;
        for (std::size_t at = searchBegin; at <= searchEnd; at += frame / 2) {
            double energy = 0;
            for (std::size_t i = at; i < at + frame; ++i)
                energy += double(samples[i]) * samples[i];
            if (energy < quietest) {
                quietest = energy;
                cut = at + frame / 2;
            }
        }
        chunks.emplace_back(begin, cut);
        begin = cut;
    }
    if (begin < samples.size() || chunks.empty())
        chunks.emplace_back(begin, samples.size());
    return chunks;
}

} // namespace whisperchunks

std::vector<WhisperChunkTranscript> whisperTranscribe(const WhisperModel& model,
                                                      std::span<const float> samples,
                                                      const WhisperTranscribeOptions& options,
                                                      WhisperTimings* timings) {
    ThreadPolicy::applyToThisThreadNow();
    const WhisperWindowOpener open = [&model](std::span<const float> window, int encodedFrames,
                                              WhisperTimings* timings) {
        auto start = Clock::now();
        const Matrix mel = model.frontEnd().features(window);
        if (timings)
            timings->features += since(start);
        start = Clock::now();
        const Matrix encoded = model.encode(mel, encodedFrames);
        if (timings)
            timings->encoder += since(start);
        start = Clock::now();
        auto session = std::make_unique<WhisperDecoderSession>(model, encoded);
        if (timings)
            timings->decoding += since(start);
        return std::unique_ptr<WhisperLogitSource>(std::move(session));
    };
    return whisperTranscribe(model.tokenizer(), model.config().vocabSize, open, samples, options, timings);
}

std::vector<WhisperChunkTranscript> whisperTranscribe(const WhisperTextTokenizer& tokenizer, int vocabSize,
                                                      const WhisperWindowOpener& open,
                                                      std::span<const float> samples,
                                                      const WhisperTranscribeOptions& options,
                                                      WhisperTimings* timings) {
    const WhisperSpecialTokens specials = WhisperSpecialTokens::of(tokenizer, vocabSize);
    WhisperWindowOptions window;
    window.translate = options.translate;
    window.timestamps = options.timestamps;
    window.prompt = options.prompt;
    window.temperature = options.temperature;
    window.topK = options.topK;
    window.sampleLength = options.sampleLength;
    window.maxInitialTimestamp = options.maxInitialTimestamp;
    window.suppressBlank = options.suppressBlank;
    window.suppressTokens = options.suppressTokens;
    if (specials.multilingual && !options.language.empty()) {
        window.language = specials.language(options.language);
        if (!window.language)
            throw SpeechError("This Whisper model does not know the language \"" + options.language + "\".");
    }
    if (specials.multilingual && options.translate && specials.translate < 0)
        throw SpeechError("This Whisper model cannot translate.");

    const auto chunks = options.voiceActivityChunking
                            ? whisperchunks::split(samples, WhisperFrontEnd::windowSamples,
                                                   WhisperFrontEnd::windowSamples / 3)
                            : std::vector<std::pair<std::size_t, std::size_t>>{{0, samples.size()}};
    std::vector<WhisperChunkTranscript> transcripts;
    std::uint32_t windowIndex = 0;
    for (const auto& [chunkBegin, chunkEnd] : chunks) {
        WhisperChunkTranscript transcript;
        const std::span<const float> chunk = samples.subspan(chunkBegin, chunkEnd - chunkBegin);
        const int contentFrames = static_cast<int>(chunk.size() / WhisperFrontEnd::hop);
        int seek = 0;
        while (seek < contentFrames) {
            const int windowFrames = std::min(WhisperFrontEnd::windowFrames, contentFrames - seek);
            const double offset = double(chunkBegin) / WhisperFrontEnd::sampleRate +
                                  seek * double(WhisperFrontEnd::hop) / WhisperFrontEnd::sampleRate;
            const std::size_t from = static_cast<std::size_t>(seek) * WhisperFrontEnd::hop;
            const std::span<const float> audio = chunk.subspan(
                from, std::min<std::size_t>(chunk.size() - from, WhisperFrontEnd::windowSamples));
            const int encodedFrames = options.fitWindowToAudio ? WhisperFrontEnd::fittedFrames(audio.size())
                                                               : WhisperFrontEnd::windowFrames;
            std::unique_ptr<WhisperLogitSource> source = open(audio, encodedFrames, timings);
            auto start = Clock::now();
            if (specials.multilingual && !window.language)
                window.language = whisperdecoding::detectLanguage(*source, specials);
            const std::uint32_t seed = 0x5eed0000u + windowIndex++;
            WhisperWindowResult result;
            bool decoded = false;
            if (encodedFrames < WhisperFrontEnd::windowFrames) {
                // Only the first temperature here: a fitted window that fails is read again whole
                // before any hotter decoding is tried.
                WhisperFallback firstOnly = options.fallback;
                firstOnly.count = 0;
                result = whisperdecoding::decodeWithFallback(*source, specials, tokenizer, window, firstOnly,
                                                             seed);
                decoded = !whisperdecoding::looksFailed(result, options.fallback);
                if (!decoded) {
                    if (timings)
                        timings->decoding += since(start);
                    source = open(audio, WhisperFrontEnd::windowFrames, timings);
                    start = Clock::now();
                }
            }
            if (!decoded)
                result = whisperdecoding::decodeWithFallback(*source, specials, tokenizer, window,
                                                             options.fallback, seed);
            if (timings)
                timings->decoding += since(start);

            const bool silent = options.fallback.noSpeechThreshold &&
                                result.noSpeechProbability > *options.fallback.noSpeechThreshold &&
                                (!options.fallback.logProbabilityThreshold ||
                                 result.averageLogProbability < *options.fallback.logProbabilityThreshold);
            int consumed = windowFrames;
            if (!silent) {
                for (whisperdecoding::Segment& segment : whisperdecoding::segments(
                         result.tokens, specials, tokenizer, offset, windowFrames, &consumed)) {
                    if (isBlank(segment.text))
                        continue;
                    transcript.text += segment.text;
                    transcript.segments.push_back(std::move(segment));
                }
            }
            seek += std::max(consumed, 1);
        }
        if (window.language)
            transcript.language = specials.languageCode(*window.language);
        transcripts.push_back(std::move(transcript));
    }
    return transcripts;
}
