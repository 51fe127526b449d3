#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

// The precision the encoder's matrix products hold their weights in. bf16 halves the weights'
// memory and, on processors with native bf16 dot products, more than doubles the rate; the
// activations are rounded to bf16 at each product's input and every sum is kept in fp32.
enum class WeightPrecision { automatic, fp32, bf16 };

// Whether this processor multiplies bf16 natively (AVX-512 BF16 or AMX). Emulated bf16 is
// slower than fp32, so automatic precision means bf16 only here.
bool cpuHasNativeBf16();
// automatic → bf16 where the processor has native bf16, fp32 elsewhere; others unchanged.
WeightPrecision resolvePrecision(WeightPrecision precision);
const char* precisionName(WeightPrecision precision);
// The instruction set oneDNN dispatches to on this machine, for benchmark reports.
std::string matmulIsaName();
// The multiple of rows the conformer encoder's products (Parakeet's 1024 wide, Cohere's 1280) run
// fastest at, for a caller that can pad its rows with a few more. On AMX, oneDNN picks its bf16
// kernels' row blocking from the row count, and some counts run far slower than the next multiple
// of 32 (125 rows took 2.6× the time of 128 at 1024 wide, 2–4× at 1280; 376 rows 1.4× that of
// 384); at these widths no multiple of 32 did. At other widths the pattern differs (768 wide,
// 1,504 rows ran slower than 1,500): measure before using it there. Elsewhere padding only adds
// work: 1.
int productRowMultiple(WeightPrecision precision);

// A framework Linear (weight [out][in], optional bias [out]) prepared once for oneDNN's matrix
// product: the weights copied into the blocked layout the library multiplies fastest, in fp32 or
// bf16. After construction the source weights are no longer read. apply() may run on several
// threads at once.
class PackedLinear {
public:
    // What the product does with its result, inside the library's kernel: nothing, the SiLU
    // (x · sigmoid(x)), the exact GELU (x · Φ(x), with erf), adding it to what y holds (a
    // residual connection), or the ReLU (max(x, 0)).
    enum class Epilogue { none, silu, gelu, accumulate, relu };

    PackedLinear() = default;
    // `precision` is resolved against this processor. `bias` may be empty.
    PackedLinear(std::span<const float> weight, std::span<const float> bias, int in, int out,
                 WeightPrecision precision, Epilogue epilogue = Epilogue::none);

    // y[rows][out] = x[rows][in] · weightᵀ + bias, then the epilogue; with row strides ldx and ldy.
    void apply(const float* x, int rows, float* y) const { apply(x, rows, m_in, y, m_out); }
    void apply(const float* x, int rows, int ldx, float* y, int ldy) const;
    // The same for bf16 weights with activations already rounded to bf16 (bit patterns), for a
    // caller that rounds them where it writes them anyway, or rounds a repeated input row (a
    // convolution's unfolding) once.
    void applyBf16(const std::uint16_t* x, int rows, float* y) const { applyBf16(x, rows, m_in, y, m_out); }
    void applyBf16(const std::uint16_t* x, int rows, int ldx, float* y, int ldy) const;
    // The same with the result rounded to bf16 inside the library's kernel (to nearest, ties to
    // even), for a result that only ever feeds another bf16 product: no pass of its own to round it.
    // Rows are dense: the library has no fast kernel for a strided bf16 result.
    void applyBf16(const std::uint16_t* x, int rows, std::uint16_t* y) const;

    int in() const { return m_in; }
    int out() const { return m_out; }
    // Bytes of the packed weights.
    std::size_t weightBytes() const;

private:
    struct Packed;
    void multiply(const void* x, int rows, int ldx, void* y, int ldy, bool bf16Result) const;
    int m_in = 0, m_out = 0;
    WeightPrecision m_precision = WeightPrecision::fp32;
    Epilogue m_epilogue = Epilogue::none;
    std::shared_ptr<const Packed> m_packed;
};

// Builds `count` packed products at once on the OpenMP team. pack(i, buffer) builds job i, given a
// copy buffer each thread keeps from job to job (fresh memory costs a page fault per page);
// release(i) then gives job i's source weights back, one job at a time, so that the process never
// holds all weights twice. Every job is released even when one fails; afterwards an allocation
// failure is rethrown as such and any other failure as a SpeechError.
void packInParallel(std::size_t count, const std::function<void(std::size_t, std::vector<float>&)>& pack,
                    const std::function<void(std::size_t)>& release);
