#include "SpeechFixtures.h"

#include "Speech/RowLinear.h"
#include "Speech/SpeechError.h"
#include "Speech/VectorLoops.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using namespace speechfixtures;

namespace {

// The value bf16 holds for x (to nearest, ties to even), back in fp32.
float roundedToBf16(float x) {
    std::uint16_t bits;
    vectorLoops().roundToBf16(&x, 1, &bits);
    const std::uint32_t wide = static_cast<std::uint32_t>(bits) << 16;
    float value;
    std::memcpy(&value, &wide, sizeof value);
    return value;
}

enum class Kind { fp32, borrowed, bf16 };

} // namespace

class RowLinearTest : public SpeechTest {};

// Each shape is checked against the plain sum in double over the weights and inputs as the product
// holds them (bf16 products multiply both rounded to bf16, exactly, and add in fp32), with rows
// read and written at strides, then the epilogue. Lengths around the 32 bf16 values of one vector
// step and output counts around the four rows done together reach every tail. The outputs are
// computed once whole and once as a team of three threads' slices, which must meet without gaps
// or overlaps (accumulating twice or never would show).
TEST_F(RowLinearTest, SlicesMatchThePlainSumAtEveryShape) {
    struct Case {
        int rows, in, out;
        bool bias;
        int ldxExtra, ldyExtra;
        RowLinear::Epilogue epilogue;
    };
    using E = RowLinear::Epilogue;
    const Case cases[] = {
        {1, 1, 1, false, 0, 0, E::none},    {1, 31, 5, true, 0, 0, E::accumulate},
        {1, 32, 4, true, 3, 1, E::gelu},    {2, 33, 7, false, 0, 2, E::accumulate},
        {3, 80, 37, true, 5, 0, E::none},   {1, 1280, 64, true, 0, 0, E::accumulate},
        {4, 100, 129, true, 1, 3, E::gelu}, {1, 5120, 20, false, 0, 0, E::none},
    };
    for (const Kind kind : {Kind::fp32, Kind::borrowed, Kind::bf16}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind == Kind::bf16   ? "bf16"
                                     : kind == Kind::fp32 ? "fp32"
                                                          : "borrowed") +
                         " rows " + std::to_string(c.rows) + " in " + std::to_string(c.in) + " out " +
                         std::to_string(c.out));
            const int ldx = c.in + c.ldxExtra, ldy = c.out + c.ldyExtra;
            const std::vector<float> weight = randomValues(std::size_t(c.in) * c.out, 1);
            const std::vector<float> bias =
                c.bias ? randomValues(std::size_t(c.out), 2) : std::vector<float>();
            const std::vector<float> x = randomValues(std::size_t(c.rows) * ldx, 3);
            const std::vector<float> start = randomValues(std::size_t(c.rows) * ldy, 4);
            const RowLinear linear =
                kind == Kind::borrowed
                    ? RowLinear::borrowing(weight.data(), c.in, c.out, c.bias ? bias.data() : nullptr,
                                           c.epilogue)
                    : RowLinear(weight, bias, c.in, c.out,
                                kind == Kind::bf16 ? WeightPrecision::bf16 : WeightPrecision::fp32,
                                c.epilogue);
            const bool bf16 = kind == Kind::bf16;
            ASSERT_EQ(linear.bf16(), bf16);

            std::vector<float> expected;
            for (int r = 0; r < c.rows; ++r) {
                for (int o = 0; o < c.out; ++o) {
                    double sum = c.bias ? bias[o] : 0.0;
                    for (int i = 0; i < c.in; ++i) {
                        const float w = weight[std::size_t(o) * c.in + i], v = x[std::size_t(r) * ldx + i];
                        sum += bf16 ? double(roundedToBf16(w)) * roundedToBf16(v) : double(w) * v;
                    }
                    if (c.epilogue == E::gelu)
                        sum = 0.5 * sum * (1.0 + std::erf(sum / std::sqrt(2.0)));
                    else if (c.epilogue == E::accumulate)
                        sum += start[std::size_t(r) * ldy + o];
                    expected.push_back(static_cast<float>(sum));
                }
            }
            for (const int team : {1, 3}) {
                SCOPED_TRACE("a team of " + std::to_string(team));
                std::vector<float> y = start;
                for (int thread = 0; thread < team; ++thread) {
                    int first = 0, last = 0;
                    RowLinear::share(c.out, thread, team, first, last);
                    linear.applySlice(x.data(), c.rows, ldx, y.data(), ldy, first, last);
                }
                std::vector<float> ours;
                for (int r = 0; r < c.rows; ++r) {
                    ours.insert(ours.end(), y.begin() + r * ldy, y.begin() + r * ldy + c.out);
                    for (int i = c.out; i < ldy; ++i)
                        ASSERT_EQ(y[std::size_t(r) * ldy + i], start[std::size_t(r) * ldy + i])
                            << "row " << r;
                }
                EXPECT_LT(relativeError(ours, expected), 1e-5);
            }
        }
    }
}

TEST_F(RowLinearTest, WeightsOfTheWrongSizeAreRefused) {
    const std::vector<float> weight(12), bias(3);
    EXPECT_THROW(RowLinear(weight, bias, 5, 3, WeightPrecision::fp32), SpeechError);
    EXPECT_THROW(RowLinear(weight, bias, 3, 4, WeightPrecision::bf16), SpeechError);
    EXPECT_NO_THROW(RowLinear(weight, {}, 4, 3, WeightPrecision::bf16));
}
