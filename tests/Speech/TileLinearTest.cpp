#include "Speech/TileLinear.h"

#include "Bf16TestValues.h"
#include "Speech/MatrixTiles.h"
#include "Speech/RoundedBf16.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <omp.h>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

// Against x · weightᵀ + bias in double, from the same bf16 inputs and weights, at row counts that
// take either order of the kernel's loops and end on a whole or a partial block of rows, on teams
// that divide the column blocks evenly or not (more threads than blocks too: those without blocks
// of their own take the others' work from the start). Every epilogue: none, the SiLU rounded to
// bf16, the sum rounded to bf16, the gated linear unit (the first half of the outputs gated by
// the second), and a sum added to what the result held.
TEST(TileLinearTest, ProductsMatchTheSumInDoubleAtEveryRowCountAndTeam) {
    if (!TileLinear::available())
        GTEST_SKIP() << "this processor has no matrix tiles, or they are not ours to use";
    struct Case {
        int in, out, rows, team;
    };
    std::mt19937 random(11);
    for (const Case& c : {Case{64, 96, 1, 2}, Case{64, 96, 32, 3}, Case{128, 64, 45, 8},
                          Case{96, 128, 128, 4}, Case{256, 96, 161, 5}, Case{64, 320, 224, 8}}) {
        SCOPED_TRACE(std::to_string(c.in) + "→" + std::to_string(c.out) + ", " + std::to_string(c.rows) +
                     " rows, team of " + std::to_string(c.team));
        const std::size_t in = static_cast<std::size_t>(c.in), out = static_cast<std::size_t>(c.out),
                          rows = static_cast<std::size_t>(c.rows);
        const auto weight = normal(in * out, 0.1f, random), bias = normal(out, 0.5f, random);
        const auto input = normal(rows * in, 1.0f, random);
        std::vector<std::uint16_t> x(input.size());
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = kernels::roundedBf16(input[i]);
        std::vector<double> expected(rows * out);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t o = 0; o < out; ++o) {
                double total = bias[o];
                for (std::size_t k = 0; k < in; ++k)
                    total +=
                        double(widened(x[r * in + k])) * widened(kernels::roundedBf16(weight[o * in + k]));
                expected[r * out + o] = total;
            }
        omp_set_num_threads(c.team);
        const TileLinear silu(weight, bias, c.in, c.out, TileLinear::Epilogue::siluBf16);
        std::vector<std::uint16_t> hidden(rows * out, 0xffff);
        silu.apply(x.data(), c.rows, hidden.data());
        const TileLinear accumulate(weight, bias, c.in, c.out, TileLinear::Epilogue::accumulate);
        const auto before = normal(rows * out, 1.0f, random);
        std::vector<float> sum = before;
        accumulate.apply(x.data(), c.rows, sum.data());
        const TileLinear plain(weight, bias, c.in, c.out, TileLinear::Epilogue::none);
        std::vector<float> result(rows * out, std::nanf(""));
        plain.apply(x.data(), c.rows, result.data());
        const TileLinear rounding(weight, bias, c.in, c.out, TileLinear::Epilogue::bf16);
        std::vector<std::uint16_t> rounded(rows * out, 0xffff);
        rounding.apply(x.data(), c.rows, rounded.data());
        const TileLinear gating(weight, bias, c.in, c.out, TileLinear::Epilogue::glu);
        std::vector<float> gated(rows * out / 2, std::nanf(""));
        gating.apply(x.data(), c.rows, gated.data());
        omp_set_num_threads(omp_get_num_procs());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const double e = expected[i], activated = e / (1.0 + std::exp(-e));
            // One rounding to bf16 (half a unit in the 8th bit) beside fp32 sums.
            ASSERT_NEAR(widened(hidden[i]), activated, std::abs(activated) * 0x1p-8 + 1e-5) << "output " << i;
            ASSERT_NEAR(sum[i], before[i] + e, 1e-4 * (1.0 + std::abs(e))) << "output " << i;
            ASSERT_NEAR(result[i], e, 1e-4 * (1.0 + std::abs(e))) << "output " << i;
            ASSERT_NEAR(widened(rounded[i]), e, std::abs(e) * 0x1p-8 + 1e-5) << "output " << i;
        }
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t o = 0; o < out / 2; ++o) {
                const double value = expected[r * out + o], gate = expected[r * out + out / 2 + o];
                const double e = value / (1.0 + std::exp(-gate));
                ASSERT_NEAR(gated[r * out / 2 + o], e, 1e-4 * (1.0 + std::abs(e)))
                    << "row " << r << ", output " << o;
            }
    }
}

// The rounding epilogues' results are bf16 and the others' fp32: a call with the other kind of
// result is refused rather than writing what the caller did not ask for.
TEST(TileLinearTest, EachEpilogueTakesItsOwnKindOfResult) {
    if (!TileLinear::available())
        GTEST_SKIP() << "this processor has no matrix tiles, or they are not ours to use";
    using Epilogue = TileLinear::Epilogue;
    const std::vector<float> weight(32 * 32, 0.5f);
    const std::vector<std::uint16_t> x(32, kernels::roundedBf16(1.0f));
    for (const auto& [epilogue, bf16] :
         {std::pair{Epilogue::none, false}, std::pair{Epilogue::accumulate, false},
          std::pair{Epilogue::glu, false}, std::pair{Epilogue::siluBf16, true},
          std::pair{Epilogue::bf16, true}}) {
        SCOPED_TRACE(static_cast<int>(epilogue));
        const TileLinear product(weight, {}, 32, 32, epilogue);
        std::vector<float> wide(32, 0.0f);
        std::vector<std::uint16_t> narrow(32, 0);
        if (bf16) {
            EXPECT_THROW(product.apply(x.data(), 1, wide.data()), std::logic_error);
            product.apply(x.data(), 1, narrow.data());
            EXPECT_GT(widened(narrow[7]), 15.0f);
        } else {
            EXPECT_THROW(product.apply(x.data(), 1, narrow.data()), std::logic_error);
            product.apply(x.data(), 1, wide.data());
            EXPECT_NEAR(wide[7], 16.0f, 1e-3f); // the GLU's gate: the sigmoid of 16
        }
    }
}

TEST(TileLinearTest, TakesWholeBlocksOfThirtyTwoInputsAndOutputs) {
    EXPECT_TRUE(TileLinear::fits(1024, 4096));
    EXPECT_TRUE(TileLinear::fits(32, 32));
    EXPECT_FALSE(TileLinear::fits(1000, 4096));
    EXPECT_FALSE(TileLinear::fits(1024, 80));
    EXPECT_FALSE(TileLinear::fits(0, 32));
}

// The attention's own products: a head's columns (keys, position projections) packed from rows of
// their inputs, or its inputs (values) packed from rows of their columns, each in the groups the
// encoder packs them in, at widths that are no whole number of blocks: the depth of five blocks
// of a 160-channel head, counts of columns and inputs that leave part of the last group zeros,
// and rows past the last that are read and written but never looked at.
TEST(MatrixTilesTest, PackedColumnsAndInputsMultiplyLikeTheSumInDouble) {
    if (!TileLinear::available())
        GTEST_SKIP() << "this processor has no matrix tiles, or they are not ours to use";
    using namespace matrixTiles;
    struct Case {
        int rows, depth, columns;
        bool packedAsInputs;
    };
    std::mt19937 random(5);
    for (const Case& c : {Case{45, 160, 40, false}, Case{45, 150, 48, true}, Case{32, 32, 32, false},
                          Case{7, 64, 32, true}}) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows, depth " + std::to_string(c.depth) + ", " +
                     std::to_string(c.columns) + " columns" + (c.packedAsInputs ? ", packed as inputs" : ""));
        const int rowsAt = roundedUp(c.rows, blockRows), depthAt = roundedUp(c.depth, tileDepth),
                  columnsAt = roundedUp(c.columns, blockColumns);
        auto rounded = [&](std::size_t count) {
            std::vector<std::uint16_t> out(count);
            const auto values = normal(count, 1.0f, random);
            for (std::size_t i = 0; i < count; ++i)
                out[i] = kernels::roundedBf16(values[i]);
            return out;
        };
        // a: rowsAt rows of depthAt; b(k, n) = byColumn[n][k], zero past the depth (inputs the
        // packing of columns takes as given, and that the packing of inputs must make zeros).
        const std::vector<std::uint16_t> a = rounded(static_cast<std::size_t>(rowsAt) * depthAt);
        std::vector<std::uint16_t> byColumn = rounded(static_cast<std::size_t>(c.columns) * depthAt);
        for (int n = 0; n < c.columns; ++n)
            for (int k = c.depth; k < depthAt; ++k)
                byColumn[static_cast<std::size_t>(n) * depthAt + k] = 0;
        std::vector<std::uint16_t> packed(static_cast<std::size_t>(columnsAt) * depthAt, 0xffff);
        if (c.packedAsInputs) {
            // Rows of every input the tiles hold, those past the depth ones that must not be read.
            std::vector<std::uint16_t> byInput(static_cast<std::size_t>(depthAt) * c.columns,
                                               kernels::roundedBf16(1.0f));
            for (int k = 0; k < c.depth; ++k)
                for (int n = 0; n < c.columns; ++n)
                    byInput[static_cast<std::size_t>(k) * c.columns + n] =
                        byColumn[static_cast<std::size_t>(n) * depthAt + k];
            std::fill(packed.begin(), packed.end(), 0); // columns past the count: left as made
            for (int k0 = 0; k0 < depthAt; k0 += tileDepth)
                packInputs(byInput.data() + static_cast<std::size_t>(k0) * c.columns, c.columns,
                           std::min(tileDepth, c.depth - k0), c.columns, k0, depthAt / tileDepth,
                           packed.data());
        } else {
            for (int n0 = 0; n0 < columnsAt; n0 += tileColumns)
                packColumns(byColumn.data() + static_cast<std::size_t>(std::min(n0, c.columns)) * depthAt,
                            depthAt, std::max(0, std::min(tileColumns, c.columns - n0)), depthAt, n0,
                            packed.data());
        }
        std::vector<float> product(static_cast<std::size_t>(rowsAt) * columnsAt, std::nanf(""));
        multiply(rowsAt / blockRows, columnsAt / blockColumns, depthAt / tileDepth, a.data(), depthAt,
                 packed.data(), product.data(), columnsAt);
        for (int r = 0; r < c.rows; ++r)
            for (int n = 0; n < columnsAt; ++n) {
                double sum = 0;
                for (int k = 0; n < c.columns && k < c.depth; ++k)
                    sum += double(widened(a[static_cast<std::size_t>(r) * depthAt + k])) *
                           widened(byColumn[static_cast<std::size_t>(n) * depthAt + k]);
                ASSERT_NEAR(product[static_cast<std::size_t>(r) * columnsAt + n], sum,
                            1e-4 * (1.0 + std::abs(sum)))
                    << "row " << r << ", column " << n;
            }
    }
}
