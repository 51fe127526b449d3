#pragma once

// The matrix-multiply rates the speech benchmarks hold their encoders against: the BLAS's
// single-precision product and oneDNN's with packed weights in a given precision, each the best
// of 15 runs at the shape of an encoder's feed-forward product (x[rows][in] times a Linear
// [out][in]), in FLOP per second. With bf16 weights the activations are bf16 already, as the
// encoders hand them to their products: rounding them is work of its own, not the product's.

#include "Speech/Kernels.h"
#include "Speech/PackedLinear.h"
#include "Speech/TileLinear.h"

#include "Speech/VectorLoops.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace bench {

// The fastest of `times` runs of `run`, in seconds.
inline double bestSeconds(const std::function<void()>& run, int times = 15) {
    std::vector<double> seconds;
    for (int i = 0; i < times; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return *std::min_element(seconds.begin(), seconds.end());
}

inline double bestRate(int rows, int in, int out, const std::function<void(const float*, float*)>& product) {
    std::vector<float> a(std::size_t(rows) * in, 0.5f), c(std::size_t(rows) * out);
    return 2.0 * rows * in * out / bestSeconds([&] { product(a.data(), c.data()); });
}

inline double blasRate(int rows, int in, int out) {
    std::vector<float> b(std::size_t(out) * in, 0.25f);
    return bestRate(rows, in, out, [&](const float* a, float* c) {
        kernels::gemmNT(rows, out, in, 1.0f, a, in, b.data(), in, 0.0f, c, out);
    });
}

// oneDNN's product with packed weights at one shape, its weights 0.25 and its inputs 0.5: what
// packedRate times, for a benchmark that times it in turn with its own work. Given `weightBytes`,
// it holds as many copies of the product as hold that much packed weight between them and runs
// them one after another on one input and one output: the rate at which this machine multiplies
// at that shape when each product's weights come from memory, as an encoder's must in a take (its
// weights are far larger than any cache). At few rows a product does little work per weight, so
// there memory, not the kernels, sets the rate. With `tiles` (bf16, where TileLinear::available())
// the products are our own tile kernel's instead (fp32 results), as the encoders' layers run on it
// there: the machine's limit is then the faster of the two.
class PackedProduct {
public:
    PackedProduct(int rows, int in, int out, WeightPrecision precision, std::size_t weightBytes = 0,
                  bool tiles = false)
        : m_rows(rows), m_in(std::size_t(rows) * in, 0.5f), m_out(std::size_t(rows) * out) {
        const std::vector<float> weights(std::size_t(out) * in, 0.25f);
        const std::size_t productBytes = std::size_t(out) * std::size_t(in) * 2;
        if (tiles) {
            do
                m_tiles.emplace_back(weights, std::span<const float>{}, in, out, TileLinear::Epilogue::none);
            while (m_tiles.size() * productBytes < weightBytes);
        } else {
            do
                m_products.emplace_back(weights, std::span<const float>{}, in, out, precision);
            while (m_products.size() * m_products.front().weightBytes() < weightBytes);
        }
        if (tiles || resolvePrecision(precision) == WeightPrecision::bf16) {
            m_rounded.resize(m_in.size());
            vectorLoops().roundToBf16(m_in.data(), static_cast<long>(m_in.size()), m_rounded.data());
        }
        m_flop = 2.0 * rows * in * out * double(count());
        m_weightBytes =
            tiles ? m_tiles.size() * productBytes : m_products.size() * m_products.front().weightBytes();
    }
    void operator()() {
        for (const TileLinear& product : m_tiles)
            product.apply(m_rounded.data(), m_rows, m_out.data());
        for (const PackedLinear& product : m_products) {
            if (m_rounded.empty())
                product.apply(m_in.data(), m_rows, m_out.data());
            else
                product.applyBf16(m_rounded.data(), m_rows, m_out.data());
        }
    }
    double flop() const { return m_flop; }
    std::size_t count() const { return m_products.size() + m_tiles.size(); }
    std::size_t weightBytes() const { return m_weightBytes; }

private:
    int m_rows;
    double m_flop = 0;
    std::size_t m_weightBytes = 0;
    std::vector<float> m_in, m_out;
    std::vector<std::uint16_t> m_rounded;
    std::vector<PackedLinear> m_products;
    std::vector<TileLinear> m_tiles;
};

inline double packedRate(int rows, int in, int out, WeightPrecision precision) {
    PackedProduct product(rows, in, out, precision);
    return product.flop() / bestSeconds([&] { product(); });
}

} // namespace bench
