#pragma once

#include "Support/Result.h"

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Speech/PackedLinear.h"
#include "Speech/TdtDecoding.h"

struct ParakeetConfig;
class FrontEnd;
class Encoder;
class TdtDecoder;
class Tokenizer;
class TensorStore;

// A stretch of the transcript with its time in the audio, in seconds.
struct SpeechSegment {
    double start = 0;
    double end = 0;
    std::string text;
};

struct Transcript {
    std::string text;
    std::vector<TimedToken> tokens;
    std::vector<SpeechSegment> segments;
};

// Seconds spent in each stage of one transcription.
struct StageTimings {
    double features = 0;
    double subsampling = 0;
    double encoder = 0;
    double decoding = 0;
};

// A loaded Parakeet TDT model (either version) running on the CPU. The weights are mapped from
// the model file and stay immutable; transcribe() keeps its state per call, so one model may
// serve several threads, though each call already uses every thread set in kernels.
class ParakeetModel {
public:
    static constexpr int unreadableModelCode = 20;

    // `path` is a ".nemo" archive, or a folder holding one, or a folder holding
    // "model_config.yaml", a ".safetensors" file of the weights and "tokenizer.model".
    // The encoder's products run in the processor's best precision: bf16 where it has native bf16
    // dot products, fp32 elsewhere.
    static Result<std::shared_ptr<const ParakeetModel>> load(const std::filesystem::path& path);
    // The same with the products' precision chosen by the caller (automatic: as above).
    static Result<std::shared_ptr<const ParakeetModel>> load(const std::filesystem::path& path,
                                                             WeightPrecision precision);

    ~ParakeetModel();

    // Transcribes 16 kHz mono samples. The network has no language input (version 3 recognises
    // the language by itself), so `language` does not change the result; it is part of the call
    // so that callers pass what the user chose.
    Transcript transcribe(std::span<const float> samples, std::string_view language = {},
                          StageTimings* timings = nullptr) const;

    // The stages, for tests and measurements.
    const ParakeetConfig& config() const { return *m_config; }
    const FrontEnd& frontEnd() const { return *m_frontEnd; }
    const Encoder& encoder() const { return *m_encoder; }
    const TdtDecoder& decoder() const { return *m_decoder; }
    const Tokenizer& tokenizer() const { return *m_tokenizer; }
    // The precision the encoder's products run in (fp32 or bf16).
    WeightPrecision precision() const;

    // The segments of a token sequence: sentences, split after ".", "?" and "!".
    std::vector<SpeechSegment> segments(std::span<const TimedToken> tokens) const;

private:
    ParakeetModel();

    std::unique_ptr<ParakeetConfig> m_config;
    std::unique_ptr<TensorStore> m_tensors;
    std::unique_ptr<FrontEnd> m_frontEnd;
    std::unique_ptr<Encoder> m_encoder;
    std::unique_ptr<TdtDecoder> m_decoder;
    std::unique_ptr<Tokenizer> m_tokenizer;
};
