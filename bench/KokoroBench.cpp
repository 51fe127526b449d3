// kokoro_bench: times the CPU Kokoro voice: the first chunk (load, then a 240-character text
// phonemised and synthesised) cold (the first load of the process) and warm (loaded again after
// the first voice was dropped), synthesis of a fixed phoneme sequence with its real-time factor
// and the time of each stage, the steps of both loads, peak memory, and the convolutions' products
// at their shapes against oneDNN's product rate for the same product. Reports only; asserts nothing.
//   kokoro_bench --model DIR [--threads N] [--runs N] [--phonemes N] [--precision fp32|bf16|auto]
//                [--chunk-ids FILE]
// --chunk-ids writes the first chunk's phoneme ids, so the PyTorch baseline reads the same ones.
// The random voices' durations on real text are arbitrary, so the chunk is as many phonemes as
// the text gives, spread over the vocabulary as the fixed sequence is.

#include "ProductRate.h"
#include "Speech/Kernels.h"
#include "Speech/KokoroBlocks.h"
#include "Speech/KokoroDecoder.h"
#include "Speech/KokoroModel.h"
#include "Speech/KokoroNoise.h"
#include "Speech/KokoroPhonemizer.h"
#include "Speech/TensorStore.h"
#include "Speech/VectorLoops.h"
#include "Speech/WeightMemory.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

// 240 characters, the longest chunk read-aloud hands the voice.
constexpr const char* firstChunk =
    "The committee met on Tuesday to review the budget for the coming year, and after a long "
    "discussion about the new library, the roads and the school, it agreed to publish a summary "
    "for every household before the public meeting in March.";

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

// The stages a synthesis times, in their order.
constexpr const char* stageNames[] = {"albert",       "durations", "pitch_energy",
                                      "text_encoder", "decoder",   "generator"};

// Pages the process has touched for the first time: each a fault, dear in virtual machines.
long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

double peakRssMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

// How the voice hands a convolution its input and output: the generator's bf16 ones take input its
// activation already rounded and write into the thread's kept working matrices; the others take
// fp32 input and return a fresh matrix.
enum class ConvolutionPath { freshOutput, roundedIntoKept };

// One of the voice's convolutions at its real shape (random weights), timed over `rows` output
// steps on the path the voice runs it, against oneDNN's rate for the product it is made of (the
// product bench::packedRate times: one tile of unfolded steps, at most 1,024). The two are timed in
// turn, run by run, and each figure is the best of its runs, as bench::packedRate takes it: a busy
// machine's drift then touches both alike, where a median of a few long runs set against the best
// of many short ones once taken apart from it read as a gap the convolution does not have. The
// medians' ratio is printed beside.
void compareConvolution(const char* name, int in, int out, int kernel, int dilation, int rows,
                        WeightPrecision precision, ConvolutionPath path) {
    std::vector<float> weight(static_cast<std::size_t>(out) * in * kernel),
        bias(static_cast<std::size_t>(out));
    for (std::size_t i = 0; i < weight.size(); ++i)
        weight[i] = 0.01f * static_cast<float>((i * 2654435761u) % 200) - 1.0f;
    std::map<std::string, TensorView> tensors;
    tensors["c.weight"] = TensorView{DType::F32, {out, in, kernel}, std::as_bytes(std::span(weight))};
    tensors["c.bias"] = TensorView{DType::F32, {out}, std::as_bytes(std::span(bias))};
    TensorStore store(nullptr, tensors);
    kokoro::Weights weights(store);
    const kokoro::Conv1d conv(weights, "c", in, out, kernel, 1, dilation * (kernel - 1) / 2, dilation, true,
                              precision);
    weights.packQueued();
    Matrix x(rows, in);
    for (std::size_t i = 0; i < x.data.size(); ++i)
        x.data[i] = 0.001f * static_cast<float>(i % 997);
    std::vector<std::uint16_t> rounded;
    if (path == ConvolutionPath::roundedIntoKept) {
        rounded.resize(x.data.size());
        vectorLoops().roundToBf16(x.data.data(), static_cast<long>(x.data.size()), rounded.data());
    }
    Matrix kept(conv.outputLength(rows), out);
    const auto convolve = [&] {
        if (path == ConvolutionPath::roundedIntoKept) {
            conv.applyRounded(rounded.data(), rows, kept);
        } else {
            const Matrix y = conv.apply(x);
        }
    };
    // bench::packedRate's product at the same weights' shape.
    bench::PackedProduct limit(std::min(rows, 1024), in * kernel, out, precision);
    // The first of each creates its product and faults in its buffers.
    convolve();
    limit();
    std::vector<double> oursSeconds, limitSeconds;
    for (int run = 0; run < 15; ++run) {
        auto start = std::chrono::steady_clock::now();
        convolve();
        oursSeconds.push_back(secondsSince(start));
        start = std::chrono::steady_clock::now();
        limit();
        limitSeconds.push_back(secondsSince(start));
    }
    const double oursWork = 2.0 * rows * in * kernel * out, limitWork = limit.flop();
    const double ours = oursWork / *std::min_element(oursSeconds.begin(), oursSeconds.end());
    const double best = limitWork / *std::min_element(limitSeconds.begin(), limitSeconds.end());
    const double medianRatio = (limitWork / median(limitSeconds)) / (oursWork / median(oursSeconds));
    std::printf("product %-22s %6d x %5d x %4d %s: ours %6.1f GFLOP/s, limit %6.1f GFLOP/s, limit/ours %.2f "
                "(medians %.2f)\n",
                name, rows, in * kernel, out, precisionName(precision), ours / 1e9, best / 1e9, best / ours,
                medianRatio);
}

} // namespace

int main(int argc, char** argv) {
    std::string model, chunkIdsPath;
    int threads = 4, runs = 3, phonemes = 200;
    WeightPrecision precision = WeightPrecision::automatic;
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
        else if (arg == "--chunk-ids")
            chunkIdsPath = argv[i + 1];
        else if (arg == "--precision")
            precision = std::string(argv[i + 1]) == "bf16"   ? WeightPrecision::bf16
                        : std::string(argv[i + 1]) == "fp32" ? WeightPrecision::fp32
                                                             : WeightPrecision::automatic;
    }
    if (model.empty() || threads < 1 || phonemes < 1) {
        std::fprintf(stderr, "usage: kokoro_bench --model DIR [--threads N] [--runs N] [--phonemes N] "
                             "[--precision fp32|bf16|auto] [--chunk-ids FILE]\n");
        return 1;
    }
    kernels::setThreadCount(threads);

    // The first chunk, as read-aloud meets it: load, then text to samples. Cold is the process's
    // first load (the weight file already in the page cache); warm loads again after dropping the
    // first voice, as a process that never holds two.
    double load[2] = {0, 0}, chunk[2] = {0, 0};
    std::vector<std::pair<std::string, double>> loadStages[2], chunkStageSeconds[2];
    std::size_t chunkPhonemes = 0, chunkSamples = 0;
    std::shared_ptr<const KokoroModel> voice;
    std::size_t keptForReuse = 0;
    for (int pass = 0; pass < 2; ++pass) {
        voice.reset();
        if (pass == 1)
            keptForReuse = WeightMemory::retainedBytes();
        const auto start = std::chrono::steady_clock::now();
        loadStages[pass].clear();
        auto loaded = KokoroModel::load(model, precision, &loadStages[pass]);
        load[pass] = secondsSince(start);
        if (!loaded) {
            std::fprintf(stderr, "%s\n", loaded.error().sentence.c_str());
            return 1;
        }
        voice = loaded.value();
        auto phonemized = KokoroPhonemizer::phonemize(firstChunk);
        if (!phonemized) {
            std::fprintf(stderr, "%s\n", phonemized.error().sentence.c_str());
            return 1;
        }
        // As many phonemes as the text gives, spread over the vocabulary like the other runs: a
        // random voice's durations on real text are arbitrary (up to 50 frames a phoneme), while on
        // this spread they stay near a frame or two, as a chunk of about 240 characters should.
        const std::size_t count = KokoroPhonemizer::tokenIds(phonemized.value(), voice->vocabulary()).size();
        const std::vector<int> ids = benchIds(static_cast<int>(count));
        SeededKokoroNoise chunkNoise;
        KokoroStages chunkStages;
        auto samples = voice->synthesize(ids, 1.0, chunkNoise, nullptr, &chunkStages);
        chunk[pass] = secondsSince(start);
        chunkStageSeconds[pass] = chunkStages.seconds;
        if (!samples) {
            std::fprintf(stderr, "%s\n", samples.error().sentence.c_str());
            return 1;
        }
        chunkPhonemes = ids.size();
        chunkSamples = samples.value().size();
        if (pass == 0 && !chunkIdsPath.empty()) {
            std::ofstream out(chunkIdsPath);
            for (std::size_t i = 0; i < ids.size(); ++i)
                out << (i ? "," : "") << ids[i];
            out << "\n";
        }
    }
    std::printf("generator_precision %s\n", precisionName(voice->decoder().generatorPrecision()));
    std::printf("threads %d\nphonemes %d\n", threads, phonemes);
    std::printf("load_cold_s %.3f\nload_warm_s %.3f\n", load[0], load[1]);
    std::printf("weights_kept_for_reuse_mb %.0f\n", keptForReuse / 1048576.0);
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& [stage, seconds] : loadStages[pass])
            std::printf("load_%s_%s_s %.3f\n", pass == 0 ? "cold" : "warm", stage.c_str(), seconds);
    }
    // The first chunk's synthesis, stage by stage: a cold one also makes the products' kernels and
    // faults in the working memory.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& [stage, seconds] : chunkStageSeconds[pass])
            std::printf("first_chunk_%s_%s_s %.3f\n", pass == 0 ? "cold" : "warm", stage.c_str(), seconds);
    }
    std::printf("first_chunk_phonemes %zu\nfirst_chunk_audio_s %.3f\nfirst_chunk_cold_s %.3f\n"
                "first_chunk_warm_s %.3f\n",
                chunkPhonemes, double(chunkSamples) / KokoroModel::sampleRate, chunk[0], chunk[1]);

    const std::vector<int> ids = benchIds(phonemes);
    KokoroStages stages;
    SeededKokoroNoise warmNoise;
    auto first = voice->synthesize(ids, 1.0, warmNoise, nullptr, &stages); // warm-up, and the stages
    if (!first) {
        std::fprintf(stderr, "%s\n", first.error().sentence.c_str());
        return 1;
    }
    const double audio = double(first.value().size()) / KokoroModel::sampleRate;
    std::vector<double> total, generator, longestBetweenChecks, faults;
    std::pair<double, const char*> longestInSynthesis{0.0, ""};
    // Every stretch before a look (and the one after the last), by its number in the synthesis,
    // over the runs: a stretch's median shows the work in it, apart from a busy machine's stalls.
    std::vector<std::vector<double>> stretches;
    std::vector<const char*> stretchStages;
    std::map<std::string, std::vector<double>> stageSeconds;
    std::vector<std::string> stageOrder;
    const auto style = voice->voiceRow(phonemes);
    for (int run = 0; run < runs; ++run) {
        KokoroStages timed;
        SeededKokoroNoise noise;
        auto start = std::chrono::steady_clock::now();
        // The longest stretch of the whole synthesis without a look at the stop, the end included.
        auto lastLook = start;
        std::size_t look = 0;
        const auto stretchEnds = [&stretches, &stretchStages, &look](double gap, const char* stage) {
            if (stretches.size() <= look) {
                stretches.resize(look + 1);
                stretchStages.resize(look + 1, stage);
            }
            stretches[look++].push_back(gap);
        };
        timed.onStopCheck = [&lastLook, &timed, &longestInSynthesis, &stretchEnds] {
            const auto now = std::chrono::steady_clock::now();
            const double gap = std::chrono::duration<double>(now - lastLook).count();
            const char* stage = stageNames[std::min<std::size_t>(timed.seconds.size(), 5)];
            if (gap > longestInSynthesis.first)
                longestInSynthesis = {gap, stage};
            stretchEnds(gap, stage);
            lastLook = now;
        };
        const long faultsBefore = minorFaults();
        auto samples = voice->synthesize(ids, 1.0, noise, nullptr, &timed);
        total.push_back(secondsSince(start));
        faults.push_back(static_cast<double>(minorFaults() - faultsBefore));
        if (secondsSince(lastLook) > longestInSynthesis.first)
            longestInSynthesis = {secondsSince(lastLook), "end"};
        stretchEnds(secondsSince(lastLook), "end");
        for (const auto& [stage, seconds] : timed.seconds) {
            if (!stageSeconds.count(stage))
                stageOrder.push_back(stage);
            stageSeconds[stage].push_back(seconds);
        }
        // The longest stretch between two looks at the stop flag: how long a stop may wait.
        start = std::chrono::steady_clock::now();
        auto last = start;
        voice->decoder().generateFromSource(
            stages.decoded, stages.source, style.first(style.size() / 2), [&last, &longestBetweenChecks] {
                const auto now = std::chrono::steady_clock::now();
                longestBetweenChecks.push_back(std::chrono::duration<double>(now - last).count());
                last = now;
            });
        generator.push_back(secondsSince(start));
    }
    std::printf("audio_s %.3f\nframes %zu\ntotal_s %.4f\ngenerator_alone_s %.4f\nreal_time_factor %.4f\n",
                audio, stages.f0.size() / 2, median(total), median(generator), median(total) / audio);
    std::printf("generator_longest_between_stop_checks_s %.4f\n",
                *std::max_element(longestBetweenChecks.begin(), longestBetweenChecks.end()));
    std::printf("synthesis_longest_between_stop_checks_s %.4f\nsynthesis_longest_between_stop_checks_in %s\n",
                longestInSynthesis.first, longestInSynthesis.second);
    {
        std::vector<std::pair<double, std::size_t>> medians;
        for (std::size_t i = 0; i < stretches.size(); ++i)
            medians.emplace_back(median(stretches[i]), i);
        std::sort(medians.rbegin(), medians.rend());
        for (std::size_t i = 0; i < std::min<std::size_t>(5, medians.size()); ++i)
            std::printf("stop_stretch_%zu_s %.4f (ends at look %zu of %zu, in %s)\n", i + 1, medians[i].first,
                        medians[i].second + 1, stretches.size(), stretchStages[medians[i].second]);
    }
    for (const std::string& stage : stageOrder)
        std::printf("stage_%s_s %.4f\n", stage.c_str(), median(stageSeconds[stage]));
    std::printf("page_faults_per_synthesis %.0f\n", median(faults));
    std::printf("peak_rss_mb %.0f\n", peakRssMb());

    // The generator's convolutions (and one of the decoder's and the text encoder's) at the shapes
    // this text gives them.
    const int frames = static_cast<int>(stages.f0.size() / 2);
    const WeightPrecision generatorPrecision = voice->decoder().generatorPrecision();
    voice.reset();
    const ConvolutionPath generatorPath = generatorPrecision == WeightPrecision::bf16
                                              ? ConvolutionPath::roundedIntoKept
                                              : ConvolutionPath::freshOutput;
    compareConvolution("decoder block 3-tap", 1090, 1024, 3, 1, 2 * frames, WeightPrecision::fp32,
                       ConvolutionPath::freshOutput);
    compareConvolution("text encoder 5-tap", 512, 512, 5, 1, phonemes + 2, WeightPrecision::fp32,
                       ConvolutionPath::freshOutput);
    for (int kernel : {3, 7, 11})
        compareConvolution(("generator 256ch " + std::to_string(kernel) + "-tap").c_str(), 256, 256, kernel,
                           1, 20 * frames, generatorPrecision, generatorPath);
    for (int kernel : {3, 7, 11})
        compareConvolution(("generator 128ch " + std::to_string(kernel) + "-tap").c_str(), 128, 128, kernel,
                           1, 120 * frames + 1, generatorPrecision, generatorPath);
    return 0;
}
