#pragma once

#include "Speech/Matrix.h"
#include "Speech/TdtDecoding.h"

#include <span>
#include <vector>

struct ParakeetConfig;
class TensorStore;

// The TDT decoder network: the LSTM prediction network over emitted tokens, the joint network
// over an encoder frame and a prediction, and its token and duration heads. Immutable after
// construction; decode() may run on several threads.
class TdtDecoder {
public:
    // Throws SpeechError naming a missing tensor or a tensor of the wrong shape.
    TdtDecoder(const ParakeetConfig& config, TensorStore& tensors);

    // Greedy decoding of the encoder output [frames][width].
    std::vector<TimedToken> decode(const Matrix& encoded) const;

    // The joint's raw outputs (tokens, blank, durations) at `frame` after `history` was emitted.
    std::vector<float> logits(const Matrix& encoded, int frame, std::span<const int> history) const;

    int blank() const { return m_vocabulary; }

private:
    friend class NetworkScorer;
    struct LstmLayer {
        std::span<const float> wIh, wHh;
        std::vector<float> bias; // both biases summed
    };

    int m_vocabulary, m_hidden, m_joint, m_width, m_maxSymbols;
    std::vector<int> m_durations;
    std::span<const float> m_embed, m_predW, m_predB, m_encW, m_encB, m_outW, m_outB;
    std::vector<LstmLayer> m_lstm;
    std::vector<float> m_tokenGates; // [vocabulary + 1][4 · hidden]
};
