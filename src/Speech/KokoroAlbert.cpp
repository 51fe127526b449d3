/*
 * Builds and runs the ALBERT phoneme encoder. The constructor copies the embedding tables out of
 * the weight store and packs five products: the mapping, the fused query/key/value, the attention
 * output and the two feed-forward products. apply embeds the ids, maps them to the hidden width
 * and runs the one shared layer m_layers times. Attention is computed head by head in parallel,
 * into per-thread score buffers. The layer's residual additions happen inside the accumulate
 * epilogues of the packed products.
 */
#include "Speech/KokoroAlbert.h"

#include "Speech/Kernels.h"
#include "Speech/KokoroBlocks.h"
#include "Speech/KokoroConfig.h"
#include "Speech/SpeechError.h"

#include <algorithm>
#include <cmath>
#include <omp.h>

namespace {

// An owned copy of a store tensor, so the tables stay valid after Weights::release hands the
// store's spans back.
std::vector<float> copyOf(std::span<const float> values) {
    return {values.begin(), values.end()};
}

// ALBERT's layer norms use 1e-12, not the 1e-5 of kernels::layerNorm.
void layerNorm(float* x, int rows, int width, const std::vector<float>& scale,
               const std::vector<float>& shift) {
#pragma omp parallel for schedule(static) if (static_cast <long>(rows) * width >= (1L << 15))
    // Each row is normalised in place, with its mean and squared deviations summed in double. A
    // row of equal values has zero variance, so inv becomes 1/sqrt(1e-12) = 1e6 applied to zero
    // deviations, and the row becomes the shift.
    for (int r = 0; r < rows; ++r) {
        float* row = x + static_cast<long>(r) * width;
        double sum = 0;
        for (int i = 0; i < width; ++i)
            sum += row[i];
        const float mean = static_cast<float>(sum / width);
        double squares = 0;
        for (int i = 0; i < width; ++i)
            squares += double(row[i] - mean) * (row[i] - mean);
        const float inv = 1.0f / std::sqrt(static_cast<float>(squares / width) + 1e-12f);
        for (int i = 0; i < width; ++i)
            row[i] = (row[i] - mean) * inv * scale[static_cast<std::size_t>(i)] +
                     shift[static_cast<std::size_t>(i)];
    }
}

} // namespace

KokoroAlbert::KokoroAlbert(const KokoroConfig& c, kokoro::Weights& w, WeightPrecision precision)
    : m_width(c.albertWidth), m_heads(c.albertHeads), m_feedForward(c.albertFeedForward),
      m_layers(c.albertLayers), m_embedding(c.albertEmbedding), m_positions(c.albertPositions),
      m_tokens(c.tokens), m_tanhGelu(c.albertTanhGelu) {
    const int e = m_embedding, h = m_width;
    m_words = copyOf(w.floats("bert.embeddings.word_embeddings.weight", {m_tokens, e}));
    m_positionTable = copyOf(w.floats("bert.embeddings.position_embeddings.weight", {m_positions, e}));
    const auto types = w.floats("bert.embeddings.token_type_embeddings.weight", {2, e});
    // Only the first row of the [2][e] table is kept; apply adds it to every token.
    m_tokenType.assign(types.begin(), types.begin() + e); // every token is of type 0
    m_embeddingNormScale = copyOf(w.floats("bert.embeddings.LayerNorm.weight", {e}));
    // w.bias reads module + ".bias" of the given size as an owned copy.
    m_embeddingNormShift = w.bias("bert.embeddings.LayerNorm", e);
    m_mapping = PackedLinear(w.floats("bert.encoder.embedding_hidden_mapping_in.weight", {h, e}),
                             w.floats("bert.encoder.embedding_hidden_mapping_in.bias", {h}), e, h, precision);
    const std::string layer = "bert.encoder.albert_layer_groups.0.albert_layers.0.";
    std::vector<float> qkv, qkvBias;
    // The three [h][h] weights are stacked query, key, value into one [3h][h] product, so each
    // output row holds q, k and v at columns 0, h and 2h.
    for (const char* name : {"query", "key", "value"}) {
        const auto weight = w.floats(layer + "attention." + name + ".weight", {h, h});
        const auto bias = w.floats(layer + "attention." + name + ".bias", {h});
        qkv.insert(qkv.end(), weight.begin(), weight.end());
        qkvBias.insert(qkvBias.end(), bias.begin(), bias.end());
    }
    m_qkv = PackedLinear(qkv, qkvBias, h, 3 * h, precision);
    // The accumulate epilogue adds this product onto what the output already holds. In apply that
    // output is x, which gives the residual sum.
    m_dense = PackedLinear(w.floats(layer + "attention.dense.weight", {h, h}),
                           w.floats(layer + "attention.dense.bias", {h}), h, h, precision,
                           PackedLinear::Epilogue::accumulate);
    m_attentionNormScale = copyOf(w.floats(layer + "attention.LayerNorm.weight", {h}));
    m_attentionNormShift = w.bias(layer + "attention.LayerNorm", h);
    // With the tanh form of GELU, the product has no epilogue and kokoro::tanhGelu runs after it
    // in apply. Otherwise the product applies its own gelu epilogue.
    m_ffn = PackedLinear(w.floats(layer + "ffn.weight", {m_feedForward, h}),
                         w.floats(layer + "ffn.bias", {m_feedForward}), h, m_feedForward, precision,
                         m_tanhGelu ? PackedLinear::Epilogue::none : PackedLinear::Epilogue::gelu);
    m_ffnOutput = PackedLinear(w.floats(layer + "ffn_output.weight", {h, m_feedForward}),
                               w.floats(layer + "ffn_output.bias", {h}), m_feedForward, h, precision,
                               PackedLinear::Epilogue::accumulate);
    m_outputNormScale = copyOf(w.floats(layer + "full_layer_layer_norm.weight", {h}));
    m_outputNormShift = w.bias(layer + "full_layer_layer_norm", h);
}

Matrix KokoroAlbert::apply(std::span<const int> ids, const std::function<void()>& check) const {
    const int n = static_cast<int>(ids.size());
    // A longer input would read rows past the end of the position table.
    if (n > m_positions)
        throw SpeechError("The phoneme encoder got more tokens than it has positions.");
    const int e = m_embedding, h = m_width;
    Matrix embedded(n, e);
    for (int t = 0; t < n; ++t) {
        const int id = ids[static_cast<std::size_t>(t)];
        // Checked before the id indexes m_words. The row sits at id·e in the word table and at t·e
        // in the position table.
        if (id < 0 || id >= m_tokens)
            throw SpeechError("The voice got a phoneme id outside its vocabulary.");
        float* row = embedded.row(t);
        for (int i = 0; i < e; ++i)
            row[i] = m_words[static_cast<std::size_t>(id) * e + i] +
                     m_tokenType[static_cast<std::size_t>(i)] +
                     m_positionTable[static_cast<std::size_t>(t) * e + i];
    }
    layerNorm(embedded.data.data(), n, e, m_embeddingNormScale, m_embeddingNormShift);

    Matrix x(n, h);
    // Maps the normalised e-wide embeddings to the hidden width h, into x.
    m_mapping.apply(embedded.data.data(), n, x.data.data());
    Matrix qkv(n, 3 * h), context(n, h), inner(n, m_feedForward);
    // Integer division: with h 768 and 12 heads, each head is 64 columns wide and the scores are
    // scaled by 1/8.
    const int headWidth = h / m_heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(headWidth));
    // The heads side by side, one thread a head with the BLAS single-threaded inside the region:
    // one head's products are too small to share, and a head at a time left the softmax on one
    // thread while the others waited.
    const int threads = std::max(1, std::min(m_heads, omp_get_max_threads()));
    // One n×n score matrix per thread, indexed by thread number and reused for every head that
    // thread takes, in every layer.
    std::vector<float> scores(static_cast<std::size_t>(threads) * n * n);
    for (int layer = 0; layer < m_layers; ++layer) {
        m_qkv.apply(x.data.data(), n, qkv.data.data());
#pragma omp parallel for num_threads(threads) schedule(static)
        for (int head = 0; head < m_heads; ++head) {
            float* own = scores.data() + static_cast<std::size_t>(omp_get_thread_num()) * n * n;
            // A head's queries start at its column offset in qkv, and its keys and values lie h
            // and 2h further along the same row. Every operand therefore uses the row stride 3h.
            const float* q = qkv.data.data() + head * headWidth;
            const float* k = q + h;
            const float* v = q + 2 * h;
            // own = scale · q·kᵀ, an [n][n] matrix whose row r holds query r's scores against
            // every key. beta 0 overwrites the previous head's scores.
            kernels::gemmNT(n, n, headWidth, scale, q, 3 * h, k, 3 * h, 0.0f, own, n);
            for (int r = 0; r < n; ++r)
                kernels::softmaxRow(own + static_cast<std::size_t>(r) * n, n);
            // Each head writes only its own headWidth columns of context, so no two threads write
            // the same element.
            kernels::gemmNN(n, headWidth, n, own, n, v, 3 * h, 0.0f, context.data.data() + head * headWidth,
                            h);
        }
        // x ← LayerNorm(x + dense(context)); x ← LayerNorm(x + ffn_output(act(ffn(x)))).
        m_dense.apply(context.data.data(), n, x.data.data());
        // m_dense's accumulate epilogue has just added dense(context) onto x, so this norm sees
        // the residual sum.
        layerNorm(x.data.data(), n, h, m_attentionNormScale, m_attentionNormShift);
        // A layer of a long text takes tens of milliseconds: a look at its middle too.
        if (check)
            check();
        // inner = ffn(x), activated by the product's epilogue unless the tanh form runs next.
        m_ffn.apply(x.data.data(), n, inner.data.data());
        if (m_tanhGelu)
            kokoro::tanhGelu(inner.data.data(), static_cast<long>(inner.data.size()));
        // Accumulates ffn_output(inner) onto x, the residual of the layer's second half.
        m_ffnOutput.apply(inner.data.data(), n, x.data.data());
        layerNorm(x.data.data(), n, h, m_outputNormScale, m_outputNormShift);
        if (check)
            check();
    }
    // x now holds the hidden states after the shared layer has run m_layers times, one row per
    // input id.
    return x;
}
