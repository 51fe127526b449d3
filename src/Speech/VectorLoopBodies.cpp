// The bodies of VectorLoops, compiled once per instruction set with CORVALEN_VECTOR_BYTES (the
// vector width), CORVALEN_VECTOR_ISA (its VectorIsa) and CORVALEN_VECTOR_LOOPS (the table's name)
// set by the build. The loops are written on GCC's vector types, so one source gives 4, 8 or 16
// lanes and vectorises at every optimisation level.
//
// Everything here except the table has internal linkage and no header's inline function or
// template is used: an object compiled for AVX-512 must not offer the linker a shared copy of
// some inline function that plain x86-64 code would then call. (A test checks the objects.)

#include "Speech/VectorLoops.h"

#if !defined(CORVALEN_VECTOR_BYTES) || !defined(CORVALEN_VECTOR_ISA) || !defined(CORVALEN_VECTOR_LOOPS)
#error "VectorLoopBodies.cpp is compiled once per instruction set by the build"
#endif

namespace {

// Inside this namespace: internal linkage, like everything else here.
#include "Speech/ExpNonPositive.h"
#include "Speech/RoundedBf16.h"

constexpr int lanes = CORVALEN_VECTOR_BYTES / 4;
typedef float Floats __attribute__((vector_size(CORVALEN_VECTOR_BYTES)));
typedef int Ints __attribute__((vector_size(CORVALEN_VECTOR_BYTES)));
typedef unsigned Uints __attribute__((vector_size(CORVALEN_VECTOR_BYTES)));
typedef unsigned short Halves __attribute__((vector_size(CORVALEN_VECTOR_BYTES / 2)));
typedef short ShortHalves __attribute__((vector_size(CORVALEN_VECTOR_BYTES / 2)));

inline Floats load(const float* p) {
    Floats v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

inline void store(float* p, Floats v) {
    __builtin_memcpy(p, &v, sizeof v);
}

// The first n < lanes values, the other lanes zero. Where the set has masked moves, one each
// (the compiler's builtins, not the intrinsics' header functions): a copy of a length known only
// at run time is a call, which took a softmax over 63 values twice the time of one over 64.
#if CORVALEN_VECTOR_BYTES == 64
inline unsigned short firstLanes(long n) {
    return static_cast<unsigned short>((1u << n) - 1);
}

inline Floats loadPart(const float* p, long n) {
    return __builtin_ia32_loadups512_mask(p, Floats{}, firstLanes(n));
}

inline void storePart(float* p, Floats v, long n) {
    __builtin_ia32_storeups512_mask(p, v, firstLanes(n));
}
#elif CORVALEN_VECTOR_BYTES == 32
inline Ints firstLanes(long n) {
    Ints index;
    for (int i = 0; i < lanes; ++i)
        index[i] = i;
    return index < static_cast<int>(n);
}

inline Floats loadPart(const float* p, long n) {
    return __builtin_ia32_maskloadps256(reinterpret_cast<const Floats*>(p), firstLanes(n));
}

inline void storePart(float* p, Floats v, long n) {
    __builtin_ia32_maskstoreps256(reinterpret_cast<Floats*>(p), firstLanes(n), v);
}
#else
inline Floats loadPart(const float* p, long n) {
    Floats v = {};
    __builtin_memcpy(&v, p, static_cast<unsigned long>(n) * sizeof(float));
    return v;
}

inline void storePart(float* p, Floats v, long n) {
    __builtin_memcpy(p, &v, static_cast<unsigned long>(n) * sizeof(float));
}
#endif

inline Floats splat(float x) {
    return Floats{} + x;
}

// Lanes at or past n set to `fill` (zero).
inline Floats keepFirst(Floats v, long n, Floats fill = Floats{}) {
    Ints index;
    for (int i = 0; i < lanes; ++i)
        index[i] = i;
    return index < static_cast<int>(n) ? v : fill;
}

inline float sumOf(Floats v) {
    float sum = 0;
    for (int i = 0; i < lanes; ++i)
        sum += v[i];
    return sum;
}

inline float maxOf(Floats v) {
    float top = v[0];
    for (int i = 1; i < lanes; ++i)
        top = v[i] > top ? v[i] : top;
    return top;
}

inline Floats maxOf(Floats a, Floats b) {
    return a > b ? a : b;
}

// e^x for x <= 0 within two units in the last place (Cephes' polynomial after splitting off a
// power of two), and zero below −87; the library's expf is one call per element.
inline Floats expNonPositive(Floats in) {
    // No lower than −87, whose e^x is still a normal float. Compared as bit patterns: for x <= 0
    // a larger pattern is a larger magnitude, and a NaN is clamped too.
    Floats x = in;
    const Uints bits = __builtin_bit_cast(Uints, x);
    const Uints limit = Uints{} + 0xc2ae0000u; // −87.0f
    x = __builtin_bit_cast(Floats, bits < limit ? bits : limit);
    const Ints n = -__builtin_convertvector(0.5f - x * 1.44269504088896341f, Ints); // round(x / ln 2)
    const Floats k = __builtin_convertvector(n, Floats);
    Floats r = x - k * 0.693359375f;
    r = r - k * -2.12194440e-4f;
    Floats p = splat(1.9875691500e-4f);
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    // What lies below is no normal float: rounding it to zero keeps x · e^x from blowing up for
    // a large negative x.
    return in < -87.0f ? Floats{} : p * __builtin_bit_cast(Floats, (n + 127) << 23);
}

// 1 / (1 + e^−x) from e^−|x|, which never overflows.
inline Floats sigmoid(Floats x) {
    const Floats negative = x < Floats{} ? x : -x;
    const Floats e = expNonPositive(negative);
    const Floats s = 1.0f / (1.0f + e);
    return x < Floats{} ? e * s : s;
}

void layerNorm(const float* x, int width, const float* gamma, const float* beta, float* y) {
    Floats sums = {};
    int i = 0;
    for (; i + lanes <= width; i += lanes)
        sums += load(x + i);
    float sum = sumOf(sums);
    for (int j = i; j < width; ++j)
        sum += x[j];
    const float mean = sum / static_cast<float>(width);
    Floats squares = {};
    for (i = 0; i + lanes <= width; i += lanes) {
        const Floats d = load(x + i) - mean;
        squares += d * d;
    }
    float square = sumOf(squares);
    for (int j = i; j < width; ++j)
        square += (x[j] - mean) * (x[j] - mean);
    const float inv = 1.0f / __builtin_sqrtf(square / static_cast<float>(width) + 1e-5f);
    for (i = 0; i + lanes <= width; i += lanes)
        store(y + i, (load(x + i) - mean) * inv * load(gamma + i) + load(beta + i));
    for (; i < width; ++i)
        y[i] = (x[i] - mean) * inv * gamma[i] + beta[i];
}

void softmax(float* x, const float* add, int count) {
    if (count <= 0)
        return;
    const int whole = count - count % lanes, part = count - whole;
    if (add) {
        for (int i = 0; i < whole; i += lanes)
            store(x + i, load(x + i) + load(add + i));
        if (part)
            storePart(x + whole, loadPart(x + whole, part) + loadPart(add + whole, part), part);
    }
    Floats tops = splat(x[0]);
    for (int i = 0; i < whole; i += lanes)
        tops = maxOf(tops, load(x + i));
    if (part)
        tops = maxOf(tops, keepFirst(loadPart(x + whole, part), part, tops));
    const float top = maxOf(tops);
    int i = 0;
    Floats sums = {};
    for (; i + lanes <= count; i += lanes) {
        const Floats e = expNonPositive(load(x + i) - top);
        store(x + i, e);
        sums += e;
    }
    if (i < count) {
        const Floats e = keepFirst(expNonPositive(loadPart(x + i, count - i) - top), count - i);
        storePart(x + i, e, count - i);
        sums += e;
    }
    const float inv = 1.0f / sumOf(sums);
    for (i = 0; i < whole; i += lanes)
        store(x + i, load(x + i) * inv);
    if (part)
        storePart(x + whole, loadPart(x + whole, part) * inv, part);
}

void silu(float* x, long count) {
    long i = 0;
    for (; i + lanes <= count; i += lanes) {
        const Floats v = load(x + i);
        store(x + i, v * sigmoid(v));
    }
    if (i < count) {
        const Floats v = loadPart(x + i, count - i);
        storePart(x + i, v * sigmoid(v), count - i);
    }
}

void relu(float* x, long count) {
    long i = 0;
    for (; i + lanes <= count; i += lanes)
        store(x + i, maxOf(load(x + i), Floats{}));
    for (; i < count; ++i)
        x[i] = x[i] > 0.0f ? x[i] : 0.0f;
}

void addScaled(float* y, const float* x, float scale, long count) {
    long i = 0;
    for (; i + lanes <= count; i += lanes)
        store(y + i, load(y + i) + scale * load(x + i));
    for (; i < count; ++i)
        y[i] += scale * x[i];
}

void glu(const float* gates, int width, float* out) {
    int i = 0;
    for (; i + lanes <= width; i += lanes)
        store(out + i, load(gates + i) * sigmoid(load(gates + width + i)));
    if (i < width) {
        const long n = width - i;
        storePart(out + i, loadPart(gates + i, n) * sigmoid(loadPart(gates + width + i, n)), n);
    }
}

void depthwiseSilu(const float* x, int frames, int width, int frame, const float* taps, int kernel,
                   const float* bias, float* out) {
    const int half = kernel / 2;
    const int first = frame - half < 0 ? half - frame : 0;
    const int last = frame - half + kernel > frames ? frames - frame + half : kernel;
    int c = 0;
    for (; c + lanes <= width; c += lanes) {
        Floats sum = load(bias + c);
        for (int k = first; k < last; ++k)
            sum += load(x + static_cast<long>(frame + k - half) * width + c) *
                   load(taps + static_cast<long>(k) * width + c);
        store(out + c, sum * sigmoid(sum));
    }
    if (c < width) {
        const long n = width - c;
        Floats sum = loadPart(bias + c, n);
        for (int k = first; k < last; ++k)
            sum += loadPart(x + static_cast<long>(frame + k - half) * width + c, n) *
                   loadPart(taps + static_cast<long>(k) * width + c, n);
        storePart(out + c, sum * sigmoid(sum), n);
    }
}

// Calls add(tap, row, column) for each tap of output pixel ox's 3×3 window (stride 2, a zero
// border of one) that falls on the image.
template <class Add>
inline void forEachTap(const float* const rows[3], int width, int ox, Add&& add) {
    for (int ky = 0; ky < 3; ++ky) {
        const float* row = rows[ky];
        if (!row)
            continue;
        for (int kx = 0; kx < 3; ++kx) {
            const int col = 2 * ox - 1 + kx;
            if (col >= 0 && col < width)
                add(ky * 3 + kx, row, col);
        }
    }
}

// One block of `n` channels (n <= lanes) of output pixel ox.
template <bool planeInput, bool full>
inline void convPixelBlock(const float* const rows[3], int width, int channels, const float* weights,
                           const float* bias, bool relu, int ox, int c, long n, float* out) {
    Floats sum = full ? load(bias + c) : loadPart(bias + c, n);
    forEachTap(rows, width, ox, [&](int k, const float* row, int col) {
        const float* w = weights + static_cast<long>(k) * channels + c;
        const Floats tap = full ? load(w) : loadPart(w, n);
        Floats in;
        if constexpr (planeInput)
            in = splat(row[col]);
        else
            in = full ? load(row + static_cast<long>(col) * channels + c)
                      : loadPart(row + static_cast<long>(col) * channels + c, n);
        sum += in * tap;
    });
    if (relu)
        sum = maxOf(sum, Floats{});
    float* o = out + static_cast<long>(ox) * channels + c;
    if (full)
        store(o, sum);
    else
        storePart(o, sum, n);
}

template <bool planeInput>
void convRow(const float* const rows[3], int width, int channels, const float* weights, const float* bias,
             bool relu, float* out) {
    const int outWidth = (width + 1) / 2;
    for (int ox = 0; ox < outWidth; ++ox) {
        int c = 0;
        for (; c + lanes <= channels; c += lanes)
            convPixelBlock<planeInput, true>(rows, width, channels, weights, bias, relu, ox, c, lanes, out);
        if (c < channels)
            convPixelBlock<planeInput, false>(rows, width, channels, weights, bias, relu, ox, c, channels - c,
                                              out);
    }
}

// The first convolution, whose input is one value a pixel: whole vectors of channels run one block
// at a time across the row, the block's nine taps held in registers. Pixel by pixel they were
// loaded again for every output, and the loads, not the multiplications, set the pace (the
// depthwise ones, whose inputs are vectors too, measured no faster across the row).
template <>
void convRow<true>(const float* const rows[3], int width, int channels, const float* weights,
                   const float* bias, bool relu, float* out) {
    const int outWidth = (width + 1) / 2;
    int c = 0;
    for (; c + lanes <= channels; c += lanes) {
        Floats taps[9];
        for (int k = 0; k < 9; ++k)
            taps[k] = load(weights + static_cast<long>(k) * channels + c);
        const Floats first = load(bias + c);
        for (int ox = 0; ox < outWidth; ++ox) {
            Floats sum = first;
            forEachTap(rows, width, ox,
                       [&](int k, const float* row, int col) { sum += splat(row[col]) * taps[k]; });
            if (relu)
                sum = maxOf(sum, Floats{});
            store(out + static_cast<long>(ox) * channels + c, sum);
        }
    }
    if (c < channels)
        for (int ox = 0; ox < outWidth; ++ox)
            convPixelBlock<true, false>(rows, width, channels, weights, bias, relu, ox, c, channels - c, out);
}

void conv3x3s2Row(const float* const rows[3], int width, int channels, bool planeInput, const float* weights,
                  const float* bias, bool relu, float* out) {
    if (planeInput)
        convRow<true>(rows, width, channels, weights, bias, relu, out);
    else
        convRow<false>(rows, width, channels, weights, bias, relu, out);
}

inline Halves roundedHalves(Floats v) {
    const Uints bits = __builtin_bit_cast(Uints, v);
    return __builtin_convertvector((bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16, Halves);
}

void roundToBf16(const float* x, long count, std::uint16_t* out) {
    long i = 0;
    for (; i + lanes <= count; i += lanes) {
        const Halves rounded = roundedHalves(load(x + i));
        __builtin_memcpy(out + i, &rounded, sizeof rounded);
    }
#if CORVALEN_VECTOR_BYTES == 64
    if (i < count)
        __builtin_ia32_storedquhi256_mask(
            reinterpret_cast<short*>(out + i),
            __builtin_bit_cast(ShortHalves, roundedHalves(loadPart(x + i, count - i))),
            firstLanes(count - i));
#else
    for (; i < count; ++i)
        out[i] = kernels::roundedBf16(x[i]);
#endif
}

template <bool Silu>
void addBiasBf16Of(const float* x, const float* bias, long count, std::uint16_t* out) {
    auto finish = [](Floats v) {
        if constexpr (Silu)
            v = v * sigmoid(v);
        return roundedHalves(v);
    };
    long i = 0;
    for (; i + lanes <= count; i += lanes) {
        const Halves rounded = finish(load(x + i) + load(bias + i));
        __builtin_memcpy(out + i, &rounded, sizeof rounded);
    }
    if (i < count) {
        const long n = count - i;
        const Halves rounded = finish(loadPart(x + i, n) + loadPart(bias + i, n));
        __builtin_memcpy(out + i, &rounded, static_cast<unsigned long>(n) * sizeof out[0]);
    }
}

void addBiasBf16(const float* x, const float* bias, long count, bool silu, std::uint16_t* out) {
    if (silu)
        addBiasBf16Of<true>(x, bias, count, out);
    else
        addBiasBf16Of<false>(x, bias, count, out);
}

void addBiasGlu(const float* x, const float* bias, int width, float* out) {
    const float* gates = x + width;
    const float* gateBias = bias + width;
    int i = 0;
    for (; i + lanes <= width; i += lanes)
        store(out + i, (load(x + i) + load(bias + i)) * sigmoid(load(gates + i) + load(gateBias + i)));
    if (i < width) {
        const long n = width - i;
        storePart(out + i,
                  (loadPart(x + i, n) + loadPart(bias + i, n)) *
                      sigmoid(loadPart(gates + i, n) + loadPart(gateBias + i, n)),
                  n);
    }
}

// The loops below are written as plain loops over scalars, which the compiler vectorises for the
// set at hand: each kept the results (and speed) it had as a function of its own.

inline float widenOne(float x) {
    return x;
}

inline float widenOne(std::uint16_t x) {
    return __builtin_bit_cast(float, static_cast<unsigned>(x) << 16);
}

void widenBf16(const std::uint16_t* x, long count, float* out) {
#pragma omp simd
    for (long i = 0; i < count; ++i)
        out[i] = widenOne(x[i]);
}

// Four weight rows at a time, so that each element of x read serves four sums and the four
// streams keep the processor's prefetchers busy.
template <typename Element>
[[gnu::always_inline]] inline void dotRowsBody(const Element* w, int in, int outs, const Element* x, int rows,
                                               int ldx, float* d) {
    int o = 0;
    for (; o + 4 <= outs; o += 4) {
        const Element* w0 = w + static_cast<long>(o) * in;
        const Element *w1 = w0 + in, *w2 = w1 + in, *w3 = w2 + in;
        for (int r = 0; r < rows; ++r) {
            const Element* xr = x + static_cast<long>(r) * ldx;
            float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
#pragma omp simd reduction(+ : s0, s1, s2, s3)
            for (int k = 0; k < in; ++k) {
                const float v = widenOne(xr[k]);
                s0 += widenOne(w0[k]) * v;
                s1 += widenOne(w1[k]) * v;
                s2 += widenOne(w2[k]) * v;
                s3 += widenOne(w3[k]) * v;
            }
            float* out = d + static_cast<long>(r) * outs + o;
            out[0] = s0;
            out[1] = s1;
            out[2] = s2;
            out[3] = s3;
        }
    }
    for (; o < outs; ++o) {
        const Element* wo = w + static_cast<long>(o) * in;
        for (int r = 0; r < rows; ++r) {
            const Element* xr = x + static_cast<long>(r) * ldx;
            float s = 0.0f;
#pragma omp simd reduction(+ : s)
            for (int k = 0; k < in; ++k)
                s += widenOne(wo[k]) * widenOne(xr[k]);
            d[static_cast<long>(r) * outs + o] = s;
        }
    }
}

void dotRows(const float* w, int in, int outs, const float* x, int rows, int ldx, float* d) {
    dotRowsBody(w, in, outs, x, rows, ldx, d);
}

void dotRowsBf16(const std::uint16_t* w, int in, int outs, const std::uint16_t* x, int rows, int ldx,
                 float* d) {
    dotRowsBody(w, in, outs, x, rows, ldx, d);
}

template <typename Element>
[[gnu::always_inline]] inline void attendBlockBody(const AttentionBlock& t) {
    const auto* keys = static_cast<const Element*>(t.keys);
    const auto* values = static_cast<const Element*>(t.values);
    const int hd = t.headWidth;
    for (int r = 0; r < t.queries; ++r) {
        float* partial = t.partials + r * t.partialStride;
        float* acc = partial + 2;
        for (int i = 0; i < hd; ++i)
            acc[i] = 0.0f;
        const int seen = t.causalOffset + r + 1;
        const int end = t.causalOffset >= 0 && seen < t.last ? seen : t.last;
        if (end <= t.first) {
            partial[0] = 0.0f;
            partial[1] = 0.0f;
            continue;
        }
        const float* query = t.q + static_cast<long>(r) * t.ldq + static_cast<long>(t.head) * hd;
        // The scores of the block's positions side by side, one key dimension at a time: each step
        // reads one stretch of memory and needs no sum across a vector.
        const int count = end - t.first;
        for (int j = 0; j < count; ++j)
            t.scores[j] = 0.0f;
        for (int i = 0; i < hd; ++i) {
            const float weight = query[i] * t.scale;
            const Element* row = keys + i * t.keyStride + t.first;
#pragma omp simd
            for (int j = 0; j < count; ++j)
                t.scores[j] += weight * widenOne(row[j]);
        }
        float top = t.scores[0];
#pragma omp simd reduction(max : top)
        for (int j = 0; j < count; ++j)
            top = t.scores[j] > top ? t.scores[j] : top;
        float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
        for (int j = 0; j < count; ++j) {
            t.scores[j] = kernels::expNonPositive(t.scores[j] - top);
            sum += t.scores[j];
        }
        for (int j = t.first; j < end; ++j) {
            const float weight = t.scores[j - t.first];
            const Element* value = values + static_cast<long>(j) * hd;
#pragma omp simd
            for (int i = 0; i < hd; ++i)
                acc[i] += weight * widenOne(value[i]);
        }
        partial[0] = top;
        partial[1] = sum;
    }
}

void attendBlock(const AttentionBlock& block) {
    attendBlockBody<float>(block);
}

void attendBlockBf16(const AttentionBlock& block) {
    attendBlockBody<std::uint16_t>(block);
}

// 1 / (1 + e^−x) from e^−|x|, which never overflows.
inline float sigmoidOne(float x) {
    const float e = kernels::expNonPositive(x < 0 ? x : -x);
    const float s = 1.0f / (1.0f + e);
    return x < 0 ? e * s : s;
}

// tanh from e^−2|x|; near 0, where 1 − e cancels, its series (error below 1e-10 there).
inline float tanhOne(float x) {
    const float a = x < 0 ? -x : x;
    const float e = kernels::expNonPositive(-2.0f * a);
    const float far = (1.0f - e) / (1.0f + e);
    const float a2 = a * a;
    const float near = a * (1.0f + a2 * (-1.0f / 3.0f + a2 * (2.0f / 15.0f + a2 * (-17.0f / 315.0f))));
    const float t = a < 0.0625f ? near : far;
    return x < 0 ? -t : t;
}

void lstmStep(const float* g, const float* recurrent, int h, float* cell, float* state, float* out) {
#pragma omp simd
    for (int i = 0; i < h; ++i) {
        const float input = sigmoidOne(g[i] + recurrent[i]);
        const float forget = sigmoidOne(g[h + i] + recurrent[h + i]);
        const float candidate = tanhOne(g[2 * h + i] + recurrent[2 * h + i]);
        const float output = sigmoidOne(g[3 * h + i] + recurrent[3 * h + i]);
        cell[i] = forget * cell[i] + input * candidate;
        state[i] = output * tanhOne(cell[i]);
        out[i] = state[i];
    }
}

void tanhGelu(float* x, long count) {
#pragma omp simd
    for (long i = 0; i < count; ++i) {
        const float v = x[i];
        x[i] = 0.5f * v * (1.0f + tanhOne(0.7978845608028654f * (v + 0.044715f * v * v * v)));
    }
}

void columnMoments(const float* x, int rows, int channels, double* mean, double* deviations) {
    for (int c = 0; c < channels; ++c)
        mean[c] = deviations[c] = 0.0;
    for (int r = 0; r < rows; ++r) {
        const float* row = x + static_cast<long>(r) * channels;
#pragma omp simd
        for (int c = 0; c < channels; ++c)
            mean[c] += row[c];
    }
    for (int c = 0; c < channels; ++c)
        mean[c] /= rows;
    for (int r = 0; r < rows; ++r) {
        const float* row = x + static_cast<long>(r) * channels;
#pragma omp simd
        for (int c = 0; c < channels; ++c) {
            const double d = row[c] - mean[c];
            deviations[c] += d * d;
        }
    }
}

void affineRows(const float* in, int rows, int channels, const float* factor, const float* offset,
                float* out) {
    for (int r = 0; r < rows; ++r) {
        const float* source = in + static_cast<long>(r) * channels;
        float* target = out + static_cast<long>(r) * channels;
#pragma omp simd
        for (int c = 0; c < channels; ++c)
            target[c] = source[c] * factor[c] + offset[c];
    }
}

// sin x for the Snake activation, in a form the compiler vectorises (the C library's sinf is
// scalar and took a fifth of a synthesis). The argument is reduced by multiples of π in three
// parts, then a degree-11 polynomial on [−π/2, π/2] (its truncation error is below 6e-8); within
// 2 ulp of sinf for |x| < 2^21 / π, far beyond what activations reach.
inline float snakeSine(float x) {
    const float magic = 12582912.0f; // 1.5 · 2^23: adding and subtracting it rounds to an integer
    const float k = (x * 0.318309886183790671f + magic) - magic;
    float r = x - k * 3.140625f;
    r -= k * 9.67502593994140625e-4f;
    r -= k * 1.509957990978376432e-7f;
    const float r2 = r * r;
    float p = -2.50521083854417188e-8f;
    p = p * r2 + 2.75573192239858907e-6f;
    p = p * r2 - 1.98412698412698413e-4f;
    p = p * r2 + 8.33333333333333333e-3f;
    p = p * r2 - 1.66666666666666667e-1f;
    const float sine = r + r * r2 * p;
    return (static_cast<int>(k) & 1) ? -sine : sine;
}

void snakeRows(const float* source, int rows, int channels, const float* f, const float* o, const float* a,
               const float* inv, float* target) {
    for (int t = 0; t < rows; ++t) {
        const float* in = source + static_cast<long>(t) * channels;
        float* out = target + static_cast<long>(t) * channels;
#pragma omp simd
        for (int c = 0; c < channels; ++c) {
            const float y = in[c] * f[c] + o[c];
            const float s = snakeSine(a[c] * y);
            out[c] = y + inv[c] * (s * s);
        }
    }
}

void snakeRowsBf16(const float* source, int rows, int channels, const float* f, const float* o,
                   const float* a, const float* inv, std::uint16_t* target) {
    for (int t = 0; t < rows; ++t) {
        const float* in = source + static_cast<long>(t) * channels;
        std::uint16_t* out = target + static_cast<long>(t) * channels;
#pragma omp simd
        for (int c = 0; c < channels; ++c) {
            const float y = in[c] * f[c] + o[c];
            const float s = snakeSine(a[c] * y);
            out[c] = kernels::roundedBf16(y + inv[c] * (s * s));
        }
    }
}

} // namespace

extern const VectorLoops CORVALEN_VECTOR_LOOPS;
constinit const VectorLoops CORVALEN_VECTOR_LOOPS = {
    VectorIsa::CORVALEN_VECTOR_ISA,
    layerNorm,
    softmax,
    silu,
    relu,
    addScaled,
    glu,
    depthwiseSilu,
    conv3x3s2Row,
    roundToBf16,
    addBiasBf16,
    addBiasGlu,
    widenBf16,
    dotRows,
    dotRowsBf16,
    attendBlock,
    attendBlockBf16,
    lstmStep,
    tanhGelu,
    columnMoments,
    affineRows,
    snakeRows,
    snakeRowsBf16,
};
