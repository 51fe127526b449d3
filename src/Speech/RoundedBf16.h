#pragma once

// No library is used: the loops compiled once per instruction set include this inside a namespace
// of their own, and must offer the linker no shared copy of anything.
namespace kernels {

// The bf16 nearest to a float given as its bit pattern, ties to even, as the products' own
// conversion and the framework's do.
inline unsigned short roundedBf16(unsigned bits) {
    return static_cast<unsigned short>((bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16);
}

inline unsigned short roundedBf16(float value) {
    return roundedBf16(__builtin_bit_cast(unsigned, value));
}

} // namespace kernels
