// whisper_bench: times each stage of the CPU Whisper runtime on synthetic takes (features of the
// 30 s window, encoder over the part of the window fitted to the take or the whole of it, decoder's
// cross-attention set-up, prompt and greedy steps at three tokens per second of audio), measures
// the matrix-multiply rates the BLAS and oneDNN (in the model's precision) reach at the encoder's
// shape and how close the encoder comes to the latter, and reports peak memory.
// Reports only; asserts nothing.
//   whisper_bench --model FOLDER [--threads N] [--runs N] [--seconds 5,30] [--precision auto|fp32|bf16]
//                 [--window fitted|full] [--tokens greedy|forced]
// --tokens forced feeds bench::forcedToken's sequence instead of the greedy choice, as the
// whisper.cpp peer does (bench/peers/).

#include "ProductRate.h"
#include "Speech/Kernels.h"
#include "Speech/PackedLinear.h"
#include "Speech/WhisperDecoding.h"
#include "Speech/WhisperFrontEnd.h"
#include "Speech/WhisperModel.h"
#include "Speech/WhisperTextTokenizer.h"
#include "SyntheticSpeech.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using bench::median;
using bench::syntheticTake;

double encoderFlops(const WhisperConfig& c, int frames) {
    const double t = frames / 2, w = c.width;
    const double stem = 2 * frames * c.mels * 3 * w + 2 * t * w * 3 * w;
    const double layer = 2 * t * w * w * 4 + 2 * 2 * t * t * w + 2 * 2 * t * w * c.encoderFeedForward;
    return stem + c.encoderLayers * layer;
}

} // namespace

int main(int argc, char** argv) {
    const bench::SpeechBenchOptions options =
        bench::parseSpeechBenchOptions(argc, argv, 3, WeightPrecision::automatic);
    bool wholeWindow = false, forced = false;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--window")
            wholeWindow = std::string(argv[i + 1]) == "full";
        if (std::string(argv[i]) == "--tokens")
            forced = std::string(argv[i + 1]) == "forced";
    }
    if (options.model.empty()) {
        std::fprintf(stderr,
                     "usage: whisper_bench --model FOLDER [--threads N] [--runs N] [--seconds 5,30] "
                     "[--precision auto|fp32|bf16] [--window fitted|full] [--tokens greedy|forced]\n");
        return 1;
    }
    kernels::setThreadCount(options.threads);
    const auto loadStart = Clock::now();
    auto loaded = WhisperModel::load(options.model, options.precision);
    if (!loaded) {
        std::fprintf(stderr, "%s\n", loaded.error().sentence.c_str());
        return 1;
    }
    const WhisperModel& model = *loaded.value();
    const WhisperConfig& c = model.config();
    const WhisperSpecialTokens specials = WhisperSpecialTokens::of(model.tokenizer(), c.vocabSize);
    std::printf("precision %s\n", precisionName(model.precision()));
    std::printf("threads %d\nload_seconds %.3f\nwidth %d encoder_layers %d decoder_layers %d vocab %d\n",
                options.threads, since(loadStart), c.width, c.encoderLayers, c.decoderLayers, c.vocabSize);

    for (double seconds : options.durations) {
        const std::vector<float> take = syntheticTake(seconds);
        const int steps = static_cast<int>(std::lround(seconds * 3));
        const int frames =
            wholeWindow ? WhisperFrontEnd::windowFrames : WhisperFrontEnd::fittedFrames(take.size());
        std::vector<double> features, encoder, cross, prompt, decoding, total;
        for (int run = 0; run <= options.runs; ++run) { // the first run warms up
            auto start = Clock::now();
            const Matrix mel = model.frontEnd().features(take);
            const double f = since(start);
            start = Clock::now();
            const Matrix encoded = model.encode(mel, frames);
            const double e = since(start);
            start = Clock::now();
            WhisperDecoderSession session(model, encoded);
            const double x = since(start);
            start = Clock::now();
            WhisperWindowOptions options;
            options.language = specials.language("en");
            const std::vector<int> initial = whisperdecoding::initialTokens(specials, options, 448, nullptr);
            Matrix logits = session.feed(initial, static_cast<int>(initial.size()) - 1);
            const double p = since(start);
            start = Clock::now();
            for (int s = 0; s < steps; ++s) {
                // Text tokens only, so that a random model keeps going.
                const float* row = logits.row(0);
                const int token =
                    forced ? bench::forcedToken(s)
                           : static_cast<int>(std::max_element(row, row + specials.endOfText) - row);
                logits = session.feed(std::span<const int>(&token, 1), 0);
            }
            const double d = since(start);
            if (run == 0)
                continue;
            features.push_back(f);
            encoder.push_back(e);
            cross.push_back(x);
            prompt.push_back(p);
            decoding.push_back(d);
            total.push_back(f + e + x + p + d);
        }
        const int rows = frames / 2;
        const double blas = bench::blasRate(rows, c.width, c.encoderFeedForward);
        const double rate = bench::packedRate(rows, c.width, c.encoderFeedForward, model.precision());
        const double flops = encoderFlops(c, frames);
        std::printf("take %.0fs (median of %d, %d decoder steps, %d of %d frames encoded)\n", seconds,
                    options.runs, steps, frames, WhisperFrontEnd::windowFrames);
        std::printf("  features_s %.4f\n  encoder_s %.4f\n  cross_setup_s %.4f\n  prompt_s %.4f\n"
                    "  decoding_s %.4f\n  per_token_ms %.2f\n  total_s %.4f (min %.4f, max %.4f)\n",
                    median(features), median(encoder), median(cross), median(prompt), median(decoding),
                    1000 * median(decoding) / std::max(1, steps), median(total),
                    *std::min_element(total.begin(), total.end()),
                    *std::max_element(total.begin(), total.end()));
        std::printf("  blas_sgemm_gflops %.1f  onednn_%s_gflops %.1f (%d x %d x %d)\n  encoder_gflop %.1f  "
                    "encoder_limit_s %.4f  encoder_vs_limit %.2fx\n",
                    blas / 1e9, precisionName(model.precision()), rate / 1e9, rows, c.width,
                    c.encoderFeedForward, flops / 1e9, flops / rate, median(encoder) / (flops / rate));
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak_rss_mb %.0f\n", usage.ru_maxrss / 1024.0);
    return 0;
}
