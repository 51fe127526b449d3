/*
 * Runs the Transformer decoder for one pass over a fixed encoder output. The constructor borrows
 * four matrices per layer from the model and fills the cross-attention keys and values once. Each
 * feed() embeds the new tokens, appends their self-attention keys and values to the per-layer
 * caches, runs every layer over only the new rows, and returns the logits after the last token.
 * m_length counts the cached positions and grows only when a feed() completes. The destructor
 * hands the matrices back to the model.
 */
#include "Speech/CohereDecoderSession.h"

#include "Speech/CohereModel.h"
#include "Speech/Kernels.h"
#include "Speech/SpareMatrices.h"
#include "Speech/SpeechError.h"

#include <algorithm>
#include <cmath>

namespace {

void normalise(const float* x, int rows, int width, const CohereModel::Norm& norm, float* y) {
    kernels::layerNorm(x, rows, width, norm.gamma.data(), norm.beta.data(), y);
}

// out[tq][width] = softmax(scale · q · kᵀ) · v per head. With `causalOffset` >= 0, query row r
// sees keys up to causalOffset + r. A step has one query row: one head per thread, plain loops
// (a product would cost more to start than to run).
void attend(const float* q, int tq, int ldq, const float* k, const float* v, int tk, int width, int heads,
            float scale, float* out, int causalOffset) {
    const int hd = width / heads;
#pragma omp parallel for schedule(static) if (static_cast <long>(tq) * tk * width >= (1L << 17))
    // Heads go to separate threads only when tq · tk · width reaches 2^17. Each head writes only
    // its own hd columns of `out` and keeps its own scores buffer, so threads share nothing they
    // write.
    for (int h = 0; h < heads; ++h) {
        std::vector<float> scores(static_cast<std::size_t>(tk));
        for (int r = 0; r < tq; ++r) {
            const float* query = q + static_cast<std::size_t>(r) * ldq + h * hd;
            // With causalOffset 5, row 0 sees positions 0–5 and row 1 sees 0–6: each new token
            // sees itself and everything before it, never a later token of the same feed.
            const int visible = causalOffset >= 0 ? std::min(tk, causalOffset + r + 1) : tk;
            for (int j = 0; j < visible; ++j) {
                const float* key = k + static_cast<std::size_t>(j) * width + h * hd;
                float dot = 0;
                for (int i = 0; i < hd; ++i)
                    dot += query[i] * key[i];
                scores[static_cast<std::size_t>(j)] = dot * scale;
            }
            kernels::softmaxRow(scores.data(), visible);
            float* target = out + static_cast<std::size_t>(r) * width + h * hd;
            std::fill(target, target + hd, 0.0f);
            for (int j = 0; j < visible; ++j) {
                const float p = scores[static_cast<std::size_t>(j)];
                const float* value = v + static_cast<std::size_t>(j) * width + h * hd;
                for (int i = 0; i < hd; ++i)
                    target[i] += p * value[i];
            }
        }
    }
}

} // namespace

CohereDecoderSession::CohereDecoderSession(const CohereModel& model, const Matrix& projected)
    : m_model(model) {
    const int w = model.m_config.decoderWidth;
    // The row count of `projected` fixes the cross-attention length for the whole session.
    if (projected.cols != w || projected.rows < 1)
        throw SpeechError("The encoder output does not fit the model's decoder.");
    const std::size_t layers = model.m_layers.size();
    // What a lent cache held before is never read: every row is written before it is read.
    m_caches = model.m_spareCaches.borrow(4 * layers);
    for (std::size_t l = 0; l < layers; ++l) {
        SpareMatrices::reshape(cache(l, crossKeys), projected.rows, w);
        SpareMatrices::reshape(cache(l, crossValues), projected.rows, w);
        SpareMatrices::reshape(cache(l, selfKeys), 0, w);
        SpareMatrices::reshape(cache(l, selfValues), 0, w);
        const CohereModel::DecoderLayer& layer = model.m_layers[l];
        // Cross keys and values depend only on the encoder output, so they are projected here once
        // rather than at every step.
        layer.crossKey.apply(projected.data.data(), projected.rows, cache(l, crossKeys).data.data());
        layer.crossValue.apply(projected.data.data(), projected.rows, cache(l, crossValues).data.data());
    }
}

// The model must outlive the session, because the borrowed caches go back to it here.
CohereDecoderSession::~CohereDecoderSession() {
    m_model.m_spareCaches.giveBack(std::move(m_caches));
}

int CohereDecoderSession::contextSize() const {
    return m_model.m_config.decoderPositions;
}

std::vector<float> CohereDecoderSession::feed(std::span<const int> tokens) {
    const CohereConfig& c = m_model.m_config;
    const int w = c.decoderWidth, n = static_cast<int>(tokens.size());
    if (n == 0)
        throw SpeechError("The decoder was given no token to run.");
    // The checks come before any persistent change and m_length moves only at the end, so a
    // rejected call leaves the session as it was.
    if (m_length + n > c.decoderPositions)
        throw SpeechError("The decoding ran past the decoder's positions.");
    Matrix x(n, w), normed(n, w);
    // Each token's embedding plus the position row at its absolute position m_length + i is summed
    // into `normed`, then layer-normalised into x.
    for (int i = 0; i < n; ++i) {
        const int token = tokens[static_cast<std::size_t>(i)];
        if (token < 0 || token >= c.vocabularySize)
            throw SpeechError("The decoder was given a token outside its vocabulary.");
        const float* embedding = m_model.m_tokenEmbedding.data() + static_cast<std::size_t>(token) * w;
        const float* position = m_model.m_positions.data() + static_cast<std::size_t>(m_length + i) * w;
        float* row = normed.row(i);
        for (int j = 0; j < w; ++j)
            row[j] = embedding[j] + position[j];
    }
    normalise(normed.data.data(), n, w, m_model.m_embeddingNorm, x.data.data());
    if (m_length + n > cache(0, selfKeys).rows) {
        // The cache grows by doubling, within the capacity a lent set already has.
        const int rows = std::min(c.decoderPositions, std::max(m_length + n, 2 * cache(0, selfKeys).rows));
        for (std::size_t l = 0; l < m_model.m_layers.size(); ++l) {
            Matrix& keys = cache(l, selfKeys);
            Matrix& values = cache(l, selfValues);
            SpareMatrices::reshape(keys, rows, w);
            SpareMatrices::reshape(values, rows, w);
        }
    }
    // For example, a width of 1024 over 8 heads gives 1/√128.
    const float scale = 1.0f / std::sqrt(static_cast<float>(w / c.decoderHeads));
    Matrix qkv(n, 3 * w), q(n, w), attended(n, w), inner(n, c.decoderFeedForward);
    for (std::size_t l = 0; l < m_model.m_layers.size(); ++l) {
        const CohereModel::DecoderLayer& layer = m_model.m_layers[l];
        normalise(x.data.data(), n, w, layer.selfNorm, normed.data.data());
        layer.selfQkv.apply(normed.data.data(), n, qkv.data.data());
        // The new keys and values are cached before attending so each query sees its own position;
        // the causal offset m_length hides the later ones. The queries are qkv's first w columns,
        // read with stride 3w.
        for (int i = 0; i < n; ++i) {
            const float* row = qkv.row(i);
            std::copy(row + w, row + 2 * w, cache(l, selfKeys).row(m_length + i));
            std::copy(row + 2 * w, row + 3 * w, cache(l, selfValues).row(m_length + i));
        }
        attend(qkv.data.data(), n, 3 * w, cache(l, selfKeys).data.data(), cache(l, selfValues).data.data(),
               m_length + n, w, c.decoderHeads, scale, attended.data.data(), m_length);
        layer.selfOut.apply(attended.data.data(), n, x.data.data()); // x += …

        normalise(x.data.data(), n, w, layer.crossNorm, normed.data.data());
        layer.crossQuery.apply(normed.data.data(), n, q.data.data());
        // Cross-attention sees every encoder frame.
        attend(q.data.data(), n, w, cache(l, crossKeys).data.data(), cache(l, crossValues).data.data(),
               cache(l, crossKeys).rows, w, c.decoderHeads, scale, attended.data.data(), -1);
        layer.crossOut.apply(attended.data.data(), n, x.data.data()); // x += …

        normalise(x.data.data(), n, w, layer.feedForwardNorm, normed.data.data());
        layer.up.apply(normed.data.data(), n, inner.data.data()); // with its ReLU
        layer.down.apply(inner.data.data(), n, x.data.data());    // x += …
    }
    m_length += n;
    std::vector<float> last(static_cast<std::size_t>(w)), logits(static_cast<std::size_t>(c.vocabularySize));
    // Only the last row feeds the next token, so only it gets the final norm and the vocabulary
    // projection.
    normalise(x.row(n - 1), 1, w, m_model.m_finalNorm, last.data());
    m_model.m_logits.apply(last.data(), 1, logits.data());
    return logits;
}
