#pragma once

// The matrix-multiply rates the speech benchmarks hold their encoders against: the BLAS's
// single-precision product and oneDNN's with packed weights in a given precision, each the best
// of 15 runs at the shape of an encoder's feed-forward product (x[rows][in] times a Linear
// [out][in]), in FLOP per second.

#include "Speech/Kernels.h"
#include "Speech/PackedLinear.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace bench {

inline double bestRate(int rows, int in, int out, const std::function<void(const float*, float*)>& product) {
    std::vector<float> a(std::size_t(rows) * in, 0.5f), c(std::size_t(rows) * out);
    std::vector<double> seconds;
    for (int run = 0; run < 15; ++run) {
        const auto start = std::chrono::steady_clock::now();
        product(a.data(), c.data());
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return 2.0 * rows * in * out / *std::min_element(seconds.begin(), seconds.end());
}

inline double blasRate(int rows, int in, int out) {
    std::vector<float> b(std::size_t(out) * in, 0.25f);
    return bestRate(rows, in, out, [&](const float* a, float* c) {
        kernels::gemmNT(rows, out, in, 1.0f, a, in, b.data(), in, 0.0f, c, out);
    });
}

inline double packedRate(int rows, int in, int out, WeightPrecision precision) {
    std::vector<float> b(std::size_t(out) * in, 0.25f);
    const PackedLinear linear(b, {}, in, out, precision);
    return bestRate(rows, in, out, [&](const float* a, float* c) { linear.apply(a, rows, c); });
}

} // namespace bench
