#include "Speech/Encoder.h"

#include "Speech/ActivationProduct.h"
#include "Speech/HeadTasks.h"
#include "Speech/Kernels.h"
#include "Speech/MatrixTiles.h"
#include "Speech/PairedProduct.h"
#include "Speech/ParakeetConfig.h"
#include "Speech/SpeechError.h"
#include "Speech/TensorStore.h"
#include "Speech/VectorLoops.h"
#include "Speech/WeightMemory.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <omp.h>
#include <optional>

namespace {

// Query rows per attention task: a long take's heads split into blocks give every thread work,
// and each block's scores stay a few hundred kilobytes.
constexpr int attentionRowBlock = 64;
// Rows of the projections a head asks for ahead of gathering them (see gatherHead()).
constexpr int gatherAhead = 4;

// Adds the seconds since `start` to `into` (when timing) and restarts the clock.
void lap(double* into, std::chrono::steady_clock::time_point& start) {
    if (!into)
        return;
    const auto now = std::chrono::steady_clock::now();
    *into += std::chrono::duration<double>(now - start).count();
    start = now;
}

// Channels per task of the convolution module's GLU and depthwise convolution (see convolution()):
// a few cache lines per row, and at least four blocks where the width allows, so that a narrow
// model's module still gives the team tasks.
int channelBlock(int width) {
    for (int block : {64, 32, 16}) {
        if (width % block == 0 && width / block >= 4)
            return block;
    }
    return width % 16 == 0 ? 16 : width;
}

int halve(int n) {
    // Kernel 3, stride 2, padding 1: floor((n + 2 − 3) / 2) + 1, and nothing from nothing (C++'s
    // division truncates −1 / 2 to 0, which would make one frame out of none).
    return n > 0 ? (n - 1) / 2 + 1 : 0;
}

// The tile kernel's form of a layer product's epilogue, if it has one: the SiLU only ever feeds the
// next product, so its result is rounded to bf16 inside the kernel.
std::optional<TileLinear::Epilogue> tileEpilogue(PackedLinear::Epilogue epilogue) {
    switch (epilogue) {
    case PackedLinear::Epilogue::none:
        return TileLinear::Epilogue::none;
    case PackedLinear::Epilogue::silu:
        return TileLinear::Epilogue::siluBf16;
    case PackedLinear::Epilogue::accumulate:
        return TileLinear::Epilogue::accumulate;
    default:
        return std::nullopt;
    }
}

// Rows [part][head][r] of a weight (each `in` wide) and its bias, if any, reordered to
// [head][part][r].
void reorderHeadMajor(std::vector<float>& weight, std::vector<float>& bias, std::size_t parts,
                      std::size_t heads, std::int64_t in) {
    const std::size_t width = static_cast<std::size_t>(in), rows = weight.size() / width;
    const std::size_t perHead = rows / (parts * heads);
    std::vector<float> weights(weight.size()), biases(bias.size());
    for (std::size_t p = 0; p < parts; ++p)
        for (std::size_t h = 0; h < heads; ++h)
            for (std::size_t r = 0; r < perHead; ++r) {
                const std::size_t from = (p * heads + h) * perHead + r, to = (h * parts + p) * perHead + r;
                std::copy_n(weight.begin() + std::ptrdiff_t(from * width), width,
                            weights.begin() + std::ptrdiff_t(to * width));
                if (!bias.empty())
                    biases[to] = bias[from];
            }
    weight.swap(weights);
    bias.swap(biases);
}

} // namespace

int Encoder::subsampledLength(int frames) {
    return halve(halve(halve(frames)));
}

Encoder::Encoder(const ParakeetConfig& c, TensorStore& t, WeightPrecision precision, int positionGroupLayers,
                 int rowMultiple)
    : m_features(c.features), m_width(c.modelWidth), m_heads(c.heads),
      m_ff(c.modelWidth * c.feedForwardExpansion), m_channels(c.subsamplingChannels), m_kernel(c.convKernel),
      m_rowMultiple(rowMultiple > 0 ? rowMultiple : productRowMultiple(precision)), m_xscaling(c.xscaling),
      m_precision(resolvePrecision(precision)) {
    const std::int64_t d = m_width, ch = m_channels, ff = m_ff;
    const std::string pre = "encoder.pre_encode.";
    // Depthwise (or single-input) 3×3 taps [channel][1][3][3] as [tap][channel].
    auto taps = [&](const std::string& name) {
        const auto w = t.floats(name, {ch, 1, 3, 3});
        std::vector<float> out(w.size());
        for (std::size_t c = 0; c < static_cast<std::size_t>(ch); ++c)
            for (std::size_t k = 0; k < 9; ++k)
                out[k * static_cast<std::size_t>(ch) + c] = w[c * 9 + k];
        return out;
    };
    m_conv0Taps = taps(pre + "conv.0.weight");
    m_conv0_b = t.floats(pre + "conv.0.bias", {ch});
    m_conv2Taps = taps(pre + "conv.2.weight");
    m_conv2_b = t.floats(pre + "conv.2.bias", {ch});
    m_conv5Taps = taps(pre + "conv.5.weight");
    m_conv5_b = t.floats(pre + "conv.5.bias", {ch});
    const std::int64_t flat = ch * subsampledLength(m_features);
    // The products' weights are packed after all tensors are checked, each on one thread and
    // several at once (a packing is too short to share out). Each is widened (a checkpoint in
    // bf16 or fp16) or copied into its thread's buffer only inside its own job, and its pages of
    // the model file are given back right after: a 2B-parameter checkpoint in bf16 widened all at
    // once would need 8 GB.
    struct Weight {
        std::string name;
        std::vector<std::int64_t> shape;
    };
    struct PackJob {
        std::vector<Weight> parts; // row blocks of the weight, joined in order
        std::vector<float> bias;
        std::int64_t in, out;
        PackedLinear* target;
        PackedLinear::Epilogue epilogue;
        float scale;  // of weight and bias: a power of two, so exact in either precision
        int channels; // > 0: the input columns [channel][rest] are reordered to [rest][channel]
        TileLinear* tiled = nullptr; // set: packed for our tile kernel instead of target
        TileLinear::Epilogue tiledEpilogue = TileLinear::Epilogue::none;
        // > 0: the weight's rows are headMajorParts parts of this many blocks (heads) each,
        // reordered block by block ([part][block][row] to [block][part][row]).
        int headMajor = 0;
        std::size_t headMajorParts = 0;
    };
    std::vector<PackJob> jobs;
    using Epilogue = PackedLinear::Epilogue;
    auto weight = [&](const std::string& name, std::vector<std::int64_t> shape) {
        t.check(name, shape);
        return Weight{name, std::move(shape)};
    };
    auto pack = [&](PackedLinear& target, std::vector<Weight> parts, std::span<const float> bias,
                    std::int64_t in, std::int64_t out, Epilogue epilogue = Epilogue::none, float scale = 1.0f,
                    int channels = 0) {
        jobs.push_back({std::move(parts), std::vector<float>(bias.begin(), bias.end()), in, out, &target,
                        epilogue, scale, channels});
    };
    pack(m_conv3, {weight(pre + "conv.3.weight", {ch, ch, 1, 1})}, t.floats(pre + "conv.3.bias", {ch}), ch,
         ch, Epilogue::relu);
    pack(m_conv6, {weight(pre + "conv.6.weight", {ch, ch, 1, 1})}, t.floats(pre + "conv.6.bias", {ch}), ch,
         ch, Epilogue::relu);
    pack(m_out, {weight(pre + "out.weight", {d, flat})}, t.floats(pre + "out.bias", {d}), flat, d,
         Epilogue::none, 1.0f, m_channels);

    const bool bias = c.useBias;
    auto optionalBias = [&](const std::string& name, std::int64_t n) {
        return bias ? t.floats(name, {n}) : std::span<const float>();
    };
    // In bf16 on a processor with matrix tiles, the layers' products run on our own tile kernel.
    // Alternating layer by layer with oneDNN's kernels in one process, the layers took 1.25× less
    // time at 5 s and 1.17× at 30 s in Parakeet 0.6B, 1.35× and 1.14× in Cohere's 2B encoder; the
    // position projections, moved later, 1.05–1.28× less again.
    const bool tiles = m_precision == WeightPrecision::bf16 && TileLinear::available();
    m_tiledHeads = tiles && (d / m_heads) % matrixTiles::tileDepth == 0;
    m_pairedHeads = m_precision == WeightPrecision::bf16 && !m_tiledHeads && (d / m_heads) % 2 == 0 &&
                    pairedProduct::available();
    auto layerProduct = [&](LayerProduct& target, std::vector<Weight> parts, std::span<const float> bias,
                            std::int64_t in, std::int64_t out, Epilogue epilogue = Epilogue::none,
                            float scale = 1.0f) {
        pack(target.packed, std::move(parts), bias, in, out, epilogue, scale);
        if (tiles && tileEpilogue(epilogue) && TileLinear::fits(int(in), int(out))) {
            jobs.back().tiled = &target.tiled;
            jobs.back().tiledEpilogue = *tileEpilogue(epilogue);
        }
    };
    auto linear = [&](LayerProduct& target, const std::string& name, std::int64_t in, std::int64_t out,
                      bool convolution, Epilogue epilogue = Epilogue::none, float scale = 1.0f) {
        layerProduct(
            target,
            {convolution ? weight(name + ".weight", {out, in, 1}) : weight(name + ".weight", {out, in})},
            optionalBias(name + ".bias", out), in, out, epilogue, scale);
    };
    m_layers.reserve(static_cast<std::size_t>(std::max(0, c.layers)));
    // Wide enough for the library's full rate, narrow enough that a long take's projections of one
    // group stay a few megabytes.
    constexpr std::int64_t positionGroupColumns = 6144;
    m_positionGroupLayers = positionGroupLayers > 0
                                ? positionGroupLayers
                                : static_cast<int>(std::max<std::int64_t>(
                                      1, positionGroupColumns / std::max<std::int64_t>(1, d)));
    m_positionGroups.resize(static_cast<std::size_t>((std::max(0, c.layers) + m_positionGroupLayers - 1) /
                                                     m_positionGroupLayers));
    std::vector<Weight> positionWeights;
    for (int i = 0; i < c.layers; ++i) {
        const std::string p = "encoder.layers." + std::to_string(i) + ".";
        Layer& l = m_layers.emplace_back();
        for (auto [ffw, name] : {std::pair{&l.ff1, "feed_forward1"}, std::pair{&l.ff2, "feed_forward2"}}) {
            const std::string n = name;
            ffw->norm_w = t.floats(p + "norm_" + n + ".weight", {d});
            ffw->norm_b = t.floats(p + "norm_" + n + ".bias", {d});
            // The SiLU and the half-step residual run inside the products.
            linear(ffw->linear1, p + n + ".linear1", d, ff, false, Epilogue::silu);
            linear(ffw->linear2, p + n + ".linear2", ff, d, false, Epilogue::accumulate, 0.5f);
        }
        l.attNorm_w = t.floats(p + "norm_self_att.weight", {d});
        l.attNorm_b = t.floats(p + "norm_self_att.bias", {d});
        {
            std::vector<Weight> parts;
            std::vector<float> biases;
            for (const char* which : {"q", "k", "v"}) {
                const std::string name = p + "self_attn.linear_" + which;
                parts.push_back(weight(name + ".weight", {d, d}));
                const auto b = optionalBias(name + ".bias", d);
                biases.insert(biases.end(), b.begin(), b.end());
            }
            layerProduct(l.qkv, parts, biases, d, 3 * d);
            // On the tiles each thread writes a run of whole column pairs; with the columns head
            // by head, a team of as many threads as heads each writes exactly one head's queries,
            // keys and values, which the same thread then gathers (see HeadTasks).
            if (jobs.back().tiled) {
                jobs.back().headMajor = m_heads;
                jobs.back().headMajorParts = 3;
            }
        }
        linear(l.out, p + "self_attn.linear_out", d, d, false, Epilogue::accumulate);
        positionWeights.push_back(weight(p + "self_attn.linear_pos.weight", {d, d}));
        l.posBiasU = t.floats(p + "self_attn.pos_bias_u", {m_heads, d / m_heads});
        l.posBiasV = t.floats(p + "self_attn.pos_bias_v", {m_heads, d / m_heads});
        l.convNorm_w = t.floats(p + "norm_conv.weight", {d});
        l.convNorm_b = t.floats(p + "norm_conv.bias", {d});
        linear(l.pw1, p + "conv.pointwise_conv1", d, 2 * d, true);
        // On the tiles the GLU after it is the product's own epilogue. Elsewhere each block of
        // channels has its values and then its gates side by side, for the GLU block by block.
        const std::int64_t block = channelBlock(int(d));
        if (jobs.back().tiled) {
            jobs.back().tiledEpilogue = TileLinear::Epilogue::glu;
        } else {
            jobs.back().headMajor = int(d / block);
            jobs.back().headMajorParts = 2;
        }
        linear(l.pw2, p + "conv.pointwise_conv2", d, d, true, Epilogue::accumulate);
        const auto dw = t.floats(p + "conv.depthwise_conv.weight", {d, 1, m_kernel});
        const auto dwb = optionalBias(p + "conv.depthwise_conv.bias", d);
        const auto gamma = t.floats(p + "conv.batch_norm.weight", {d});
        const auto beta = t.floats(p + "conv.batch_norm.bias", {d});
        const auto mean = t.floats(p + "conv.batch_norm.running_mean", {d});
        const auto var = t.floats(p + "conv.batch_norm.running_var", {d});
        l.dw_w.resize(static_cast<std::size_t>(d * m_kernel));
        l.dw_b.resize(static_cast<std::size_t>(d));
        for (std::size_t ci = 0; ci < static_cast<std::size_t>(d); ++ci) {
            const float scale = gamma[ci] / std::sqrt(var[ci] + 1e-5f);
            const std::size_t b = ci / std::size_t(block), inBlock = ci % std::size_t(block);
            for (std::size_t k = 0; k < static_cast<std::size_t>(m_kernel); ++k)
                l.dw_w[(b * std::size_t(m_kernel) + k) * std::size_t(block) + inBlock] =
                    dw[ci * static_cast<std::size_t>(m_kernel) + k] * scale;
            l.dw_b[ci] = ((dwb.empty() ? 0.0f : dwb[ci]) - mean[ci]) * scale + beta[ci];
        }
        l.outNorm_w = t.floats(p + "norm_out.weight", {d});
        l.outNorm_b = t.floats(p + "norm_out.bias", {d});
    }

    for (std::size_t g = 0; g < m_positionGroups.size(); ++g) {
        const std::size_t first = g * static_cast<std::size_t>(m_positionGroupLayers);
        const std::size_t last =
            std::min(positionWeights.size(), first + static_cast<std::size_t>(m_positionGroupLayers));
        std::vector<Weight> parts(positionWeights.begin() + static_cast<std::ptrdiff_t>(first),
                                  positionWeights.begin() + static_cast<std::ptrdiff_t>(last));
        LayerProduct& group = m_positionGroups[g];
        const std::int64_t columns = d * static_cast<std::int64_t>(last - first);
        pack(group.packed, std::move(parts), {}, d, columns);
        // Its results only feed the heads' bf16 products.
        if (tiles && TileLinear::fits(int(d), int(columns))) {
            jobs.back().tiled = &group.tiled;
            jobs.back().tiledEpilogue = TileLinear::Epilogue::bf16;
        }
    }

    packInParallel(
        jobs.size(),
        [&](std::size_t i, std::vector<float>& joined) {
            PackJob& job = jobs[i];
            // Read the mapped weights once, in order, into a plain buffer: the packing reads them
            // across rows, which straight from the map costs a page fault after another.
            joined.clear();
            for (const Weight& part : job.parts)
                t.appendFloats(part.name, part.shape, joined);
            if (job.channels > 0) {
                const std::size_t in = static_cast<std::size_t>(job.in);
                const std::size_t channels = static_cast<std::size_t>(job.channels), rest = in / channels;
                std::vector<float> row(in);
                for (std::size_t r = 0; r < static_cast<std::size_t>(job.out); ++r) {
                    float* weights = joined.data() + r * in;
                    for (std::size_t c = 0; c < channels; ++c)
                        for (std::size_t f = 0; f < rest; ++f)
                            row[f * channels + c] = weights[c * rest + f];
                    std::copy(row.begin(), row.end(), weights);
                }
            }
            if (job.headMajor > 0)
                reorderHeadMajor(joined, job.bias, job.headMajorParts, std::size_t(job.headMajor), job.in);
            if (job.scale != 1.0f) {
                for (float& v : joined)
                    v *= job.scale;
                for (float& v : job.bias)
                    v *= job.scale;
            }
            if (job.tiled)
                *job.tiled = TileLinear(joined, job.bias, int(job.in), int(job.out), job.tiledEpilogue);
            else
                *job.target =
                    PackedLinear(joined, job.bias, int(job.in), int(job.out), m_precision, job.epilogue);
        },
        [&](std::size_t i) {
            for (const Weight& part : jobs[i].parts)
                t.release(part.name);
        });
}

std::size_t Encoder::packedWeightBytes() const {
    std::size_t bytes = m_conv3.weightBytes() + m_conv6.weightBytes() + m_out.weightBytes();
    for (const Layer& l : m_layers) {
        for (const LayerProduct* p :
             {&l.ff1.linear1, &l.ff1.linear2, &l.ff2.linear1, &l.ff2.linear2, &l.qkv, &l.out, &l.pw1, &l.pw2})
            bytes += p->weightBytes();
    }
    for (const LayerProduct& group : m_positionGroups)
        bytes += group.weightBytes();
    return bytes;
}

Matrix Encoder::subsample(const Matrix& features) const {
    const VectorLoops& loops = vectorLoops();
    const int frames = features.cols, bands = m_features, c = m_channels;
    // The feature matrix is [features][frames]; the convolutions see it as a frames × features
    // image.
    const auto image = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(frames) *
                                                               static_cast<std::size_t>(bands));
#pragma omp parallel for schedule(static)
    for (int f = 0; f < frames; ++f)
        for (int m = 0; m < bands; ++m)
            image[static_cast<std::size_t>(f) * bands + static_cast<std::size_t>(m)] = features.row(m)[f];

    // The first convolution (one input channel) and the first depthwise one, row by row: the
    // first one's output, the largest of all, only ever lives in three rows per thread. Each
    // thread takes a run of output rows, so consecutive rows share a first-convolution row. In
    // bf16 each depthwise convolution's rows are rounded for the pointwise product as they are
    // made, and the second pointwise product rounds its own result for the projection: the
    // products would otherwise round each input in a pass of its own, over the take's largest
    // buffers.
    const bool bf16 = m_precision == WeightPrecision::bf16;
    const int h1 = halve(frames), w1 = halve(bands), h2 = halve(h1), w2 = halve(w1);
    const std::size_t rowFloats = static_cast<std::size_t>(c);
    const std::size_t depthSize = static_cast<std::size_t>(h2 * w2) * rowFloats;
    const auto depth = std::make_unique_for_overwrite<float[]>(bf16 ? 0 : depthSize);
    const auto depthRounded = std::make_unique_for_overwrite<std::uint16_t[]>(bf16 ? depthSize : 0);
#pragma omp parallel
    {
        const std::size_t rowSize = static_cast<std::size_t>(w1) * static_cast<std::size_t>(c);
        std::vector<float> ring(3 * rowSize);
        std::vector<float> made(bf16 ? static_cast<std::size_t>(w2) * rowFloats : 0);
        int held[3] = {-1, -1, -1};
        auto firstRow = [&](int y) -> const float* {
            if (y < 0 || y >= h1)
                return nullptr;
            const int slot = y % 3;
            float* row = ring.data() + static_cast<std::size_t>(slot) * rowSize;
            if (held[slot] != y) {
                const float* in[3];
                for (int k = 0; k < 3; ++k) {
                    const int at = 2 * y - 1 + k;
                    in[k] =
                        at >= 0 && at < frames ? image.get() + static_cast<std::size_t>(at) * bands : nullptr;
                }
                loops.conv3x3s2Row(in, bands, c, true, m_conv0Taps.data(), m_conv0_b.data(), true, row);
                held[slot] = y;
            }
            return row;
        };
#pragma omp for schedule(static)
        for (int y = 0; y < h2; ++y) {
            const float* in[3] = {firstRow(2 * y - 1), firstRow(2 * y), firstRow(2 * y + 1)};
            const std::size_t at = static_cast<std::size_t>(y * w2) * rowFloats;
            loops.conv3x3s2Row(in, w1, c, false, m_conv2Taps.data(), m_conv2_b.data(), false,
                               bf16 ? made.data() : depth.get() + at);
            if (bf16)
                loops.roundToBf16(made.data(), static_cast<long>(made.size()), depthRounded.get() + at);
        }
    }
    // The projection at the end runs on rows padded as the layers' products are (see layers()).
    const int h3 = halve(h2), w3 = halve(w2), rows = productRows(h3);
    const auto point = std::make_unique_for_overwrite<float[]>(
        static_cast<std::size_t>(std::max(h2 * w2, bf16 ? 0 : rows * w3)) * rowFloats);
    if (bf16)
        m_conv3.applyBf16(depthRounded.get(), h2 * w2, point.get());
    else
        m_conv3.apply(depth.get(), h2 * w2, point.get());

    const std::size_t depth2Size = static_cast<std::size_t>(h3 * w3) * rowFloats;
    const auto depth2 = std::make_unique_for_overwrite<float[]>(bf16 ? 0 : depth2Size);
    const auto depth2Rounded = std::make_unique_for_overwrite<std::uint16_t[]>(bf16 ? depth2Size : 0);
#pragma omp parallel
    {
        std::vector<float> made(bf16 ? static_cast<std::size_t>(w3) * rowFloats : 0);
#pragma omp for schedule(static)
        for (int y = 0; y < h3; ++y) {
            const float* in[3];
            for (int k = 0; k < 3; ++k) {
                const int at = 2 * y - 1 + k;
                in[k] = at >= 0 && at < h2 ? point.get() + static_cast<std::size_t>(at * w2) * rowFloats
                                           : nullptr;
            }
            const std::size_t at = static_cast<std::size_t>(y * w3) * rowFloats;
            loops.conv3x3s2Row(in, w2, c, false, m_conv5Taps.data(), m_conv5_b.data(), false,
                               bf16 ? made.data() : depth2.get() + at);
            if (bf16)
                loops.roundToBf16(made.data(), static_cast<long>(made.size()), depth2Rounded.get() + at);
        }
    }
    // Each frame's [frequency][channel] values in a row: the projection's weights were reordered
    // to read them so. The padded rows are zeros.
    Matrix out(rows, m_width);
    const std::size_t used = static_cast<std::size_t>(h3 * w3) * rowFloats,
                      padded = static_cast<std::size_t>(rows * w3) * rowFloats;
    if (bf16) {
        const auto pointRounded = std::make_unique_for_overwrite<std::uint16_t[]>(padded);
        m_conv6.applyBf16(depth2Rounded.get(), h3 * w3, pointRounded.get());
        std::fill(pointRounded.get() + used, pointRounded.get() + padded, std::uint16_t{0});
        m_out.applyBf16(pointRounded.get(), rows, out.data.data());
    } else {
        m_conv6.apply(depth2.get(), h3 * w3, point.get());
        std::fill(point.get() + used, point.get() + padded, 0.0f);
        m_out.apply(point.get(), rows, out.data.data());
    }
    out.rows = h3;
    out.data.resize(static_cast<std::size_t>(h3) * static_cast<std::size_t>(m_width));
    return out;
}

int Encoder::productRows(int frames) const {
    return (frames + m_rowMultiple - 1) / m_rowMultiple * m_rowMultiple;
}

Encoder::Workspace::Workspace(int t, int rows, int spanRows, int d, int heads, int ff, int positionColumns,
                              bool bf16, bool tiledHeads, int slots)
    : frames(t), hidden(bf16 ? 0 : rows, ff), context(bf16 ? 0 : rows, d),
      p(bf16 ? 0 : spanRows, positionColumns), pColumns(positionColumns) {
    auto count = [](int r, int c) { return static_cast<std::size_t>(r) * static_cast<std::size_t>(c); };
    // Each buffer starts on a cache line; in bf16 the block ends on a huge page.
    constexpr std::size_t line = 64, hugePage = std::size_t{2} << 20;
    auto lines = [](std::size_t bytes) { return (bytes + line - 1) / line * line; };
    FloatRows* floatRows[] = {&normed, &scratch, &qkv};
    const int floatColumns[] = {d, d, 3 * d};
    std::span<std::uint16_t>* rounded[] = {&normedRounded,  &positionsRounded, &hiddenRounded,
                                           &scratchRounded, &contextRounded,   &pRounded};
    const std::size_t roundedSizes[] = {count(rows, d), count(spanRows, d), count(rows, ff),
                                        count(rows, d), count(rows, d),     count(spanRows, positionColumns)};
    std::size_t bytes = 0;
    for (int cols : floatColumns)
        bytes += lines(count(rows, cols) * sizeof(float));
    if (!bf16) {
        floats.resize(bytes / sizeof(float));
    } else {
        for (std::size_t size : roundedSizes)
            bytes += lines(size * sizeof(std::uint16_t));
        memory = std::make_unique<WeightMemory>((bytes + hugePage - 1) / hugePage * hugePage);
    }
    auto* next = bf16 ? static_cast<char*>(memory->data()) : reinterpret_cast<char*>(floats.data());
    for (std::size_t i = 0; i < std::size(floatRows); ++i) {
        *floatRows[i] = {reinterpret_cast<float*>(next), rows, floatColumns[i]};
        next += lines(count(rows, floatColumns[i]) * sizeof(float));
    }
    for (std::size_t i = 0; bf16 && i < std::size(rounded); ++i) {
        *rounded[i] = {reinterpret_cast<std::uint16_t*>(next), roundedSizes[i]};
        next += lines(roundedSizes[i] * sizeof(std::uint16_t));
    }
    const int dk = d / heads, block = std::min(t, attentionRowBlock);
    for (int i = 0; i < heads; ++i)
        this->heads.push_back({Matrix(bf16 ? 1 : t, dk), Matrix(bf16 ? 1 : t, dk), {}, {}, {}, {}, {}});
    if (!tiledHeads) {
        for (int i = 0; i < slots; ++i)
            this->slots.push_back(
                {Matrix(block, t), Matrix(block, t + block - 1), {}, Matrix(bf16 ? block : 0, dk)});
        return;
    }
    // A block's position products start at the block of 32 distances its first one lies in.
    using matrixTiles::roundedUp, matrixTiles::blockRows;
    const int paddedFrames = roundedUp(t, blockRows), paddedBlock = roundedUp(block, blockRows),
              paddedReach = roundedUp(t + block - 1, blockRows) + blockRows;
    for (int i = 0; i < slots; ++i) {
        ScoreSlot slot{
            Matrix(paddedBlock, paddedFrames), Matrix(paddedBlock, paddedReach), {}, Matrix(paddedBlock, dk)};
        slot.probabilities.resize(static_cast<std::size_t>(paddedBlock) *
                                  static_cast<std::size_t>(paddedFrames));
        slot.scoreColumns = paddedFrames;
        slot.positionColumns = paddedReach;
        this->slots.push_back(std::move(slot));
    }
}

void Encoder::normRows(const Matrix& x, std::span<const float> gamma, std::span<const float> beta,
                       Workspace& w) const {
    const int t = x.rows, d = m_width;
    if (m_precision != WeightPrecision::bf16) {
        kernels::layerNorm(x.data.data(), t, d, gamma.data(), beta.data(), w.normed.data);
        return;
    }
    // Each row rounded for the product right after its normalisation, while it is in the cache,
    // and in the same parallel loop.
    const VectorLoops& loops = vectorLoops();
#pragma omp parallel for schedule(static)
    for (int r = 0; r < t; ++r) {
        loops.layerNorm(x.row(r), d, gamma.data(), beta.data(), w.normed.row(r));
        loops.roundToBf16(w.normed.row(r), d, w.normedRounded.data() + static_cast<long>(r) * d);
    }
}

void Encoder::applyNormed(const LayerProduct& linear, Workspace& w, float* y) const {
    if (m_precision == WeightPrecision::bf16)
        linear.applyBf16(w.normedRounded.data(), w.normed.rows, y);
    else
        linear.apply(w.normed.data, w.normed.rows, y);
}

void Encoder::feedForward(const FeedForward& ff, Matrix& x, Workspace& w, bool normed) const {
    if (!normed)
        normRows(x, ff.norm_w, ff.norm_b, w);
    const int t = x.rows;
    if (m_precision == WeightPrecision::bf16) {
        // The hidden rows only feed the second product: the first rounds them itself, with its SiLU.
        ff.linear1.applyBf16(w.normedRounded.data(), t, w.hiddenRounded.data());
        ff.linear2.applyBf16(w.hiddenRounded.data(), t, x.data.data()); // x += ½ · (… + bias)
        return;
    }
    ff.linear1.apply(w.normed.data, t, w.hidden.data.data()); // with its SiLU
    ff.linear2.apply(w.hidden.data.data(), t, x.data.data()); // x += ½ · (… + bias)
}

void Encoder::projectPositions(int group, const Matrix& positions, Workspace& w) const {
    const LayerProduct& projection = m_positionGroups[static_cast<std::size_t>(group)];
    const int span = positions.rows, ld = w.pColumns;
    if (m_precision == WeightPrecision::bf16) {
        projection.applyBf16(w.positionsRounded.data(), span, w.pRounded.data());
    } else {
        projection.packed.apply(positions.data.data(), span, m_width, w.p.data.data(), ld);
    }
}

void Encoder::attention(const Layer& l, int inGroup, Matrix& x, Workspace& w, PartTimings* timings) const {
    auto clock = std::chrono::steady_clock::now();
    const int t = w.frames;
    normRows(x, l.attNorm_w, l.attNorm_b, w);
    applyNormed(l.qkv, w, w.qkv.data);
    const bool bf16 = m_precision == WeightPrecision::bf16;
    lap(timings ? &timings->attentionInput : nullptr, clock);
    const int block = std::min(t, attentionRowBlock), blocks = (t + block - 1) / block;
    // Each product on one thread: a head's products are too small to share out, and the heads
    // and their blocks of query rows are independent. Blocks give the threads more tasks than the
    // heads alone, and each block computes only the relative distances its rows reach.
    HeadTasks tasks(m_heads, blocks);
    const int slots = static_cast<int>(w.slots.size());
#pragma omp parallel num_threads(slots)
    {
        Workspace::ScoreSlot& slot = w.slots[static_cast<std::size_t>(omp_get_thread_num())];
        tasks.run([&](int h) { gatherHead(l, inGroup, h, w); },
                  [&](int h, int b) {
                      attendRows(inGroup, h, b * block, std::min(block, t - b * block), w, slot);
                  });
    }
    lap(timings ? &timings->heads : nullptr, clock);
    if (bf16)
        l.out.applyBf16(w.contextRounded.data(), x.rows, x.data.data()); // x += …
    else
        l.out.apply(w.context.data.data(), x.rows, x.data.data());
    lap(timings ? &timings->attentionOutput : nullptr, clock);
}

void Encoder::gatherHead(const Layer& l, int inGroup, int h, Workspace& w) const {
    const int t = w.frames, d = m_width, dk = d / m_heads, span = 2 * t - 1;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
    const VectorLoops& loops = vectorLoops();
    const bool bf16 = m_precision == WeightPrecision::bf16;
    Workspace::HeadOperands& head = w.heads[static_cast<std::size_t>(h)];
    const float* u = l.posBiasU.data() + h * dk;
    const float* bv = l.posBiasV.data() + h * dk;
    // In bf16 the heads' products run on the matrix tiles, on the bf16 dot product or on oneDNN,
    // from rounded operands; in fp32 they stay on the BLAS, which was the faster here. A head
    // gathers its keys, values and position projections into rows of its own as it rounds them:
    // for oneDNN dense rows (read in place, with the rows of all heads between, oneDNN multiplies
    // them with its general kernels rather than its fastest: on AMX, about 1.4× slower), for the
    // tiles and the dot product their layouts, made once per head and layer rather than by each
    // block of query rows. On the tiles the heads took 1.7–2.0× less time than on oneDNN at 5 s,
    // 1.2× at 30 s. The operands are made (and their pages first written) by the thread that fills
    // them; on the tiles every count of rows and columns is rounded up to 32, the rows and columns
    // past the frames left the zeros they were made as.
    if (bf16) {
        using matrixTiles::roundedUp, matrixTiles::blockRows;
        // In pairs of frames the values hold a whole pair for an odd count.
        const int frames = m_tiledHeads ? roundedUp(t, blockRows) : m_pairedHeads ? t + t % 2 : t;
        const int distances = m_tiledHeads ? roundedUp(span, blockRows) : span;
        const std::size_t size = static_cast<std::size_t>(frames) * static_cast<std::size_t>(dk);
        head.quRounded.resize(size);
        head.qvRounded.resize(size);
        head.keys.resize(size);
        head.values.resize(size);
        head.positions.resize(static_cast<std::size_t>(distances) * static_cast<std::size_t>(dk));
    }
    // The tiles' product writes the columns head by head (see the constructor), oneDNN's and the
    // BLAS's as the framework orders them: all queries, then all keys, then all values.
    const bool headMajor = static_cast<bool>(l.qkv.tiled);
    const int query = headMajor ? 3 * h * dk : h * dk, key = headMajor ? dk : d, value = 2 * key;
    // On the tiles, a block of 32 frames' keys and values is rounded here first, then packed.
    using matrixTiles::tileDepth, matrixTiles::tileColumns;
    // For the dot product all frames' keys and values are rounded here first, then set in pairs;
    // the keys' rows then hold the position projections (see below).
    std::vector<std::uint16_t> keys, values;
    if (m_tiledHeads || m_pairedHeads) {
        keys.resize(static_cast<std::size_t>(m_tiledHeads ? tileDepth : span) * static_cast<std::size_t>(dk));
        values.resize(static_cast<std::size_t>(m_tiledHeads ? tileDepth : t) * static_cast<std::size_t>(dk));
    }
    const int frameBlocks = matrixTiles::roundedUp(t, tileDepth) / tileDepth;
    for (int i = 0; i < t; ++i) {
        const float* row = w.qkv.row(i) + query;
        // The head's part of a row lies in a page of its own (the rows are all heads' queries, keys
        // and values wide), where the processor's own prefetching stops: asked for a few rows
        // ahead, a 30 s take's heads took 2–7% less time.
        if (i + gatherAhead < t) {
            const float* ahead = w.qkv.row(i + gatherAhead) + query;
            for (int j = 0; j < dk; j += 16) {
                __builtin_prefetch(ahead + j);
                if (bf16) {
                    __builtin_prefetch(ahead + key + j);
                    __builtin_prefetch(ahead + value + j);
                }
            }
        }
        // The queries with each bias, scaled here rather than in the products; in bf16 each row
        // is rounded as it is made, in the one row the fp32 queries then have.
        float* qu = head.qu.row(bf16 ? 0 : i);
        float* qv = head.qv.row(bf16 ? 0 : i);
        for (int j = 0; j < dk; ++j) {
            qu[j] = (row[j] + u[j]) * scale;
            qv[j] = (row[j] + bv[j]) * scale;
        }
        if (!bf16)
            continue;
        const long at = static_cast<long>(i) * dk;
        loops.roundToBf16(qu, dk, head.quRounded.data() + at);
        loops.roundToBf16(qv, dk, head.qvRounded.data() + at);
        if (m_tiledHeads) {
            // Keys are the columns of the content product (frame i its column i); values the
            // inputs of the context product (frame i its input i).
            const int inBlock = i % tileDepth, block = i - inBlock;
            loops.roundToBf16(row + key, dk, keys.data() + inBlock * dk);
            loops.roundToBf16(row + value, dk, values.data() + inBlock * dk);
            if (inBlock + 1 < tileDepth && i + 1 < t)
                continue;
            const int count = inBlock + 1;
            for (int group = 0; group < count; group += tileColumns)
                matrixTiles::packColumns(keys.data() + group * dk, dk, std::min(tileColumns, count - group),
                                         dk, block + group, head.keys.data());
            matrixTiles::packInputs(values.data(), dk, count, dk, block, frameBlocks, head.values.data());
        } else if (m_pairedHeads) {
            loops.roundToBf16(row + key, dk, keys.data() + at);
            loops.roundToBf16(row + value, dk, values.data() + at);
        } else {
            loops.roundToBf16(row + key, dk, head.keys.data() + at);
            loops.roundToBf16(row + value, dk, head.values.data() + at);
        }
    }
    if (!bf16)
        return;
    // Keys are the columns of the content product, values the rows of the context product.
    if (m_pairedHeads) {
        pairedProduct::pairColumns(keys.data(), dk, t, dk, head.keys.data(), t);
        pairedProduct::pairRows(values.data(), dk, t, dk, head.values.data());
    }
    const long pAt = static_cast<long>(inGroup) * d + h * dk;
    const std::uint16_t* projected = w.pRounded.data() + pAt;
    if (m_tiledHeads) {
        for (int i = 0; i < span; i += tileColumns)
            matrixTiles::packColumns(projected + static_cast<long>(i) * w.pColumns, w.pColumns,
                                     std::min(tileColumns, span - i), dk, i, head.positions.data());
        return;
    }
    if (m_pairedHeads) {
        // Through dense rows: the projections' rows lie a whole number of pages apart (all the
        // group's heads between), where 16 of them share one set of the first-level cache.
        for (int i = 0; i < span; ++i)
            std::copy_n(projected + static_cast<long>(i) * w.pColumns, dk,
                        keys.data() + static_cast<long>(i) * dk);
        pairedProduct::pairColumns(keys.data(), dk, span, dk, head.positions.data(), span);
        return;
    }
    for (int i = 0; i < span; ++i)
        std::copy_n(projected + static_cast<long>(i) * w.pColumns, dk,
                    head.positions.data() + static_cast<long>(i) * dk);
}

void Encoder::attendRows(int inGroup, int h, int first, int rows, Workspace& w,
                         Workspace::ScoreSlot& slot) const {
    if (m_tiledHeads) {
        attendRowsOnTiles(h, first, rows, w, slot);
        return;
    }
    const int t = w.frames, d = m_width, dk = d / m_heads, ld = 3 * d, ldp = w.pColumns;
    const long pAt = static_cast<long>(inGroup) * d + h * dk;
    const VectorLoops& loops = vectorLoops();
    const bool bf16 = m_precision == WeightPrecision::bf16;
    const Workspace::HeadOperands& head = w.heads[static_cast<std::size_t>(h)];
    float* content = slot.content.data.data();
    float* position = slot.position.data.data();
    // Row i's position scores start at relative distance t-1-i (the framework's rel_shift), so
    // the block's rows reach the t-1+rows distances from t-first-rows on.
    const int from = t - first - rows, reach = t - 1 + rows;
    // content = qu · keysᵀ, position = qv · positionsᵀ. The dot product reads the probabilities
    // in pairs of frames: for an odd count each row ends in a zero.
    const int probabilityColumns = m_pairedHeads ? t + t % 2 : t;
    if (bf16) {
        const std::uint16_t* qu = head.quRounded.data() + static_cast<long>(first) * dk;
        const std::uint16_t* qv = head.qvRounded.data() + static_cast<long>(first) * dk;
        if (m_pairedHeads) {
            pairedProduct::multiply(rows, t, dk, qu, dk, head.keys.data(), t, content, t);
            pairedProduct::multiply(rows, reach, dk, qv, dk, head.positions.data() + 2L * from, 2 * t - 1,
                                    position, reach);
        } else {
            activationProduct(rows, t, dk, {qu, dk, 1}, {head.keys.data(), 1, dk}, true, content, t);
            activationProduct(rows, reach, dk, {qv, dk, 1},
                              {head.positions.data() + static_cast<long>(from) * dk, 1, dk}, true, position,
                              reach);
        }
        slot.probabilities.resize(static_cast<std::size_t>(rows) *
                                  static_cast<std::size_t>(probabilityColumns));
    } else {
        kernels::gemmNT(rows, t, dk, 1.0f, head.qu.row(first), dk, w.qkv.data + d + h * dk, ld, 0.0f, content,
                        t);
        kernels::gemmNT(rows, reach, dk, 1.0f, head.qv.row(first), dk,
                        w.p.data.data() + static_cast<long>(from) * ldp + pAt, ldp, 0.0f, position, reach);
    }
    for (int r = 0; r < rows; ++r) {
        float* scores = content + static_cast<long>(r) * t;
        loops.softmax(scores, position + static_cast<long>(r) * reach + (rows - 1 - r), t);
        if (!bf16)
            continue;
        std::uint16_t* probabilities = slot.probabilities.data() + static_cast<long>(r) * probabilityColumns;
        loops.roundToBf16(scores, t, probabilities);
        if (probabilityColumns > t)
            probabilities[t] = 0;
    }
    if (bf16) {
        if (m_pairedHeads)
            pairedProduct::multiply(rows, dk, t, slot.probabilities.data(), probabilityColumns,
                                    head.values.data(), dk, slot.context.data.data(), dk);
        else
            activationProduct(rows, dk, t, {slot.probabilities.data(), t, 1}, {head.values.data(), dk, 1},
                              true, slot.context.data.data(), dk);
        for (int r = 0; r < rows; ++r)
            loops.roundToBf16(slot.context.row(r), dk,
                              w.contextRounded.data() + static_cast<long>(first + r) * d + h * dk);
    } else {
        kernels::gemmNN(rows, dk, t, content, t, w.qkv.data + 2 * d + h * dk, ld, 0.0f,
                        w.context.row(first) + h * dk, d);
    }
}

void Encoder::attendRowsOnTiles(int h, int first, int rows, Workspace& w, Workspace::ScoreSlot& slot) const {
    using matrixTiles::blockRows, matrixTiles::blockColumns, matrixTiles::tileDepth;
    const int t = w.frames, d = m_width, dk = d / m_heads;
    const int ldc = slot.scoreColumns, ldp = slot.positionColumns;
    const int rowBlocks = matrixTiles::roundedUp(rows, blockRows) / blockRows;
    const VectorLoops& loops = vectorLoops();
    const Workspace::HeadOperands& head = w.heads[static_cast<std::size_t>(h)];
    float* content = slot.content.data.data();
    float* position = slot.position.data.data();
    // As in attendRows(), from the block of 32 distances the first one lies in.
    const int from = t - first - rows, reach = t - 1 + rows, start = from / blockColumns * blockColumns;
    const int positionPairs = matrixTiles::roundedUp(from + reach - start, blockColumns) / blockColumns;
    matrixTiles::multiply(rowBlocks, ldc / blockColumns, dk / tileDepth,
                          head.quRounded.data() + static_cast<long>(first) * dk, dk, head.keys.data(),
                          content, ldc);
    matrixTiles::multiply(
        rowBlocks, positionPairs, dk / tileDepth, head.qvRounded.data() + static_cast<long>(first) * dk, dk,
        head.positions.data() + matrixTiles::packedIndex(0, start, dk / tileDepth), position, ldp);
    // The probabilities' columns past the frames stay the zeros they were made as.
    for (int r = 0; r < rows; ++r) {
        float* scores = content + static_cast<long>(r) * ldc;
        loops.softmax(scores, position + static_cast<long>(r) * ldp + (from - start) + (rows - 1 - r), t);
        loops.roundToBf16(scores, t, slot.probabilities.data() + static_cast<long>(r) * ldc);
    }
    matrixTiles::multiply(rowBlocks, dk / blockColumns, ldc / tileDepth, slot.probabilities.data(), ldc,
                          head.values.data(), slot.context.data.data(), dk);
    for (int r = 0; r < rows; ++r)
        loops.roundToBf16(slot.context.row(r), dk,
                          w.contextRounded.data() + static_cast<long>(first + r) * d + h * dk);
}

void Encoder::convolution(const Layer& l, Matrix& x, Workspace& w) const {
    Workspace::FloatRows& normed = w.normed;
    Workspace::FloatRows& scratch = w.scratch;
    Matrix& gates = w.gates;
    const int t = x.rows, d = m_width;
    normRows(x, l.convNorm_w, l.convNorm_b, w);
    // On the tiles the product gates its own results (the GLU) into normed, which it no longer
    // reads: it multiplies the rounded rows.
    const bool gated = static_cast<bool>(l.pw1.tiled);
    if (gated) {
        l.pw1.tiled.apply(w.normedRounded.data(), t, normed.data);
    } else {
        // The product's ungated rows, made by the first layer that needs them (none on the tiles).
        if (gates.rows != t)
            gates = Matrix(t, 2 * d);
        applyNormed(l.pw1, w, gates.data.data());
    }
    const VectorLoops& loops = vectorLoops();
    const bool bf16 = m_precision == WeightPrecision::bf16;
    const int frames = w.frames, block = channelBlock(d), blocks = d / block, half = m_kernel / 2;
    // Each task takes a block of channels over a run of frames: the depthwise convolution reads
    // only its own channels, so the GLU it convolves is made by the same thread, for its frames
    // and the kernel's reach around them, in a buffer of its own; in bf16 each output is rounded
    // for the last product while it is in the cache.
    constexpr int chunk = 128;
    const int chunks = (frames + chunk - 1) / chunk;
#pragma omp parallel
    {
        std::vector<float> made(static_cast<std::size_t>(std::min(frames, chunk + 2 * half)) *
                                static_cast<std::size_t>(block));
#pragma omp for schedule(static)
        for (int task = 0; task < blocks * chunks; ++task) {
            const int b = task % blocks, c0 = b * block;
            const int first = task / blocks * chunk, last = std::min(frames, first + chunk);
            const int from = std::max(0, first - half), to = std::min(frames, last + half);
            for (int f = from; f < to; ++f) {
                float* row = made.data() + static_cast<long>(f - from) * block;
                if (gated)
                    std::copy_n(normed.row(f) + c0, block, row);
                else
                    loops.glu(gates.row(f) + 2 * c0, block, row);
            }
            const float* taps = l.dw_w.data() + static_cast<long>(b) * m_kernel * block;
            for (int f = first; f < last; ++f) {
                float* out = scratch.row(f) + c0;
                loops.depthwiseSilu(made.data(), to - from, block, f - from, taps, m_kernel,
                                    l.dw_b.data() + c0, out);
                if (bf16)
                    loops.roundToBf16(out, block, w.scratchRounded.data() + static_cast<long>(f) * d + c0);
            }
        }
    }
    if (bf16)
        l.pw2.applyBf16(w.scratchRounded.data(), t, x.data.data()); // x += …
    else
        l.pw2.apply(scratch.data, t, x.data.data());
}

void Encoder::outputNorm(const Layer& l, const FeedForward* next, Matrix& x, Workspace& w) const {
    const int t = x.rows, d = m_width;
    const VectorLoops& loops = vectorLoops();
    const bool bf16 = m_precision == WeightPrecision::bf16;
#pragma omp parallel for schedule(static)
    for (int r = 0; r < t; ++r) {
        loops.layerNorm(x.row(r), d, l.outNorm_w.data(), l.outNorm_b.data(), x.row(r));
        if (!next)
            continue;
        loops.layerNorm(x.row(r), d, next->norm_w.data(), next->norm_b.data(), w.normed.row(r));
        if (bf16)
            loops.roundToBf16(w.normed.row(r), d, w.normedRounded.data() + static_cast<long>(r) * d);
    }
}

Matrix Encoder::forward(const Matrix& features,
                        const std::function<void(int, const Matrix&)>& afterLayer) const {
    return layers(subsample(features), afterLayer);
}

Matrix Encoder::layers(Matrix x, const std::function<void(int, const Matrix&)>& afterLayer,
                       PartTimings* timings) const {
    const int t = x.rows, d = m_width;
    if (t == 0)
        return x;
    // The products run on more rows than there are frames where that is faster; see Workspace.
    x.rows = productRows(t);
    x.data.resize(static_cast<std::size_t>(x.rows) * static_cast<std::size_t>(d));
    auto clock = std::chrono::steady_clock::now();
    auto part = [&](double PartTimings::*member) { lap(timings ? &(timings->*member) : nullptr, clock); };
    if (m_xscaling) {
        const float scale = std::sqrt(static_cast<float>(d));
        for (float& v : x.data)
            v *= scale;
    }
    // Sinusoidal encodings of the relative distances t-1 … -(t-1).
    std::vector<float> frequencies(static_cast<std::size_t>(d / 2));
    for (int i = 0; i < d; i += 2)
        frequencies[static_cast<std::size_t>(i / 2)] =
            std::exp(static_cast<float>(i) * -(std::log(10000.0f) / static_cast<float>(d)));
    const bool bf16 = m_precision == WeightPrecision::bf16;
    Matrix positions(productRows(2 * t - 1), d);
    const int groupColumns = m_positionGroups.empty() ? d : m_positionGroups.front().out();
    Workspace work(t, x.rows, positions.rows, d, m_heads, m_ff, groupColumns, bf16, m_tiledHeads,
                   std::max(1, omp_get_max_threads()));
    // The same for every layer: rounded once, row by row as each is made. A distance and its
    // opposite share their sines but for the sign and their cosines exactly (the product of the
    // distance and a frequency is the same number with its sign), so each pair is computed once:
    // row r holds distance t-1-r, row 2t-2-r its opposite.
    const VectorLoops& loops = vectorLoops();
#pragma omp parallel for schedule(static)
    for (int r = 0; r < t; ++r) {
        const float distance = static_cast<float>(t - 1 - r);
        const int opposite = 2 * t - 2 - r;
        float* row = positions.row(r);
        for (int i = 0; i < d; i += 2) {
            const float frequency = frequencies[static_cast<std::size_t>(i / 2)];
            row[i] = std::sin(distance * frequency);
            row[i + 1] = std::cos(distance * frequency);
        }
        if (opposite != r) {
            float* mirrored = positions.row(opposite);
            for (int i = 0; i < d; i += 2) {
                mirrored[i] = -row[i];
                mirrored[i + 1] = row[i + 1];
            }
        }
        if (!bf16)
            continue;
        loops.roundToBf16(row, d, work.positionsRounded.data() + static_cast<long>(r) * d);
        if (opposite != r)
            loops.roundToBf16(positions.row(opposite), d,
                              work.positionsRounded.data() + static_cast<long>(opposite) * d);
    }
    part(&PartTimings::setUp);
    for (std::size_t i = 0; i < m_layers.size(); ++i) {
        const Layer& l = m_layers[i];
        const int group = static_cast<int>(i) / m_positionGroupLayers;
        const int inGroup = static_cast<int>(i) % m_positionGroupLayers;
        // The first layer normalises its own input; each later one's first norm ran with the
        // previous layer's output norm.
        feedForward(l.ff1, x, work, i > 0);
        part(&PartTimings::feedForward);
        if (inGroup == 0) {
            projectPositions(group, positions, work);
            part(&PartTimings::attentionInput);
        }
        attention(l, inGroup, x, work, timings);
        clock = std::chrono::steady_clock::now();
        convolution(l, x, work);
        part(&PartTimings::convolution);
        feedForward(l.ff2, x, work, false);
        part(&PartTimings::feedForward);
        outputNorm(l, i + 1 < m_layers.size() ? &m_layers[i + 1].ff1 : nullptr, x, work);
        part(&PartTimings::outputNorm);
        if (afterLayer) {
            if (x.rows == t) {
                afterLayer(static_cast<int>(i), x);
            } else {
                Matrix frames(t, d);
                std::copy_n(x.data.begin(), frames.data.size(), frames.data.begin());
                afterLayer(static_cast<int>(i), frames);
            }
            clock = std::chrono::steady_clock::now();
        }
    }
    x.rows = t;
    x.data.resize(static_cast<std::size_t>(t) * static_cast<std::size_t>(d));
    return x;
}

double Encoder::flops(int frames) const {
    const double t = subsampledLength(frames), d = m_width, ff = m_ff, ch = m_channels;
    const double h1 = halve(frames), w1 = halve(m_features), h2 = halve(int(h1)), w2 = halve(int(w1));
    double sub = 2 * 9 * ch * h1 * w1 + 2 * 9 * ch * (h2 * w2 + t * halve(int(w2))) +
                 2 * ch * ch * (h2 * w2 + t * halve(int(w2))) + 2 * t * d * ch * halve(int(w2));
    const double perLayer = 2 * (2 * 2 * t * d * ff)                      // two feed-forward blocks
                            + 2 * 4 * t * d * d + 2 * (2 * t - 1) * d * d // q, k, v, out, positions
                            + 2 * t * t * d + 2 * t * (2 * t - 1) * d + 2 * t * t * d   // scores, context
                            + 2 * t * d * 2 * d + 2 * t * d * d + 2 * t * d * m_kernel; // convolution module
    return sub + perLayer * static_cast<double>(m_layers.size());
}
