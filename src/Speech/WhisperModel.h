#pragma once

#include "Speech/AttentionCache.h"
#include "Speech/Matrix.h"
#include "Speech/PackedLinear.h"
#include "Speech/RowLinear.h"
#include "Speech/SpareMatrices.h"
#include "Speech/WhisperConfig.h"
#include "Speech/WhisperFrontEnd.h"
#include "Support/Result.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

class TensorStore;
class WhisperTextTokenizer;

// A loaded Whisper checkpoint (the hub's layout: config.json, tokenizer.json and model.safetensors
// or its shards) running on the CPU. The weights stay immutable after load(); each decoding keeps
// its state in a WhisperDecoderSession, so one model may serve several threads.
class WhisperModel {
public:
    static constexpr int unreadableModelCode = 21;

    // The encoder's and the decoder's products run on weights packed once here, in `precision`
    // (resolved against this processor; automatic: bf16 where the processor has native bf16 dot
    // products, fp32 elsewhere).
    static Result<std::shared_ptr<const WhisperModel>>
    load(const std::filesystem::path& folder, WeightPrecision precision = WeightPrecision::automatic);
    ~WhisperModel();

    // The precision the packed products run in: fp32 or bf16.
    WeightPrecision precision() const { return m_precision; }

    const WhisperConfig& config() const { return m_config; }
    const WhisperFrontEnd& frontEnd() const { return *m_frontEnd; }
    const WhisperTextTokenizer& tokenizer() const { return *m_tokenizer; }

    // The encoder's output [frames / 2][width] for the first `frames` of one window's features
    // [mels][3000]: all 3000, or fewer (even) when the audio ends early, as if the window ended
    // there.
    Matrix encode(const Matrix& mel, int frames = WhisperFrontEnd::windowFrames) const;

    struct Norm {
        const float* gamma = nullptr;
        const float* beta = nullptr;
    };
    struct EncoderLayer {
        Norm attentionNorm;
        PackedLinear qkv; // the query, key and value projections as one product
        PackedLinear out; // adds into the residual
        Norm feedForwardNorm;
        PackedLinear up;   // with its GELU
        PackedLinear down; // adds into the residual
    };
    // A step's products read their weights once for a row or a few: plain rows, shared out over
    // the step's team (see WhisperDecoderSession::feed).
    struct DecoderLayer {
        Norm selfNorm;
        RowLinear selfQkv; // the query, key and value projections as one product
        RowLinear selfOut; // adds into the residual
        Norm crossNorm;
        RowLinear crossQuery;
        RowLinear crossOut; // adds into the residual
        // The cross-attention's key and value projections of the encoder output, once a window:
        // many rows, where the packed product is fastest.
        PackedLinear crossKey, crossValue;
        Norm feedForwardNorm;
        RowLinear up;   // with its GELU
        RowLinear down; // adds into the residual
    };

private:
    friend class WhisperDecoderSession;
    WhisperModel();

    // The working matrices of the last encoding and the attention caches of the last decoding,
    // lent to the next ones (a decoding running beside another gets fresh caches).
    mutable SpareMatrices m_spareEncoderMatrices;
    mutable std::mutex m_spareCachesMutex;
    mutable std::vector<AttentionCache> m_spareCaches;

    WhisperConfig m_config;
    WeightPrecision m_precision = WeightPrecision::fp32;
    std::unique_ptr<TensorStore> m_tensors;
    std::unique_ptr<WhisperFrontEnd> m_frontEnd;
    std::unique_ptr<WhisperTextTokenizer> m_tokenizer;

    const float* m_conv1 = nullptr; // [width][mels][3]
    const float* m_conv1Bias = nullptr;
    const float* m_conv2 = nullptr; // [width][width][3]
    const float* m_conv2Bias = nullptr;
    const float* m_sourcePositions = nullptr; // [1500][width]
    std::vector<EncoderLayer> m_encoderLayers;
    Norm m_encoderNorm;
    const float* m_tokenEmbedding = nullptr; // [vocab][width], also the output projection
    // The output projection: the embedding rounded to bf16 once, or in fp32 the embedding itself.
    RowLinear m_logits;
    const float* m_targetPositions = nullptr; // [448][width]
    std::vector<DecoderLayer> m_decoderLayers;
    Norm m_decoderNorm;
};

// Where a decoding gets its next logits from: the model's decoder with its key/value cache, or a
// script in tests.
class WhisperLogitSource {
public:
    virtual ~WhisperLogitSource() = default;
    // The most positions the decoder holds.
    virtual int contextSize() const = 0;
    // Positions already fed.
    virtual int length() const = 0;
    // Forgets every position from `length` on (the prompt's cache is kept across fallbacks).
    virtual void truncate(int length) = 0;
    // Runs `tokens` after the positions fed so far; returns the logits [vocab] of the new
    // positions from `firstRow` on.
    virtual Matrix feed(std::span<const int> tokens, int firstRow) = 0;
};

// One window's decoder: cross-attention keys and values of the encoder output, computed once,
// and the self-attention cache of the tokens fed so far. Throws SpeechError past the decoder's
// context or for an id outside the vocabulary.
class WhisperDecoderSession final : public WhisperLogitSource {
public:
    // `stepThreads`: the team of each step; 0 for ThreadPolicy::threadCountNow() at the start.
    WhisperDecoderSession(const WhisperModel& model, const Matrix& encoded, int stepThreads = 0);
    ~WhisperDecoderSession() override;
    WhisperDecoderSession(const WhisperDecoderSession&) = delete;
    WhisperDecoderSession& operator=(const WhisperDecoderSession&) = delete;

    int contextSize() const override;
    int length() const override { return m_length; }
    void truncate(int length) override;
    Matrix feed(std::span<const int> tokens, int firstRow) override;

private:
    const WhisperModel& m_model;
    int m_length = 0;
    int m_sourcePositions = 0;
    // The team of each step, fixed for the window (ThreadPolicy::threadCountNow).
    int m_stepThreads = 1;
    // The attention's partial results, shared by a step's team.
    std::vector<float> m_partials;
    // Per layer l at 2 l: the cross-attention's keys and values of the encoder output, then the
    // self-attention's of the positions fed so far (room for more); in bf16 when the model's
    // products run in bf16. The model's, lent for the session's life.
    std::vector<AttentionCache> m_caches;
    AttentionCache& cache(std::size_t layer, int which) {
        return m_caches[2 * layer + static_cast<std::size_t>(which)];
    }
    enum { cross, self };
};
