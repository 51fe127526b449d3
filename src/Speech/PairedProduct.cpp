#include "Speech/PairedProduct.h"

#include "Speech/PackedLinear.h"
#include "Speech/VectorLoops.h"

#include <cstring>
#include <immintrin.h>

namespace {

constexpr int lanes = 16;
// Rows and 16-column vectors of c a step holds in registers: 6 × 4 sums, 4 of b and one of a
// leave three of the 32 free, and 24 independent sums keep both of the processor's dot-product
// pipes busy through the instruction's latency.
constexpr int stepRows = 6, stepVectors = 4;

#define PAIRED_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16")))

// One row's sums of a step, in registers: GCC keeps named members there, where it kept an array
// of them in memory and stored every sum back at each pair.
struct RowSums {
    __m512 v0, v1, v2, v3;
};

template <int vectors>
PAIRED_TARGET inline void accumulate(RowSums& sums, const std::uint16_t* row, int p, __m512bh b0, __m512bh b1,
                                     __m512bh b2, __m512bh b3) {
    std::int32_t word;
    std::memcpy(&word, row + 2 * p, sizeof word);
    const __m512bh both = (__m512bh)_mm512_set1_epi32(word);
    sums.v0 = _mm512_dpbf16_ps(sums.v0, both, b0);
    if constexpr (vectors > 1)
        sums.v1 = _mm512_dpbf16_ps(sums.v1, both, b1);
    if constexpr (vectors > 2)
        sums.v2 = _mm512_dpbf16_ps(sums.v2, both, b2);
    if constexpr (vectors > 3)
        sums.v3 = _mm512_dpbf16_ps(sums.v3, both, b3);
}

template <int vectors, int v>
PAIRED_TARGET inline void put(__m512 value, __mmask16 lastMask, float* c) {
    if constexpr (v + 1 < vectors)
        _mm512_storeu_ps(c + v * lanes, value);
    else if constexpr (v + 1 == vectors)
        _mm512_mask_storeu_ps(c + v * lanes, lastMask, value);
}

template <int vectors>
PAIRED_TARGET inline void store(const RowSums& sums, __mmask16 lastMask, float* c) {
    put<vectors, 0>(sums.v0, lastMask, c);
    put<vectors, 1>(sums.v1, lastMask, c);
    put<vectors, 2>(sums.v2, lastMask, c);
    put<vectors, 3>(sums.v3, lastMask, c);
}

// Vector v of a pair of b's rows (zeros past the step's vectors).
template <int vectors, int v>
PAIRED_TARGET inline __m512bh columns(const std::uint16_t* bp, __mmask16 lastMask) {
    if constexpr (v >= vectors)
        return (__m512bh)_mm512_setzero_si512();
    else
        return (__m512bh)_mm512_maskz_loadu_epi32(v + 1 == vectors ? lastMask : __mmask16(0xffff),
                                                  bp + 2 * v * lanes);
}

// c[0..rows)[0..16·vectors) of one step; the last vector's columns limited to `lastMask`.
template <int rows, int vectors>
PAIRED_TARGET void step(int pairs, const std::uint16_t* a, long lda, const std::uint16_t* b, long ldb,
                        __mmask16 lastMask, float* c, long ldc) {
    const __m512 zero = _mm512_setzero_ps();
    RowSums s0{zero, zero, zero, zero}, s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0;
    for (int p = 0; p < pairs; ++p) {
        const std::uint16_t* bp = b + 2 * static_cast<long>(p) * ldb;
        const __m512bh b0 = columns<vectors, 0>(bp, lastMask), b1 = columns<vectors, 1>(bp, lastMask),
                       b2 = columns<vectors, 2>(bp, lastMask), b3 = columns<vectors, 3>(bp, lastMask);
        accumulate<vectors>(s0, a, p, b0, b1, b2, b3);
        if constexpr (rows > 1)
            accumulate<vectors>(s1, a + lda, p, b0, b1, b2, b3);
        if constexpr (rows > 2)
            accumulate<vectors>(s2, a + 2 * lda, p, b0, b1, b2, b3);
        if constexpr (rows > 3)
            accumulate<vectors>(s3, a + 3 * lda, p, b0, b1, b2, b3);
        if constexpr (rows > 4)
            accumulate<vectors>(s4, a + 4 * lda, p, b0, b1, b2, b3);
        if constexpr (rows > 5)
            accumulate<vectors>(s5, a + 5 * lda, p, b0, b1, b2, b3);
    }
    store<vectors>(s0, lastMask, c);
    if constexpr (rows > 1)
        store<vectors>(s1, lastMask, c + ldc);
    if constexpr (rows > 2)
        store<vectors>(s2, lastMask, c + 2 * ldc);
    if constexpr (rows > 3)
        store<vectors>(s3, lastMask, c + 3 * ldc);
    if constexpr (rows > 4)
        store<vectors>(s4, lastMask, c + 4 * ldc);
    if constexpr (rows > 5)
        store<vectors>(s5, lastMask, c + 5 * ldc);
}

using Step = void (*)(int, const std::uint16_t*, long, const std::uint16_t*, long, __mmask16, float*, long);

template <int rows>
constexpr Step stepOf(int vectors) {
    switch (vectors) {
    case 1:
        return step<rows, 1>;
    case 2:
        return step<rows, 2>;
    case 3:
        return step<rows, 3>;
    default:
        return step<rows, 4>;
    }
}

Step stepFor(int rows, int vectors) {
    switch (rows) {
    case 1:
        return stepOf<1>(vectors);
    case 2:
        return stepOf<2>(vectors);
    case 3:
        return stepOf<3>(vectors);
    case 4:
        return stepOf<4>(vectors);
    case 5:
        return stepOf<5>(vectors);
    default:
        return stepOf<6>(vectors);
    }
}

} // namespace

namespace pairedProduct {

bool available() {
    static const bool native = vectorLoops().isa == VectorIsa::avx512 && cpuHasNativeBf16();
    return native;
}

void multiply(int m, int n, int depth, const std::uint16_t* a, long lda, const std::uint16_t* b, long ldb,
              float* c, long ldc) {
    const int pairs = (depth + 1) / 2;
    constexpr int stepColumns = stepVectors * lanes;
    for (int j = 0; j < n; j += stepColumns) {
        const int columns = n - j < stepColumns ? n - j : stepColumns;
        const int vectors = (columns + lanes - 1) / lanes, last = columns - (vectors - 1) * lanes;
        const auto lastMask = static_cast<__mmask16>((1u << last) - 1);
        for (int i = 0; i < m; i += stepRows) {
            const int rows = m - i < stepRows ? m - i : stepRows;
            stepFor(rows, vectors)(pairs, a + static_cast<long>(i) * lda, lda, b + 2 * j, ldb, lastMask,
                                   c + static_cast<long>(i) * ldc + j, ldc);
        }
    }
}

// GCC 12's unpacking intrinsics start from an undefined register and warn about it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Transposes 16 rows of 16 words in registers: words j of rows 0–15 into column j.
PAIRED_TARGET inline void transpose16(__m512i r[16]) {
    __m512i t[16], u[16];
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
    }
    // u[4g + c] holds, in 128-bit lane L, word 4L + c of rows 4g … 4g + 3.
    for (int g = 0; g < 16; g += 4) {
        u[g] = _mm512_unpacklo_epi64(t[g], t[g + 2]);
        u[g + 1] = _mm512_unpackhi_epi64(t[g], t[g + 2]);
        u[g + 2] = _mm512_unpacklo_epi64(t[g + 1], t[g + 3]);
        u[g + 3] = _mm512_unpackhi_epi64(t[g + 1], t[g + 3]);
    }
    for (int c = 0; c < 4; ++c) {
        const __m512i v0 = _mm512_shuffle_i32x4(u[c], u[4 + c], 0x88),
                      v1 = _mm512_shuffle_i32x4(u[c], u[4 + c], 0xdd);
        const __m512i v2 = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], 0x88),
                      v3 = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], 0xdd);
        r[c] = _mm512_shuffle_i32x4(v0, v2, 0x88);
        r[8 + c] = _mm512_shuffle_i32x4(v0, v2, 0xdd);
        r[4 + c] = _mm512_shuffle_i32x4(v1, v3, 0x88);
        r[12 + c] = _mm512_shuffle_i32x4(v1, v3, 0xdd);
    }
}
#pragma GCC diagnostic pop

PAIRED_TARGET void pairColumns(const std::uint16_t* rows, long ld, int count, int width, std::uint16_t* out,
                               long ldOut) {
    const int words = width / 2;
    // A gather's offsets: the first word of each of 16 rows, ld / 2 words apart.
    const __m512i lane = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m512i rowWords = _mm512_mullo_epi32(lane, _mm512_set1_epi32(static_cast<int>(ld / 2)));
    for (int i = 0; i < count; i += lanes) {
        const int n = count - i < lanes ? count - i : lanes;
        const auto mask = static_cast<__mmask16>((1u << n) - 1);
        const std::uint16_t* block = rows + static_cast<long>(i) * ld;
        int p = 0;
        // 16 words of 16 rows at a time, turned in registers; rows past the count read as zeros
        // and are not stored.
        for (; p + lanes <= words; p += lanes) {
            __m512i r[16];
            for (int k = 0; k < lanes; ++k)
                r[k] = k < n ? _mm512_loadu_si512(block + k * ld + 2 * p) : _mm512_setzero_si512();
            transpose16(r);
            for (int k = 0; k < lanes; ++k)
                _mm512_mask_storeu_epi32(out + 2 * (static_cast<long>(p + k) * ldOut + i), mask, r[k]);
        }
        // The last few words, one gather across the rows each.
        for (; p < words; ++p) {
            const __m512i column =
                _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), mask, rowWords, block + 2 * p, 4);
            _mm512_mask_storeu_epi32(out + 2 * (static_cast<long>(p) * ldOut + i), mask, column);
        }
    }
}

PAIRED_TARGET void pairRows(const std::uint16_t* rows, long ld, int count, int width, std::uint16_t* out) {
    for (int i = 0; i < count; i += 2) {
        const std::uint16_t* even = rows + static_cast<long>(i) * ld;
        const std::uint16_t* odd = i + 1 < count ? even + ld : nullptr;
        std::uint16_t* pair = out + static_cast<long>(i) * width;
        if (odd) {
            for (int j = 0; j < width; ++j) {
                pair[2 * j] = even[j];
                pair[2 * j + 1] = odd[j];
            }
        } else {
            for (int j = 0; j < width; ++j) {
                pair[2 * j] = even[j];
                pair[2 * j + 1] = 0;
            }
        }
    }
}

} // namespace pairedProduct
