// parakeet_bench: times each stage of the CPU Parakeet runtime on synthetic takes, measures the
// matrix-multiply rates on this machine and how close the encoder comes to the fastest of them
// (the feed-forward product at the take's rows, with activations in the weights' precision, on
// oneDNN and, where the layers run on it, on our tile kernel; timed after each take, hot and with
// as many weights as the encoder streams), and reports peak memory. Reports only; asserts nothing.
//   parakeet_bench --model PATH [--threads N] [--runs N] [--seconds 5,30] [--precision auto|fp32|bf16]
// The encoder's products, the attention's per-head ones included, run on oneDNN (its instruction
// set is printed); the decoder's on the BLAS, whose kernels follow OPENBLAS_CORETYPE (printed as
// the environment sets it); our own loops on the vector set printed. OpenMP's threads wait as
// OMP_WAIT_POLICY says (printed; run-parakeet-bench.sh runs both waits).

#include "ProductRate.h"
#include "Speech/Encoder.h"
#include "Speech/FrontEnd.h"
#include "Speech/Kernels.h"
#include "Speech/PackedLinear.h"
#include "Speech/ParakeetModel.h"
#include "Speech/VectorLoops.h"
#include "SyntheticSpeech.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

using bench::median;
using bench::syntheticTake;

std::string cpuName() {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("model name", 0) == 0)
            return line.substr(line.find(':') + 2);
    }
    return "unknown";
}

} // namespace

int main(int argc, char** argv) {
    const bench::SpeechBenchOptions options =
        bench::parseSpeechBenchOptions(argc, argv, 5, WeightPrecision::automatic);
    if (options.model.empty()) {
        std::fprintf(stderr, "usage: parakeet_bench --model PATH [--threads N] [--runs N] [--seconds 5,30] "
                             "[--precision auto|fp32|bf16]\n");
        return 1;
    }
    kernels::setThreadCount(options.threads);
    const auto loadStart = std::chrono::steady_clock::now();
    auto loaded = ParakeetModel::load(options.model, options.precision);
    if (!loaded) {
        std::fprintf(stderr, "%s\n", loaded.error().sentence.c_str());
        return 1;
    }
    const auto& parakeet = *loaded.value();
    const char* coreType = std::getenv("OPENBLAS_CORETYPE");
    const char* waitPolicy = std::getenv("OMP_WAIT_POLICY");
    std::printf("cpu %s\nthreads %d\nprecision %s\nonednn_isa %s\nvector_isa %s\nOPENBLAS_CORETYPE %s\n"
                "OMP_WAIT_POLICY %s\nload_seconds %.3f\npacked_weights_mb %.0f\n",
                cpuName().c_str(), options.threads, precisionName(parakeet.precision()),
                matmulIsaName().c_str(), vectorIsaName(vectorLoops().isa), coreType ? coreType : "unset",
                waitPolicy ? waitPolicy : "unset",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count(),
                double(parakeet.encoder().packedWeightBytes()) / (1 << 20));

    for (double seconds : options.durations) {
        const std::vector<float> take = syntheticTake(seconds);
        const int frames = parakeet.frontEnd().validFrames(static_cast<long>(take.size()));
        // The limit's product runs on the rows the encoder's products run on (unpadded, some row
        // counts take the library several times longer, and the limit would be no limit).
        const int rows = parakeet.encoder().productRows(Encoder::subsampledLength(frames));
        const double flops = parakeet.encoder().flops(frames);
        // The limit's product is timed in turn with each take, so that a neighbour's load on this
        // machine touches both alike: timed apart, the two drifted by half.
        bench::PackedProduct limit(rows, 1024, 4096, parakeet.precision());
        // The same product with as many weights as the encoder streams in a take: the limit where
        // memory, not the kernels, bounds the products (few rows per weight, short takes).
        bench::PackedProduct streamed(rows, 1024, 4096, parakeet.precision(),
                                      parakeet.encoder().packedWeightBytes());
        // Where the layers run on our tile kernel, the same two on it: the limit is the faster.
        const bool tiles = parakeet.precision() == WeightPrecision::bf16 && TileLinear::available();
        std::optional<bench::PackedProduct> tileLimit, tileStreamed;
        if (tiles) {
            tileLimit.emplace(rows, 1024, 4096, parakeet.precision(), 0, true);
            tileStreamed.emplace(rows, 1024, 4096, parakeet.precision(),
                                 parakeet.encoder().packedWeightBytes(), true);
            (*tileLimit)();
            (*tileStreamed)();
        }
        parakeet.transcribe(take); // warm-up: page in the weights, settle the thread pool
        limit();
        streamed();
        std::vector<double> features, subsampling, encoder, decoding, total, toLimit, limitSeconds,
            toStreamed, streamedSeconds, tileLimitSeconds, tileStreamedSeconds;
        std::size_t tokens = 0;
        for (int run = 0; run < options.runs; ++run) {
            StageTimings t;
            tokens = parakeet.transcribe(take, {}, &t).tokens.size();
            features.push_back(t.features);
            subsampling.push_back(t.subsampling);
            encoder.push_back(t.encoder);
            decoding.push_back(t.decoding);
            total.push_back(t.features + t.subsampling + t.encoder + t.decoding);
            double product = bench::bestSeconds([&] { limit(); });
            limitSeconds.push_back(product);
            double pass = bench::bestSeconds([&] { streamed(); }, 3);
            streamedSeconds.push_back(pass);
            if (tiles) {
                tileLimitSeconds.push_back(bench::bestSeconds([&] { (*tileLimit)(); }));
                tileStreamedSeconds.push_back(bench::bestSeconds([&] { (*tileStreamed)(); }, 3));
                product = std::min(product, tileLimitSeconds.back());
                pass = std::min(pass, tileStreamedSeconds.back());
            }
            toLimit.push_back((t.subsampling + t.encoder) / (flops / (limit.flop() / product)));
            toStreamed.push_back((t.subsampling + t.encoder) / (flops / (streamed.flop() / pass)));
        }
        // Where the layers' time goes, summed over the runs of one more pass each.
        Encoder::PartTimings parts;
        const Matrix featureMatrix = parakeet.frontEnd().features(take);
        for (int run = 0; run < options.runs; ++run)
            parakeet.encoder().layers(parakeet.encoder().subsample(featureMatrix), {}, &parts);
        const double blas = bench::blasRate(rows, 1024, 4096);
        auto best = [](const std::vector<double>& seconds) {
            return *std::min_element(seconds.begin(), seconds.end());
        };
        const double rate = limit.flop() / best(limitSeconds);
        const double tileRate = tiles ? tileLimit->flop() / best(tileLimitSeconds) : 0.0;
        std::printf("take %.0fs (median of %d, min total %.4f s)\n", seconds, options.runs,
                    *std::min_element(total.begin(), total.end()));
        std::printf(
            "  features_s %.4f\n  subsampling_s %.4f\n  encoder_s %.4f\n  decoding_s %.4f\n  total_s %.4f\n",
            median(features), median(subsampling), median(encoder), median(decoding), median(total));
        std::printf("  real_time_factor %.4f\n  tokens %zu\n", median(total) / seconds, tokens);
        std::printf("  blas_sgemm_gflops %.1f  onednn_%s_gflops %.1f (rows %d x 1024 x 4096)\n", blas / 1e9,
                    precisionName(parakeet.precision()), rate / 1e9, rows);
        const double tileStreamedRate = tiles ? tileStreamed->flop() / best(tileStreamedSeconds) : 0.0;
        if (tiles)
            std::printf(
                "  tile_gflops %.1f  tile_streamed_gflops %.1f (our tile kernel, the same products)\n",
                tileRate / 1e9, tileStreamedRate / 1e9);
        const double n = options.runs;
        std::printf("  layers_parts_s set_up %.4f feed_forward %.4f attention_input %.4f heads %.4f "
                    "attention_output %.4f convolution %.4f output_norm %.4f (mean of %d)\n",
                    parts.setUp / n, parts.feedForward / n, parts.attentionInput / n, parts.heads / n,
                    parts.attentionOutput / n, parts.convolution / n, parts.outputNorm / n, options.runs);
        std::printf("  encoder_gflop %.2f  encoder_limit_s %.4f  encoder_vs_limit %.2fx (median of each take "
                    "against the product timed after it)\n",
                    flops / 1e9, flops / std::max(rate, tileRate), median(toLimit));
        const double streamedRate = std::max(streamed.flop() / best(streamedSeconds), tileStreamedRate);
        std::printf(
            "  streamed_%s_gflops %.1f (%zu products, %.0f MB of weights)  encoder_streamed_limit_s %.4f  "
            "encoder_vs_streamed_limit %.2fx (median of each take against the pass timed after it)\n",
            precisionName(parakeet.precision()), streamedRate / 1e9, streamed.count(),
            double(streamed.weightBytes()) / 1e6, flops / streamedRate, median(toStreamed));
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak_rss_mb %.0f\n", usage.ru_maxrss / 1024.0);
    return 0;
}
