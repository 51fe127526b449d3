#include "SpeechFixtures.h"

#include "Speech/KokoroBlocks.h"
#include "Speech/TensorStore.h"
#include "Speech/VectorLoops.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

class KokoroBlocksTest : public SpeechTest {};

} // namespace

// A convolution over a long text's samples looks at the stop between rounds of its work, a throw
// there abandons it, and the looks change nothing in what it computes. Rows: the generator's
// 256-channel 11-tap one over about 3 s (in fp32 its weights are too large for per-thread slices,
// in bf16 they run so), and its last one, whose 22 outputs make a product far below the rate a
// round's work is sized for, over about 12 s.
TEST_F(KokoroBlocksTest, ALongConvolutionLooksAtTheStopBetweenRoundsOfItsWork) {
    struct Shape {
        const char* name;
        int in, out, kernel, steps, looksAtLeast;
    };
    const std::vector<Shape> shapes = {
        {"256 channels, 11 taps", 256, 256, 11, 8000, 4},
        {"22 outputs, 7 taps", 128, 22, 7, 60000, 2},
    };
    for (const Shape& shape : shapes) {
        const int steps = shape.steps;
        std::vector<float> weight(static_cast<std::size_t>(shape.out) * shape.in * shape.kernel),
            bias(static_cast<std::size_t>(shape.out), 0.5f);
        for (std::size_t i = 0; i < weight.size(); ++i)
            weight[i] = static_cast<float>(static_cast<int>(i * 2654435761u % 201) - 100) / 5000.0f;
        Matrix x(steps, shape.in);
        for (std::size_t i = 0; i < x.data.size(); ++i)
            x.data[i] = static_cast<float>(static_cast<int>(i % 13) - 6) / 6.0f;
        for (const WeightPrecision precision : {WeightPrecision::fp32, WeightPrecision::bf16}) {
            SCOPED_TRACE(std::string(shape.name) + ", " + precisionName(precision));
            std::map<std::string, TensorView> tensors;
            tensors["c.weight"] =
                TensorView{DType::F32, {shape.out, shape.in, shape.kernel}, std::as_bytes(std::span(weight))};
            tensors["c.bias"] = TensorView{DType::F32, {shape.out}, std::as_bytes(std::span(bias))};
            TensorStore store(nullptr, tensors);
            kokoro::Weights weights(store);
            const kokoro::Conv1d conv(weights, "c", shape.in, shape.out, shape.kernel, 1,
                                      (shape.kernel - 1) / 2, 1, true, precision);
            weights.packQueued();

            Matrix plain(steps, shape.out), looked(steps, shape.out);
            conv.apply(x, plain);
            int looks = 0;
            conv.apply(x, looked, [&looks] { ++looks; });
            EXPECT_GE(looks, shape.looksAtLeast);
            EXPECT_EQ(looked.data, plain.data);
            // An input its caller rounded to bf16 already gives the same, looks included.
            ASSERT_EQ(conv.takesBf16(), precision == WeightPrecision::bf16);
            if (conv.takesBf16()) {
                std::vector<std::uint16_t> rounded(x.data.size());
                vectorLoops().roundToBf16(x.data.data(), static_cast<long>(x.data.size()), rounded.data());
                Matrix fromRounded(steps, shape.out);
                int roundedLooks = 0;
                conv.applyRounded(rounded.data(), steps, fromRounded, [&roundedLooks] { ++roundedLooks; });
                EXPECT_EQ(fromRounded.data, plain.data);
                EXPECT_EQ(roundedLooks, looks);
            }

            struct Stop {};
            int seen = 0;
            Matrix stopped(steps, shape.out);
            EXPECT_THROW(conv.apply(x, stopped,
                                    [&seen] {
                                        if (++seen == 2)
                                            throw Stop{};
                                    }),
                         Stop);
            EXPECT_EQ(seen, 2);
        }
    }
}
