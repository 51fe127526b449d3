#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

// A framework Linear (weight [out][in], optional bias [out]) multiplied on the processor's matrix
// tiles (AMX) by our own kernel, for the encoder layers' products. Each thread of the team owns a
// run of output column pairs: their weights come from memory once, to that thread only, and are
// reused from its cache for every block of rows. oneDNN's kernels read these products' weights
// well below the memory's rate at a short take's few rows, and run its 1024-wide ones at about
// half their rate at any length; this one does better at both. The weights are rounded to bf16
// and kept in the tiles' own layout; the activations are bf16 rows, every sum fp32. Immutable
// after construction; apply() runs on the OpenMP team of the calling thread.
class TileLinear {
public:
    // What the product does with x · weightᵀ + bias: nothing (fp32 results), adding it to what y
    // holds (a residual connection), the gated linear unit (the first half of the outputs times
    // the sigmoid of the second: fp32 results, out / 2 of them), or, for a result that only feeds
    // other bf16 products, round it to bf16 (to nearest, ties to even), with or without the SiLU
    // first.
    enum class Epilogue { none, accumulate, glu, siluBf16, bf16 };

    // Whether this process may use the tiles (see matrixTiles::available()).
    static bool available();
    // The shapes the kernel takes: whole blocks of 32 inputs and of 32 outputs.
    static bool fits(int in, int out) { return in > 0 && out > 0 && in % 32 == 0 && out % 32 == 0; }

    TileLinear() = default;
    // Requires available() and fits(in, out). `bias` may be empty.
    TileLinear(std::span<const float> weight, std::span<const float> bias, int in, int out,
               Epilogue epilogue);

    // x: dense bf16 rows of `in`. With siluBf16: y[rows][out] = bf16(SiLU(x · weightᵀ + bias));
    // with bf16: y[rows][out] = bf16(x · weightᵀ + bias).
    void apply(const std::uint16_t* x, int rows, std::uint16_t* y) const;
    // With none: y[rows][out] = x · weightᵀ + bias; with accumulate: y[rows][out] += the same;
    // with glu: y[rows][out / 2] = GLU(the same). Each form throws std::logic_error for the other's
    // epilogues.
    void apply(const std::uint16_t* x, int rows, float* y) const;

    explicit operator bool() const { return m_weights != nullptr; }
    int out() const { return m_out; }
    std::size_t weightBytes() const {
        return static_cast<std::size_t>(m_in) * static_cast<std::size_t>(m_out) * 2;
    }

private:
    void multiply(const std::uint16_t* x, int rows, std::uint16_t* hidden, float* sum) const;
    int m_in = 0, m_out = 0;
    Epilogue m_epilogue = Epilogue::none;
    std::shared_ptr<const std::uint16_t> m_weights;
    std::shared_ptr<const float> m_bias; // out values, zeros without a bias
};
