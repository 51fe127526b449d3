#pragma once

#include <cstdint>

// The instruction sets our own loops are compiled for. The program itself targets plain x86-64;
// each set's loops live in objects of their own and run only where the processor has the set.
enum class VectorIsa { generic, avx2, avx512 };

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
