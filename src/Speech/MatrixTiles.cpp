#include "Speech/MatrixTiles.h"

#include "Speech/VectorLoops.h"

#include <cpuid.h>
#include <cstring>
#include <immintrin.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace matrixTiles {

namespace {

// Linux's request for the tiles' state (ARCH_REQ_XCOMP_PERM, XFEATURE_XTILEDATA): without it the
// first tile instruction kills the process.
constexpr int requestComponentPermission = 0x1023, tileDataComponent = 18;

bool processorHasTiles() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return false;
    const unsigned amxBf16 = 1u << 22, amxTile = 1u << 24;
    return (d & amxBf16) && (d & amxTile);
}

struct TileConfig {
    std::uint8_t palette = 1, startRow = 0, reserved[14] = {};
    std::uint16_t bytesPerRow[16] = {};
    std::uint8_t rows[16] = {};
};

TileConfig eightFullTiles() {
    TileConfig config;
    for (int t = 0; t < 8; ++t) {
        config.bytesPerRow[t] = 64;
        config.rows[t] = tileRows;
    }
    return config;
}

// Kept in static memory: the compiler's tile-configuration intrinsic declares only the first
// bytes of its operand as read, so a configuration built on the stack just before lost its stores.
const TileConfig fullTiles = eightFullTiles();

__attribute__((target("amx-tile"))) void configureTiles() {
    _tile_loadconfig(&fullTiles);
}

__attribute__((target("amx-tile"))) void releaseTiles() {
    _tile_release();
}

} // namespace

bool available() {
    static const bool granted =
        processorHasTiles() && syscall(SYS_arch_prctl, requestComponentPermission, tileDataComponent) == 0;
    return granted && vectorLoops().isa == VectorIsa::avx512;
}

// Both packings write whole tile rows in order: the operands are made again for each layer, and
// scattered stores into lines that another core last held cost more than the products using them.
// Only a process with the tiles calls them, and it has AVX-512 (see available()).
namespace {

typedef int Words __attribute__((vector_size(64)));
typedef short Halves __attribute__((vector_size(64)));

// One round of the transpose below: rows i and i + distance (i in the lower half of each group of
// 2 · distance) give, interleaved by `low` and by `high`, rows i and i + distance.
__attribute__((target("avx512f"))) void interleaveRows(Words rows[16], const Words& low, const Words& high,
                                                       int distance) {
    Words next[16];
    for (int i = 0; i < 16; ++i)
        if (i % (2 * distance) < distance) {
            next[i] = __builtin_shuffle(rows[i], rows[i + distance], low);
            next[i + distance] = __builtin_shuffle(rows[i], rows[i + distance], high);
        }
    for (int i = 0; i < 16; ++i)
        rows[i] = next[i];
}

// The 32-bit words of rows[0..16)'s column i end in rows[i with its two lowest bits swapped]: a
// 16 × 16 transpose in four rounds, interleaving words, then pairs of words, then 128-bit quarters
// twice.
__attribute__((target("avx512f"))) void transposeWords(Words rows[16]) {
    constexpr Words lowWords = {0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28, 13, 29};
    constexpr Words lowPairs = {0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29};
    constexpr Words evenQuarters = {0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27};
    interleaveRows(rows, lowWords, lowWords + 2, 1);
    interleaveRows(rows, lowPairs, lowPairs + 2, 2);
    interleaveRows(rows, evenQuarters, evenQuarters + 4, 4);
    interleaveRows(rows, evenQuarters, evenQuarters + 4, 8);
}

} // namespace

__attribute__((target("avx512f,avx512bw"))) void packColumns(const std::uint16_t* columns, long ld, int count,
                                                             int depth, int n0, std::uint16_t* packed) {
    // A column group's tiles lie one after another, each tile row one pair of inputs of the 16:
    // 16 pairs of the 16 columns at a time, transposed as 32-bit words.
    std::uint16_t* row = packed + packedIndex(0, n0, depth / tileDepth);
    for (int k = 0; k < depth; k += tileDepth, row += tileElements) {
        Words words[16] = {};
        for (int n = 0; n < count; ++n)
            std::memcpy(&words[n], columns + n * ld + k, sizeof words[n]);
        transposeWords(words);
        for (int pair = 0; pair < 16; ++pair)
            std::memcpy(row + pair * 2 * tileColumns, &words[(pair & ~3) | (pair & 1) << 1 | (pair >> 1 & 1)],
                        sizeof words[0]);
    }
}

__attribute__((target("avx512f,avx512bw"))) void packInputs(const std::uint16_t* inputs, long ld, int count,
                                                            int columns, int k0, int depthBlocks,
                                                            std::uint16_t* packed) {
    // Tile row r holds inputs 2r and 2r + 1 of each column side by side.
    constexpr Halves interleave = {0, 32, 1, 33, 2,  34, 3,  35, 4,  36, 5,  37, 6,  38, 7,  39,
                                   8, 40, 9, 41, 10, 42, 11, 43, 12, 44, 13, 45, 14, 46, 15, 47};
    for (int group = 0; group < columns / tileColumns; ++group) {
        std::uint16_t* tile = packed + packedIndex(k0, group * tileColumns, depthBlocks);
        const std::uint16_t* first = inputs + group * tileColumns;
        for (int r = 0; r < tileDepth / 2; ++r) {
            Halves even = {}, odd = {};
            if (2 * r < count)
                std::memcpy(&even, first + 2 * r * ld, tileColumns * sizeof first[0]);
            if (2 * r + 1 < count)
                std::memcpy(&odd, first + (2 * r + 1) * ld, tileColumns * sizeof first[0]);
            const Halves pairs = __builtin_shuffle(even, odd, interleave);
            std::memcpy(tile + r * 2 * tileColumns, &pairs, sizeof pairs);
        }
    }
}

ThreadTiles::ThreadTiles() {
    configureTiles();
}

ThreadTiles::~ThreadTiles() {
    releaseTiles();
}

namespace {

template <class Beside>
__attribute__((target("amx-tile,amx-bf16"), always_inline)) inline void
multiplyBlockWith(const std::uint16_t* a, long lda, const std::uint16_t* left, const std::uint16_t* right,
                  int depthBlocks, float* c, long ldc, Beside beside) {
    const long stride = lda * 2, cStride = ldc * 4;
    _tile_zero(0);
    _tile_zero(1);
    _tile_zero(2);
    _tile_zero(3);
    for (int k = 0; k < depthBlocks; ++k) {
        _tile_loadd(4, a + k * tileDepth, stride);
        _tile_loadd(5, a + tileRows * lda + k * tileDepth, stride);
        _tile_loadd(6, left + k * tileElements, 64);
        _tile_loadd(7, right + k * tileElements, 64);
        _tile_dpbf16ps(0, 4, 6);
        _tile_dpbf16ps(1, 4, 7);
        _tile_dpbf16ps(2, 5, 6);
        _tile_dpbf16ps(3, 5, 7);
        beside(k);
    }
    _tile_stored(0, c, cStride);
    _tile_stored(1, c + tileColumns, cStride);
    _tile_stored(2, c + tileRows * ldc, cStride);
    _tile_stored(3, c + tileRows * ldc + tileColumns, cStride);
}

} // namespace

__attribute__((target("amx-tile,amx-bf16"))) void multiplyBlock(const std::uint16_t* a, long lda,
                                                                const std::uint16_t* left,
                                                                const std::uint16_t* right, int depthBlocks,
                                                                float* c, long ldc) {
    multiplyBlockWith(a, lda, left, right, depthBlocks, c, ldc, [](int) {});
}

// The tiles are no registers the compiler knows of: it neither keeps values in them nor saves them
// around the call, and the vector work called here never touches them.
__attribute__((target("amx-tile,amx-bf16"))) void multiplyBlock(const std::uint16_t* a, long lda,
                                                                const std::uint16_t* left,
                                                                const std::uint16_t* right, int depthBlocks,
                                                                float* c, long ldc, BesideSteps beside) {
    multiplyBlockWith(a, lda, left, right, depthBlocks, c, ldc,
                      [&](int k) { beside.step(beside.context, k); });
}

void multiply(int rowBlocks, int pairs, int depthBlocks, const std::uint16_t* a, long lda,
              const std::uint16_t* packed, float* c, long ldc) {
    const ThreadTiles tiles;
    const std::size_t columnTile = static_cast<std::size_t>(depthBlocks) * tileElements;
    for (int r = 0; r < rowBlocks; ++r)
        for (int pair = 0; pair < pairs; ++pair) {
            const std::uint16_t* left = packed + static_cast<std::size_t>(2 * pair) * columnTile;
            multiplyBlock(a + static_cast<long>(r) * blockRows * lda, lda, left, left + columnTile,
                          depthBlocks, c + static_cast<long>(r) * blockRows * ldc + pair * blockColumns, ldc);
        }
}

} // namespace matrixTiles
