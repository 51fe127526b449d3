#include "Speech/Kernels.h"

#include <algorithm>
#include <cblas.h>
#include <cmath>
#include <omp.h>

namespace kernels {

namespace {
int g_threads = 0;
}

void setThreadCount(int threads) {
    g_threads = std::max(1, threads);
    openblas_set_num_threads(g_threads);
    omp_set_num_threads(g_threads);
}

int threadCount() {
    return g_threads > 0 ? g_threads : omp_get_max_threads();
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
#pragma omp parallel for schedule(static)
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

void softmaxRow(float* x, int count) {
    const float top = *std::max_element(x, x + count);
    float sum = 0;
    for (int i = 0; i < count; ++i) {
        x[i] = std::exp(x[i] - top);
        sum += x[i];
    }
    const float inv = 1.0f / sum;
    for (int i = 0; i < count; ++i)
        x[i] *= inv;
}

} // namespace kernels
