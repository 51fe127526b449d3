#pragma once

#include "Speech/Matrix.h"
#include "Speech/RowLinear.h"
#include "Speech/TdtDecoding.h"

#include <span>
#include <vector>

struct ParakeetConfig;
class TensorStore;

// The TDT decoder network: the LSTM prediction network over emitted tokens, the joint network
// over an encoder frame and a prediction, and its token and duration heads. Immutable after
// construction; decode() may run on several threads at once. Each step's products are shared out
// over the calling thread's OpenMP team, one slice of outputs per thread: a step reads some 20 MB
// of weights, which one core streams at a fraction of the rate the team does.
class TdtDecoder {
public:
    // Throws SpeechError naming a missing tensor or a tensor of the wrong shape.
    TdtDecoder(const ParakeetConfig& config, TensorStore& tensors);
    // Its products read its own summed biases where they lie: a copy would read the original's.
    TdtDecoder(const TdtDecoder&) = delete;
    TdtDecoder& operator=(const TdtDecoder&) = delete;

    // Greedy decoding of the encoder output [frames][width].
    std::vector<TimedToken> decode(const Matrix& encoded) const;

    // The joint's raw outputs (tokens, blank, durations) at `frame` after `history` was emitted.
    std::vector<float> logits(const Matrix& encoded, int frame, std::span<const int> history) const;

    int blank() const { return m_vocabulary; }

private:
    friend class NetworkScorer;
    struct LstmLayer {
        std::vector<float> bias; // both biases summed
        // The checkpoint's weights where they lie: gates = W_ih · input + bias (unused in the first
        // layer, whose input part is a table row), then gates += W_hh · h.
        RowLinear input, recurrent;
    };

    int m_vocabulary, m_hidden, m_joint, m_width, m_maxSymbols;
    std::vector<int> m_durations;
    std::span<const float> m_encW, m_encB;
    RowLinear m_prediction, m_output; // the joint's prediction side, and its token and duration head
    std::vector<LstmLayer> m_lstm;
    std::vector<float> m_tokenGates; // [vocabulary + 1][4 · hidden]
};
