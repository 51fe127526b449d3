// speech_kernel_bench: times our own loops (VectorLoops) at the Parakeet encoder's real shapes,
// in every instruction set this processor runs, and the attention heads' bf16 products where the
// processor has the bf16 dot product (pairedProduct, reported under avx512), one thread, so that
// each can be set beside its PyTorch counterpart (speech_kernels_torch.py; run-kernel-bench.sh
// runs both). Reports only.
//   speech_kernel_bench [--frames 63,375] [--runs N]
// Frames are encoder frames: 63 for a 5 s take, 375 for 30 s. One line per kernel, shape and set:
//   kernel NAME frames T isa SET ms MEDIAN

#include "Speech/PairedProduct.h"
#include "Speech/RoundedBf16.h"
#include "Speech/VectorLoops.h"
#include "SyntheticSpeech.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Parakeet TDT 0.6B: model width, heads, feed-forward width, convolution taps, mel bands and
// subsampling channels.
constexpr int width = 1024, heads = 8, feedForward = 4096, kernel = 9, bands = 128, channels = 256;

std::vector<float> randomFloats(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    std::vector<float> out(count);
    for (float& v : out)
        v = value(random);
    return out;
}

double medianMilliseconds(int runs, const std::function<void()>& work) {
    work(); // warm the caches and the pages
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return bench::median(times);
}

void report(const char* name, int frames, const VectorLoops& loops, double ms) {
    std::printf("kernel %s frames %d isa %s ms %.4f\n", name, frames, vectorIsaName(loops.isa), ms);
}

// Row pointers 2y − 1, 2y, 2y + 1 of a channels-last image, null outside it.
void threeRows(const float* image, int height, std::size_t rowSize, int y, const float* rows[3]) {
    for (int k = 0; k < 3; ++k) {
        const int at = 2 * y - 1 + k;
        rows[k] = at >= 0 && at < height ? image + static_cast<std::size_t>(at) * rowSize : nullptr;
    }
}

void benchmark(const VectorLoops& loops, int frames, int runs) {
    const std::size_t t = static_cast<std::size_t>(frames);
    const auto gamma = randomFloats(width, 1), beta = randomFloats(width, 2);

    std::vector<float> x = randomFloats(t * width, 3), y(t * width);
    report("layer_norm", frames, loops, medianMilliseconds(runs, [&] {
               for (std::size_t r = 0; r < t; ++r)
                   loops.layerNorm(x.data() + r * width, width, gamma.data(), beta.data(),
                                   y.data() + r * width);
           }));

    // The attention's content scores plus the shifted position scores, then the softmax, per head.
    const auto scores = randomFloats(heads * t * t, 4), positions = randomFloats(heads * t * (2 * t - 1), 5);
    std::vector<float> work(scores.size());
    report("softmax_add", frames, loops, medianMilliseconds(runs, [&] {
               work = scores;
               for (std::size_t h = 0; h < heads; ++h)
                   for (std::size_t i = 0; i < t; ++i)
                       loops.softmax(work.data() + (h * t + i) * t,
                                     positions.data() + (h * t + i) * (2 * t - 1) + (t - 1 - i), frames);
           }));

    const auto gates = randomFloats(t * 2 * width, 6);
    report("glu", frames, loops, medianMilliseconds(runs, [&] {
               for (std::size_t r = 0; r < t; ++r)
                   loops.glu(gates.data() + r * 2 * width, width, y.data() + r * width);
           }));

    const auto taps = randomFloats(kernel * width, 7), bias = randomFloats(width, 8);
    report("depthwise_silu", frames, loops, medianMilliseconds(runs, [&] {
               for (int r = 0; r < frames; ++r)
                   loops.depthwiseSilu(x.data(), frames, width, r, taps.data(), kernel, bias.data(),
                                       y.data() + static_cast<std::size_t>(r) * width);
           }));

    const auto wide = randomFloats(t * feedForward, 9);
    std::vector<float> wideWork(wide.size());
    report("silu", frames, loops, medianMilliseconds(runs, [&] {
               wideWork = wide;
               loops.silu(wideWork.data(), static_cast<long>(wideWork.size()));
           }));
    std::vector<std::uint16_t> rounded(wide.size());
    report("round_bf16", frames, loops, medianMilliseconds(runs, [&] {
               loops.roundToBf16(wide.data(), static_cast<long>(wide.size()), rounded.data());
           }));

    // The subsampling's 3×3 stride-2 convolutions: the mel image of 8T frames through the first
    // (one input channel, ReLU) and first depthwise one, then the second depthwise one.
    const int h0 = 8 * frames, h1 = (h0 + 1) / 2, w1 = (bands + 1) / 2, h2 = (h1 + 1) / 2, w2 = (w1 + 1) / 2;
    const auto image = randomFloats(static_cast<std::size_t>(h0) * bands, 10);
    const auto convTaps = randomFloats(9 * channels, 11), convBias = randomFloats(channels, 12);
    std::vector<float> first(static_cast<std::size_t>(h1) * w1 * channels),
        second(static_cast<std::size_t>(h2) * w2 * channels);
    report("conv_first_and_depthwise", frames, loops, medianMilliseconds(runs, [&] {
               const float* rows[3];
               for (int r = 0; r < h1; ++r) {
                   threeRows(image.data(), h0, bands, r, rows);
                   loops.conv3x3s2Row(rows, bands, channels, true, convTaps.data(), convBias.data(), true,
                                      first.data() + static_cast<std::size_t>(r) * w1 * channels);
               }
               for (int r = 0; r < h2; ++r) {
                   threeRows(first.data(), h1, static_cast<std::size_t>(w1) * channels, r, rows);
                   loops.conv3x3s2Row(rows, w1, channels, false, convTaps.data(), convBias.data(), false,
                                      second.data() + static_cast<std::size_t>(r) * w2 * channels);
               }
           }));
    const int h3 = (h2 + 1) / 2, w3 = (w2 + 1) / 2;
    std::vector<float> third(static_cast<std::size_t>(h3) * w3 * channels);
    report("conv_depthwise_second", frames, loops, medianMilliseconds(runs, [&] {
               const float* rows[3];
               for (int r = 0; r < h3; ++r) {
                   threeRows(second.data(), h2, static_cast<std::size_t>(w2) * channels, r, rows);
                   loops.conv3x3s2Row(rows, w2, channels, false, convTaps.data(), convBias.data(), false,
                                      third.data() + static_cast<std::size_t>(r) * w3 * channels);
               }
           }));
}

// Every head's three products in bf16, as the encoder runs them without matrix tiles: the keys and
// position projections turned into pairs of dimensions and the values into pairs of frames, then
// the content scores (t × t), the position scores (t × (2t − 1)) and the context (t × head width).
void headProducts(int frames, int runs) {
    const int dk = width / heads, span = 2 * frames - 1, depth = frames + frames % 2;
    auto rounded = [](std::size_t count, unsigned seed) {
        const std::vector<float> values = randomFloats(count, seed);
        std::vector<std::uint16_t> out(count);
        for (std::size_t i = 0; i < count; ++i)
            out[i] = kernels::roundedBf16(values[i]);
        return out;
    };
    const std::size_t t = static_cast<std::size_t>(frames), head = static_cast<std::size_t>(dk);
    const auto queries = rounded(heads * t * head, 13), keys = rounded(heads * t * head, 14),
               values = rounded(heads * t * head, 15), projections = rounded(heads * span * head, 16);
    auto probabilities = rounded(t * depth, 17);
    for (std::size_t r = 0; depth > frames && r < t; ++r)
        probabilities[r * depth + t] = 0; // an odd count's last pair
    std::vector<std::uint16_t> pairedKeys(depth * head), pairedValues(depth * head),
        pairedPositions(span * head);
    std::vector<float> content(t * t), position(t * span), context(t * head);
    std::printf(
        "kernel head_products_bf16 frames %d isa avx512 ms %.4f\n", frames, medianMilliseconds(runs, [&] {
            for (std::size_t h = 0; h < heads; ++h) {
                const std::uint16_t* q = queries.data() + h * t * head;
                pairedProduct::pairColumns(keys.data() + h * t * head, dk, frames, dk, pairedKeys.data(),
                                           frames);
                pairedProduct::pairRows(values.data() + h * t * head, dk, frames, dk, pairedValues.data());
                pairedProduct::pairColumns(projections.data() + h * span * head, dk, span, dk,
                                           pairedPositions.data(), span);
                pairedProduct::multiply(frames, frames, dk, q, dk, pairedKeys.data(), frames, content.data(),
                                        frames);
                pairedProduct::multiply(frames, span, dk, q, dk, pairedPositions.data(), span,
                                        position.data(), span);
                pairedProduct::multiply(frames, dk, frames, probabilities.data(), depth, pairedValues.data(),
                                        dk, context.data(), dk);
            }
        }));
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int> frames = {63, 375};
    int runs = 21;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--runs") {
            runs = std::max(1, std::stoi(value));
        } else if (key == "--frames") {
            frames.clear();
            std::stringstream list(value);
            for (std::string item; std::getline(list, item, ',');)
                frames.push_back(std::stoi(item));
        }
    }
    std::printf("widest_isa %s\nin_use_isa %s\nthreads 1\n", vectorIsaName(widestVectorIsa()),
                vectorIsaName(vectorLoops().isa));
    for (int t : frames) {
        for (VectorIsa isa : {VectorIsa::generic, VectorIsa::avx2, VectorIsa::avx512}) {
            if (const VectorLoops* loops = vectorLoopsFor(isa))
                benchmark(*loops, t, runs);
        }
        if (pairedProduct::available())
            headProducts(t, runs);
    }
    return 0;
}
