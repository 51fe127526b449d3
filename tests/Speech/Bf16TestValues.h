#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

// Values for the tests of our bf16 products: a bf16 bit pattern widened to the float it stands
// for (exact), and normally distributed floats to round into operands.
inline float widened(std::uint16_t bits) {
    const std::uint32_t wide = std::uint32_t{bits} << 16;
    float value;
    std::memcpy(&value, &wide, sizeof value);
    return value;
}

inline std::vector<float> normal(std::size_t count, float spread, std::mt19937& random) {
    std::normal_distribution<float> values(0.0f, spread);
    std::vector<float> out(count);
    for (float& v : out)
        v = values(random);
    return out;
}
