#pragma once

#include "Speech/WhisperDecoding.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

class WhisperLogitSource;
class WhisperModel;
class WhisperTextTokenizer;

struct WhisperTranscribeOptions {
    std::string language; // empty: detected from the first window
    bool translate = false;
    bool timestamps = true;
    std::vector<int> prompt; // custom vocabulary tokens, given to every window
    float temperature = 0.0f;
    int topK = 5;
    int sampleLength = 224;
    std::optional<float> maxInitialTimestamp;
    bool suppressBlank = false;
    std::vector<int> suppressTokens;
    WhisperFallback fallback;
    // Takes longer than one window are cut at their quietest moments into chunks of at most 30 s.
    bool voiceActivityChunking = true;
    // A window whose audio ends early is encoded only up to a second past its end (see
    // WhisperFrontEnd::fittedFrames); when that decoding looks failed by the fallback's thresholds,
    // the window is decoded again from the whole 30 s, as the model was trained to read it.
    bool fitWindowToAudio = true;
};

struct WhisperChunkTranscript {
    std::string text;
    std::vector<whisperdecoding::Segment> segments;
    std::string language;
};

// Seconds spent in each stage of one transcription.
struct WhisperTimings {
    double features = 0;
    double encoder = 0;
    double decoding = 0;
};

namespace whisperchunks {
// Where to cut a take so that no chunk is longer than `maxSamples`: at the quietest 100 ms in the
// `searchSamples` before the limit (energy of the samples, no model); Whisper searches the last
// third. [begin, end) sample ranges.
std::vector<std::pair<std::size_t, std::size_t>> split(std::span<const float> samples, std::size_t maxSamples,
                                                       std::size_t searchSamples);
} // namespace whisperchunks

// Transcribes 16 kHz mono samples: chunks, then 30 s windows within each chunk that move on
// to where the model's last closed segment ended. A window the model judges silent (likely no
// speech and, with that threshold set, an unlikely text) adds nothing. Throws SpeechError when the
// language is not one the model knows. One transcript per chunk.
std::vector<WhisperChunkTranscript> whisperTranscribe(const WhisperModel& model,
                                                      std::span<const float> samples,
                                                      const WhisperTranscribeOptions& options,
                                                      WhisperTimings* timings = nullptr);

// The decoder of one window: its samples (at most 30 s; the window is silence after them) through
// the model's front end and the first `encodedFrames` of the encoder, or a script in tests.
using WhisperWindowOpener = std::function<std::unique_ptr<WhisperLogitSource>(
    std::span<const float> window, int encodedFrames, WhisperTimings* timings)>;

// The same walk over windows that `open` decodes, with the model's tokenizer and vocabulary size.
std::vector<WhisperChunkTranscript> whisperTranscribe(const WhisperTextTokenizer& tokenizer, int vocabSize,
                                                      const WhisperWindowOpener& open,
                                                      std::span<const float> samples,
                                                      const WhisperTranscribeOptions& options,
                                                      WhisperTimings* timings = nullptr);
