#pragma once

// What the speech-runtime benchmarks share: a speech-like synthetic take and the median.

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace bench {

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A gliding voiced tone with a fricative band and noise, the same for every run (fixed seed), so
// the models see comparable input from one run to the next.
inline std::vector<float> syntheticTake(double seconds) {
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0.0f, 0.03f);
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / 16000.0;
        samples[i] = float(0.3 * std::sin(2 * M_PI * (180 + 90 * std::sin(t)) * t) +
                           0.1 * std::sin(2 * M_PI * 1200 * t)) +
                     noise(random);
    }
    return samples;
}

} // namespace bench
