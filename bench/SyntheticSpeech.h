#pragma once

// What the speech-runtime benchmarks share: their command line, a speech-like synthetic take and
// the median.

#include "Speech/PackedLinear.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

struct SpeechBenchOptions {
    std::string model;
    int threads = int(std::max(1u, std::thread::hardware_concurrency()));
    int runs;
    std::vector<double> durations = {5, 30};
    WeightPrecision precision;
};

// --model PATH [--threads N] [--runs N] [--seconds 5,30] [--precision auto|fp32|bf16]; an unknown
// precision keeps the default.
inline SpeechBenchOptions parseSpeechBenchOptions(int argc, char** argv, int defaultRuns,
                                                  WeightPrecision defaultPrecision) {
    SpeechBenchOptions options{.runs = defaultRuns, .precision = defaultPrecision};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--model") {
            options.model = value;
        } else if (key == "--threads") {
            options.threads = std::stoi(value);
        } else if (key == "--runs") {
            options.runs = std::max(1, std::stoi(value));
        } else if (key == "--precision") {
            options.precision = value == "bf16"   ? WeightPrecision::bf16
                                : value == "fp32" ? WeightPrecision::fp32
                                : value == "auto" ? WeightPrecision::automatic
                                                  : defaultPrecision;
        } else if (key == "--seconds") {
            options.durations.clear();
            std::stringstream list(value);
            for (std::string item; std::getline(list, item, ',');)
                options.durations.push_back(std::stod(item));
        }
    }
    return options;
}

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

// The text token a benchmark forces at decoder step `step` when two runtimes must decode the same
// tokens: ids spread over the text vocabulary (below every model's end of text), the same for
// every run.
inline int forcedToken(int step) {
    return 1000 + (step * 7919) % 40000;
}

} // namespace bench
