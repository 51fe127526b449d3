// cohere_bench: times the CPU Cohere Transcribe runtime per stage on synthetic takes: the encoder
// (front end, FastConformer, projection and the decoder's cross keys and values) against oneDNN's
// packed product rate, and a pass of 40 forced tokens against streaming the decoder's packed
// weights once per token; then the load and the peak memory. Reports only; asserts nothing.
//   cohere_bench --model FOLDER [--threads N] [--runs N] [--seconds 5,30,120] [--precision auto|fp32|bf16]
// Takes over 30 s go through the model's chunking; the forced pass is timed on the first chunk.

#include "ProductRate.h"
#include "Speech/CohereDecoderSession.h"
#include "Speech/CohereModel.h"
#include "Speech/CohereVocabulary.h"
#include "Speech/Encoder.h"
#include "Speech/FrontEnd.h"
#include "Speech/Kernels.h"
#include "SyntheticSpeech.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using bench::median;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds to read `bytes` of memory once on `threads` threads, the best of 5: what a decoder step
// costs at least when its weights do not fit the caches.
double streamSeconds(std::size_t bytes, int threads) {
    std::vector<float> buffer(bytes / sizeof(float), 1.0f);
    std::vector<float> sums(static_cast<std::size_t>(threads));
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
        const auto start = Clock::now();
        std::vector<std::thread> team;
        const std::size_t share = buffer.size() / static_cast<std::size_t>(threads) + 1;
        for (int t = 0; t < threads; ++t) {
            team.emplace_back([&, t] {
                const std::size_t from = std::min(buffer.size(), share * static_cast<std::size_t>(t));
                const std::size_t to = std::min(buffer.size(), from + share);
                float sum = 0;
                for (std::size_t i = from; i < to; i += 16) // one read per 64-byte line
                    sum += buffer[i];
                sums[static_cast<std::size_t>(t)] = sum;
            });
        }
        for (std::thread& thread : team)
            thread.join();
        best = std::min(best, since(start));
    }
    std::printf("stream_checksum %.0f\n", double(std::accumulate(sums.begin(), sums.end(), 0.0f)));
    return best;
}

} // namespace

int main(int argc, char** argv) {
    bench::SpeechBenchOptions options =
        bench::parseSpeechBenchOptions(argc, argv, 3, WeightPrecision::automatic);
    if (options.model.empty()) {
        std::fprintf(stderr,
                     "usage: cohere_bench --model FOLDER [--threads N] [--runs N] [--seconds 5,30,120] "
                     "[--precision auto|fp32|bf16]\n");
        return 1;
    }
    kernels::setThreadCount(options.threads);
    auto start = Clock::now();
    auto loaded = CohereModel::load(options.model, options.precision);
    if (!loaded) {
        std::fprintf(stderr, "%s\n", loaded.error().sentence.c_str());
        return 1;
    }
    const double coldLoad = since(start);
    loaded = Result<std::shared_ptr<const CohereModel>>(CorvalenError{0, ""});
    start = Clock::now();
    loaded = CohereModel::load(options.model, options.precision);
    const double warmLoad = since(start);
    const CohereModel& model = *loaded.value();
    const std::size_t encoderBytes = model.encoder().packedWeightBytes();
    const std::size_t decoderBytes = model.packedWeightBytes() - encoderBytes;
    std::printf(
        "threads %d\nprecision %s\nonednn_isa %s\nload_s %.3f\nwarm_load_s %.3f\npacked_weights_mb %.0f\n",
        options.threads, precisionName(model.precision()), matmulIsaName().c_str(), coldLoad, warmLoad,
        double(model.packedWeightBytes()) / 1e6);

    const std::vector<int> prompt = coheredecoding::prompt(model.vocabulary(), "en");
    // 40 ordinary tokens, forced: the same work whatever the random weights would choose.
    std::vector<int> forced;
    for (int id = 0; id < model.vocabulary().size() && forced.size() < 40; ++id)
        if (!model.vocabulary().isSpecial(id))
            forced.push_back(id);
    const double stream = streamSeconds(decoderBytes, options.threads);
    const int width = model.config().encoder.modelWidth;
    const int feedForward = width * model.config().encoder.feedForwardExpansion;

    for (const double seconds : options.durations) {
        const std::vector<float> take = bench::syntheticTake(seconds);
        const std::size_t firstChunk = std::min(take.size(), coheredecoding::chunkSamples);
        const std::span<const float> chunk(take.data(), firstChunk);
        std::vector<double> encoder, decoder, whole;
        int rows = 0;
        for (int run = 0; run <= options.runs; ++run) {
            auto t = Clock::now();
            const Matrix features = model.frontEnd().features(chunk);
            const Matrix projected = model.project(model.encoder().forward(features));
            CohereDecoderSession session(model, projected);
            const double encoded = since(t);
            rows = projected.rows;
            t = Clock::now();
            session.feed(prompt);
            for (int token : forced)
                session.feed(std::span<const int>(&token, 1));
            const double decoded = since(t);
            t = Clock::now();
            model.transcribe(take, {});
            const double transcribed = since(t);
            if (run == 0)
                continue; // warm-up: pages, thread pool, products created
            encoder.push_back(encoded);
            decoder.push_back(decoded);
            whole.push_back(transcribed);
        }
        const double rate = bench::packedRate(rows, width, feedForward, model.precision());
        const int frames = model.frontEnd().validFrames(static_cast<long>(chunk.size()));
        const double flops = model.encoder().flops(frames);
        const double perToken = median(decoder) / double(forced.size() + 1);
        std::printf("take %.0fs (median of %d)\n", seconds, options.runs);
        std::printf(
            "  encoder_s %.4f (first %.0f s)\n  decoder_40_tokens_s %.4f\n  decoder_ms_per_token %.2f\n",
            median(encoder), double(firstChunk) / 16000.0, median(decoder), perToken * 1e3);
        std::printf("  stream_decoder_weights_ms %.2f  decoder_vs_stream %.2fx\n", stream * 1e3,
                    perToken / stream);
        std::printf("  onednn_%s_gflops %.1f (rows %d x %d x %d)  encoder_vs_limit %.2fx\n",
                    precisionName(model.precision()), rate / 1e9, rows, width, feedForward,
                    median(encoder) / (flops / rate));
        std::printf("  transcribe_s %.4f  real_time_factor %.4f\n", median(whole), median(whole) / seconds);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak_rss_mb %.0f\n", usage.ru_maxrss / 1024.0);
    return 0;
}
