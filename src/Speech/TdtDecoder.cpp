#include "Speech/TdtDecoder.h"

#include "Speech/Kernels.h"
#include "Speech/ParakeetConfig.h"
#include "Speech/TensorStore.h"

#include <algorithm>
#include <cmath>

namespace {
float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}
} // namespace

// The network side of greedy decoding: holds the LSTM state and the current prediction.
class NetworkScorer : public TdtScorer {
public:
    NetworkScorer(const TdtDecoder& decoder, const Matrix& encoded)
        : m_d(decoder), m_layers(decoder.m_lstm.size()),
          m_h(m_layers * static_cast<std::size_t>(decoder.m_hidden)), m_c(m_h.size()), m_nextH(m_h.size()),
          m_nextC(m_h.size()), m_encoderProjection(encoded.rows, decoder.m_joint),
          m_prediction(static_cast<std::size_t>(decoder.m_joint)),
          m_gates(4 * static_cast<std::size_t>(decoder.m_hidden)), m_recurrent(m_gates.size()),
          m_input(static_cast<std::size_t>(decoder.m_hidden)),
          m_hidden(static_cast<std::size_t>(decoder.m_joint)),
          m_logits(static_cast<std::size_t>(decoder.m_vocabulary + 1) + decoder.m_durations.size()) {
        kernels::linear(encoded.data.data(), encoded.rows, encoded.cols, m_d.m_encW.data(), m_d.m_encB.data(),
                        m_d.m_joint, m_encoderProjection.data.data());
        // Start of sequence: the blank, whose embedding is the zero padding row.
        step(-1);
    }

    std::pair<int, int> best(int frame) override {
        const std::vector<float>& out = logits(frame);
        const auto tokens = out.begin() + m_d.m_vocabulary + 1;
        const int token = static_cast<int>(std::max_element(out.begin(), tokens) - out.begin());
        const int duration = static_cast<int>(std::max_element(tokens, out.end()) - tokens);
        return {token, duration};
    }

    void emit(int token) override {
        m_h.swap(m_nextH);
        m_c.swap(m_nextC);
        step(token);
    }

    const std::vector<float>& logits(int frame) {
        const float* f = m_encoderProjection.row(frame);
        for (int j = 0; j < m_d.m_joint; ++j)
            m_hidden[static_cast<std::size_t>(j)] =
                std::max(f[j] + m_prediction[static_cast<std::size_t>(j)], 0.0f);
        kernels::gemv(m_d.m_outW.data(), static_cast<int>(m_logits.size()), m_d.m_joint, m_hidden.data(),
                      m_d.m_outB.data(), m_logits.data());
        return m_logits;
    }

private:
    // Runs the prediction network on `token` (-1: start of sequence) from the committed state
    // (m_h, m_c) into the tentative state (m_nextH, m_nextC); emit() commits it.
    void step(int token) {
        const int hidden = m_d.m_hidden;
        for (std::size_t layer = 0; layer < m_layers; ++layer) {
            const auto& w = m_d.m_lstm[layer];
            const float* h = m_h.data() + layer * static_cast<std::size_t>(hidden);
            const float* c = m_c.data() + layer * static_cast<std::size_t>(hidden);
            if (layer == 0) {
                // The first layer's input part is a row of the table made at load; the start of
                // sequence feeds a zero vector, which leaves only the biases.
                if (token < 0)
                    std::copy(w.bias.begin(), w.bias.end(), m_gates.begin());
                else
                    std::copy_n(m_d.m_tokenGates.data() + static_cast<long>(token) * 4 * hidden, 4 * hidden,
                                m_gates.begin());
            } else {
                kernels::gemv(w.wIh.data(), 4 * hidden, hidden, m_input.data(), w.bias.data(),
                              m_gates.data());
            }
            // gates += W_hh · h
            const std::vector<float>& g = m_gates;
            const std::vector<float>& recurrent = m_recurrent;
            kernels::gemv(w.wHh.data(), 4 * hidden, hidden, h, nullptr, m_recurrent.data());
            float* nh = m_nextH.data() + layer * static_cast<std::size_t>(hidden);
            float* nc = m_nextC.data() + layer * static_cast<std::size_t>(hidden);
            for (int j = 0; j < hidden; ++j) {
                const std::size_t u = static_cast<std::size_t>(j);
                const float in = sigmoid(g[u] + recurrent[u]);
                const float forget = sigmoid(g[u + hidden] + recurrent[u + hidden]);
                const float cell = std::tanh(g[u + 2 * hidden] + recurrent[u + 2 * hidden]);
                const float out = sigmoid(g[u + 3 * hidden] + recurrent[u + 3 * hidden]);
                nc[j] = forget * c[j] + in * cell;
                nh[j] = out * std::tanh(nc[j]);
            }
            std::copy_n(nh, hidden, m_input.begin());
        }
        kernels::gemv(m_d.m_predW.data(), m_d.m_joint, hidden, m_input.data(), m_d.m_predB.data(),
                      m_prediction.data());
    }

    const TdtDecoder& m_d;
    std::size_t m_layers;
    std::vector<float> m_h, m_c, m_nextH, m_nextC;
    Matrix m_encoderProjection;
    std::vector<float> m_prediction, m_gates, m_recurrent, m_input, m_hidden, m_logits;
};

TdtDecoder::TdtDecoder(const ParakeetConfig& c, TensorStore& t)
    : m_vocabulary(c.vocabularySize), m_hidden(c.predictionHidden), m_joint(c.jointHidden),
      m_width(c.modelWidth), m_maxSymbols(c.maxSymbolsPerFrame), m_durations(c.durations) {
    const std::int64_t v = m_vocabulary, h = m_hidden, j = m_joint,
                       outputs = v + 1 + static_cast<std::int64_t>(m_durations.size());
    m_embed = t.floats("decoder.prediction.embed.weight", {v + 1, h});
    for (int layer = 0; layer < c.predictionLayers; ++layer) {
        const std::string n = "decoder.prediction.dec_rnn.lstm.";
        const std::string l = "_l" + std::to_string(layer);
        LstmLayer lstm;
        lstm.wIh = t.floats(n + "weight_ih" + l, {4 * h, h});
        lstm.wHh = t.floats(n + "weight_hh" + l, {4 * h, h});
        const auto bIh = t.floats(n + "bias_ih" + l, {4 * h});
        const auto bHh = t.floats(n + "bias_hh" + l, {4 * h});
        lstm.bias.resize(bIh.size());
        for (std::size_t i = 0; i < bIh.size(); ++i)
            lstm.bias[i] = bIh[i] + bHh[i];
        m_lstm.push_back(std::move(lstm));
    }
    // W_ih · embedding + biases for every token, so the first layer's input product becomes a lookup.
    m_tokenGates.resize(static_cast<std::size_t>((v + 1) * 4 * h));
    for (std::int64_t row = 0; row <= v; ++row)
        std::copy(m_lstm[0].bias.begin(), m_lstm[0].bias.end(), m_tokenGates.begin() + row * 4 * h);
    kernels::gemmNT(static_cast<int>(v + 1), static_cast<int>(4 * h), static_cast<int>(h), 1.0f,
                    m_embed.data(), static_cast<int>(h), m_lstm[0].wIh.data(), static_cast<int>(h), 1.0f,
                    m_tokenGates.data(), static_cast<int>(4 * h));
    m_predW = t.floats("joint.pred.weight", {j, h});
    m_predB = t.floats("joint.pred.bias", {j});
    m_encW = t.floats("joint.enc.weight", {j, m_width});
    m_encB = t.floats("joint.enc.bias", {j});
    m_outW = t.floats("joint.joint_net.2.weight", {outputs, j});
    m_outB = t.floats("joint.joint_net.2.bias", {outputs});
}

std::vector<TimedToken> TdtDecoder::decode(const Matrix& encoded) const {
    if (encoded.rows == 0)
        return {};
    NetworkScorer scorer(*this, encoded);
    const kernels::SingleThreadedBlas oneThread;
    return greedyTdtDecode(scorer, encoded.rows, m_vocabulary, m_durations, m_maxSymbols);
}

std::vector<float> TdtDecoder::logits(const Matrix& encoded, int frame, std::span<const int> history) const {
    NetworkScorer scorer(*this, encoded);
    for (int token : history)
        scorer.emit(token);
    return scorer.logits(frame);
}
