#include "Speech/TileLinear.h"

#include "Speech/MatrixTiles.h"
#include "Speech/RoundedBf16.h"
#include "Speech/VectorLoops.h"
#include "Speech/WeightMemory.h"

#include <algorithm>
#include <atomic>
#include <omp.h>
#include <stdexcept>
#include <vector>

using namespace matrixTiles;

bool TileLinear::available() {
    return matrixTiles::available();
}

TileLinear::TileLinear(std::span<const float> weight, std::span<const float> bias, int in, int out,
                       Epilogue epilogue)
    : m_in(in), m_out(out), m_epilogue(epilogue) {
    const std::size_t columns = static_cast<std::size_t>(out), inputs = static_cast<std::size_t>(in);
    auto memory = std::make_shared<WeightMemory>(columns * inputs * 2);
    auto* packed = static_cast<std::uint16_t*>(memory->data());
    // For the GLU each block of 32 columns holds 16 outputs beside their 16 gates, so that a block
    // of results is gated whole: column n takes the weights of output `source(n)`.
    auto source = [&](int n) {
        if (epilogue != Epilogue::glu)
            return n;
        const int pair = n / blockColumns, gate = n % blockColumns / tileColumns;
        return gate * (out / 2) + pair * tileColumns + n % tileColumns;
    };
    const int depthBlocks = in / tileDepth;
    auto biasValues = std::make_shared<std::vector<float>>(columns, 0.0f);
    for (int n = 0; n < out; ++n) {
        const std::size_t from = static_cast<std::size_t>(source(n));
        const float* row = weight.data() + from * inputs;
        for (int k = 0; k < in; ++k)
            packed[packedIndex(k, n, depthBlocks)] = kernels::roundedBf16(row[k]);
        if (from < bias.size())
            (*biasValues)[static_cast<std::size_t>(n)] = bias[from];
    }
    m_weights = std::shared_ptr<const std::uint16_t>(memory, packed);
    m_bias = std::shared_ptr<const float>(biasValues, biasValues->data());
}

namespace {

bool roundsToBf16(TileLinear::Epilogue epilogue) {
    return epilogue == TileLinear::Epilogue::siluBf16 || epilogue == TileLinear::Epilogue::bf16;
}

} // namespace

void TileLinear::apply(const std::uint16_t* x, int rows, std::uint16_t* y) const {
    if (!roundsToBf16(m_epilogue))
        throw std::logic_error("this tile product has fp32 results");
    multiply(x, rows, y, nullptr);
}

void TileLinear::apply(const std::uint16_t* x, int rows, float* y) const {
    if (roundsToBf16(m_epilogue))
        throw std::logic_error("this tile product has bf16 results");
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
    const bool glu = m_epilogue == Epilogue::glu;
    const bool bf16Results = roundsToBf16(m_epilogue);
    // Each thread owns a run of column pairs: their weights come from memory once, to this thread
    // only, and stay in its cache while it goes over the blocks of rows. A few blocks of rows: the
    // weights stream in pair by pair, each pair reused for every block of rows while in the
    // nearest caches (a unit of work is a pair). Many: the rows of one block are kept close
    // instead, and the thread's weights (a megabyte or two) are read again from its own cache for
    // each (a unit is a block of rows over the run). A thread done with its own units takes those
    // the others have not started: a core that the machine gives to another program for a while
    // would otherwise hold the whole team at the end (here, a virtual machine sharing its
    // processor, the layers took 1.07–1.4× longer so, and a 5 s take beside 16 busy programs
    // 1.4× longer).
    const bool pairOuter = rows <= 4 * blockRows;
    const int rowBlocks = (rows + blockRows - 1) / blockRows;
    struct alignas(64) NextUnit {
        std::atomic<int> unit{0};
    };
    std::vector<NextUnit> nextUnits(static_cast<std::size_t>(std::max(1, omp_get_max_threads())));
#pragma omp parallel
    {
        const int team = omp_get_num_threads(), me = omp_get_thread_num();
        auto firstPair = [&](int owner) { return pairs * owner / team; };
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
        // A block's sums wait in one of two buffers while the thread's next block multiplies: their
        // bias, activation, rounding or residual runs row by row beside that block's tile products
        // rather than with the tiles idle (the products took 4–16% longer so, the layers 4–9%).
        // With the GLU each row holds the block's 16 outputs, then their 16 gates.
        alignas(64) float sums[2][blockRows * blockColumns];
        struct Waiting {
            float* sums = nullptr;
            int r0 = 0, pair = 0, count = 0, finished = 0;
        } waiting;
        auto finishRow = [&](int r) {
            const float* values = waiting.sums + r * blockColumns;
            const float* columnBias = bias + waiting.pair * blockColumns;
            const long row = waiting.r0 + r;
            if (glu)
                loops.addBiasGlu(values, columnBias, tileColumns,
                                 sum + row * (m_out / 2) + waiting.pair * tileColumns);
            else if (bf16Results)
                loops.addBiasBf16(values, columnBias, blockColumns, silu,
                                  hidden + row * m_out + waiting.pair * blockColumns);
            else {
                float* y = sum + row * m_out + waiting.pair * blockColumns;
                if (accumulate)
                    for (int j = 0; j < blockColumns; ++j)
                        y[j] += values[j] + columnBias[j];
                else
                    for (int j = 0; j < blockColumns; ++j)
                        y[j] = values[j] + columnBias[j];
            }
        };
        // Beside depth step k: the waiting block's share of rows, all of them by the last step.
        auto finishBeside = [&](int k) {
            const int through = std::min(waiting.count, (k + 1) * blockRows / depthBlocks);
            for (; waiting.finished < through; ++waiting.finished)
                finishRow(waiting.finished);
        };
        using FinishBeside = decltype(finishBeside);
        const BesideSteps beside{[](void* context, int k) { (*static_cast<FinishBeside*>(context))(k); },
                                 &finishBeside};
        auto runBlock = [&](int r0, int pair) {
            const std::uint16_t* left = weights + static_cast<std::size_t>(2 * pair) * columnBlock;
            float* next = waiting.sums == sums[0] ? sums[1] : sums[0];
            multiplyBlock(rowsOf(r0), m_in, left, left + columnBlock, depthBlocks, next, blockColumns,
                          beside);
            waiting = {next, r0, pair, std::min(blockRows, rows - r0), 0};
        };
        auto runUnit = [&](int owner, int unit) {
            if (pairOuter) {
                for (int r0 = 0; r0 < rows; r0 += blockRows)
                    runBlock(r0, firstPair(owner) + unit);
            } else {
                for (int pair = firstPair(owner); pair < firstPair(owner + 1); ++pair)
                    runBlock(unit * blockRows, pair);
            }
        };
        const ThreadTiles tiles;
        for (int k = 0; k < team; ++k) {
            const int owner = (me + k) % team;
            const int units = pairOuter ? firstPair(owner + 1) - firstPair(owner) : rowBlocks;
            std::atomic<int>& next = nextUnits[static_cast<std::size_t>(owner)].unit;
            for (int unit; (unit = next.fetch_add(1, std::memory_order_relaxed)) < units;)
                runUnit(owner, unit);
        }
        // The thread's last block, with no next one to go beside.
        finishBeside(depthBlocks - 1);
    }
}
