#pragma once

#include <cstdint>
#include <random>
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
class SeededKokoroNoise : public KokoroNoise {
public:
    explicit SeededKokoroNoise(std::uint32_t seed = 1234) : m_engine(seed) {}

    void uniform(std::span<float> values) override {
        std::uniform_real_distribution<float> distribution(0.0f, 1.0f);
        for (float& v : values)
            v = distribution(m_engine);
    }
    void gaussian(std::span<float> values) override {
        std::normal_distribution<float> distribution(0.0f, 1.0f);
        for (float& v : values)
            v = distribution(m_engine);
    }

private:
    std::mt19937 m_engine;
};
