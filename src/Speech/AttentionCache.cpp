#include "Speech/AttentionCache.h"

#include "Speech/Kernels.h"
#include "Speech/RoundedBf16.h"
#include "Speech/VectorLoops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <omp.h>

namespace {

// A step whose products (query rows × positions × width) are fewer than this stays on the calling
// thread: waking the team costs more than the work, and far more on a busy machine.
constexpr long parallelFrom = 1L << 17;
// Queries up to AttentionCache::fewQueries rows (a decoder step, a short prompt's position) are
// shared out over heads and blocks of positions; more go to matrix products.
constexpr int fewQueries = AttentionCache::fewQueries;
// The fewest positions a block is given: below this a task's start costs more than its work.
constexpr int smallestBlock = 32;

// Many query rows (a prompt): per head, the scores as one matrix product, softmax by rows, then
// the weighted values as another. Head h's keys start at h · headStride, one row of keyLd per key
// dimension; its values at h · headStride, rows of the head's width.
void attendByProducts(const float* q, int queries, int ldq, float scale, const float* keys, int keyLd,
                      const float* values, long headStride, int heads, int headWidth, int positions,
                      int causalOffset, float* out, int ldo) {
    const int hd = headWidth;
    std::vector<float> scores(static_cast<std::size_t>(queries) * static_cast<std::size_t>(positions));
    for (int h = 0; h < heads; ++h) {
        kernels::gemmNN(queries, positions, hd, q + h * hd, ldq, keys + h * headStride, keyLd, 0.0f,
                        scores.data(), positions);
#pragma omp parallel for schedule(static) if (queries > 8)
        for (int r = 0; r < queries; ++r) {
            float* row = scores.data() + static_cast<std::size_t>(r) * positions;
            const int visible = causalOffset >= 0 ? std::min(positions, causalOffset + r + 1) : positions;
            for (int j = 0; j < visible; ++j)
                row[j] *= scale;
            kernels::softmaxRow(row, visible);
            std::fill(row + visible, row + positions, 0.0f);
        }
        kernels::gemmNN(queries, hd, positions, scores.data(), positions, values + h * headStride, hd, 0.0f,
                        out + h * hd, ldo);
    }
}

// Folds one partial softmax (its largest score, its sum of e^(score − largest), and the values
// weighed by those) into `target`, rescaled to the common largest score `top`; returns what it
// adds to the common sum. A partial that saw no position adds nothing.
float addPartial(const float* partial, float top, int hd, float* target) {
    if (partial[1] <= 0.0f)
        return 0.0f;
    const float weight = std::exp(partial[0] - top);
    for (int i = 0; i < hd; ++i)
        target[i] += weight * partial[2 + i];
    return weight * partial[1];
}

void divideBy(float total, int hd, float* target) {
    const float inverse = 1.0f / total;
    for (int i = 0; i < hd; ++i)
        target[i] *= inverse;
}

} // namespace

void AttentionCache::reset(Storage storage, int width, int heads) {
    m_storage = storage;
    m_width = width;
    m_heads = heads;
    m_capacity = 0;
}

namespace {

// Moves each head's rows from a stride of `from` positions to `to` (more), last head first so
// that nothing is overwritten before it moved.
template <typename Element>
void spreadHeads(std::vector<Element>& data, int heads, int headWidth, int from, int to) {
    for (int h = heads - 1; h > 0; --h)
        std::memmove(data.data() + static_cast<std::size_t>(h) * to * headWidth,
                     data.data() + static_cast<std::size_t>(h) * from * headWidth,
                     sizeof(Element) * static_cast<std::size_t>(from) * headWidth);
}

} // namespace

void AttentionCache::reserve(int rows) {
    if (rows <= m_capacity)
        return;
    const std::size_t size = static_cast<std::size_t>(rows) * static_cast<std::size_t>(m_width);
    const int headWidth = m_width / m_heads;
    // Memory kept from an earlier decoding is reused as it is: every row is written before it
    // is read.
    if (m_storage == Storage::bf16) {
        if (m_keys16.size() < size) {
            m_keys16.resize(size);
            m_values16.resize(size);
        }
        spreadHeads(m_keys16, m_width, 1, m_capacity, rows);
        spreadHeads(m_values16, m_heads, headWidth, m_capacity, rows);
    } else {
        if (m_keys.size() < size) {
            m_keys.resize(size);
            m_values.resize(size);
        }
        spreadHeads(m_keys, m_width, 1, m_capacity, rows);
        spreadHeads(m_values, m_heads, headWidth, m_capacity, rows);
    }
    m_capacity = rows;
}

std::size_t AttentionCache::bytes() const {
    return (m_keys.size() + m_values.size()) * sizeof(float) +
           (m_keys16.size() + m_values16.size()) * sizeof(std::uint16_t);
}

void AttentionCache::write(int first, int count, const float* keys, int ldk, const float* values, int ldv) {
    const int hd = m_width / m_heads;
    const long total = static_cast<long>(count) * m_width;
    const bool bf16 = m_storage == Storage::bf16;
#pragma omp parallel for collapse(2) schedule(static) if (total >= parallelFrom)
    for (int h = 0; h < m_heads; ++h) {
        for (int r = 0; r < count; ++r) {
            const long at = (static_cast<long>(h) * m_capacity + first + r) * hd;
            const float* value = values + static_cast<long>(r) * ldv + static_cast<long>(h) * hd;
            if (bf16)
                vectorLoops().roundToBf16(value, hd, m_values16.data() + at);
            else
                std::memcpy(m_values.data() + at, value, sizeof(float) * static_cast<std::size_t>(hd));
        }
    }
    // Keys by dimension: row d holds dimension d of every position.
#pragma omp parallel for schedule(static) if (total >= parallelFrom)
    for (int d = 0; d < m_width; ++d)
        writeKeyDimension(d, first, count, keys, ldk);
}

void AttentionCache::attendBlock(const float* q, int queries, int ldq, float scale, int causalOffset,
                                 int head, int first, int last, float* scores, float* partials,
                                 long partialStride) const {
    const bool bf16 = m_storage == Storage::bf16;
    const int hd = m_width / m_heads;
    const long at = static_cast<long>(head) * m_capacity * hd;
    const AttentionBlock block{q,
                               queries,
                               ldq,
                               scale,
                               bf16 ? static_cast<const void*>(m_keys16.data() + at) : m_keys.data() + at,
                               bf16 ? static_cast<const void*>(m_values16.data() + at) : m_values.data() + at,
                               m_capacity,
                               hd,
                               causalOffset,
                               head,
                               first,
                               last,
                               scores,
                               partials,
                               partialStride};
    if (bf16)
        vectorLoops().attendBlockBf16(block);
    else
        vectorLoops().attendBlock(block);
}

void AttentionCache::attend(const float* q, int queries, int ldq, float scale, int positions,
                            int causalOffset, float* out, int ldo) const {
    if (queries <= 0 || positions <= 0)
        return;
    const bool bf16 = m_storage == Storage::bf16;
    const int heads = m_heads, hd = m_width / m_heads;
    const long headStride = static_cast<long>(m_capacity) * hd;
    if (queries > fewQueries) {
        if (!bf16) {
            attendByProducts(q, queries, ldq, scale, m_keys.data(), m_capacity, m_values.data(), headStride,
                             heads, hd, positions, causalOffset, out, ldo);
            return;
        }
        // The products run in fp32 on the rows widened once: a prompt comes once a window.
        thread_local std::vector<float> wideKeys, wideValues;
        const long count = static_cast<long>(positions) * hd;
        wideKeys.resize(static_cast<std::size_t>(count * heads));
        wideValues.resize(static_cast<std::size_t>(count * heads));
        const VectorLoops& loops = vectorLoops();
        for (int h = 0; h < heads; ++h)
            loops.widenBf16(m_values16.data() + h * headStride, count, wideValues.data() + h * count);
        for (int d = 0; d < m_width; ++d)
            loops.widenBf16(m_keys16.data() + static_cast<long>(d) * m_capacity, positions,
                            wideKeys.data() + d * positions);
        attendByProducts(q, queries, ldq, scale, wideKeys.data(), positions, wideValues.data(), count, heads,
                         hd, positions, causalOffset, out, ldo);
        return;
    }

    // Tasks of one head and one block of positions, enough of them to keep every thread busy
    // (a model's 12 or 20 heads alone leave threads idle in the last round); the blocks of a head
    // are combined afterwards. Each head's rows lie together, so a task reads one stretch of
    // memory, which the processor fetches ahead.
    const bool parallel = static_cast<long>(queries) * positions * m_width >= parallelFrom;
    int blocks = 1;
    if (parallel) {
        const int wanted = (4 * omp_get_max_threads() + heads - 1) / heads;
        blocks = std::clamp(wanted, 1, std::max(1, positions / smallestBlock));
    }
    const int blockLength = (positions + blocks - 1) / blocks;
    blocks = (positions + blockLength - 1) / blockLength;
    const long partialSize = hd + 2;
    thread_local std::vector<float> partials;
    partials.resize(static_cast<std::size_t>(heads) * queries * blocks * partialSize);
    float* partialData = partials.data();

#pragma omp parallel if (parallel)
    {
        thread_local std::vector<float> scores;
        scores.resize(static_cast<std::size_t>(blockLength));
#pragma omp for schedule(dynamic, 1)
        for (int task = 0; task < heads * blocks; ++task) {
            const int head = task / blocks, block = task % blocks;
            attendBlock(q, queries, ldq, scale, causalOffset, head, block * blockLength,
                        std::min(positions, (block + 1) * blockLength), scores.data(),
                        partialData + (static_cast<long>(head) * queries * blocks + block) * partialSize,
                        blocks * partialSize);
        }
        // Each head's blocks weighed by e^(block's largest − overall largest).
#pragma omp for schedule(static)
        for (int item = 0; item < heads * queries; ++item) {
            const int head = item / queries, r = item % queries;
            const float* first = partialData + static_cast<long>(item) * blocks * partialSize;
            float top = -std::numeric_limits<float>::infinity();
            for (int b = 0; b < blocks; ++b)
                if (first[b * partialSize + 1] > 0.0f)
                    top = std::max(top, first[b * partialSize]);
            float* target = out + static_cast<long>(r) * ldo + static_cast<long>(head) * hd;
            std::fill(target, target + hd, 0.0f);
            float total = 0.0f;
            for (int b = 0; b < blocks; ++b) {
                total += addPartial(first + b * partialSize, top, hd, target);
            }
            divideBy(total, hd, target);
        }
    }
}

void AttentionCache::writeKeyDimension(int d, int first, int count, const float* keys, int ldk) {
    const long at = static_cast<long>(d) * m_capacity + first;
    for (int r = 0; r < count; ++r) {
        const float key = keys[static_cast<long>(r) * ldk + d];
        if (m_storage == Storage::bf16)
            m_keys16[static_cast<std::size_t>(at + r)] = kernels::roundedBf16(key);
        else
            m_keys[static_cast<std::size_t>(at + r)] = key;
    }
}

void AttentionCache::writeDimensions(int first, int count, const float* keys, int ldk, int keyFrom, int keyTo,
                                     const float* values, int ldv, int valueFrom, int valueTo) {
    const int hd = m_width / m_heads;
    const bool bf16 = m_storage == Storage::bf16;
    for (int d = std::max(keyFrom, 0); d < std::min(keyTo, m_width); ++d)
        writeKeyDimension(d, first, count, keys, ldk);
    for (int d = std::max(valueFrom, 0); d < std::min(valueTo, m_width); ++d) {
        const long at = (static_cast<long>(d / hd) * m_capacity + first) * hd + d % hd;
        for (int r = 0; r < count; ++r) {
            const float value = values[static_cast<long>(r) * ldv + d];
            const auto to = static_cast<std::size_t>(at + static_cast<long>(r) * hd);
            if (bf16)
                m_values16[to] = kernels::roundedBf16(value);
            else
                m_values[to] = value;
        }
    }
}

namespace {

// Thread `thread`'s share of `heads` heads' `positions` positions laid side by side: [first, last).
struct Share {
    long first, last;
};

Share shareOf(int thread, int threads, int heads, int positions) {
    const long total = static_cast<long>(heads) * positions;
    return {total * thread / threads, total * (thread + 1) / threads};
}

} // namespace

std::size_t AttentionCache::partialsSize(int queries, int threads) const {
    return static_cast<std::size_t>(m_heads) * static_cast<std::size_t>(threads) *
           static_cast<std::size_t>(queries) * static_cast<std::size_t>(m_width / m_heads + 2);
}

void AttentionCache::attendShare(const float* q, int queries, int ldq, float scale, int positions,
                                 int causalOffset, int thread, int threads, float* partials) const {
    if (queries <= 0 || positions <= 0)
        return;
    const long partialSize = m_width / m_heads + 2;
    const Share share = shareOf(thread, threads, m_heads, positions);
    thread_local std::vector<float> scores;
    for (long at = share.first; at < share.last;) {
        const int head = static_cast<int>(at / positions);
        const int first = static_cast<int>(at - static_cast<long>(head) * positions);
        const int last =
            static_cast<int>(std::min<long>(positions, share.last - static_cast<long>(head) * positions));
        scores.resize(static_cast<std::size_t>(last - first));
        attendBlock(q, queries, ldq, scale, causalOffset, head, first, last, scores.data(),
                    partials + (static_cast<long>(head) * threads + thread) * queries * partialSize,
                    partialSize);
        at = static_cast<long>(head) * positions + last;
    }
}

void AttentionCache::combine(const float* partials, int queries, int positions, int threads, float* out,
                             int ldo) const {
    const int hd = m_width / m_heads;
    const long partialSize = hd + 2;
    for (int head = 0; head < m_heads; ++head) {
        // The threads whose shares hold some of this head's positions.
        const long headFirst = static_cast<long>(head) * positions, headLast = headFirst + positions;
        for (int r = 0; r < queries; ++r) {
            float top = -std::numeric_limits<float>::infinity();
            for (int t = 0; t < threads; ++t) {
                const Share share = shareOf(t, threads, m_heads, positions);
                if (share.last <= headFirst || share.first >= headLast)
                    continue;
                const float* partial =
                    partials + ((static_cast<long>(head) * threads + t) * queries + r) * partialSize;
                if (partial[1] > 0.0f)
                    top = std::max(top, partial[0]);
            }
            float* target = out + static_cast<long>(r) * ldo + static_cast<long>(head) * hd;
            std::fill(target, target + hd, 0.0f);
            float total = 0.0f;
            for (int t = 0; t < threads; ++t) {
                const Share share = shareOf(t, threads, m_heads, positions);
                if (share.last <= headFirst || share.first >= headLast)
                    continue;
                total += addPartial(partials +
                                        ((static_cast<long>(head) * threads + t) * queries + r) * partialSize,
                                    top, hd, target);
            }
            divideBy(total, hd, target);
        }
    }
}
