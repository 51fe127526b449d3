#pragma once

#include <cstdint>

// Small bf16 products (an attention head's scores and context) on the processor's own bf16 dot
// product (AVX-512 BF16), called straight from the thread that needs them: a library call costs
// a few microseconds of set-up, about as much as such a product's arithmetic.
//
// The right operand is held in pairs of rows, each pair's columns side by side with the two rows'
// elements together: element (k, j) at b[2 · (k/2 · ldb + j) + k mod 2], the order the instruction
// takes them in. The left operand is read as it lies, two neighbouring elements of a row at a time.
namespace pairedProduct {

// Whether this processor has the instruction and our loops may use AVX-512 (the test suite forces
// narrower loops to run the other paths).
bool available();

// c[i][j] = Σ a[i][k] · b[k][j] over i < m, j < n, k < depth, in fp32 from bf16 operands (bit
// patterns): a's rows lda elements apart, b in pairs of rows as above, c's rows ldc floats apart.
// An odd depth reads one element more of each: a's element `depth` of every row and the upper half
// of b's last pair, which must be zeros. Only where available().
void multiply(int m, int n, int depth, const std::uint16_t* a, long lda, const std::uint16_t* b, long ldb,
              float* c, long ldc);

// The right operand of a product whose columns are `count` rows of `width` elements (rows ld
// apart, width and ld even): out holds row i as column i, in pairs of its elements, columns ldOut
// apart. Only where available().
void pairColumns(const std::uint16_t* rows, long ld, int count, int width, std::uint16_t* out, long ldOut);

// The right operand of a product whose rows are `count` rows of `width` elements (rows ld apart):
// pairs of rows side by side, an odd count's last row paired with zeros. Only where available().
void pairRows(const std::uint16_t* rows, long ld, int count, int width, std::uint16_t* out);

} // namespace pairedProduct
