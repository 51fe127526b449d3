#pragma once

#include <cstdint>
#include <vector>

// The keys and values of one attention layer's positions, kept for a decoding, and the attention
// of new queries over them. Each decoder step reads every key and value of every layer, most of
// them the cross-attention's over the encoded window, so they are held in bf16 where the products
// run in bf16: half the memory to read per step. Scores and sums stay in fp32.
// One cache is written and read by one thread at a time; attend() spreads its own work over the
// OpenMP team.
class AttentionCache {
public:
    enum class Storage { fp32, bf16 };

    // Empties the cache for rows of `width` values (`heads` heads side by side) in `storage`,
    // keeping its memory.
    void reset(Storage storage, int width, int heads);
    // Room for `rows` positions; the rows written so far are kept.
    void reserve(int rows);
    int capacity() const { return m_capacity; }
    Storage storage() const { return m_storage; }
    // Bytes held for keys and values.
    std::size_t bytes() const;

    // Writes positions [first, first + count): keys and values with row strides ldk and ldv,
    // rounded to bf16 (to nearest, ties to even) when stored so. Within the capacity.
    void write(int first, int count, const float* keys, int ldk, const float* values, int ldv);
    // The same for some dimensions of each row only: the keys' [keyFrom, keyTo) and the values'
    // [valueFrom, valueTo) (keys and values point at dimension 0), so that the threads which
    // computed slices of the projections store them themselves.
    void writeDimensions(int first, int count, const float* keys, int ldk, int keyFrom, int keyTo,
                         const float* values, int ldv, int valueFrom, int valueTo);

    // out[r] = softmax(scale · q[r] · kᵀ) · v per head over the first `positions` rows, for
    // `queries` query rows of stride ldq, into rows of stride ldo. With causalOffset >= 0 query
    // row r sees the positions up to causalOffset + r. The few rows of a decoder step are shared
    // out over heads and blocks of positions; more rows go to matrix products.
    void attend(const float* q, int queries, int ldq, float scale, int positions, int causalOffset,
                float* out, int ldo) const;

    // The same for a few query rows (at most `fewQueries`) by a team of threads already running:
    // thread `thread` of `threads` takes an even share of the heads' positions side by side and
    // leaves its partial results in `partials` (partialsSize floats, shared by the team). After
    // a barrier, combine() gives any thread the whole result from them.
    static constexpr int fewQueries = 4;
    std::size_t partialsSize(int queries, int threads) const;
    void attendShare(const float* q, int queries, int ldq, float scale, int positions, int causalOffset,
                     int thread, int threads, float* partials) const;
    void combine(const float* partials, int queries, int positions, int threads, float* out, int ldo) const;

private:
    // Dimension d of `count` keys into the cache's row d, from position `first` on.
    void writeKeyDimension(int d, int first, int count, const float* keys, int ldk);
    // Head `head` over positions [first, last) for every query row, in `scores` (last − first
    // floats of the calling thread's own): per row, at partials + r · partialStride, the block's
    // largest score, its sum of e^(score − largest) and the values weighed by those.
    void attendBlock(const float* q, int queries, int ldq, float scale, int causalOffset, int head, int first,
                     int last, float* scores, float* partials, long partialStride) const;

    Storage m_storage = Storage::fp32;
    int m_width = 0;
    int m_heads = 1;
    int m_capacity = 0;
    // Head-major, so that a head's positions are one stretch of memory: values as head h's rows of
    // width / heads from h · capacity rows on; keys by dimension, row d (of capacity) holding
    // dimension d of every position, so that a block's scores are sums of whole rows.
    std::vector<float> m_keys, m_values;             // fp32 storage
    std::vector<std::uint16_t> m_keys16, m_values16; // bf16 storage
};
