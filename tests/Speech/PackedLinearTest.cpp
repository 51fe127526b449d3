#include "SpeechFixtures.h"

#include "Speech/PackedLinear.h"
#include "Speech/SpeechError.h"
#include "Speech/VectorLoops.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <omp.h>
#include <random>
#include <thread>
#include <vector>

using namespace speechfixtures;

class PackedLinearTest : public SpeechTest {};

// The packed layouts block both dimensions, with partial blocks at odd sizes; each case is
// checked against the plain sum over the unpacked weights, rows read and written with strides,
// then the epilogue (SiLU, GELU, ReLU, or added to what the output held).
TEST_F(PackedLinearTest, ProductMatchesThePlainSumAtEveryShape) {
    struct Case {
        int rows, in, out;
        bool bias;
        int ldxExtra, ldyExtra;
        PackedLinear::Epilogue epilogue = PackedLinear::Epilogue::none;
    };
    using Epilogue = PackedLinear::Epilogue;
    const std::vector<Case> cases = {
        {1, 1, 1, true, 0, 0},
        {3, 5, 7, false, 0, 0},
        {17, 33, 65, true, 3, 5},
        {64, 96, 130, true, 0, 0, Epilogue::silu},
        {2, 1024, 96, false, 0, 0, Epilogue::accumulate},
        {5, 130, 1030, true, 7, 1, Epilogue::accumulate},
        {63, 256, 512, false, 0, 0, Epilogue::silu},
        {40, 128, 300, true, 0, 0, Epilogue::gelu},
        {9, 48, 192, true, 2, 0, Epilogue::relu},
    };
    for (const WeightPrecision precision : {WeightPrecision::fp32, WeightPrecision::bf16}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(precisionName(precision)) + " " + std::to_string(c.rows) + "x" +
                         std::to_string(c.in) + "x" + std::to_string(c.out));
            const auto weight = randomValues(std::size_t(c.in) * c.out, 1);
            const auto bias = c.bias ? randomValues(std::size_t(c.out), 2) : std::vector<float>();
            const int ldx = c.in + c.ldxExtra, ldy = c.out + c.ldyExtra;
            const auto x = randomValues(std::size_t(c.rows) * ldx, 3);
            std::vector<float> y(std::size_t(c.rows) * ldy, 42.0f);
            const auto before = randomValues(std::size_t(c.rows) * ldy, 4);
            if (c.epilogue == Epilogue::accumulate) {
                for (int r = 0; r < c.rows; ++r)
                    std::copy_n(before.begin() + std::ptrdiff_t(r) * ldy, c.out,
                                y.begin() + std::ptrdiff_t(r) * ldy);
            }
            const PackedLinear linear(weight, bias, c.in, c.out, precision, c.epilogue);
            linear.apply(x.data(), c.rows, ldx, y.data(), ldy);

            std::vector<float> got, expected;
            for (int r = 0; r < c.rows; ++r) {
                for (int o = 0; o < c.out; ++o) {
                    double sum = c.bias ? bias[std::size_t(o)] : 0.0;
                    for (int i = 0; i < c.in; ++i)
                        sum += double(x[std::size_t(r) * ldx + i]) * weight[std::size_t(o) * c.in + i];
                    if (c.epilogue == Epilogue::silu)
                        sum = sum / (1.0 + std::exp(-sum));
                    else if (c.epilogue == Epilogue::gelu)
                        sum = 0.5 * sum * (1.0 + std::erf(sum / std::sqrt(2.0)));
                    else if (c.epilogue == Epilogue::relu)
                        sum = std::max(sum, 0.0);
                    else if (c.epilogue == Epilogue::accumulate)
                        sum += before[std::size_t(r) * ldy + o];
                    expected.push_back(float(sum));
                    got.push_back(y[std::size_t(r) * ldy + o]);
                }
                // The gap between rows of a strided output is left alone.
                for (int o = c.out; o < ldy; ++o)
                    ASSERT_EQ(y[std::size_t(r) * ldy + o], 42.0f);
            }
            // bf16 keeps 8 bits of mantissa of each factor; the sums stay in fp32.
            EXPECT_LT(relativeError(got, expected), precision == WeightPrecision::bf16 ? 1e-2 : 1e-6);
        }
    }
}

TEST_F(PackedLinearTest, WeightsOfTheWrongSizeAreRefused) {
    const std::vector<float> weight(12, 0.5f), bias(5, 0.0f);
    EXPECT_THROW(PackedLinear(weight, {}, 5, 3, WeightPrecision::fp32), std::runtime_error);
    EXPECT_THROW(PackedLinear(weight, bias, 4, 3, WeightPrecision::fp32), std::runtime_error);
    const PackedLinear fine(weight, {}, 4, 3, WeightPrecision::fp32);
    std::vector<float> y(3, 1.0f);
    fine.apply(nullptr, 0, y.data()); // no rows: nothing read, nothing written
    EXPECT_EQ(y, std::vector<float>(3, 1.0f));
}

TEST_F(PackedLinearTest, AutomaticPrecisionIsBf16OnlyWithNativeBf16) {
    EXPECT_EQ(resolvePrecision(WeightPrecision::automatic),
              cpuHasNativeBf16() ? WeightPrecision::bf16 : WeightPrecision::fp32);
    EXPECT_EQ(resolvePrecision(WeightPrecision::fp32), WeightPrecision::fp32);
    EXPECT_EQ(resolvePrecision(WeightPrecision::bf16), WeightPrecision::bf16);
}

// A caller that rounds the activations itself (as the encoder does right after its layer norms)
// gets exactly the product that rounding inside apply() gives, epilogue included; a product in
// fp32 refuses rounded input rather than reading bit patterns as floats.
TEST_F(PackedLinearTest, ActivationsRoundedByTheCallerGiveTheSameProduct) {
    const int rows = 70, in = 130, out = 200; // more rows than one block, partial blocks
    const auto weight = randomValues(std::size_t(in) * out, 5);
    const auto bias = randomValues(std::size_t(out), 6);
    const auto x = randomValues(std::size_t(rows) * in, 7);
    std::vector<std::uint16_t> rounded(x.size());
    vectorLoops().roundToBf16(x.data(), static_cast<long>(x.size()), rounded.data());
    const PackedLinear bf16(weight, bias, in, out, WeightPrecision::bf16, PackedLinear::Epilogue::silu);
    std::vector<float> inside(std::size_t(rows) * out), outside(inside.size());
    bf16.apply(x.data(), rows, inside.data());
    bf16.applyBf16(rounded.data(), rows, outside.data());
    EXPECT_EQ(inside, outside);

    const PackedLinear fp32(weight, bias, in, out, WeightPrecision::fp32);
    EXPECT_THROW(fp32.applyBf16(rounded.data(), rows, outside.data()), SpeechError);
}

// A result rounded to bf16 by the product itself (for a product that feeds another) is the fp32
// result, epilogue included, rounded to nearest with ties to even: the same bits as rounding it
// afterwards.
TEST_F(PackedLinearTest, ResultRoundedByTheProductIsTheFp32ResultRounded) {
    using Epilogue = PackedLinear::Epilogue;
    const int rows = 37, in = 96, out = 130; // partial blocks
    const auto weight = randomValues(std::size_t(in) * out, 8);
    const auto bias = randomValues(std::size_t(out), 9);
    const auto x = randomValues(std::size_t(rows) * in, 10);
    std::vector<std::uint16_t> rounded(x.size());
    vectorLoops().roundToBf16(x.data(), static_cast<long>(x.size()), rounded.data());
    for (const Epilogue epilogue : {Epilogue::none, Epilogue::silu}) {
        SCOPED_TRACE(epilogue == Epilogue::none ? "none" : "silu");
        const PackedLinear linear(weight, bias, in, out, WeightPrecision::bf16, epilogue);
        std::vector<float> full(std::size_t(rows) * out);
        linear.applyBf16(rounded.data(), rows, full.data());
        std::vector<std::uint16_t> expected(full.size()), got(full.size());
        vectorLoops().roundToBf16(full.data(), static_cast<long>(full.size()), expected.data());
        linear.applyBf16(rounded.data(), rows, got.data());
        EXPECT_EQ(got, expected);
    }
    const PackedLinear fp32(weight, bias, in, out, WeightPrecision::fp32);
    std::vector<std::uint16_t> y(std::size_t(rows) * out);
    EXPECT_THROW(fp32.applyBf16(rounded.data(), rows, y.data()), SpeechError);
}

namespace {

int threadsOfThisProcess() {
    return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                          std::filesystem::directory_iterator()));
}

} // namespace

// A take's team follows the cores free when it starts, and the library fixes a product's team when
// the product is made: a product made during a busy take must not be the one an idle take of the
// same length runs, or that take runs on the busy take's few threads.
TEST_F(PackedLinearTest, AProductMadeForOneTeamRunsOnTheTeamOfItsCaller) {
    const int rows = 64, in = 1024, out = 1024;
    std::vector<float> weight(static_cast<std::size_t>(in) * out, 0.01f),
        x(static_cast<std::size_t>(rows) * in, 1.0f), y(static_cast<std::size_t>(rows) * out);
    // On a thread of its own, whose teams are its own: the runtime keeps a thread's team for its
    // next region and adds threads when a larger one is asked for.
    std::thread([&] {
        omp_set_num_threads(2);
        const PackedLinear linear(weight, {}, in, out, WeightPrecision::fp32);
        linear.apply(x.data(), rows, y.data());
        const int withTwo = threadsOfThisProcess();
        omp_set_num_threads(4);
        linear.apply(x.data(), rows, y.data());
        EXPECT_EQ(threadsOfThisProcess() - withTwo, 2) << "the product ran on a team of four";
        EXPECT_NEAR(y[0], 0.01f * in, 1e-3f);
    }).join();
}

// The library chooses the packed weights' layout from the thread count of the moment they are
// packed: a model loaded again under another team, or a second model of the same shapes, may hold
// another layout, and must not run a product made for the first one's.
TEST_F(PackedLinearTest, WeightsPackedUnderAnyTeamGiveTheProduct) {
    struct Shape {
        int in, out;
    };
    const int rows = 50;
    for (const WeightPrecision precision : {WeightPrecision::fp32, WeightPrecision::bf16}) {
        for (const Shape shape : {Shape{256, 256}, Shape{256, 1024}, Shape{1024, 256}}) {
            SCOPED_TRACE(std::string(precisionName(precision)) + " " + std::to_string(shape.in) + "x" +
                         std::to_string(shape.out));
            const auto weight = randomValues(std::size_t(shape.in) * shape.out, 5);
            const auto bias = randomValues(std::size_t(shape.out), 6);
            const auto x = randomValues(std::size_t(rows) * shape.in, 7);
            std::vector<float> expected;
            for (int r = 0; r < rows; ++r) {
                for (int o = 0; o < shape.out; ++o) {
                    double sum = bias[std::size_t(o)];
                    for (int i = 0; i < shape.in; ++i)
                        sum +=
                            double(x[std::size_t(r) * shape.in + i]) * weight[std::size_t(o) * shape.in + i];
                    expected.push_back(float(sum));
                }
            }
            // On a thread of its own, whose team sizes are its own.
            std::thread([&] {
                std::vector<std::pair<int, PackedLinear>> linears;
                for (const int threads : {1, 2, 3, 4, 6, 8}) {
                    omp_set_num_threads(threads);
                    linears.emplace_back(threads, PackedLinear(weight, bias, shape.in, shape.out, precision));
                }
                omp_set_num_threads(4);
                for (const auto& [threads, linear] : linears) {
                    std::vector<float> y(std::size_t(rows) * shape.out);
                    linear.apply(x.data(), rows, y.data());
                    EXPECT_LT(relativeError(y, expected), precision == WeightPrecision::bf16 ? 1e-2 : 1e-6)
                        << "packed under a team of " << threads;
                }
            }).join();
        }
    }
}
