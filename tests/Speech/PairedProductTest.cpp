#include "Speech/PairedProduct.h"

#include "Bf16TestValues.h"
#include "Speech/RoundedBf16.h"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<std::uint16_t> roundedNormal(std::size_t count, std::mt19937& random) {
    std::vector<std::uint16_t> out(count);
    const std::vector<float> values = normal(count, 1.0f, random);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = kernels::roundedBf16(values[i]);
    return out;
}

} // namespace

// An attention head's three products as the encoder makes their right operands: from rows that
// become the columns (keys, position projections: an even depth) or from rows that stay rows
// (values: any depth, an odd one paired with zeros). The shapes cross every edge of the kernel's
// steps of 6 rows and 64 columns and of the packing's blocks of 16 rows and 16 pairs; the left
// operand's rows and the results' rows are wider than the product, and what lies past the
// product's columns in either must stay as it was.
TEST(PairedProductTest, PackedOperandsMultiplyLikeTheSumInDouble) {
    if (!pairedProduct::available())
        GTEST_SKIP() << "this processor has no bf16 dot product, or our loops may not use AVX-512";
    struct Case {
        int m, n, depth;
        bool fromColumns;
    };
    std::mt19937 random(11);
    for (const Case& c :
         {Case{63, 63, 64, true}, Case{64, 188, 64, true}, Case{13, 130, 40, true}, Case{7, 17, 20, true},
          Case{63, 64, 63, false}, Case{64, 128, 125, false}, Case{5, 3, 1, false}, Case{1, 65, 2, false}}) {
        SCOPED_TRACE(std::to_string(c.m) + "×" + std::to_string(c.depth) + " · " + std::to_string(c.depth) +
                     "×" + std::to_string(c.n) +
                     (c.fromColumns ? ", packed from columns" : ", packed from rows"));
        const long lda = c.depth + 3, ldc = c.n + 5, ldb = c.n + 2;
        // a's element `depth` of each row is read beside the last for an odd depth: zeros there.
        std::vector<std::uint16_t> a = roundedNormal(static_cast<std::size_t>(c.m) * lda, random);
        for (int i = 0; i < c.m; ++i)
            a[static_cast<std::size_t>(i * lda + c.depth)] = 0;
        const std::vector<std::uint16_t> b = roundedNormal(static_cast<std::size_t>(c.depth) * c.n, random);
        auto element = [&](int k, int j) { return b[static_cast<std::size_t>(k) * c.n + j]; };
        const std::uint16_t sentinel = 0x7fc1; // a NaN: read by mistake, it would show in the sums
        const int pairs = (c.depth + 1) / 2;
        std::vector<std::uint16_t> packed;
        long ldPacked = c.n;
        if (c.fromColumns) {
            // Row j of the source is column j of b, the source rows wider than the depth.
            const long ldSource = c.depth + 6;
            std::vector<std::uint16_t> source(static_cast<std::size_t>(c.n) * ldSource, sentinel);
            for (int j = 0; j < c.n; ++j)
                for (int k = 0; k < c.depth; ++k)
                    source[static_cast<std::size_t>(j * ldSource + k)] = element(k, j);
            ldPacked = ldb;
            packed.assign(static_cast<std::size_t>(2 * pairs * ldb), sentinel);
            pairedProduct::pairColumns(source.data(), ldSource, c.n, c.depth, packed.data(), ldb);
            for (int p = 0; p < pairs; ++p)
                for (long j = c.n; j < ldb; ++j)
                    ASSERT_EQ(packed[static_cast<std::size_t>(2 * (p * ldb + j))], sentinel)
                        << "written past the columns, pair " << p;
        } else {
            const long ldSource = c.n + 4;
            std::vector<std::uint16_t> source(static_cast<std::size_t>(c.depth) * ldSource, sentinel);
            for (int k = 0; k < c.depth; ++k)
                for (int j = 0; j < c.n; ++j)
                    source[static_cast<std::size_t>(k * ldSource + j)] = element(k, j);
            packed.assign(static_cast<std::size_t>(2 * pairs * c.n), sentinel);
            pairedProduct::pairRows(source.data(), ldSource, c.depth, c.n, packed.data());
        }
        std::vector<float> product(static_cast<std::size_t>(c.m) * ldc, -7.0f);
        pairedProduct::multiply(c.m, c.n, c.depth, a.data(), lda, packed.data(), ldPacked, product.data(),
                                ldc);
        for (int i = 0; i < c.m; ++i) {
            for (int j = 0; j < c.n; ++j) {
                double sum = 0;
                for (int k = 0; k < c.depth; ++k)
                    sum += double(widened(a[static_cast<std::size_t>(i * lda + k)])) * widened(element(k, j));
                ASSERT_NEAR(product[static_cast<std::size_t>(i * ldc + j)], sum, 1e-4 * (1.0 + std::abs(sum)))
                    << "row " << i << ", column " << j;
            }
            for (long j = c.n; j < ldc; ++j)
                ASSERT_EQ(product[static_cast<std::size_t>(i * ldc + j)], -7.0f) << "written past row " << i;
        }
    }
}
