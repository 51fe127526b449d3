#include "Speech/TdtDecoder.h"

#include "Speech/Kernels.h"
#include "Speech/ParakeetConfig.h"
#include "Speech/TensorStore.h"

#include <algorithm>
#include <cmath>
#include <omp.h>

namespace {
float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}
} // namespace

// The network side of greedy decoding: holds the LSTM state and the current prediction. Each
// network call is one parallel region of the calling thread's team, each thread computing its
// slice of every product: a region costs one wake of the team, so a step meets at a barrier where
// the next product reads what others wrote instead of forking and joining around each product.
class NetworkScorer : public TdtScorer {
public:
    NetworkScorer(const TdtDecoder& decoder, const Matrix& encoded)
        : m_d(decoder), m_layers(decoder.m_lstm.size()), m_team(omp_get_max_threads()),
          m_h(m_layers * static_cast<std::size_t>(decoder.m_hidden)), m_c(m_h.size()), m_nextH(m_h.size()),
          m_nextC(m_h.size()), m_encoderProjection(encoded.rows, decoder.m_joint),
          m_prediction(static_cast<std::size_t>(decoder.m_joint)),
          m_gates(4 * static_cast<std::size_t>(decoder.m_hidden)),
          m_logits(static_cast<std::size_t>(decoder.m_output.out())) {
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
        const int joint = m_d.m_joint, outputs = m_d.m_output.out();
#pragma omp parallel num_threads(m_team)
        {
            // The joint's hidden row is cheap, and every thread reads all of it: each makes its own.
            thread_local std::vector<float> hidden;
            hidden.resize(static_cast<std::size_t>(joint));
            for (int j = 0; j < joint; ++j)
                hidden[static_cast<std::size_t>(j)] =
                    std::max(f[j] + m_prediction[static_cast<std::size_t>(j)], 0.0f);
            int first = 0, last = 0;
            RowLinear::share(outputs, omp_get_thread_num(), omp_get_num_threads(), first, last);
            m_d.m_output.applySlice(hidden.data(), 1, joint, m_logits.data(), outputs, first, last);
        }
        return m_logits;
    }

private:
    // Runs the prediction network on `token` (-1: start of sequence) from the committed state
    // (m_h, m_c) into the tentative state (m_nextH, m_nextC); emit() commits it.
    void step(int token) {
        const int hidden = m_d.m_hidden, gates = 4 * hidden;
#pragma omp parallel num_threads(m_team)
        {
            const int thread = omp_get_thread_num(), team = omp_get_num_threads();
            int first = 0, last = 0;
            for (std::size_t layer = 0; layer < m_layers; ++layer) {
                const auto& w = m_d.m_lstm[layer];
                const std::size_t at = layer * static_cast<std::size_t>(hidden);
                RowLinear::share(gates, thread, team, first, last);
                if (layer == 0) {
                    // The first layer's input part is a row of the table made at load; the start
                    // of sequence feeds a zero vector, which leaves only the biases.
                    const float* row = token < 0 ? w.bias.data()
                                                 : m_d.m_tokenGates.data() + static_cast<long>(token) * gates;
                    std::copy(row + first, row + last, m_gates.begin() + first);
                } else {
                    w.input.applySlice(m_nextH.data() + at - static_cast<std::size_t>(hidden), 1, hidden,
                                       m_gates.data(), gates, first, last);
                }
                w.recurrent.applySlice(m_h.data() + at, 1, hidden, m_gates.data(), gates, first,
                                       last); // += W_hh · h
#pragma omp barrier
                const float* g = m_gates.data();
                const float* c = m_c.data() + at;
                float* nh = m_nextH.data() + at;
                float* nc = m_nextC.data() + at;
                RowLinear::share(hidden, thread, team, first, last);
                for (int j = first; j < last; ++j) {
                    const float in = sigmoid(g[j]);
                    const float forget = sigmoid(g[j + hidden]);
                    const float cell = std::tanh(g[j + 2 * hidden]);
                    const float out = sigmoid(g[j + 3 * hidden]);
                    nc[j] = forget * c[j] + in * cell;
                    nh[j] = out * std::tanh(nc[j]);
                }
                // The next layer reads this layer's whole output, and overwrites the gates.
#pragma omp barrier
            }
            RowLinear::share(m_d.m_joint, thread, team, first, last);
            m_d.m_prediction.applySlice(m_nextH.data() + (m_layers - 1) * static_cast<std::size_t>(hidden), 1,
                                        hidden, m_prediction.data(), m_d.m_joint, first, last);
        }
    }

    const TdtDecoder& m_d;
    std::size_t m_layers;
    int m_team;
    std::vector<float> m_h, m_c, m_nextH, m_nextC;
    Matrix m_encoderProjection;
    std::vector<float> m_prediction, m_gates, m_logits;
};

TdtDecoder::TdtDecoder(const ParakeetConfig& c, TensorStore& t)
    : m_vocabulary(c.vocabularySize), m_hidden(c.predictionHidden), m_joint(c.jointHidden),
      m_width(c.modelWidth), m_maxSymbols(c.maxSymbolsPerFrame), m_durations(c.durations) {
    const std::int64_t v = m_vocabulary, h = m_hidden, j = m_joint,
                       outputs = v + 1 + static_cast<std::int64_t>(m_durations.size());
    const auto embed = t.floats("decoder.prediction.embed.weight", {v + 1, h});
    std::span<const float> firstInput; // the first layer's W_ih, read only into the table below
    // Reserved, so that no layer moves once its products hold its summed biases.
    m_lstm.reserve(static_cast<std::size_t>(c.predictionLayers));
    for (int layer = 0; layer < c.predictionLayers; ++layer) {
        const std::string n = "decoder.prediction.dec_rnn.lstm.";
        const std::string l = "_l" + std::to_string(layer);
        const auto wIh = t.floats(n + "weight_ih" + l, {4 * h, h});
        const auto wHh = t.floats(n + "weight_hh" + l, {4 * h, h});
        const auto bIh = t.floats(n + "bias_ih" + l, {4 * h});
        const auto bHh = t.floats(n + "bias_hh" + l, {4 * h});
        LstmLayer& lstm = m_lstm.emplace_back();
        lstm.bias.resize(bIh.size());
        for (std::size_t i = 0; i < bIh.size(); ++i)
            lstm.bias[i] = bIh[i] + bHh[i];
        if (layer == 0)
            firstInput = wIh;
        else
            lstm.input = RowLinear::borrowing(wIh.data(), m_hidden, 4 * m_hidden, lstm.bias.data());
        lstm.recurrent = RowLinear::borrowing(wHh.data(), m_hidden, 4 * m_hidden, nullptr,
                                              RowLinear::Epilogue::accumulate);
    }
    // W_ih · embedding + biases for every token, so the first layer's input product becomes a lookup.
    m_tokenGates.resize(static_cast<std::size_t>((v + 1) * 4 * h));
    for (std::int64_t row = 0; row <= v; ++row)
        std::copy(m_lstm[0].bias.begin(), m_lstm[0].bias.end(), m_tokenGates.begin() + row * 4 * h);
    kernels::gemmNT(static_cast<int>(v + 1), static_cast<int>(4 * h), static_cast<int>(h), 1.0f, embed.data(),
                    static_cast<int>(h), firstInput.data(), static_cast<int>(h), 1.0f, m_tokenGates.data(),
                    static_cast<int>(4 * h));
    m_prediction = RowLinear::borrowing(t.floats("joint.pred.weight", {j, h}).data(), m_hidden, m_joint,
                                        t.floats("joint.pred.bias", {j}).data());
    m_encW = t.floats("joint.enc.weight", {j, m_width});
    m_encB = t.floats("joint.enc.bias", {j});
    m_output =
        RowLinear::borrowing(t.floats("joint.joint_net.2.weight", {outputs, j}).data(), m_joint,
                             static_cast<int>(outputs), t.floats("joint.joint_net.2.bias", {outputs}).data());
}

std::vector<TimedToken> TdtDecoder::decode(const Matrix& encoded) const {
    if (encoded.rows == 0)
        return {};
    NetworkScorer scorer(*this, encoded);
    return greedyTdtDecode(scorer, encoded.rows, m_vocabulary, m_durations, m_maxSymbols);
}

std::vector<float> TdtDecoder::logits(const Matrix& encoded, int frame, std::span<const int> history) const {
    NetworkScorer scorer(*this, encoded);
    for (int token : history)
        scorer.emit(token);
    return scorer.logits(frame);
}
