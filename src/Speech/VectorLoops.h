#pragma once

#include <cstdint>

// The instruction sets our own loops are compiled for. The program itself targets plain x86-64;
// each set's loops live in objects of their own and run only where the processor has the set.
enum class VectorIsa { generic, avx2, avx512 };

// One head of a cached attention over one block of positions [first, last), for every query row:
// `keys` (float or bf16 as std::uint16_t) at the head's first key dimension, one row of positions
// per dimension keyStride apart; `values` at the head's first position, rows of headWidth. What it
// leaves per row (at partials + r · partialStride): the block's largest score, the sum of
// e^(score − largest) and Σ e^(score − largest) · v, so that blocks combine exactly afterwards. A
// row that sees none of the block (with causalOffset >= 0 row r sees up to causalOffset + r)
// leaves a sum of 0.
struct AttentionBlock {
    const float* q;
    int queries, ldq;
    float scale;
    const void* keys;
    const void* values;
    long keyStride;
    int headWidth, causalOffset;
    int head, first, last;
    float* scores; // last − first floats of the thread's own
    float* partials;
    long partialStride;
};

// Our own loops over rows and runs of floats (normalisation, softmax, activations, convolutions
// that are no matrix product), one table per instruction set. Every function works on the memory
// it is given and nothing else, so callers share rows out over threads as they like.
struct VectorLoops {
    VectorIsa isa;
    // y = (x − mean) / √(variance + 1e-5) · gamma + beta over one row; y may be x.
    void (*layerNorm)(const float* x, int width, const float* gamma, const float* beta, float* y);
    // x = softmax(x + add) over one row; add may be null.
    void (*softmax)(float* x, const float* add, int count);
    // x = x · sigmoid(x)
    void (*silu)(float* x, long count);
    void (*relu)(float* x, long count);
    // y += scale · x
    void (*addScaled)(float* y, const float* x, float scale, long count);
    // out[c] = gates[c] · sigmoid(gates[width + c]): the gated linear unit over one row.
    void (*glu)(const float* gates, int width, float* out);
    // One frame of a depthwise convolution over time followed by the SiLU: out[c] = silu(bias[c] +
    // Σ_k x[frame + k − kernel/2][c] · taps[k][c]), frames outside [0, frames) counting as zero.
    void (*depthwiseSilu)(const float* x, int frames, int width, int frame, const float* taps, int kernel,
                          const float* bias, float* out);
    // One output row of a 3×3 convolution with stride 2 and a zero border of one, on channels-last
    // images. `rows` are the input rows 2y − 1, 2y and 2y + 1, null where they fall on the border;
    // each holds `width` pixels. planeInput: each pixel is one value feeding every channel (the
    // first convolution); otherwise `channels` values convolved channel by channel (depthwise).
    // out[x][c] = bias[c] + Σ weights[ky · 3 + kx][c] · in, for x < (width + 1) / 2, then the ReLU
    // when `relu` is set.
    void (*conv3x3s2Row)(const float* const rows[3], int width, int channels, bool planeInput,
                         const float* weights, const float* bias, bool relu, float* out);
    // out = x rounded to bf16, to nearest with ties to even.
    void (*roundToBf16)(const float* x, long count, std::uint16_t* out);
    // The last steps of a row of product results x, in one pass and exactly as the steps above
    // taken one by one: out = bf16(x + bias), with `silu` bf16(silu(x + bias)); out[c] = the GLU
    // of x + bias over one row of `width` values and their `width` gates.
    void (*addBiasBf16)(const float* x, const float* bias, long count, bool silu, std::uint16_t* out);
    void (*addBiasGlu)(const float* x, const float* bias, int width, float* out);
    // out = x widened from bf16 (exact).
    void (*widenBf16)(const std::uint16_t* x, long count, float* out);

    // d[r][o] = x[r] · w[o] for o < outs and r < rows: w rows of `in`, x rows ldx apart, d rows of
    // `outs`. The bf16 form widens each value to fp32 (exact) before multiplying.
    void (*dotRows)(const float* w, int in, int outs, const float* x, int rows, int ldx, float* d);
    void (*dotRowsBf16)(const std::uint16_t* w, int in, int outs, const std::uint16_t* x, int rows, int ldx,
                        float* d);
    // See AttentionBlock; keys and values as floats or as bf16.
    void (*attendBlock)(const AttentionBlock& block);
    void (*attendBlockBf16)(const AttentionBlock& block);

    // One step of an LSTM direction: the gates (input, forget, cell, output, each `width` wide)
    // are gates + recurrent; they update `cell` and `state`, and out = state.
    void (*lstmStep)(const float* gates, const float* recurrent, int width, float* cell, float* state,
                     float* out);
    // x = GELU(x) in its tanh form.
    void (*tanhGelu)(float* x, long count);
    // The mean of each of `channels` columns over `rows` dense rows, and the sum of squared
    // deviations from it, in double.
    void (*columnMoments)(const float* x, int rows, int channels, double* mean, double* deviations);
    // out = in · factor + offset per channel over `rows` dense rows; out may be in.
    void (*affineRows)(const float* in, int rows, int channels, const float* factor, const float* offset,
                       float* out);
    // The Snake activation after an instance norm's affine, per channel over `rows` dense rows:
    // out = y + inv · sin²(a · y) for y = in · factor + offset; the bf16 form rounds each result
    // (to nearest, ties to even).
    void (*snakeRows)(const float* in, int rows, int channels, const float* factor, const float* offset,
                      const float* a, const float* inv, float* out);
    void (*snakeRowsBf16)(const float* in, int rows, int channels, const float* factor, const float* offset,
                          const float* a, const float* inv, std::uint16_t* out);
};

// The widest set this processor (and its operating system) runs.
VectorIsa widestVectorIsa();
// The loops of `isa`, or null when this processor cannot run them.
const VectorLoops* vectorLoopsFor(VectorIsa isa);
// The loops in use: the widest set, or a narrower one named by CORVALEN_VECTOR_ISA (generic,
// avx2 or avx512; the test suite runs the narrower paths this way). Chosen once per process.
const VectorLoops& vectorLoops();
// The set used for a request (CORVALEN_VECTOR_ISA's value, null when unset) on a processor whose
// widest set is `widest`: never wider than that, and the widest for anything unknown.
VectorIsa chooseVectorIsa(const char* requested, VectorIsa widest);
const char* vectorIsaName(VectorIsa isa);
