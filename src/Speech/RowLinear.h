#pragma once

#include "Speech/PackedLinear.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

// A framework Linear (weight [out][in], optional bias [out]) kept as plain rows in fp32 or bf16,
// for the few activation rows of a decoder step. Such a product only streams its weights once, so
// what matters is that a team of threads reads them at the memory's rate without a parallel region
// per product: each thread of a team already running computes its own slice of the outputs
// (`applySlice`), and the team meets at one barrier after the product instead of forking and
// joining around it. The weights are immutable after construction; any number of threads may
// apply them at once.
class RowLinear {
public:
    // What the product does with its result: nothing, the exact GELU (x · Φ(x), with erf), or
    // adding it to what y holds (a residual connection).
    enum class Epilogue { none, gelu, accumulate };

    RowLinear() = default;
    // Copies the weights, rounded to bf16 when `precision` resolves to bf16 on this processor.
    // `bias` may be empty.
    RowLinear(std::span<const float> weight, std::span<const float> bias, int in, int out,
              WeightPrecision precision, Epilogue epilogue = Epilogue::none);
    // Reads fp32 weights (and the bias, if any) where they lie: a tied embedding that is also read
    // row by row, or a checkpoint's weights that need no copy. They must outlive this object.
    static RowLinear borrowing(const float* weight, int in, int out, const float* bias = nullptr,
                               Epilogue epilogue = Epilogue::none);

    // y[r][o] for the outputs o in [first, last) of `rows` rows: x[r] · weight[o] + bias[o], then
    // the epilogue; x and y with row strides ldx and ldy. bf16 weights multiply x rounded to bf16
    // (to nearest, ties to even), every sum in fp32. Runs on the calling thread only.
    void applySlice(const float* x, int rows, int ldx, float* y, int ldy, int first, int last) const;
    // The same over every output, on the calling thread.
    void apply(const float* x, int rows, float* y) const { applySlice(x, rows, m_in, y, m_out, 0, m_out); }

    // Thread `thread` of a team of `threads`: its even share [first, last) of `out` outputs, in
    // whole cache lines of results where the size allows.
    static void share(int out, int thread, int threads, int& first, int& last);

    int in() const { return m_in; }
    int out() const { return m_out; }
    bool bf16() const { return m_bf16; }
    // Bytes of weights this object holds (none when borrowing).
    std::size_t weightBytes() const;

private:
    struct Held;
    int m_in = 0, m_out = 0;
    bool m_bf16 = false;
    Epilogue m_epilogue = Epilogue::none;
    const void* m_weights = nullptr;
    const float* m_bias = nullptr;
    std::shared_ptr<const Held> m_held;
};
