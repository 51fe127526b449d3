#include "Speech/TileLinear.h"

#include "Speech/RoundedBf16.h"
#include "Speech/VectorLoops.h"
#include "Speech/WeightMemory.h"

#include <algorithm>
#include <cpuid.h>
#include <cstring>
#include <immintrin.h>
#include <omp.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

// Rows and columns of one tile of results, and the bf16 inputs one tile row holds.
constexpr int tileRows = 16, tileColumns = 16, tileDepth = 32;
// A block of results is 2 × 2 tiles: 32 rows by 32 columns, the most that the eight tiles hold
// with two of inputs and two of weights beside the four sums.
constexpr int blockRows = 2 * tileRows, blockColumns = 2 * tileColumns;
// One tile of weights: 16 rows, each the 32 inputs of 16 columns as pairs.
constexpr std::size_t tileElements = tileRows * tileColumns * 2;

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

// c[32][32] = a[32][k] · the two column blocks' weights, a's rows lda apart.
__attribute__((target("amx-tile,amx-bf16"))) void multiplyBlock(const std::uint16_t* a, long lda,
                                                                const std::uint16_t* left,
                                                                const std::uint16_t* right, int depthBlocks,
                                                                float* c) {
    const long stride = lda * 2;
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
    }
    constexpr int ldc = blockColumns * 4;
    _tile_stored(0, c, ldc);
    _tile_stored(1, c + tileColumns, ldc);
    _tile_stored(2, c + tileRows * blockColumns, ldc);
    _tile_stored(3, c + tileRows * blockColumns + tileColumns, ldc);
}

} // namespace

bool TileLinear::available() {
    static const bool granted =
        processorHasTiles() && syscall(SYS_arch_prctl, requestComponentPermission, tileDataComponent) == 0;
    return granted && vectorLoops().isa == VectorIsa::avx512;
}

TileLinear::TileLinear(std::span<const float> weight, std::span<const float> bias, int in, int out,
                       Epilogue epilogue)
    : m_in(in), m_out(out), m_epilogue(epilogue) {
    const std::size_t columns = static_cast<std::size_t>(out), inputs = static_cast<std::size_t>(in);
    auto memory = std::make_shared<WeightMemory>(columns * inputs * 2);
    auto* packed = static_cast<std::uint16_t*>(memory->data());
    // [column block of 16][input block of 32] tiles, each 16 rows of input pairs × 16 columns.
    const std::size_t depthBlocks = inputs / tileDepth;
    for (std::size_t n = 0; n < columns; ++n) {
        const float* row = weight.data() + n * inputs;
        std::uint16_t* column =
            packed + (n / tileColumns) * depthBlocks * tileElements + (n % tileColumns) * 2;
        for (std::size_t k = 0; k < inputs; ++k)
            column[(k / tileDepth) * tileElements + (k % tileDepth) / 2 * tileColumns * 2 + k % 2] =
                kernels::roundedBf16(row[k]);
    }
    m_weights = std::shared_ptr<const std::uint16_t>(memory, packed);
    auto biasValues = std::make_shared<std::vector<float>>(columns, 0.0f);
    std::copy_n(bias.begin(), std::min(bias.size(), columns), biasValues->begin());
    m_bias = std::shared_ptr<const float>(biasValues, biasValues->data());
}

void TileLinear::apply(const std::uint16_t* x, int rows, std::uint16_t* y) const {
    if (m_epilogue != Epilogue::siluBf16)
        throw std::logic_error("a tile product without the SiLU has fp32 results");
    multiply(x, rows, y, nullptr);
}

void TileLinear::apply(const std::uint16_t* x, int rows, float* y) const {
    if (m_epilogue == Epilogue::siluBf16)
        throw std::logic_error("a tile product with the SiLU has bf16 results");
    multiply(x, rows, nullptr, y);
}

void TileLinear::multiply(const std::uint16_t* x, int rows, std::uint16_t* hidden, float* sum) const {
    if (rows <= 0 || !m_weights)
        return;
    const int pairs = m_out / blockColumns, depthBlocks = m_in / tileDepth;
    const std::size_t columnBlock = static_cast<std::size_t>(depthBlocks) * tileElements;
    const std::uint16_t* weights = m_weights.get();
    const float* bias = m_bias.get();
    const VectorLoops& loops = vectorLoops();
    const bool silu = m_epilogue == Epilogue::siluBf16, accumulate = m_epilogue == Epilogue::accumulate;
#pragma omp parallel
    {
        // Each thread owns a run of column pairs: their weights come from memory once, to this
        // thread only, and stay in its cache while it goes over the blocks of rows.
        const int team = omp_get_num_threads(), me = omp_get_thread_num();
        const int first = pairs * me / team, last = pairs * (me + 1) / team;
        alignas(64) float block[blockRows * blockColumns];
        alignas(64) std::uint16_t rounded[blockRows * blockColumns];
        // A last block of fewer than 32 rows is multiplied from a copy padded with zeros.
        std::vector<std::uint16_t> padded;
        auto rowsOf = [&](int r0) -> const std::uint16_t* {
            if (r0 + blockRows <= rows)
                return x + static_cast<long>(r0) * m_in;
            if (padded.empty()) {
                padded.assign(static_cast<std::size_t>(blockRows) * static_cast<std::size_t>(m_in), 0);
                std::copy_n(x + static_cast<long>(r0) * m_in, static_cast<long>(rows - r0) * m_in,
                            padded.data());
            }
            return padded.data();
        };
        auto runBlock = [&](int r0, int pair) {
            const std::uint16_t* left = weights + static_cast<std::size_t>(2 * pair) * columnBlock;
            multiplyBlock(rowsOf(r0), m_in, left, left + columnBlock, depthBlocks, block);
            const int column = pair * blockColumns, count = std::min(blockRows, rows - r0);
            const float* columnBias = bias + column;
            // Over the whole block at once: at a short take's few rows, a call per row of 32
            // results cost more than the product's own gain over oneDNN's kernels.
            if (silu) {
                for (int r = 0; r < count; ++r)
                    for (int j = 0; j < blockColumns; ++j)
                        block[r * blockColumns + j] += columnBias[j];
                loops.silu(block, count * blockColumns);
                loops.roundToBf16(block, count * blockColumns, rounded);
                for (int r = 0; r < count; ++r)
                    std::memcpy(hidden + static_cast<long>(r0 + r) * m_out + column,
                                rounded + r * blockColumns, sizeof rounded[0] * blockColumns);
            } else {
                for (int r = 0; r < count; ++r) {
                    float* y = sum + static_cast<long>(r0 + r) * m_out + column;
                    const float* values = block + r * blockColumns;
                    if (accumulate)
                        for (int j = 0; j < blockColumns; ++j)
                            y[j] += values[j] + columnBias[j];
                    else
                        for (int j = 0; j < blockColumns; ++j)
                            y[j] = values[j] + columnBias[j];
                }
            }
        };
        if (first < last) {
            configureTiles();
            // A few blocks of rows: the thread's weights stream in once, block pair by block
            // pair, each reused for every block of rows while in the nearest caches. Many: the
            // rows of one block are kept close instead, and the thread's weights (a megabyte or
            // two) are read again from its own cache for each.
            if (rows <= 4 * blockRows) {
                for (int pair = first; pair < last; ++pair)
                    for (int r0 = 0; r0 < rows; r0 += blockRows)
                        runBlock(r0, pair);
            } else {
                for (int r0 = 0; r0 < rows; r0 += blockRows)
                    for (int pair = first; pair < last; ++pair)
                        runBlock(r0, pair);
            }
            releaseTiles();
        }
    }
}
