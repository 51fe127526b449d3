#include "Speech/RowLinear.h"

#include "Speech/SpeechError.h"
#include "Speech/VectorLoops.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <immintrin.h>
#include <new>
#include <sys/mman.h>
#include <vector>

namespace {

// GCC 12's horizontal sum starts from an undefined register and warns about it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The processor's bf16 dot product: pairs of bf16 products (exact in fp32) added into fp32 sums,
// 32 elements an instruction.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16"))) void
dotRowsBf16Native(const std::uint16_t* w, int in, int outs, const std::uint16_t* x, int rows, int ldx,
                  float* d) {
    const int full = in & ~31;
    const __mmask32 tail = static_cast<__mmask32>((1ull << (in - full)) - 1);
    int o = 0;
    for (; o + 4 <= outs; o += 4) {
        const std::uint16_t* w0 = w + static_cast<long>(o) * in;
        const std::uint16_t *w1 = w0 + in, *w2 = w1 + in, *w3 = w2 + in;
        for (int r = 0; r < rows; ++r) {
            const std::uint16_t* xr = x + static_cast<long>(r) * ldx;
            __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps(), s2 = _mm512_setzero_ps(),
                   s3 = _mm512_setzero_ps();
            for (int k = 0; k < full; k += 32) {
                const __m512bh v = (__m512bh)_mm512_loadu_si512(xr + k);
                s0 = _mm512_dpbf16_ps(s0, (__m512bh)_mm512_loadu_si512(w0 + k), v);
                s1 = _mm512_dpbf16_ps(s1, (__m512bh)_mm512_loadu_si512(w1 + k), v);
                s2 = _mm512_dpbf16_ps(s2, (__m512bh)_mm512_loadu_si512(w2 + k), v);
                s3 = _mm512_dpbf16_ps(s3, (__m512bh)_mm512_loadu_si512(w3 + k), v);
            }
            if (tail) {
                const __m512bh v = (__m512bh)_mm512_maskz_loadu_epi16(tail, xr + full);
                s0 = _mm512_dpbf16_ps(s0, (__m512bh)_mm512_maskz_loadu_epi16(tail, w0 + full), v);
                s1 = _mm512_dpbf16_ps(s1, (__m512bh)_mm512_maskz_loadu_epi16(tail, w1 + full), v);
                s2 = _mm512_dpbf16_ps(s2, (__m512bh)_mm512_maskz_loadu_epi16(tail, w2 + full), v);
                s3 = _mm512_dpbf16_ps(s3, (__m512bh)_mm512_maskz_loadu_epi16(tail, w3 + full), v);
            }
            float* out = d + static_cast<long>(r) * outs + o;
            out[0] = _mm512_reduce_add_ps(s0);
            out[1] = _mm512_reduce_add_ps(s1);
            out[2] = _mm512_reduce_add_ps(s2);
            out[3] = _mm512_reduce_add_ps(s3);
        }
    }
    for (; o < outs; ++o) {
        const std::uint16_t* wo = w + static_cast<long>(o) * in;
        for (int r = 0; r < rows; ++r) {
            const std::uint16_t* xr = x + static_cast<long>(r) * ldx;
            __m512 s = _mm512_setzero_ps();
            for (int k = 0; k < full; k += 32)
                s = _mm512_dpbf16_ps(s, (__m512bh)_mm512_loadu_si512(wo + k),
                                     (__m512bh)_mm512_loadu_si512(xr + k));
            if (tail)
                s = _mm512_dpbf16_ps(s, (__m512bh)_mm512_maskz_loadu_epi16(tail, wo + full),
                                     (__m512bh)_mm512_maskz_loadu_epi16(tail, xr + full));
            d[static_cast<long>(r) * outs + o] = _mm512_reduce_add_ps(s);
        }
    }
}

#pragma GCC diagnostic pop

using DotRowsBf16 = void (*)(const std::uint16_t*, int, int, const std::uint16_t*, int, int, float*);

// The native product where the processor has it and our loops may use AVX-512 (the test suite
// forces the plain set to run the widened path).
DotRowsBf16 chosenBf16Product() {
    static const DotRowsBf16 chosen = vectorLoops().isa == VectorIsa::avx512 && cpuHasNativeBf16()
                                          ? dotRowsBf16Native
                                          : vectorLoops().dotRowsBf16;
    return chosen;
}

// Weights mapped and filled in one call: a page fault per page costs dearly in virtual machines.
struct Buffer {
    explicit Buffer(std::size_t bytes) : size(std::max<std::size_t>(bytes, 1)) {
        data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (data == MAP_FAILED)
            throw std::bad_alloc();
    }
    ~Buffer() { munmap(data, size); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    std::size_t size;
    void* data;
};

} // namespace

struct RowLinear::Held {
    explicit Held(std::size_t bytes) : weights(bytes) {}
    Buffer weights;
    std::vector<float> bias;
};

RowLinear::RowLinear(std::span<const float> weight, std::span<const float> bias, int in, int out,
                     WeightPrecision precision, Epilogue epilogue)
    : m_in(in), m_out(out), m_bf16(resolvePrecision(precision) == WeightPrecision::bf16),
      m_epilogue(epilogue) {
    const std::size_t count = static_cast<std::size_t>(in) * static_cast<std::size_t>(out);
    if (in < 1 || out < 1 || weight.size() != count ||
        (!bias.empty() && bias.size() != static_cast<std::size_t>(out)))
        throw SpeechError("A linear layer's weights do not match its size.");
    auto held = std::make_shared<Held>(count * (m_bf16 ? sizeof(std::uint16_t) : sizeof(float)));
    if (m_bf16)
        vectorLoops().roundToBf16(weight.data(), static_cast<long>(count),
                                  static_cast<std::uint16_t*>(held->weights.data));
    else
        std::copy(weight.begin(), weight.end(), static_cast<float*>(held->weights.data));
    held->bias.assign(bias.begin(), bias.end());
    m_weights = held->weights.data;
    m_bias = held->bias.empty() ? nullptr : held->bias.data();
    m_held = std::move(held);
}

RowLinear RowLinear::borrowing(const float* weight, int in, int out, const float* bias, Epilogue epilogue) {
    RowLinear linear;
    linear.m_in = in;
    linear.m_out = out;
    linear.m_epilogue = epilogue;
    linear.m_weights = weight;
    linear.m_bias = bias;
    return linear;
}

std::size_t RowLinear::weightBytes() const {
    return m_held ? m_held->weights.size : 0;
}

void RowLinear::share(int out, int thread, int threads, int& first, int& last) {
    constexpr int line = 16; // floats of a 64-byte cache line
    const long units = (out + line - 1) / line;
    first = static_cast<int>(std::min<long>(out, line * (units * thread / threads)));
    last = static_cast<int>(std::min<long>(out, line * (units * (thread + 1) / threads)));
}

void RowLinear::applySlice(const float* x, int rows, int ldx, float* y, int ldy, int first, int last) const {
    first = std::max(first, 0);
    last = std::min(last, m_out);
    if (rows <= 0 || first >= last || !m_weights)
        return;
    const int outs = last - first;
    thread_local std::vector<float> sums;
    sums.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(outs));
    if (m_bf16) {
        thread_local std::vector<std::uint16_t> rounded;
        rounded.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(m_in));
        const VectorLoops& loops = vectorLoops();
        for (int r = 0; r < rows; ++r)
            loops.roundToBf16(x + static_cast<long>(r) * ldx, m_in,
                              rounded.data() + static_cast<long>(r) * m_in);
        chosenBf16Product()(static_cast<const std::uint16_t*>(m_weights) + static_cast<long>(first) * m_in,
                            m_in, outs, rounded.data(), rows, m_in, sums.data());
    } else {
        vectorLoops().dotRows(static_cast<const float*>(m_weights) + static_cast<long>(first) * m_in, m_in,
                              outs, x, rows, ldx, sums.data());
    }
    for (int r = 0; r < rows; ++r) {
        const float* sum = sums.data() + static_cast<long>(r) * outs;
        float* target = y + static_cast<long>(r) * ldy + first;
        for (int o = 0; o < outs; ++o) {
            const float v = sum[o] + (m_bias ? m_bias[first + o] : 0.0f);
            switch (m_epilogue) {
            case Epilogue::none:
                target[o] = v;
                break;
            case Epilogue::gelu:
                target[o] = 0.5f * v * (1.0f + std::erf(v * 0.70710678118654752f));
                break;
            case Epilogue::accumulate:
                target[o] += v;
                break;
            }
        }
    }
}
