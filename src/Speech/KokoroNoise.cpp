#include "Speech/KokoroNoise.h"

#include <cmath>
#include <numbers>

namespace {

// SplitMix64's finaliser: every bit of the result depends on every bit of the input.
std::uint64_t mixed(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

constexpr float unitStep = 1.0f / 16777216.0f;

std::uint64_t hashAt(std::uint64_t seed, std::uint64_t place) {
    return mixed(seed * 0x100000001b3ull ^ mixed(place));
}

// Two values in (0, 1) from one hash: 24 bits each, centred in their steps, so the logarithm of
// Box–Muller never meets 0.
void unitPair(std::uint64_t seed, std::uint64_t place, float& first, float& second) {
    const std::uint64_t bits = hashAt(seed, place);
    first = (static_cast<float>(bits >> 40) + 0.5f) * unitStep;
    second = (static_cast<float>((bits >> 8) & 0xffffff) + 0.5f) * unitStep;
}

} // namespace

void SeededKokoroNoise::uniform(std::span<float> values) {
    const std::uint64_t start = m_next;
    // 24 bits, so every value is exact in a float and below 1.
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>(hashAt(m_seed, start + i) >> 40) * unitStep;
    m_next = start + values.size();
}

void SeededKokoroNoise::gaussian(std::span<float> values) {
    // Box–Muller on the pair of the value's place: the even place takes the cosine, the odd one
    // the sine of the same pair, as a sequential draw would.
    const std::uint64_t start = m_next;
    const long count = static_cast<long>(values.size());
    float* out = values.data();
#pragma omp parallel for schedule(static) if (count >= (1L << 15))
    for (long i = 0; i < count; ++i) {
        const std::uint64_t place = start + static_cast<std::uint64_t>(i);
        float u1, u2;
        // Pairs are counted apart from uniform places: salted, so the two never share a hash.
        unitPair(~m_seed, place / 2, u1, u2);
        const float radius = std::sqrt(-2.0f * std::log(u1));
        const float angle = 2.0f * std::numbers::pi_v<float> * u2;
        out[i] = radius * (place % 2 == 0 ? std::cos(angle) : std::sin(angle));
    }
    m_next = start + values.size();
}
