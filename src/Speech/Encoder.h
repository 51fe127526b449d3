#pragma once

#include "Speech/Matrix.h"
#include "Speech/PackedLinear.h"
#include "Speech/TileLinear.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

struct ParakeetConfig;
class TensorStore;
class WeightMemory;

// The FastConformer encoder: 8× depthwise-striding convolutional subsampling, then conformer
// layers of half-step feed-forward, relative-position multi-head attention, convolution module
// (batch normalisation folded into the depthwise convolution at load) and a second half-step
// feed-forward. Weights are read once at construction; forward() may run on several threads.
class Encoder {
public:
    // Throws SpeechError naming a missing tensor or a tensor of the wrong shape. The matrix
    // products' weights are packed in `precision` (resolved against this processor) and their
    // pages in the model file given back; the small tensors are used in place.
    // `positionGroupLayers`: how many layers' position projections run as one product; 0 lets
    // the width decide (as wide as the library multiplies fastest). `rowMultiple`: the products
    // run on the frames padded to a multiple of it; 0 takes the one this processor runs fastest
    // (productRowMultiple()).
    Encoder(const ParakeetConfig& config, TensorStore& tensors,
            WeightPrecision precision = WeightPrecision::fp32, int positionGroupLayers = 0,
            int rowMultiple = 0);

    // The precision the products run in: fp32 or bf16.
    WeightPrecision precision() const { return m_precision; }
    // Bytes of the packed product weights.
    std::size_t packedWeightBytes() const;

    // features [features][frames] → [frames'][width] before the conformer layers (no scaling).
    Matrix subsample(const Matrix& features) const;

    // The encoder output [frames'][width]; `afterLayer` (optional) sees each layer's output.
    Matrix forward(const Matrix& features,
                   const std::function<void(int, const Matrix&)>& afterLayer = {}) const;

    // Wall seconds of the layers' parts, summed over the layers, for the benchmark's profile.
    struct PartTimings {
        double setUp = 0;          // scaling, position encodings, buffers
        double feedForward = 0;    // both half-step blocks, norms included
        double attentionInput = 0; // norm, query/key/value and position projections
        double heads = 0;          // the per-head scores, softmax and context
        double attentionOutput = 0;
        double convolution = 0;
        double outputNorm = 0;
    };

    // The conformer layers on the output of subsample().
    Matrix layers(Matrix subsampled, const std::function<void(int, const Matrix&)>& afterLayer = {},
                  PartTimings* timings = nullptr) const;

    // Floating-point operations of forward() for an input of `frames` feature frames.
    double flops(int frames) const;

    static int subsampledLength(int frames);
    // The rows the products run on for `frames` encoded frames: rounded up to the multiple this
    // encoder was made with (see the constructor).
    int productRows(int frames) const;

private:
    // A layer's product on oneDNN's kernels or, in bf16 where the processor has matrix tiles, on
    // our own (see the constructor): only one of the two holds the weights.
    struct LayerProduct {
        PackedLinear packed;
        TileLinear tiled;
        void apply(const float* x, int rows, float* y) const { packed.apply(x, rows, y); }
        int out() const { return tiled ? tiled.out() : packed.out(); }
        // y: fp32 results, or bf16 for the products that round theirs (see TileLinear::apply).
        template <class Result>
        void applyBf16(const std::uint16_t* x, int rows, Result* y) const {
            if (tiled)
                tiled.apply(x, rows, y);
            else
                packed.applyBf16(x, rows, y);
        }
        std::size_t weightBytes() const { return packed.weightBytes() + tiled.weightBytes(); }
    };
    struct FeedForward {
        std::span<const float> norm_w, norm_b;
        LayerProduct linear1, linear2;
    };
    struct Layer {
        FeedForward ff1, ff2;
        std::span<const float> attNorm_w, attNorm_b;
        LayerProduct qkv; // the query, key and value projections as one product
        LayerProduct out; // the position projection is in m_positionGroups
        std::span<const float> posBiasU, posBiasV;
        std::span<const float> convNorm_w, convNorm_b;
        LayerProduct pw1, pw2;
        // The depthwise convolution with batch normalisation folded in; weights [block][tap][channel]
        // in blocks of channels as convolution() takes them.
        std::vector<float> dw_w, dw_b;
        std::span<const float> outNorm_w, outNorm_b;
    };

    // Buffers of one forward pass, sized once for its length and reused by every layer. The
    // attention runs in tasks of one head's block of query rows, each thread in its own slot of
    // score buffers. The products run on `rows` ≥ `frames` rows (see productRowMultiple()): the
    // rows past the frames start as zeros, go through the products and the norms like any other
    // and are dropped at the end; the attention and the depthwise convolution never read them.
    struct Workspace {
        // In bf16 the hidden rows and the position projections live in their rounded buffers only.
        Workspace(int frames, int rows, int spanRows, int width, int heads, int feedForward,
                  int positionColumns, bool bf16, bool tiledHeads, int slots);
        struct HeadOperands {
            // The queries with each position bias, scaled; in bf16 rounded (qu and qv then hold the
            // one row being rounded), beside the head's keys, values and position projections
            // gathered into rows of their own, or in the layouts the tiles or the dot product take
            // (see gatherHead()).
            Matrix qu, qv;
            std::vector<std::uint16_t> quRounded, qvRounded, keys, values, positions;
        };
        struct ScoreSlot {
            // A block of query rows' scores against every key and against the distances the
            // block's rows reach, and in bf16 its probabilities, rounded, and its context in dense
            // rows of its own: into dense rows oneDNN runs its AMX kernel, into the strided rows of
            // all heads a general one (a short take's heads took 6–7% longer so). On the tiles,
            // whole blocks: rows `scoreColumns` apart in content and probabilities,
            // `positionColumns` apart in position.
            Matrix content, position;
            std::vector<std::uint16_t> probabilities;
            Matrix context;
            int scoreColumns = 0, positionColumns = 0;
        };
        // Rows of floats the workspace holds: in bf16 in its block of huge pages (see below), in
        // fp32 in `floats`. The products write them 32 values to a row, rows kilobytes apart.
        struct FloatRows {
            float* data = nullptr;
            int rows = 0, cols = 0;
            float* row(int r) const { return data + static_cast<long>(r) * cols; }
        };
        int frames;
        FloatRows normed, scratch, qkv;
        std::vector<float> floats;
        Matrix hidden, gates, context;
        // The position projections of a group of layers, side by side: [spanRows][pColumns], of
        // which the first 2·frames − 1 rows are read.
        Matrix p;
        int pColumns;
        // In bf16 the products' operands as they read them: the normalised rows, the position
        // encodings, the feed-forward's hidden rows (rounded by the product that makes them), the
        // convolution's output, the heads' context and the position projections (rounded by their
        // product). All in one zeroed block held in huge pages (see WeightMemory), with the float
        // rows above: the tiles read 16 rows at once, each a page or more from the last, and in
        // 4 KiB pages the feed-forward blocks took 1.05–1.2× as long at 5–30 s, finding those
        // pages.
        std::unique_ptr<WeightMemory> memory;
        std::span<std::uint16_t> normedRounded, positionsRounded, hiddenRounded, scratchRounded,
            contextRounded, pRounded;
        std::vector<HeadOperands> heads;
        std::vector<ScoreSlot> slots;
    };

    // layerNorm of x into w.normed (and, in bf16, rounded into w.normedRounded in the same pass).
    void normRows(const Matrix& x, std::span<const float> gamma, std::span<const float> beta,
                  Workspace& w) const;
    // `linear` applied to the rows normRows() left in w.
    void applyNormed(const LayerProduct& linear, Workspace& w, float* y) const;
    // The feed-forward block; `normed`: normRows() already ran for it (fused into the previous
    // layer's output norm).
    void feedForward(const FeedForward& ff, Matrix& x, Workspace& w, bool normed) const;
    // The position projections of the layers of group `group`, all in one product, into w.p or
    // w.pRounded.
    void projectPositions(int group, const Matrix& positions, Workspace& w) const;
    // `inGroup`: the layer's place in its group of position projections.
    void attention(const Layer& layer, int inGroup, Matrix& x, Workspace& w, PartTimings* timings) const;
    // Head h's scaled queries and, in bf16, its rounded operands (Workspace::heads).
    void gatherHead(const Layer& layer, int inGroup, int h, Workspace& w) const;
    // Head h's context for its query rows first … first+rows−1, with the scores in `slot`.
    void attendRows(int inGroup, int h, int first, int rows, Workspace& w, Workspace::ScoreSlot& slot) const;
    void attendRowsOnTiles(int h, int first, int rows, Workspace& w, Workspace::ScoreSlot& slot) const;
    void convolution(const Layer& layer, Matrix& x, Workspace& w) const;
    // The layer's output norm on x, and with it, row by row while each is in the cache, the next
    // layer's first norm (when `next` is set).
    void outputNorm(const Layer& layer, const FeedForward* next, Matrix& x, Workspace& w) const;

    int m_features, m_width, m_heads, m_ff, m_channels, m_kernel, m_rowMultiple;
    bool m_xscaling;
    WeightPrecision m_precision;
    // In bf16 on a processor with matrix tiles, the heads' products run on them too, their keys,
    // values and position projections gathered straight into the tiles' layout.
    bool m_tiledHeads = false;
    // Elsewhere in bf16, on the processor's bf16 dot product where it has one (pairedProduct), the
    // keys, values and position projections gathered in pairs of rows as it reads them.
    bool m_pairedHeads = false;
    // The subsampling works on channels-last images ([row][column][channel]), so that its 3×3
    // convolutions run across channels and its pointwise ones are plain products (with their
    // ReLU, in the products' precision). The 3×3 taps are held as [tap][channel]; the projection
    // reads each subsampled frame as [frequency][channel].
    std::vector<float> m_conv0Taps, m_conv2Taps, m_conv5Taps;
    std::span<const float> m_conv0_b, m_conv2_b, m_conv5_b;
    PackedLinear m_conv3, m_conv6;
    PackedLinear m_out;
    std::vector<Layer> m_layers;
    // The layers' position projections all read the same position encodings, so those of
    // m_positionGroupLayers consecutive layers run as one wide product (their weights side by
    // side): a few large products instead of one small one per layer.
    int m_positionGroupLayers = 1;
    std::vector<LayerProduct> m_positionGroups;
};
