#include "Speech/Encoder.h"

#include "Speech/Kernels.h"
#include "Speech/ParakeetConfig.h"
#include "Speech/TensorStore.h"

#include <algorithm>
#include <cmath>

namespace {

int halve(int n) {
    return (n + 2 - 3) / 2 + 1; // kernel 3, stride 2, padding 1
}

// A 3×3 stride-2 convolution with padding 1 of one input plane into one output plane.
void conv3x3s2(const float* in, int height, int width, const float* kernel, float bias, float* out) {
    const int outH = halve(height), outW = halve(width);
    for (int y = 0; y < outH; ++y) {
        for (int x = 0; x < outW; ++x) {
            float sum = bias;
            for (int ky = 0; ky < 3; ++ky) {
                const int iy = 2 * y + ky - 1;
                if (iy < 0 || iy >= height)
                    continue;
                for (int kx = 0; kx < 3; ++kx) {
                    const int ix = 2 * x + kx - 1;
                    if (ix >= 0 && ix < width)
                        sum += in[static_cast<long>(iy) * width + ix] * kernel[ky * 3 + kx];
                }
            }
            out[static_cast<long>(y) * outW + x] = sum;
        }
    }
}

} // namespace

int Encoder::subsampledLength(int frames) {
    return halve(halve(halve(frames)));
}

Encoder::Encoder(const ParakeetConfig& c, TensorStore& t)
    : m_features(c.features), m_width(c.modelWidth), m_heads(c.heads),
      m_ff(c.modelWidth * c.feedForwardExpansion), m_channels(c.subsamplingChannels), m_kernel(c.convKernel),
      m_xscaling(c.xscaling) {
    const std::int64_t d = m_width, ch = m_channels, ff = m_ff;
    const std::string pre = "encoder.pre_encode.";
    m_conv0_w = t.floats(pre + "conv.0.weight", {ch, 1, 3, 3});
    m_conv0_b = t.floats(pre + "conv.0.bias", {ch});
    m_conv2_w = t.floats(pre + "conv.2.weight", {ch, 1, 3, 3});
    m_conv2_b = t.floats(pre + "conv.2.bias", {ch});
    m_conv3_w = t.floats(pre + "conv.3.weight", {ch, ch, 1, 1});
    m_conv3_b = t.floats(pre + "conv.3.bias", {ch});
    m_conv5_w = t.floats(pre + "conv.5.weight", {ch, 1, 3, 3});
    m_conv5_b = t.floats(pre + "conv.5.bias", {ch});
    m_conv6_w = t.floats(pre + "conv.6.weight", {ch, ch, 1, 1});
    m_conv6_b = t.floats(pre + "conv.6.bias", {ch});
    const std::int64_t flat = ch * subsampledLength(m_features);
    m_out_w = t.floats(pre + "out.weight", {d, flat});
    m_out_b = t.floats(pre + "out.bias", {d});

    const bool bias = c.useBias;
    auto optionalBias = [&](const std::string& name, std::int64_t n) {
        return bias ? t.floats(name, {n}) : std::span<const float>();
    };
    for (int i = 0; i < c.layers; ++i) {
        const std::string p = "encoder.layers." + std::to_string(i) + ".";
        Layer l;
        for (auto [ffw, name] : {std::pair{&l.ff1, "feed_forward1"}, std::pair{&l.ff2, "feed_forward2"}}) {
            const std::string n = name;
            ffw->norm_w = t.floats(p + "norm_" + n + ".weight", {d});
            ffw->norm_b = t.floats(p + "norm_" + n + ".bias", {d});
            ffw->w1 = t.floats(p + n + ".linear1.weight", {ff, d});
            ffw->b1 = optionalBias(p + n + ".linear1.bias", ff);
            ffw->w2 = t.floats(p + n + ".linear2.weight", {d, ff});
            ffw->b2 = optionalBias(p + n + ".linear2.bias", d);
        }
        l.attNorm_w = t.floats(p + "norm_self_att.weight", {d});
        l.attNorm_b = t.floats(p + "norm_self_att.bias", {d});
        l.q_w = t.floats(p + "self_attn.linear_q.weight", {d, d});
        l.q_b = optionalBias(p + "self_attn.linear_q.bias", d);
        l.k_w = t.floats(p + "self_attn.linear_k.weight", {d, d});
        l.k_b = optionalBias(p + "self_attn.linear_k.bias", d);
        l.v_w = t.floats(p + "self_attn.linear_v.weight", {d, d});
        l.v_b = optionalBias(p + "self_attn.linear_v.bias", d);
        l.out_w = t.floats(p + "self_attn.linear_out.weight", {d, d});
        l.out_b = optionalBias(p + "self_attn.linear_out.bias", d);
        l.pos_w = t.floats(p + "self_attn.linear_pos.weight", {d, d});
        l.posBiasU = t.floats(p + "self_attn.pos_bias_u", {m_heads, d / m_heads});
        l.posBiasV = t.floats(p + "self_attn.pos_bias_v", {m_heads, d / m_heads});
        l.convNorm_w = t.floats(p + "norm_conv.weight", {d});
        l.convNorm_b = t.floats(p + "norm_conv.bias", {d});
        l.pw1_w = t.floats(p + "conv.pointwise_conv1.weight", {2 * d, d, 1});
        l.pw1_b = optionalBias(p + "conv.pointwise_conv1.bias", 2 * d);
        l.pw2_w = t.floats(p + "conv.pointwise_conv2.weight", {d, d, 1});
        l.pw2_b = optionalBias(p + "conv.pointwise_conv2.bias", d);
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
            for (std::size_t k = 0; k < static_cast<std::size_t>(m_kernel); ++k)
                l.dw_w[ci * static_cast<std::size_t>(m_kernel) + k] =
                    dw[ci * static_cast<std::size_t>(m_kernel) + k] * scale;
            l.dw_b[ci] = ((dwb.empty() ? 0.0f : dwb[ci]) - mean[ci]) * scale + beta[ci];
        }
        l.outNorm_w = t.floats(p + "norm_out.weight", {d});
        l.outNorm_b = t.floats(p + "norm_out.bias", {d});
        m_layers.push_back(std::move(l));
    }
}

Matrix Encoder::subsample(const Matrix& features) const {
    // The feature matrix is [features][frames]; the convolutions see it as a frames × features image.
    const int frames = features.cols;
    Matrix image(frames, m_features);
    for (int m = 0; m < m_features; ++m)
        for (int f = 0; f < frames; ++f)
            image.row(f)[m] = features.row(m)[f];

    // The first convolution has one input channel: gather each output position's 3×3 patch
    // and let one matrix product apply all channels' kernels.
    int h = halve(frames), w = halve(m_features);
    Matrix patches(h * w, 9);
#pragma omp parallel for schedule(static)
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            float* patch = patches.row(y * w + x);
            for (int ky = 0; ky < 3; ++ky) {
                const int iy = 2 * y + ky - 1;
                for (int kx = 0; kx < 3; ++kx) {
                    const int ix = 2 * x + kx - 1;
                    patch[ky * 3 + kx] =
                        iy >= 0 && iy < frames && ix >= 0 && ix < m_features ? image.row(iy)[ix] : 0.0f;
                }
            }
        }
    }
    Matrix a(m_channels, h * w);
    for (int c = 0; c < m_channels; ++c)
        std::fill(a.row(c), a.row(c) + a.cols, m_conv0_b[static_cast<std::size_t>(c)]);
    if (a.cols > 0)
        kernels::gemmNT(m_channels, a.cols, 9, 1.0f, m_conv0_w.data(), 9, patches.data.data(), 9, 1.0f,
                        a.data.data(), a.cols);
    kernels::relu(a.data.data(), static_cast<long>(a.data.size()));
    for (int stage = 0; stage < 2; ++stage) {
        const auto& dwW = stage == 0 ? m_conv2_w : m_conv5_w;
        const auto& dwB = stage == 0 ? m_conv2_b : m_conv5_b;
        const auto& pwW = stage == 0 ? m_conv3_w : m_conv6_w;
        const auto& pwB = stage == 0 ? m_conv3_b : m_conv6_b;
        const int h2 = halve(h), w2 = halve(w);
        Matrix depth(m_channels, h2 * w2);
#pragma omp parallel for schedule(static)
        for (int c = 0; c < m_channels; ++c)
            conv3x3s2(a.row(c), h, w, dwW.data() + c * 9, dwB[static_cast<std::size_t>(c)], depth.row(c));
        Matrix point(m_channels, h2 * w2);
        for (int c = 0; c < m_channels; ++c)
            std::fill(point.row(c), point.row(c) + point.cols, pwB[static_cast<std::size_t>(c)]);
        if (point.cols > 0)
            kernels::gemmNN(m_channels, point.cols, m_channels, pwW.data(), m_channels, depth.data.data(),
                            point.cols, 1.0f, point.data.data(), point.cols);
        kernels::relu(point.data.data(), static_cast<long>(point.data.size()));
        a = std::move(point);
        h = h2;
        w = w2;
    }

    // [channels][frames'][freq'] → [frames'][channels · freq'], then the linear projection.
    Matrix flat(h, m_channels * w);
    for (int c = 0; c < m_channels; ++c)
        for (int y = 0; y < h; ++y)
            std::copy(a.row(c) + static_cast<long>(y) * w, a.row(c) + static_cast<long>(y + 1) * w,
                      flat.row(y) + static_cast<long>(c) * w);
    Matrix out(h, m_width);
    kernels::linear(flat.data.data(), h, flat.cols, m_out_w.data(), m_out_b.data(), m_width, out.data.data());
    return out;
}

Encoder::Workspace::Workspace(int t, int d, int heads, int ff)
    : normed(t, d), hidden(t, ff), scratch(t, d), gates(t, 2 * d), q(t, d), k(t, d), v(t, d), p(2 * t - 1, d),
      context(t, d), qu(t, d / heads), qv(t, d / heads), content(t, t), position(t, 2 * t - 1) {}

void Encoder::feedForward(const FeedForward& ff, Matrix& x, Workspace& w) const {
    Matrix& normed = w.normed;
    Matrix& hidden = w.hidden;
    Matrix& out = w.scratch;
    const int t = x.rows;
    kernels::layerNorm(x.data.data(), t, m_width, ff.norm_w.data(), ff.norm_b.data(), normed.data.data());
    kernels::linear(normed.data.data(), t, m_width, ff.w1.data(), ff.b1.empty() ? nullptr : ff.b1.data(),
                    m_ff, hidden.data.data());
    kernels::silu(hidden.data.data(), static_cast<long>(t) * m_ff);
    kernels::linear(hidden.data.data(), t, m_ff, ff.w2.data(), ff.b2.empty() ? nullptr : ff.b2.data(),
                    m_width, out.data.data());
    kernels::addScaled(x.data.data(), out.data.data(), 0.5f, static_cast<long>(t) * m_width);
}

void Encoder::attention(const Layer& l, Matrix& x, const Matrix& positions, Workspace& w) const {
    Matrix& normed = w.normed;
    Matrix& scratch = w.scratch;
    Matrix &q = w.q, &k = w.k, &v = w.v, &p = w.p, &context = w.context;
    Matrix &qu = w.qu, &qv = w.qv, &content = w.content, &position = w.position;
    const int t = x.rows, d = m_width, dk = d / m_heads, span = 2 * t - 1;
    const auto biasOf = [](std::span<const float> b) { return b.empty() ? nullptr : b.data(); };
    kernels::layerNorm(x.data.data(), t, d, l.attNorm_w.data(), l.attNorm_b.data(), normed.data.data());
    kernels::linear(normed.data.data(), t, d, l.q_w.data(), biasOf(l.q_b), d, q.data.data());
    kernels::linear(normed.data.data(), t, d, l.k_w.data(), biasOf(l.k_b), d, k.data.data());
    kernels::linear(normed.data.data(), t, d, l.v_w.data(), biasOf(l.v_b), d, v.data.data());
    kernels::linear(positions.data.data(), span, d, l.pos_w.data(), nullptr, d, p.data.data());

    const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
    for (int h = 0; h < m_heads; ++h) {
        const float* u = l.posBiasU.data() + h * dk;
        const float* bv = l.posBiasV.data() + h * dk;
        for (int i = 0; i < t; ++i) {
            const float* qi = q.row(i) + h * dk;
            for (int j = 0; j < dk; ++j) {
                qu.row(i)[j] = qi[j] + u[j];
                qv.row(i)[j] = qi[j] + bv[j];
            }
        }
        kernels::gemmNT(t, t, dk, scale, qu.data.data(), dk, k.data.data() + h * dk, d, 0.0f,
                        content.data.data(), t);
        kernels::gemmNT(t, span, dk, scale, qv.data.data(), dk, p.data.data() + h * dk, d, 0.0f,
                        position.data.data(), span);
        // Row i of the position scores starts at relative distance t-1-i: the framework's rel_shift.
#pragma omp parallel for schedule(static)
        for (int i = 0; i < t; ++i) {
            float* row = content.row(i);
            const float* shifted = position.row(i) + (t - 1 - i);
            for (int j = 0; j < t; ++j)
                row[j] += shifted[j];
            kernels::softmaxRow(row, t);
        }
        kernels::gemmNN(t, dk, t, content.data.data(), t, v.data.data() + h * dk, d, 0.0f,
                        context.data.data() + h * dk, d);
    }
    kernels::linear(context.data.data(), t, d, l.out_w.data(), biasOf(l.out_b), d, scratch.data.data());
    kernels::addScaled(x.data.data(), scratch.data.data(), 1.0f, static_cast<long>(t) * d);
}

void Encoder::convolution(const Layer& l, Matrix& x, Workspace& w) const {
    Matrix& normed = w.normed;
    Matrix& scratch = w.scratch;
    Matrix& gates = w.gates;
    const int t = x.rows, d = m_width, half = m_kernel / 2;
    kernels::layerNorm(x.data.data(), t, d, l.convNorm_w.data(), l.convNorm_b.data(), normed.data.data());
    kernels::linear(normed.data.data(), t, d, l.pw1_w.data(), l.pw1_b.empty() ? nullptr : l.pw1_b.data(),
                    2 * d, gates.data.data());
    // GLU over channels: the first half gated by the sigmoid of the second.
#pragma omp parallel for schedule(static)
    for (int i = 0; i < t; ++i) {
        float* g = gates.row(i);
        float* out = normed.row(i);
        for (int c = 0; c < d; ++c)
            out[c] = g[c] / (1.0f + std::exp(-g[d + c]));
    }
#pragma omp parallel for schedule(static)
    for (int i = 0; i < t; ++i) {
        float* out = scratch.row(i);
        for (int c = 0; c < d; ++c)
            out[c] = l.dw_b[static_cast<std::size_t>(c)];
        for (int k = 0; k < m_kernel; ++k) {
            const int at = i + k - half;
            if (at < 0 || at >= t)
                continue;
            const float* in = normed.row(at);
            for (int c = 0; c < d; ++c)
                out[c] += in[c] * l.dw_w[static_cast<std::size_t>(c * m_kernel + k)];
        }
        for (int c = 0; c < d; ++c)
            out[c] = out[c] / (1.0f + std::exp(-out[c]));
    }
    kernels::linear(scratch.data.data(), t, d, l.pw2_w.data(), l.pw2_b.empty() ? nullptr : l.pw2_b.data(), d,
                    normed.data.data());
    kernels::addScaled(x.data.data(), normed.data.data(), 1.0f, static_cast<long>(t) * d);
}

Matrix Encoder::forward(const Matrix& features,
                        const std::function<void(int, const Matrix&)>& afterLayer) const {
    return layers(subsample(features), afterLayer);
}

Matrix Encoder::layers(Matrix x, const std::function<void(int, const Matrix&)>& afterLayer) const {
    const int t = x.rows, d = m_width;
    if (t == 0)
        return x;
    if (m_xscaling) {
        const float scale = std::sqrt(static_cast<float>(d));
        for (float& v : x.data)
            v *= scale;
    }
    // Sinusoidal encodings of the relative distances t-1 … -(t-1).
    Matrix positions(2 * t - 1, d);
    for (int r = 0; r < 2 * t - 1; ++r) {
        const float distance = static_cast<float>(t - 1 - r);
        for (int i = 0; i < d; i += 2) {
            const float frequency =
                std::exp(static_cast<float>(i) * -(std::log(10000.0f) / static_cast<float>(d)));
            positions.row(r)[i] = std::sin(distance * frequency);
            positions.row(r)[i + 1] = std::cos(distance * frequency);
        }
    }
    Workspace work(t, d, m_heads, m_ff);
    for (std::size_t i = 0; i < m_layers.size(); ++i) {
        const Layer& l = m_layers[i];
        feedForward(l.ff1, x, work);
        attention(l, x, positions, work);
        convolution(l, x, work);
        feedForward(l.ff2, x, work);
        kernels::layerNorm(x.data.data(), t, d, l.outNorm_w.data(), l.outNorm_b.data(), x.data.data());
        if (afterLayer)
            afterLayer(static_cast<int>(i), x);
    }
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
