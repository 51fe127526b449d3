/*
 * Checks that each instruction set's table of vector loops computes the same layer norm, softmax,
 * activations, convolutions, bf16 rounding, row products and attention blocks as plain
 * double-precision references written out in the tests. A first test compares the widest set the
 * library reports with the flags the kernel lists, and checks how a requested set is chosen
 * against that widest set. The parameterised fixture fetches the loop table for its set in SetUp
 * and skips when the processor lacks it, so each parameterised test runs once per set the machine
 * supports. Inputs come from seeded generators, so a failure repeats exactly, and lengths straddle
 * the vector widths so that full vectors and masked tails both run.
 */
#include "SpeechFixtures.h"

#include "Speech/VectorLoops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The instruction-set flags /proc/cpuinfo lists for the first processor.
std::set<std::string> cpuFlags() {
    // Reading stops at the first line that starts with "flags". An unreadable file, or one with no
    // such line, gives an empty set, which the first test then fails on.
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        // rfind with a start position of 0 only matches at the front, so this is a prefix test on
        // the line.
        if (line.rfind("flags", 0) != 0)
            continue;
        // The words after the colon are the flags. Without a colon, find gives npos and npos + 1
        // wraps to 0, so the whole line would be split.
        std::istringstream words(line.substr(line.find(':') + 1));
        std::set<std::string> flags;
        for (std::string word; words >> word;)
            flags.insert(word);
        return flags;
    }
    return {};
}

// Draws count floats uniformly from [low, high) with a Mersenne Twister seeded by seed. The same
// arguments always give the same vector, and the tests pass different seeds to keep their inputs
// apart.
std::vector<float> randomFloats(std::size_t count, float low, float high, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(low, high);
    std::vector<float> out(count);
    for (float& v : out)
        v = value(random);
    return out;
}

// The logistic function in double precision. For very negative x, exp(-x) becomes infinity and the
// result is exactly 0, which is the limit the float loops must also reach.
double sigmoidReference(double x) {
    return 1.0 / (1.0 + std::exp(-x));
}

// Every element within 2e-6 of the reference, relative to its size (at least 1): a few units in
// the last place, far below any difference in the models' answers, far above float rounding.
void expectClose(const std::vector<float>& got, const std::vector<double>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        // A NaN or infinity fails here before the tolerance check, including where the reference
        // itself is infinite.
        ASSERT_TRUE(std::isfinite(got[i])) << what << " at " << i;
        // For example, a reference of 100 allows 2e-4 and a reference of 0.3 allows 2e-6. Below 1
        // the bound is absolute.
        ASSERT_LE(std::abs(got[i] - want[i]), 2e-6 * std::max(1.0, std::abs(want[i])))
            << what << " at " << i << ": " << got[i] << " instead of " << want[i];
    }
}

// The loops of every instruction set this processor runs: each must give the same answers.
class VectorLoopsTest : public SpeechTest, public ::testing::WithParamInterface<VectorIsa> {
protected:
    // GTEST_SKIP returns from SetUp, so loops stays null and the test body does not run on a
    // processor without this set.
    void SetUp() override {
        SpeechTest::SetUp();
        if (!vectorLoopsFor(GetParam()))
            GTEST_SKIP() << "this processor has no " << vectorIsaName(GetParam());
        loops = vectorLoopsFor(GetParam());
    }
    const VectorLoops* loops = nullptr;
};

// Lengths around the vector widths (4, 8 and 16 floats), so that whole vectors, partial tails and
// rows shorter than one vector all occur, and the models' real widths.
const std::vector<int> lengths = {1, 3, 4, 5, 8, 15, 16, 17, 31, 33, 640, 1024, 1027, 1280};

} // namespace

TEST(VectorIsaTest, TheWidestSetIsOneThisProcessorHasAndTheChoiceNeverExceedsIt) {
    const std::set<std::string> flags = cpuFlags();
    // An empty set means /proc/cpuinfo was missing or listed no flags. The checks below would then
    // prove nothing, so the test stops here.
    ASSERT_FALSE(flags.empty());
    // True only when every listed flag is present. An empty list gives true.
    auto has = [&](std::initializer_list<const char*> names) {
        for (const char* name : names) {
            if (!flags.contains(name))
                return false;
        }
        return true;
    };
    const VectorIsa widest = widestVectorIsa();
    if (widest == VectorIsa::avx512) {
        EXPECT_TRUE(has({"avx512f", "avx512bw", "avx512dq", "avx512vl", "avx2", "fma"}));
    }
    if (widest == VectorIsa::avx2) {
        EXPECT_TRUE(has({"avx2", "fma", "bmi2"}));
    }
    // A processor with the sets must get them (the loops would otherwise run at a quarter width).
    if (has({"avx512f", "avx512bw", "avx512dq", "avx512vl"})) {
        EXPECT_EQ(widest, VectorIsa::avx512);
    } else if (has({"avx2", "fma", "bmi2"})) {
        EXPECT_EQ(widest, VectorIsa::avx2);
    }

    // The casts compare sets by their enumeration order: a table must exist for each set up to the
    // widest one and for none above it.
    for (VectorIsa isa : {VectorIsa::generic, VectorIsa::avx2, VectorIsa::avx512}) {
        const VectorLoops* table = vectorLoopsFor(isa);
        EXPECT_EQ(table != nullptr, static_cast<int>(isa) <= static_cast<int>(widest)) << vectorIsaName(isa);
        if (table) {
            // Each table must report the set it was fetched for, or the fixture would test one set
            // under another's name.
            EXPECT_EQ(table->isa, isa) << vectorIsaName(isa);
        }
    }
    // The loops in use are the ones chosen for this process's environment (the suite also runs
    // with CORVALEN_VECTOR_ISA=generic).
    EXPECT_EQ(vectorLoops().isa, chooseVectorIsa(std::getenv("CORVALEN_VECTOR_ISA"), widest));

    struct Case {
        const char* requested;
        VectorIsa widest, chosen;
    };
    // Per these cases, an unset or empty request gives the widest set. A known name gives that
    // set, but never one wider than the processor has. A name the chooser does not know, including
    // a known name in another case such as "AVX2", falls back to the widest set.
    const std::vector<Case> cases = {
        {nullptr, VectorIsa::avx512, VectorIsa::avx512},
        {"", VectorIsa::avx2, VectorIsa::avx2},
        {"generic", VectorIsa::avx512, VectorIsa::generic},
        {"avx2", VectorIsa::avx512, VectorIsa::avx2},
        {"avx512", VectorIsa::avx2, VectorIsa::avx2},
        {"avx512", VectorIsa::generic, VectorIsa::generic},
        {"AVX2", VectorIsa::avx512, VectorIsa::avx512},
        {"sse", VectorIsa::generic, VectorIsa::generic},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chooseVectorIsa(c.requested, c.widest), c.chosen)
            << (c.requested ? c.requested : "unset") << " on " << vectorIsaName(c.widest);
}

TEST_P(VectorLoopsTest, LayerNormMatchesTheDefinitionInPlaceAndOnAConstantRow) {
    for (int width : lengths) {
        const std::string what = "width " + std::to_string(width);
        // An offset much larger than the spread: a one-pass variance would lose it.
        std::vector<float> x = randomFloats(std::size_t(width), 99.0f, 101.0f, 1);
        const std::vector<float> gamma = randomFloats(std::size_t(width), 0.5f, 1.5f, 2),
                                 beta = randomFloats(std::size_t(width), -1.0f, 1.0f, 3);
        // The reference takes the mean and then the variance in two passes, in double, so the
        // offset of about 100 costs it no precision.
        double mean = 0, variance = 0;
        for (float v : x)
            mean += v;
        mean /= width;
        for (float v : x)
            variance += (v - mean) * (v - mean);
        variance /= width;
        std::vector<double> want(static_cast<std::size_t>(width), 0.0);
        for (std::size_t i = 0; i < want.size(); ++i)
            want[i] = (x[i] - mean) / std::sqrt(variance + 1e-5) * gamma[i] + beta[i];
        // Normalised values are about ±√3 at this spread; the inputs' own rounding (1e-5 at 100)
        // already moves them by 1e-5 · √12 / spread.
        std::vector<float> y(static_cast<std::size_t>(width));
        loops->layerNorm(x.data(), width, gamma.data(), beta.data(), y.data());
        for (std::size_t i = 0; i < y.size(); ++i)
            ASSERT_NEAR(y[i], want[i], 2e-4) << what << " at " << i;
        // Passing x as both input and output must give the same bits as the separate call. The
        // loop therefore must finish reading the row before it writes any element.
        loops->layerNorm(x.data(), width, gamma.data(), beta.data(), x.data());
        EXPECT_EQ(x, y) << what << ", in place";

        // Every element equals the mean, so each x minus mean is zero and the output must be
        // exactly beta. Any error in the mean would show as a difference here.
        const std::vector<float> constant(std::size_t(width), 7.25f);
        loops->layerNorm(constant.data(), width, gamma.data(), beta.data(), y.data());
        EXPECT_EQ(y, beta) << what << ", constant row";
    }
}

TEST_P(VectorLoopsTest, SoftmaxSumsToOneWithAndWithoutAnAddedRow) {
    for (int count : lengths) {
        for (bool withAdd : {false, true}) {
            const std::string what = "count " + std::to_string(count) + (withAdd ? " with add" : "");
            // A spread of 200: most terms underflow, one dominates; the largest may sit anywhere,
            // in the tail too.
            std::vector<float> x = randomFloats(std::size_t(count), -100.0f, 100.0f, unsigned(count));
            const std::vector<float> add = randomFloats(std::size_t(count), -5.0f, 5.0f, 7);
            std::vector<double> want(x.size());
            // The maximum starts below any float, so the first element always replaces it.
            double top = -1e300, sum = 0;
            for (std::size_t i = 0; i < x.size(); ++i) {
                // The added row is summed in double, after widening both terms, before the maximum
                // is taken.
                want[i] = double(x[i]) + (withAdd ? add[i] : 0.0f);
                top = std::max(top, want[i]);
            }
            for (double& v : want) {
                // Subtracting the maximum keeps each exponent at or below zero, so no term
                // overflows. The largest term is exactly 1 and the sum is at least 1.
                v = std::exp(v - top);
                sum += v;
            }
            for (double& v : want)
                v /= sum;
            // What lies past the count stays as it was (a vector's tail is stored under a mask).
            x.resize(x.size() + 16, 123.0f);
            // A null added row means the scores are used as they are. With a row, each score gets
            // its matching element added before the exponentials.
            loops->softmax(x.data(), withAdd ? add.data() : nullptr, count);
            EXPECT_EQ(std::vector<float>(x.begin() + count, x.end()), std::vector<float>(16, 123.0f)) << what;
            // The 16 guard elements are dropped before comparing, so expectClose sees only the
            // count elements.
            x.resize(std::size_t(count));
            expectClose(x, want, what);
        }
    }
    // Equal scores share evenly, also when there are fewer than a vector's lanes.
    for (int count : {1, 2, 7, 16, 100}) {
        // Every score is the same, so each share must be 1 / count. For example, seven elements
        // each get about 0.142857.
        std::vector<float> x(std::size_t(count), -3.0f);
        loops->softmax(x.data(), nullptr, count);
        expectClose(x, std::vector<double>(std::size_t(count), 1.0 / count),
                    "equal " + std::to_string(count));
    }
}

TEST_P(VectorLoopsTest, ActivationsMatchTheirDefinitionsOverTheWholeRange) {
    for (int count : lengths) {
        const std::string what = "count " + std::to_string(count);
        // Beyond ±88 e^x leaves the float range; the activations must still be exact there.
        std::vector<float> x = randomFloats(std::size_t(count), -30.0f, 30.0f, unsigned(count));
        const std::vector<float> extremes = {-1e30f, -200.0f, -88.5f, -87.0f, -1e-30f,
                                             0.0f,   -0.0f,   1e-30f, 88.5f,  1e30f};
        // The extremes overwrite the last ten elements, or all of them when count is below ten.
        // They therefore fall in the tail as well as in full vectors.
        for (std::size_t i = 0; i < x.size() && i < extremes.size(); ++i)
            x[x.size() - 1 - i] = extremes[i];

        std::vector<float> silu = x;
        loops->silu(silu.data(), count);
        std::vector<double> want(x.size());
        for (std::size_t i = 0; i < x.size(); ++i)
            want[i] = x[i] * sigmoidReference(x[i]);
        expectClose(silu, want, "silu, " + what);

        std::vector<float> relu = x;
        loops->relu(relu.data(), count);
        for (std::size_t i = 0; i < x.size(); ++i)
            want[i] = std::max(0.0, double(x[i]));
        expectClose(relu, want, "relu, " + what);

        // gates = [values | gate inputs]
        std::vector<float> gates = randomFloats(2 * std::size_t(count), -3.0f, 3.0f, 5);
        std::copy(x.begin(), x.end(), gates.begin() + count);
        std::vector<float> glu(static_cast<std::size_t>(count));
        loops->glu(gates.data(), count, glu.data());
        for (std::size_t i = 0; i < x.size(); ++i)
            want[i] = gates[i] * sigmoidReference(gates[i + std::size_t(count)]);
        expectClose(glu, want, "glu, " + what);

        std::vector<float> y = randomFloats(std::size_t(count), -1.0f, 1.0f, 6);
        const std::vector<float> before = y, addend = randomFloats(std::size_t(count), -1.0f, 1.0f, 8);
        // addScaled accumulates into y in place: y becomes y + 0.5 · addend, element by element.
        loops->addScaled(y.data(), addend.data(), 0.5f, count);
        for (std::size_t i = 0; i < y.size(); ++i)
            want[i] = before[i] + 0.5 * addend[i];
        expectClose(y, want, "addScaled, " + what);
    }
}

TEST_P(VectorLoopsTest, DepthwiseConvolutionOverTimeCountsFramesOutsideTheTakeAsZero) {
    struct Case {
        const char* name;
        int frames, width, kernel;
    };
    const std::vector<Case> cases = {
        {"the model's shape", 40, 1024, 9},
        {"fewer frames than taps", 3, 17, 9},
        {"one frame", 1, 33, 31},
        {"a width below one vector", 12, 5, 9},
    };
    for (const Case& c : cases) {
        const auto x = randomFloats(std::size_t(c.frames) * c.width, -2.0f, 2.0f, 1);
        const auto taps = randomFloats(std::size_t(c.kernel) * c.width, -0.5f, 0.5f, 2);
        const auto bias = randomFloats(std::size_t(c.width), -0.5f, 0.5f, 3);
        for (int frame = 0; frame < c.frames; ++frame) {
            std::vector<float> out(std::size_t(c.width));
            // One call produces one output frame over all channels. x is frame-major with width
            // channels per frame, and taps are tap-major with width channels per tap.
            loops->depthwiseSilu(x.data(), c.frames, c.width, frame, taps.data(), c.kernel, bias.data(),
                                 out.data());
            std::vector<double> want(out.size());
            for (int ch = 0; ch < c.width; ++ch) {
                double sum = bias[std::size_t(ch)];
                for (int k = 0; k < c.kernel; ++k) {
                    // The kernel is centred on the frame. For a kernel of 9, the taps read frames
                    // frame − 4 to frame + 4, and any that fall outside [0, frames) add nothing.
                    const int at = frame + k - c.kernel / 2;
                    if (at >= 0 && at < c.frames)
                        sum +=
                            double(x[std::size_t(at) * c.width + ch]) * taps[std::size_t(k) * c.width + ch];
                }
                // The bias joins the sum before the SiLU, so the activation sees the full
                // pre-activation.
                want[std::size_t(ch)] = sum * sigmoidReference(sum);
            }
            expectClose(out, want, std::string(c.name) + ", frame " + std::to_string(frame));
        }
    }
}

TEST_P(VectorLoopsTest, StridedConvolutionRowsMatchAZeroPaddedConvolution) {
    struct Case {
        const char* name;
        int height, width, channels;
        bool plane, relu;
    };
    const std::vector<Case> cases = {
        {"first convolution, 128 bands", 6, 128, 256, true, true},
        {"depthwise, even width", 5, 64, 256, false, false},
        {"depthwise, odd width", 7, 33, 17, false, false},
        {"depthwise, one column, one channel", 3, 1, 1, false, true},
        {"plane, channels below one vector", 4, 9, 3, true, false},
    };
    for (const Case& c : cases) {
        // In the plane cases there is one input channel, whose pixel feeds every output channel
        // with that channel's weights. Otherwise each channel is filtered on its own.
        const int inChannels = c.plane ? 1 : c.channels;
        const auto image = randomFloats(std::size_t(c.height) * c.width * inChannels, -1.0f, 1.0f, 11);
        const auto weights = randomFloats(9 * std::size_t(c.channels), -0.5f, 0.5f, 12);
        const auto bias = randomFloats(std::size_t(c.channels), -0.5f, 0.5f, 13);
        // A stride of 2 with one row of padding gives ceil(n / 2) outputs. For example, a height
        // of 7 gives 4 rows and a width of 33 gives 17 columns.
        const int outHeight = (c.height + 1) / 2, outWidth = (c.width + 1) / 2;
        auto pixel = [&](int y, int x, int ch) -> double {
            if (y < 0 || y >= c.height || x < 0 || x >= c.width)
                return 0.0;
            // Pixels outside the image count as zero. The plane case ignores ch because its single
            // input channel is shared.
            return image[(std::size_t(y) * c.width + x) * inChannels + (c.plane ? 0 : ch)];
        };
        for (int oy = 0; oy < outHeight; ++oy) {
            const float* rows[3];
            for (int k = 0; k < 3; ++k) {
                // Output row oy reads input rows 2·oy − 1 to 2·oy + 1. For oy = 0 the first of
                // these is row −1, and for a height of 5 at oy = 2 the last is row 5. A null
                // pointer tells the loop that the row is zero padding.
                const int y = 2 * oy - 1 + k;
                rows[k] =
                    y >= 0 && y < c.height ? image.data() + std::size_t(y) * c.width * inChannels : nullptr;
            }
            std::vector<float> out(std::size_t(outWidth) * c.channels);
            loops->conv3x3s2Row(rows, c.width, c.channels, c.plane, weights.data(), bias.data(), c.relu,
                                out.data());
            std::vector<double> want(out.size());
            for (int ox = 0; ox < outWidth; ++ox) {
                for (int ch = 0; ch < c.channels; ++ch) {
                    double sum = bias[std::size_t(ch)];
                    for (int ky = 0; ky < 3; ++ky)
                        for (int kx = 0; kx < 3; ++kx)
                            sum += pixel(2 * oy - 1 + ky, 2 * ox - 1 + kx, ch) *
                                   weights[std::size_t(ky * 3 + kx) * c.channels + ch];
                    want[std::size_t(ox) * c.channels + ch] = c.relu ? std::max(sum, 0.0) : sum;
                }
            }
            expectClose(out, want, std::string(c.name) + ", row " + std::to_string(oy));
        }
    }
}

TEST_P(VectorLoopsTest, Bf16RoundingIsToNearestWithTiesToEven) {
    // Bit patterns: exact, just below and above a half step, ties to the even and the odd side,
    // the carry into the exponent, infinities, the largest finite value and a subnormal.
    const std::vector<std::pair<std::uint32_t, std::uint16_t>> cases = {
        {0x3f800000, 0x3f80}, {0x3f807fff, 0x3f80}, {0x3f808001, 0x3f81}, {0x3f808000, 0x3f80},
        {0x3f818000, 0x3f82}, {0xbf818000, 0xbf82}, {0x3fffffff, 0x4000}, {0x7f800000, 0x7f80},
        {0xff800000, 0xff80}, {0x7f7f7fff, 0x7f7f}, {0x00018000, 0x0002}, {0x00000000, 0x0000},
    };
    // Repeated past the widest vector, so that each case passes through the vector loop and the
    // tail both.
    std::vector<float> x;
    std::vector<std::uint16_t> want;
    for (int copy = 0; copy < 3; ++copy) {
        for (const auto& [bits, rounded] : cases) {
            x.push_back(std::bit_cast<float>(bits));
            want.push_back(rounded);
        }
    }
    // The 16 extra elements hold a sentinel, and the check below fails if the loop stores beyond
    // the count.
    std::vector<std::uint16_t> out(x.size() + 16, 0xabcd);
    loops->roundToBf16(x.data(), long(x.size()), out.data());
    for (std::size_t i = 0; i < x.size(); ++i)
        EXPECT_EQ(out[i], want[i]) << std::hex << std::bit_cast<std::uint32_t>(x[i]);
    for (std::size_t i = x.size(); i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xabcd) << "written past the count at " << i;
}

// A product's results are finished in one pass: the same bits as adding the bias, applying the
// activation and rounding step by step, in every lane and in the tail.
TEST_P(VectorLoopsTest, ProductRowsFinishInOnePassExactlyAsStepByStep) {
    for (int count : lengths) {
        SCOPED_TRACE("count " + std::to_string(count));
        const std::size_t n = static_cast<std::size_t>(count);
        std::vector<float> x = randomFloats(2 * n, -12.0f, 12.0f, unsigned(count));
        // This checks that the fused SiLU gets the same result as the separate one where e^x is
        // out of range.
        x[0] = 1e30f; // the SiLU of a value past e^x's range
        const std::vector<float> bias = randomFloats(2 * n, -1.0f, 1.0f, unsigned(count) + 1);
        std::vector<float> biased(2 * n);
        for (std::size_t i = 0; i < 2 * n; ++i)
            biased[i] = x[i] + bias[i];

        for (bool silu : {false, true}) {
            // The reference runs the steps one by one on float: the bias sum is taken first, then
            // the SiLU is applied to it alone.
            std::vector<float> activated(biased.begin(), biased.begin() + count);
            if (silu)
                loops->silu(activated.data(), count);
            // got has one extra sentinel element. The fused call must write exactly count values,
            // equal bit for bit to rounding the step-by-step floats.
            std::vector<std::uint16_t> want(n), got(n + 1, 0xabcd);
            loops->roundToBf16(activated.data(), count, want.data());
            loops->addBiasBf16(x.data(), bias.data(), count, silu, got.data());
            EXPECT_EQ(std::vector<std::uint16_t>(got.begin(), got.begin() + count), want) << "silu " << silu;
            EXPECT_EQ(got[n], 0xabcd) << "wrote past the row";
        }

        // addBiasGlu reads 2·count inputs and biases, with values first and gate inputs second,
        // and must match the GLU of the biased row exactly. The sentinel -7 guards the element
        // after the row.
        std::vector<float> wantGated(n), gated(n + 1, -7.0f);
        loops->glu(biased.data(), count, wantGated.data());
        loops->addBiasGlu(x.data(), bias.data(), count, gated.data());
        EXPECT_EQ(std::vector<float>(gated.begin(), gated.begin() + count), wantGated);
        EXPECT_EQ(gated[n], -7.0f);
    }
}

TEST_P(VectorLoopsTest, TheVoicesActivationsAndNormalisationStepsMatchTheirDefinitions) {
    for (int width : lengths) {
        const std::string what = "width " + std::to_string(width);
        const auto n = static_cast<std::size_t>(width);

        // The GELU's tanh form, through the saturated ends too.
        std::vector<float> gelu = randomFloats(n, -12.0f, 12.0f, unsigned(width));
        // The extremes sit at the end of the row, where tanh saturates to ±1. The result must
        // reach 0 at the negative end and the input itself at the positive end.
        const std::vector<float> extremes = {-1e30f, -90.0f, -0.01f, 0.0f, 0.01f, 90.0f, 1e30f};
        for (std::size_t i = 0; i < gelu.size() && i < extremes.size(); ++i)
            gelu[gelu.size() - 1 - i] = extremes[i];
        std::vector<double> want(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double v = gelu[i];
            want[i] = 0.5 * v * (1.0 + std::tanh(0.7978845608028654 * (v + 0.044715 * v * v * v)));
        }
        loops->tanhGelu(gelu.data(), width);
        expectClose(gelu, want, "tanhGelu, " + what);

        // One LSTM step: four gates of `width` from the input's and the recurrent products.
        const std::vector<float> gates = randomFloats(4 * n, -6.0f, 6.0f, 11),
                                 recurrent = randomFloats(4 * n, -3.0f, 3.0f, 12);
        std::vector<float> cell = randomFloats(n, -2.0f, 2.0f, 13), state(n), out(n);
        std::vector<double> wantCell(n), wantState(n);
        for (std::size_t i = 0; i < n; ++i) {
            // The four gates are stored as consecutive blocks of n. Gate k of channel i is its
            // input product plus its recurrent product.
            const auto gate = [&](std::size_t k) { return double(gates[k * n + i]) + recurrent[k * n + i]; };
            // Gate 1 scales the old cell, gate 0 scales the tanh of gate 2, and gate 3 scales the
            // tanh of the new cell to give the state.
            wantCell[i] =
                sigmoidReference(gate(1)) * cell[i] + sigmoidReference(gate(0)) * std::tanh(gate(2));
            wantState[i] = sigmoidReference(gate(3)) * std::tanh(wantCell[i]);
        }
        // The cell is updated in place. state and out both receive the new state, which the exact
        // equality below checks.
        loops->lstmStep(gates.data(), recurrent.data(), width, cell.data(), state.data(), out.data());
        expectClose(cell, wantCell, "lstm cell, " + what);
        expectClose(state, wantState, "lstm state, " + what);
        EXPECT_EQ(out, state) << what;

        // Rows of `width` channels: an instance norm's moments, its affine map and the Snake.
        constexpr int rows = 7;
        // As in the layer-norm test, the offset of about 100 is large next to the spread.
        const std::vector<float> x = randomFloats(rows * n, 99.0f, 101.0f, 14);
        std::vector<double> mean(n), deviations(n), wantMean(n, 0.0), wantDeviations(n, 0.0);
        for (int r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < n; ++c)
                wantMean[c] += x[r * n + c] / double(rows);
        for (int r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < n; ++c)
                wantDeviations[c] += (x[r * n + c] - wantMean[c]) * (x[r * n + c] - wantMean[c]);
        loops->columnMoments(x.data(), rows, width, mean.data(), deviations.data());
        for (std::size_t c = 0; c < n; ++c) {
            // The moments come back as double, so these bounds are near double precision. A mean
            // of about 100 is allowed 1e-10.
            ASSERT_NEAR(mean[c], wantMean[c], 1e-12 * 100) << what << " at " << c;
            ASSERT_NEAR(deviations[c], wantDeviations[c], 1e-9 * (1.0 + wantDeviations[c]))
                << what << " at " << c;
        }

        const std::vector<float> source = randomFloats(rows * n, -3.0f, 3.0f, 15),
                                 factor = randomFloats(n, 0.5f, 1.5f, 16),
                                 offset = randomFloats(n, -1.0f, 1.0f, 17),
                                 alpha = randomFloats(n, 0.2f, 2.0f, 18);
        std::vector<float> inverse(n);
        // The reciprocal of alpha is computed once here and passed in. The Snake loops use it
        // rather than dividing.
        for (std::size_t c = 0; c < n; ++c)
            inverse[c] = 1.0f / alpha[c];
        std::vector<double> wantAffine(rows * n), wantSnake(rows * n);
        for (int r = 0; r < rows; ++r) {
            for (std::size_t c = 0; c < n; ++c) {
                const double y = double(source[r * n + c]) * factor[c] + offset[c];
                const double s = std::sin(double(alpha[c]) * y);
                wantAffine[r * n + c] = y;
                // The Snake adds sin²(alpha · y) / alpha to the affine value y. The reference
                // divides through the same float reciprocal the loop is given.
                wantSnake[r * n + c] = y + inverse[c] * s * s;
            }
        }
        std::vector<float> affine = source;
        // The same buffer serves as input and output, so each element must be read before it is
        // overwritten.
        loops->affineRows(affine.data(), rows, width, factor.data(), offset.data(), affine.data());
        expectClose(affine, wantAffine, "affine in place, " + what);

        std::vector<float> snake(rows * n);
        loops->snakeRows(source.data(), rows, width, factor.data(), offset.data(), alpha.data(),
                         inverse.data(), snake.data());
        expectClose(snake, wantSnake, "snake, " + what);
        std::vector<std::uint16_t> snake16(rows * n), rounded(rows * n);
        // The bf16 form must equal rounding the float Snake output bit for bit. The fused rounding
        // therefore may not change the float result first.
        loops->snakeRowsBf16(source.data(), rows, width, factor.data(), offset.data(), alpha.data(),
                             inverse.data(), snake16.data());
        loops->roundToBf16(snake.data(), long(snake.size()), rounded.data());
        EXPECT_EQ(snake16, rounded) << "snake to bf16, " + what;
    }
}

// bf16 values as floats: exact, so every reference below uses the widened inputs.
std::vector<float> widened(const std::vector<std::uint16_t>& x) {
    std::vector<float> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(x[i]) << 16);
    return out;
}

// This keeps the top 16 bits and drops the rest, truncating the magnitude rather than rounding.
// Only the widened values enter the references, so the choice does not affect them.
std::vector<std::uint16_t> bf16Of(const std::vector<float>& x) {
    std::vector<std::uint16_t> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        out[i] = static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(x[i]) >> 16);
    return out;
}

TEST_P(VectorLoopsTest, RowProductsMatchTheirDefinitionInFp32AndBf16) {
    // Weight rows in fours and a remainder; x rows spaced wider than they are.
    for (int in : lengths) {
        for (int outs : {1, 4, 7}) {
            const std::string what = "in " + std::to_string(in) + ", outs " + std::to_string(outs);
            constexpr int rows = 3;
            // Each row of x is 5 floats longer than in. The loops must step by ldx and take only
            // the first in elements of each row.
            const int ldx = in + 5;
            const std::vector<float> w = randomFloats(std::size_t(outs) * in, -1.0f, 1.0f, unsigned(in)),
                                     x = randomFloats(std::size_t(rows) * ldx, -1.0f, 1.0f, unsigned(outs));
            const std::vector<std::uint16_t> w16 = bf16Of(w), x16 = bf16Of(x);
            std::vector<float> wideX(x16.size());
            // Widening must reproduce the shifted bit patterns exactly, with no rounding of its
            // own.
            loops->widenBf16(x16.data(), long(x16.size()), wideX.data());
            EXPECT_EQ(wideX, widened(x16)) << what;
            for (bool bf16 : {false, true}) {
                // In the bf16 pass the reference uses the widened values of both operands. The
                // tolerance then only covers accumulation order.
                const std::vector<float> ww = bf16 ? widened(w16) : w, xx = bf16 ? widened(x16) : x;
                std::vector<float> d(std::size_t(rows) * outs);
                if (bf16)
                    loops->dotRowsBf16(w16.data(), in, outs, x16.data(), rows, ldx, d.data());
                else
                    loops->dotRows(w.data(), in, outs, x.data(), rows, ldx, d.data());
                for (int r = 0; r < rows; ++r) {
                    for (int o = 0; o < outs; ++o) {
                        double sum = 0, size = 0;
                        for (int k = 0; k < in; ++k) {
                            const double p =
                                double(ww[std::size_t(o) * in + k]) * xx[std::size_t(r) * ldx + k];
                            sum += p;
                            size += std::abs(p);
                        }
                        // The bound grows with the sum of absolute products. For example, in =
                        // 1024 with products averaging 0.25 allows about 2.6e-4, whatever
                        // cancellation the sum has.
                        ASSERT_NEAR(d[std::size_t(r) * outs + o], sum, 1e-6 * (1.0 + size))
                            << what << (bf16 ? " bf16" : " fp32") << " at " << r << ", " << o;
                    }
                }
            }
        }
    }
}

// One head over a block of cached positions, as the decoder's attention shares them out: the
// partial softmax each query row leaves must combine to the definition, and a row that the causal
// limit keeps out of the block must say so.
TEST_P(VectorLoopsTest, AnAttentionBlockLeavesThePartialSoftmaxOfThePositionsItsRowsSee) {
    struct Case {
        const char* name;
        int first, last, causalOffset;
    };
    // A causal offset of −1 means no causal limit. Otherwise query row r sees positions up to
    // causalOffset + r.
    const Case cases[] = {
        {"every position", 0, 37, -1},
        {"a block in the middle", 16, 33, -1},
        {"a causal limit inside the block", 10, 40, 20},
        {"a first row that sees none of the block", 24, 40, 22},
    };
    // Head 1 of 2 is used, so the loop must offset into both the queries and the cache rather than
    // read head 0.
    constexpr int heads = 2, headWidth = 8, capacity = 48, queries = 3, head = 1;
    const std::vector<float> q = randomFloats(std::size_t(queries) * heads * headWidth, -1.0f, 1.0f, 21);
    // Keys by dimension (row d of `capacity` positions), values by position, as the cache keeps them.
    const std::vector<float> keys = randomFloats(std::size_t(heads) * headWidth * capacity, -2.0f, 2.0f, 22),
                             values =
                                 randomFloats(std::size_t(heads) * capacity * headWidth, -1.0f, 1.0f, 23);
    const std::vector<std::uint16_t> keys16 = bf16Of(keys), values16 = bf16Of(values);
    const float scale = 0.35f;
    for (const Case& c : cases) {
        for (bool bf16 : {false, true}) {
            const std::string what = std::string(c.name) + (bf16 ? ", bf16" : ", fp32");
            const std::vector<float> k = bf16 ? widened(keys16) : keys, v = bf16 ? widened(values16) : values;
            // The cache holds capacity · headWidth values per head. Head 1 therefore starts 48 · 8
            // = 384 elements in, for keys and values alike.
            const long at = long(head) * capacity * headWidth;
            // Each query row's partial result is laid out as the maximum score, then the sum of
            // exponentials, then headWidth weighted values. The last three of the 13 slots are a
            // guard.
            constexpr long partialStride = headWidth + 2 + 3; // room between rows must stay untouched
            // The scores buffer holds one element per position in the block.
            std::vector<float> scores(std::size_t(c.last - c.first)),
                partials(std::size_t(queries) * partialStride, -7.0f);
            const AttentionBlock block{q.data(),
                                       queries,
                                       heads * headWidth,
                                       scale,
                                       bf16 ? static_cast<const void*>(keys16.data() + at) : keys.data() + at,
                                       bf16 ? static_cast<const void*>(values16.data() + at)
                                            : values.data() + at,
                                       capacity,
                                       headWidth,
                                       c.causalOffset,
                                       head,
                                       c.first,
                                       c.last,
                                       scores.data(),
                                       partials.data(),
                                       partialStride};
            (bf16 ? loops->attendBlockBf16 : loops->attendBlock)(block);
            for (int r = 0; r < queries; ++r) {
                const float* partial = partials.data() + r * partialStride;
                // For the causal limit inside the block, rows 0 to 2 stop before positions 21, 22
                // and 23. For the last case, rows 0 and 1 end at or before position 24, where the
                // block starts, and row 2 sees only position 24.
                const int end = c.causalOffset >= 0 ? std::min(c.last, c.causalOffset + r + 1) : c.last;
                for (int i = headWidth + 2; i < partialStride; ++i)
                    EXPECT_EQ(partial[i], -7.0f) << what << ", row " << r;
                if (end <= c.first) {
                    // A zero sum is how a row that sees no position in the block reports it. Its
                    // other slots are not checked.
                    EXPECT_EQ(partial[1], 0.0f) << what << ", row " << r << " sees nothing";
                    continue;
                }
                std::vector<double> score;
                for (int j = c.first; j < end; ++j) {
                    double s = 0;
                    for (int i = 0; i < headWidth; ++i)
                        s += double(q[std::size_t(r) * heads * headWidth + head * headWidth + i]) * scale *
                             k[std::size_t(at + long(i) * capacity + j)];
                    score.push_back(s);
                }
                // The partial sums are exponentials relative to this row's own maximum, left
                // unnormalised, so that blocks can later be rescaled to a common maximum and
                // added.
                const double top = *std::max_element(score.begin(), score.end());
                double sum = 0;
                std::vector<double> weighted(headWidth, 0.0);
                for (int j = c.first; j < end; ++j) {
                    const double e = std::exp(score[std::size_t(j - c.first)] - top);
                    sum += e;
                    for (int i = 0; i < headWidth; ++i)
                        weighted[std::size_t(i)] += e * v[std::size_t(at + long(j) * headWidth + i)];
                }
                ASSERT_NEAR(partial[0], top, 1e-5) << what << ", row " << r;
                // The sum and weighted values are checked relative to the sum, since their size
                // grows with the number of positions seen.
                ASSERT_NEAR(partial[1], sum, 1e-5 * sum) << what << ", row " << r;
                for (int i = 0; i < headWidth; ++i)
                    ASSERT_NEAR(partial[2 + i], weighted[std::size_t(i)], 1e-5 * sum)
                        << what << ", row " << r;
            }
        }
    }
}

// Each set gets its own instance, named by vectorIsaName. The fixture's SetUp skips the sets this
// processor lacks.
INSTANTIATE_TEST_SUITE_P(Sets, VectorLoopsTest,
                         ::testing::Values(VectorIsa::generic, VectorIsa::avx2, VectorIsa::avx512),
                         [](const auto& info) { return std::string(vectorIsaName(info.param)); });
