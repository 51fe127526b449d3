/*
 * Forwards the kernels to their back ends: thread counts to ThreadPolicy, products to CBLAS in
 * row-major order, and element-wise work to the VectorLoops from vectorLoops(). That work goes
 * over an OpenMP team only when the data is large enough to pay for waking it.
 */
#include "Speech/Kernels.h"

#include "Speech/ThreadPolicy.h"
#include "Speech/VectorLoops.h"

#include <algorithm>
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

void gemmNT(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float beta,
            float* c, int ldc) {
    // CblasTrans on b lets a weight stored as [n][k] serve as the k×n right operand without a
    // copy.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void gemmNN(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float beta, float* c,
            int ldc) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a, lda, b, ldb, beta, c, ldc);
}

void linear(const float* x, int rows, int in, const float* weight, const float* bias, int out, float* y) {
    if (rows == 0)
        return;
    // With a bias, every row of y is first set to it, so the product with beta 1 adds onto it.
    // Without one, beta 0 makes y's earlier contents irrelevant.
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
    // The same bias-then-beta-1 scheme as linear, for one vector and without a parallel fill.
    cblas_sgemv(CblasRowMajor, CblasNoTrans, out, in, 1.0f, weight, in, x, 1, bias ? 1.0f : 0.0f, y, 1);
}

void layerNorm(const float* x, int rows, int width, const float* gamma, const float* beta, float* y) {
    const VectorLoops& loops = vectorLoops();
    // A few rows (a decoder step) cost less than waking the thread team.
#pragma omp parallel for schedule(static) if (static_cast <long>(rows) * width >= (1L << 15))
    for (int r = 0; r < rows; ++r)
        loops.layerNorm(x + static_cast<long>(r) * width, width, gamma, beta,
                        y + static_cast<long>(r) * width);
}

namespace {

// Runs of floats shared out over the threads in blocks of whole cache lines.
template <class Loop>
void inBlocks(long count, const Loop& loop) {
    // Blocks of 16384 floats (64 KB). A count of 40000 makes 3 blocks, of 16384, 16384 and 7232
    // values. A count of one block or less runs on the calling thread, and a count of 0 runs
    // nothing.
    constexpr long block = 1 << 14;
    const long blocks = (count + block - 1) / block;
#pragma omp parallel for schedule(static) if (blocks > 1)
    for (long b = 0; b < blocks; ++b)
        loop(b * block, std::min(block, count - b * block));
}

} // namespace

void silu(float* x, long count) {
    const VectorLoops& loops = vectorLoops();
    inBlocks(count, [&](long first, long n) { loops.silu(x + first, n); });
}

void relu(float* x, long count) {
    // relu takes the whole range in one call on the calling thread, without the split into blocks.
    vectorLoops().relu(x, count);
}

void addScaled(float* y, const float* x, float scale, long count) {
    const VectorLoops& loops = vectorLoops();
    inBlocks(count, [&](long first, long n) { loops.addScaled(y + first, x + first, scale, n); });
}

void softmaxRow(float* x, int count) {
    vectorLoops().softmax(x, nullptr, count);
}

} // namespace kernels
