#pragma once

// No library template is used: the loops compiled once per instruction set include this inside
// a namespace of their own, and must offer the linker no shared copy of anything.
namespace kernels {

// e^x for x <= 0 within two units in the last place (Cephes' polynomial after splitting off a
// power of two), written so that a loop over it vectorises: the library's expf is one call per
// element. Below −87, whose e^x is still a normal float, it gives e^−87 (about 1.6e−38).
inline float expNonPositive(float x) {
    // Compared as bit patterns (for x <= 0 a larger pattern is a larger magnitude) so that the
    // loop vectorises.
    const unsigned bits = __builtin_bit_cast(unsigned, x), limit = __builtin_bit_cast(unsigned, -87.0f);
    x = __builtin_bit_cast(float, bits < limit ? bits : limit);
    const int n = -static_cast<int>(0.5f - x * 1.44269504088896341f); // round(x / ln 2), x <= 0
    const float k = static_cast<float>(n);
    float r = x - k * 0.693359375f;
    r = r - k * -2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    return p * __builtin_bit_cast(float, (n + 127) << 23);
}

} // namespace kernels
