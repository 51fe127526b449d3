#pragma once

// The numeric building blocks of the speech runtime: free functions over plain arrays with
// explicit sizes. Matrix products go to the BLAS; element-wise work is spread over the same
// threads. Safe to call from one thread at a time per output buffer.
namespace kernels {

// How many threads the BLAS, oneDNN and our own loops use (see ThreadPolicy, which decides it).
void setThreadCount(int threads);
int threadCount();

// y[rows][out] = x[rows][in] · w[out][in]ᵀ (+ bias[out]); the layout of a framework's Linear.
void linear(const float* x, int rows, int in, const float* weight, const float* bias, int out, float* y);

// c[m][n] = alpha · a[m][k] · b[n][k]ᵀ + beta · c, with leading dimensions (row strides).
void gemmNT(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float beta,
            float* c, int ldc);
// c[m][n] = a[m][k] · b[k][n] + beta · c, with leading dimensions.
void gemmNN(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float beta, float* c,
            int ldc);
// y[out] = w[out][in] · x[in] + bias[out] (bias may be null).
void gemv(const float* weight, int out, int in, const float* x, const float* bias, float* y);

void layerNorm(const float* x, int rows, int width, const float* gamma, const float* beta, float* y);
void silu(float* x, long count);
void relu(float* x, long count);
// y[i] += scale · x[i]
void addScaled(float* y, const float* x, float scale, long count);
void softmaxRow(float* x, int count);

} // namespace kernels
