#pragma once

#include <cstddef>
#include <cstdint>

// The processor's matrix tiles (AMX) as our products use them: blocks of 32 × 32 fp32 results,
// each a sum over bf16 rows times bf16 columns held in the tiles' own layout. A column operand of
// `depth` inputs is packed as 16-column tiles, [column / 16][input / 32], each tile 16 rows of
// input pairs × 16 columns × 2 (see packedIndex()); the row operand is plain bf16 rows.
namespace matrixTiles {

constexpr int tileRows = 16, tileColumns = 16, tileDepth = 32;
// A block of results is 2 × 2 tiles, the most that the eight tiles hold with two of rows and two
// of columns beside the four sums.
constexpr int blockRows = 2 * tileRows, blockColumns = 2 * tileColumns;
constexpr std::size_t tileElements = tileRows * tileColumns * 2;

// Whether this process may use the tiles: a processor with AMX's bf16 products, a kernel that
// grants the tiles' state (asked once per process), and our own loops at their AVX-512 width (a
// narrower set forced for testing stands for a processor without the tiles).
bool available();

constexpr int roundedUp(int count, int multiple) {
    return (count + multiple - 1) / multiple * multiple;
}

// Where input k of column n lies in a packed operand of `depthBlocks` blocks of 32 inputs.
constexpr std::size_t packedIndex(int k, int n, int depthBlocks) {
    return (static_cast<std::size_t>(n / tileColumns) * static_cast<std::size_t>(depthBlocks) +
            static_cast<std::size_t>(k / tileDepth)) *
               tileElements +
           static_cast<std::size_t>((k % tileDepth) / 2 * tileColumns * 2 + (n % tileColumns) * 2 + k % 2);
}

// Packs the 16 columns from n0 (a multiple of 16) on into an operand of depth / 32 blocks of
// inputs: `count` ≤ 16 of them given as rows of `depth` bf16 inputs, ld apart, the rest zeros.
void packColumns(const std::uint16_t* columns, long ld, int count, int depth, int n0, std::uint16_t* packed);
// Packs the 32 inputs from k0 (a multiple of 32) on into an operand of `depthBlocks` blocks of
// inputs: `count` ≤ 32 of them given as rows of `columns` bf16 values (a multiple of 16), ld
// apart, the rest zeros.
void packInputs(const std::uint16_t* inputs, long ld, int count, int columns, int k0, int depthBlocks,
                std::uint16_t* packed);

// Configures the calling thread's tiles for our blocks, and releases them when it ends (another
// library's kernels configure them their own way).
class ThreadTiles {
public:
    ThreadTiles();
    ~ThreadTiles();
    ThreadTiles(const ThreadTiles&) = delete;
    ThreadTiles& operator=(const ThreadTiles&) = delete;
};

// c[32][32] (rows ldc apart) = a[32][32 · depthBlocks] (rows lda apart) times the two packed
// column tiles starting at `left` and `right`. Needs a ThreadTiles on the calling thread.
void multiplyBlock(const std::uint16_t* a, long lda, const std::uint16_t* left, const std::uint16_t* right,
                   int depthBlocks, float* c, long ldc);

// Vector work to run beside a block's tile products: step(context, k) is called once the products
// of depth block k are issued, and runs while the tiles multiply (the tiles sit idle through vector
// work between blocks). It must leave the tiles alone.
struct BesideSteps {
    void (*step)(void* context, int k);
    void* context;
};
// multiplyBlock() with `beside` run over its steps.
void multiplyBlock(const std::uint16_t* a, long lda, const std::uint16_t* left, const std::uint16_t* right,
                   int depthBlocks, float* c, long ldc, BesideSteps beside);

// c = a · the packed columns from `packed` on, on the calling thread (configuring its tiles for
// the call), in whole blocks: rowBlocks × 32 rows of a are read and of c written, and pairs × 32
// columns of c.
void multiply(int rowBlocks, int pairs, int depthBlocks, const std::uint16_t* a, long lda,
              const std::uint16_t* packed, float* c, long ldc);

} // namespace matrixTiles
