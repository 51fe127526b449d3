// whisper_cpp_peer: whisper.cpp timed the way whisper_bench times our runtime, on the same
// synthetic takes and the same forced tokens: features, encoder (whisper.cpp always encodes the
// whole 30 s window), the prompt (start of transcript, English, transcribe) and one decoder call
// per token at three tokens per second of audio. Built and run by run-whisper-cpp-peer.sh against
// the whisper.cpp sources it unpacks; not part of our build.
//   whisper_cpp_peer --model FILE.bin [--threads N] [--runs N] [--seconds 5,30]

#include "SyntheticSpeech.h"
#include "whisper.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void quiet(ggml_log_level, const char*, void*) {}

} // namespace

int main(int argc, char** argv) {
    const bench::SpeechBenchOptions options =
        bench::parseSpeechBenchOptions(argc, argv, 3, WeightPrecision::automatic);
    if (options.model.empty()) {
        std::fprintf(stderr,
                     "usage: whisper_cpp_peer --model FILE.bin [--threads N] [--runs N] [--seconds 5,30]\n");
        return 1;
    }
    whisper_log_set(quiet, nullptr);
    const auto loadStart = Clock::now();
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    whisper_context* ctx = whisper_init_from_file_with_params(options.model.c_str(), params);
    if (!ctx) {
        std::fprintf(stderr, "whisper.cpp could not load %s\n", options.model.c_str());
        return 1;
    }
    const int threads = options.threads;
    std::printf("whisper.cpp %s\nthreads %d\nload_seconds %.3f\n", whisper_print_system_info(), threads,
                since(loadStart));
    const std::vector<whisper_token> prompt = {whisper_token_sot(ctx),
                                               whisper_token_lang(ctx, whisper_lang_id("en")),
                                               whisper_token_transcribe(ctx)};
    for (double seconds : options.durations) {
        const std::vector<float> take = bench::syntheticTake(seconds);
        const int steps = static_cast<int>(std::lround(seconds * 3));
        std::vector<double> features, encoder, promptTimes, decoding, total;
        for (int run = 0; run <= options.runs; ++run) { // the first run warms up
            auto start = Clock::now();
            if (whisper_pcm_to_mel(ctx, take.data(), static_cast<int>(take.size()), threads) != 0)
                return 2;
            const double f = since(start);
            start = Clock::now();
            if (whisper_encode(ctx, 0, threads) != 0)
                return 3;
            const double e = since(start);
            start = Clock::now();
            if (whisper_decode(ctx, prompt.data(), static_cast<int>(prompt.size()), 0, threads) != 0)
                return 4;
            const double p = since(start);
            start = Clock::now();
            int past = static_cast<int>(prompt.size());
            for (int s = 0; s < steps; ++s) {
                const whisper_token token = bench::forcedToken(s);
                if (whisper_decode(ctx, &token, 1, past++, threads) != 0)
                    return 5;
            }
            const double d = since(start);
            if (run == 0)
                continue;
            features.push_back(f);
            encoder.push_back(e);
            promptTimes.push_back(p);
            decoding.push_back(d);
            total.push_back(f + e + p + d);
        }
        std::printf("take %.0fs (median of %d, %d decoder steps, the whole window encoded)\n", seconds,
                    options.runs, steps);
        std::printf(
            "  features_s %.4f\n  encoder_s %.4f\n  prompt_s %.4f\n  decoding_s %.4f\n  per_token_ms %.2f\n"
            "  total_s %.4f (min %.4f, max %.4f)\n",
            bench::median(features), bench::median(encoder), bench::median(promptTimes),
            bench::median(decoding), 1000 * bench::median(decoding) / std::max(1, steps),
            bench::median(total), *std::min_element(total.begin(), total.end()),
            *std::max_element(total.begin(), total.end()));
    }
    whisper_free(ctx);
    return 0;
}
