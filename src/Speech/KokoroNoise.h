#pragma once

#include <cstdint>
#include <span>

// Where the voice's harmonic source takes its randomness: the overtones' initial phases and the
// noise added to the source. One object serves one synthesis at a time. Tests replace it to replay
// the draws of the reference implementation.
class KokoroNoise {
public:
    virtual ~KokoroNoise() = default;
    // Values uniform in [0, 1).
    virtual void uniform(std::span<float> values) = 0;
    // Values of the standard normal distribution.
    virtual void gaussian(std::span<float> values) = 0;
};

// The noise of ordinary synthesis: a fixed seed, so the same phonemes give the same samples.
// Each value is a hash of the seed and its place in the object's stream, so the draw is shared out
// over the threads and does not depend on their number: drawn one after another from a sequential
// generator, the source's noise (nine values a sample) took longer than a stop may wait.
class SeededKokoroNoise : public KokoroNoise {
public:
    explicit SeededKokoroNoise(std::uint32_t seed = 1234) : m_seed(seed) {}

    void uniform(std::span<float> values) override;
    void gaussian(std::span<float> values) override;

private:
    std::uint64_t m_seed;
    std::uint64_t m_next = 0; // the place in the stream of the next value drawn
};
