// kokoro_bench: times the CPU Kokoro voice on a fixed phoneme sequence: load (cold, then warm),
// synthesis and its real-time factor, the generator alone against oneDNN's product rate at its
// largest convolution's shape, and peak memory. Reports only; asserts nothing.
//   kokoro_bench --model DIR [--threads N] [--runs N] [--phonemes N] [--precision fp32|bf16|auto]

#include "ProductRate.h"
#include "Speech/Kernels.h"
#include "Speech/KokoroDecoder.h"
#include "Speech/KokoroModel.h"
#include "Speech/KokoroNoise.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The same ids kokoro_torch_baseline.py reads: a spread over the vocabulary's numbers.
std::vector<int> benchIds(int count) {
    std::vector<int> ids;
    for (int i = 0; i < count; ++i)
        ids.push_back(1 + (i * 37) % 170);
    return ids;
}

} // namespace

int main(int argc, char** argv) {
    std::string model;
    int threads = 8, runs = 3, phonemes = 200;
    WeightPrecision precision = WeightPrecision::fp32;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--model")
            model = argv[i + 1];
        else if (arg == "--threads")
            threads = std::atoi(argv[i + 1]);
        else if (arg == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (arg == "--phonemes")
            phonemes = std::atoi(argv[i + 1]);
        else if (arg == "--precision")
            precision = std::string(argv[i + 1]) == "bf16"   ? WeightPrecision::bf16
                        : std::string(argv[i + 1]) == "auto" ? WeightPrecision::automatic
                                                             : WeightPrecision::fp32;
    }
    if (model.empty() || threads < 1 || phonemes < 1) {
        std::fprintf(stderr, "usage: kokoro_bench --model DIR [--threads N] [--runs N] [--phonemes N] "
                             "[--precision fp32|bf16|auto]\n");
        return 1;
    }
    kernels::setThreadCount(threads);
    double coldLoad = 0, warmLoad = 0;
    std::shared_ptr<const KokoroModel> voice;
    for (int pass = 0; pass < 2; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        auto loaded = KokoroModel::load(model, precision);
        (pass == 0 ? coldLoad : warmLoad) = secondsSince(start);
        if (!loaded) {
            std::fprintf(stderr, "%s\n", loaded.error().sentence.c_str());
            return 1;
        }
        voice = loaded.value();
    }
    std::printf("generator_precision %s\n", precisionName(voice->decoder().generatorPrecision()));
    std::printf("threads %d\nphonemes %d\nload_cold_s %.3f\nload_warm_s %.3f\n", threads, phonemes, coldLoad,
                warmLoad);

    const std::vector<int> ids = benchIds(phonemes);
    KokoroStages stages;
    SeededKokoroNoise warmNoise;
    auto first = voice->synthesize(ids, 1.0, warmNoise, nullptr, &stages); // warm-up, and the stages
    if (!first) {
        std::fprintf(stderr, "%s\n", first.error().sentence.c_str());
        return 1;
    }
    const double audio = double(first.value().size()) / KokoroModel::sampleRate;
    std::vector<double> total, generator;
    const auto style = voice->voiceRow(phonemes);
    for (int run = 0; run < runs; ++run) {
        auto start = std::chrono::steady_clock::now();
        auto samples = voice->synthesize(ids, 1.0);
        total.push_back(secondsSince(start));
        start = std::chrono::steady_clock::now();
        voice->decoder().generateFromSource(stages.decoded, stages.source, style.first(style.size() / 2),
                                            [] {});
        generator.push_back(secondsSince(start));
    }
    // The generator's last stage: 128 channels, kernel 11, one row per 5 samples.
    const int rows = static_cast<int>(stages.source.size() / 5);
    const double rate = bench::packedRate(std::min(rows, 256), 128 * 11, 128, WeightPrecision::fp32);
    std::printf("audio_s %.3f\nframes %zu\ntotal_s %.4f\ngenerator_s %.4f\nreal_time_factor %.4f\n", audio,
                stages.f0.size() / 2, median(total), median(generator), median(total) / audio);
    std::printf("onednn_fp32_gflops %.1f (256 x 1408 x 128)\n", rate / 1e9);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak_rss_mb %.0f\n", usage.ru_maxrss / 1024.0);
    return 0;
}
