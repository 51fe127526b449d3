#pragma once

#include "Speech/KokoroBlocks.h"
#include "Speech/Matrix.h"
#include "Speech/PackedLinear.h"

#include <functional>
#include <span>
#include <vector>

struct KokoroConfig;

// The voice's ALBERT phoneme encoder: embeddings, a mapping to the hidden width and one
// transformer layer whose weights every pass shares. A single unpadded sequence, so no mask.
class KokoroAlbert {
public:
    KokoroAlbert(const KokoroConfig& config, kokoro::Weights& weights, WeightPrecision precision);
    // ids: the whole input, the leading and trailing 0 included. Output [ids][width]. `check` runs
    // after every layer and may throw to abandon the work: the twelve passes of a long text take
    // far longer than a stop may wait.
    Matrix apply(std::span<const int> ids, const std::function<void()>& check = {}) const;

private:
    int m_width = 0, m_heads = 0, m_feedForward = 0, m_layers = 0, m_embedding = 0, m_positions = 0,
        m_tokens = 0;
    bool m_tanhGelu = true;
    std::vector<float> m_words, m_positionTable, m_tokenType, m_embeddingNormScale, m_embeddingNormShift;
    PackedLinear m_mapping, m_qkv, m_dense, m_ffn, m_ffnOutput;
    std::vector<float> m_attentionNormScale, m_attentionNormShift, m_outputNormScale, m_outputNormShift;
};
