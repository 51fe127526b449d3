#pragma once

#include "Speech/CohereConfig.h"
#include "Speech/CohereDecoding.h"
#include "Speech/Matrix.h"
#include "Speech/PackedLinear.h"
#include "Speech/SpareMatrices.h"
#include "Support/Result.h"

#include <filesystem>
#include <memory>
#include <span>
#include <vector>

class CohereVocabulary;
class Encoder;
class FrontEnd;
class TensorStore;

// The front end's settings, as the engine gives them (16 kHz, 25 ms windows every 10 ms, 128
// Slaney mels over 0–8 kHz, pre-emphasis 0.97, power spectrum, log guard 2^-24, normalisation
// epsilon 1e-5).
struct CohereMelSettings {
    int sampleRate = 16000;
    int windowLength = 400;
    int hopLength = 160;
    int melBands = 128;
    float lowestFrequency = 0;
    float highestFrequency = 8000;
    float preEmphasis = 0.97f;
    float magnitudePower = 2.0f;
    float logZeroGuard = 5.9604645e-8f;
    float normalisationEpsilon = 1e-5f;
};

// A loaded Cohere Transcribe checkpoint (the hub's layout: config.json, the tokenizer and the
// safetensors shards) running on the CPU: the FastConformer encoder, the projection to the
// decoder's width and the Transformer decoder. The weights stay immutable after load(); each pass
// keeps its state in a CohereDecoderSession, so one model may serve several threads.
class CohereModel {
public:
    static constexpr int unreadableModelCode = 22;

    // The products run on weights packed once here, in `precision` (automatic: bf16 where the
    // processor has native bf16 dot products, fp32 elsewhere); weights stored in bf16 are widened
    // one product at a time while packing.
    static Result<std::shared_ptr<const CohereModel>>
    load(const std::filesystem::path& folder, WeightPrecision precision = WeightPrecision::automatic,
         const CohereMelSettings& mel = {});
    ~CohereModel();

    // Transcribes 16 kHz mono samples in `options.language`. Throws SpeechError for a language the
    // model does not know.
    CohereTranscript transcribe(std::span<const float> samples, const CohereDecodeOptions& options,
                                CohereTimings* timings = nullptr) const;

    // The stages, for tests and measurements.
    const CohereConfig& config() const { return m_config; }
    const FrontEnd& frontEnd() const { return *m_frontEnd; }
    const Encoder& encoder() const { return *m_encoder; }
    const CohereVocabulary& vocabulary() const { return *m_vocabulary; }
    WeightPrecision precision() const { return m_precision; }
    // The encoder output projected to the decoder's width: [frames'][decoder width].
    Matrix project(const Matrix& encoded) const;
    // Bytes of every packed product.
    std::size_t packedWeightBytes() const;

    struct Norm {
        std::span<const float> gamma, beta;
    };
    struct DecoderLayer {
        Norm selfNorm;
        PackedLinear selfQkv; // query, key and value as one product
        PackedLinear selfOut; // adds into the residual
        Norm crossNorm;
        PackedLinear crossQuery;
        PackedLinear crossKey, crossValue; // of the encoder output, once a pass
        PackedLinear crossOut;             // adds into the residual
        Norm feedForwardNorm;
        PackedLinear up;   // with its ReLU
        PackedLinear down; // adds into the residual
    };

private:
    friend class CohereDecoderSession;
    CohereModel();

    CohereConfig m_config;
    WeightPrecision m_precision = WeightPrecision::fp32;
    std::unique_ptr<TensorStore> m_tensors;
    std::unique_ptr<CohereVocabulary> m_vocabulary;
    std::unique_ptr<FrontEnd> m_frontEnd;
    std::unique_ptr<Encoder> m_encoder;
    PackedLinear m_projection;
    std::span<const float> m_tokenEmbedding; // [vocabulary][width]
    std::span<const float> m_positions;      // [positions][width]
    Norm m_embeddingNorm;
    std::vector<DecoderLayer> m_layers;
    Norm m_finalNorm;
    PackedLinear m_logits;

    // The attention caches of the last pass, lent to the next one.
    mutable SpareMatrices m_spareCaches;
};
