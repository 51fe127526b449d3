#include "Speech/Kernels.h"

#include "Speech/ThreadPolicy.h"

#include <algorithm>
#include <bit>
#include <cblas.h>
#include <cmath>
#include <omp.h>

namespace kernels {

void setThreadCount(int threads) {
    ThreadPolicy::setThreadCount(threads);
}

int threadCount() {
    return ThreadPolicy::threadCount();
}

SingleThreadedBlas::SingleThreadedBlas() {
    openblas_set_num_threads(1);
}

SingleThreadedBlas::~SingleThreadedBlas() {
    openblas_set_num_threads(threadCount());
}

void gemmNT(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float beta,
            float* c, int ldc) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void gemmNN(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float beta, float* c,
            int ldc) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a, lda, b, ldb, beta, c, ldc);
}

void linear(const float* x, int rows, int in, const float* weight, const float* bias, int out, float* y) {
    if (rows == 0)
        return;
    if (bias) {
#pragma omp parallel for schedule(static)
        for (int r = 0; r < rows; ++r)
            std::copy(bias, bias + out, y + static_cast<long>(r) * out);
    }
    gemmNT(rows, out, in, 1.0f, x, in, weight, in, bias ? 1.0f : 0.0f, y, out);
}

void gemv(const float* weight, int out, int in, const float* x, const float* bias, float* y) {
    if (bias)
        std::copy(bias, bias + out, y);
    cblas_sgemv(CblasRowMajor, CblasNoTrans, out, in, 1.0f, weight, in, x, 1, bias ? 1.0f : 0.0f, y, 1);
}

void layerNorm(const float* x, int rows, int width, const float* gamma, const float* beta, float* y) {
    // A few rows (a decoder step) cost less than waking the thread team.
#pragma omp parallel for schedule(static) if (static_cast <long>(rows) * width >= (1L << 15))
    for (int r = 0; r < rows; ++r) {
        const float* in = x + static_cast<long>(r) * width;
        float* out = y + static_cast<long>(r) * width;
        double sum = 0;
        for (int i = 0; i < width; ++i)
            sum += in[i];
        const float mean = static_cast<float>(sum / width);
        double squares = 0;
        for (int i = 0; i < width; ++i) {
            const float d = in[i] - mean;
            squares += double(d) * d;
        }
        const float inv = 1.0f / std::sqrt(static_cast<float>(squares / width) + 1e-5f);
        for (int i = 0; i < width; ++i)
            out[i] = (in[i] - mean) * inv * gamma[i] + beta[i];
    }
}

void silu(float* x, long count) {
#pragma omp parallel for schedule(static)
    for (long i = 0; i < count; ++i)
        x[i] = x[i] / (1.0f + std::exp(-x[i]));
}

void relu(float* x, long count) {
    for (long i = 0; i < count; ++i)
        x[i] = std::max(x[i], 0.0f);
}

void addScaled(float* y, const float* x, float scale, long count) {
#pragma omp parallel for schedule(static)
    for (long i = 0; i < count; ++i)
        y[i] += scale * x[i];
}

namespace {

// e^x for x <= 0 within two units in the last place (Cephes' polynomial after splitting off a
// power of two), written so that a row vectorises: the library's expf is one call per element,
// and a window's attention calls it 45 million times a layer.
inline float expNonPositive(float x) {
    // No lower than -87, whose e^x is still a normal float. Compared as bit patterns: for x <= 0
    // a larger pattern is a larger magnitude, and a float comparison (it may trap) would keep the
    // loop from vectorising.
    const unsigned bits = std::bit_cast<unsigned>(x), limit = std::bit_cast<unsigned>(-87.0f);
    x = std::bit_cast<float>(bits < limit ? bits : limit);
    const int n = -static_cast<int>(0.5f - x * 1.44269504088896341f); // round(x / ln 2), x <= 0
    const float k = static_cast<float>(n);
    float r = x - k * 0.693359375f;
    r = r - k * -2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    return p * std::bit_cast<float>((n + 127) << 23);
}

} // namespace

void softmaxRow(float* x, int count) {
    float top = x[0];
#pragma omp simd reduction(max : top)
    for (int i = 0; i < count; ++i)
        top = x[i] > top ? x[i] : top;
    float sum = 0;
#pragma omp simd reduction(+ : sum)
    for (int i = 0; i < count; ++i) {
        x[i] = expNonPositive(x[i] - top);
        sum += x[i];
    }
    const float inv = 1.0f / sum;
#pragma omp simd
    for (int i = 0; i < count; ++i)
        x[i] *= inv;
}

} // namespace kernels
