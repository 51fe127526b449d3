#include "SpeechFixtures.h"

#include "Speech/KokoroBlocks.h"
#include "Speech/TensorStore.h"
#include "Speech/VectorLoops.h"

#include <gtest/gtest.h>
#include <map>

namespace {

class KokoroBlocksTest : public SpeechTest {};

} // namespace

// A convolution over a long text's samples (the generator's 256-channel 11-tap one over about 3 s)
// looks at the stop between rounds of its work, a throw there abandons it, and the looks change
// nothing in what it computes. In fp32 its weights are too large to run in per-thread slices, in
// bf16 they run so: both ways look.
TEST_F(KokoroBlocksTest, ALongConvolutionLooksAtTheStopBetweenRoundsOfItsWork) {
    const int channels = 256, kernel = 11, steps = 8000;
    std::vector<float> weight(static_cast<std::size_t>(channels) * channels * kernel), bias(channels, 0.5f);
    for (std::size_t i = 0; i < weight.size(); ++i)
        weight[i] = static_cast<float>(static_cast<int>(i * 2654435761u % 201) - 100) / 5000.0f;
    Matrix x(steps, channels);
    for (std::size_t i = 0; i < x.data.size(); ++i)
        x.data[i] = static_cast<float>(static_cast<int>(i % 13) - 6) / 6.0f;
    for (const WeightPrecision precision : {WeightPrecision::fp32, WeightPrecision::bf16}) {
        SCOPED_TRACE(precisionName(precision));
        std::map<std::string, TensorView> tensors;
        tensors["c.weight"] =
            TensorView{DType::F32, {channels, channels, kernel}, std::as_bytes(std::span(weight))};
        tensors["c.bias"] = TensorView{DType::F32, {channels}, std::as_bytes(std::span(bias))};
        TensorStore store(nullptr, tensors);
        kokoro::Weights weights(store);
        const kokoro::Conv1d conv(weights, "c", channels, channels, kernel, 1, (kernel - 1) / 2, 1, true,
                                  precision);
        weights.packQueued();

        Matrix plain(steps, channels), looked(steps, channels);
        conv.apply(x, plain);
        int looks = 0;
        conv.apply(x, looked, [&looks] { ++looks; });
        EXPECT_GE(looks, 4);
        EXPECT_EQ(looked.data, plain.data);
        // An input its caller rounded to bf16 already gives the same, looks included.
        ASSERT_EQ(conv.takesBf16(), precision == WeightPrecision::bf16);
        if (conv.takesBf16()) {
            std::vector<std::uint16_t> rounded(x.data.size());
            vectorLoops().roundToBf16(x.data.data(), static_cast<long>(x.data.size()), rounded.data());
            Matrix fromRounded(steps, channels);
            int roundedLooks = 0;
            conv.applyRounded(rounded.data(), steps, fromRounded, [&roundedLooks] { ++roundedLooks; });
            EXPECT_EQ(fromRounded.data, plain.data);
            EXPECT_EQ(roundedLooks, looks);
        }

        struct Stop {};
        int seen = 0;
        Matrix stopped(steps, channels);
        EXPECT_THROW(conv.apply(x, stopped,
                                [&seen] {
                                    if (++seen == 2)
                                        throw Stop{};
                                }),
                     Stop);
        EXPECT_EQ(seen, 2);
    }
}
