#pragma once

#include "Speech/Matrix.h"

#include <functional>
#include <span>
#include <vector>

struct ParakeetConfig;
class TensorStore;

// The FastConformer encoder: 8× depthwise-striding convolutional subsampling, then conformer
// layers of half-step feed-forward, relative-position multi-head attention, convolution module
// (batch normalisation folded into the depthwise convolution at load) and a second half-step
// feed-forward. Weights are read once at construction; forward() may run on several threads.
class Encoder {
public:
    // Throws SpeechError naming a missing tensor or a tensor of the wrong shape.
    Encoder(const ParakeetConfig& config, TensorStore& tensors);

    // features [features][frames] → [frames'][width] before the conformer layers (no scaling).
    Matrix subsample(const Matrix& features) const;

    // The encoder output [frames'][width]; `afterLayer` (optional) sees each layer's output.
    Matrix forward(const Matrix& features,
                   const std::function<void(int, const Matrix&)>& afterLayer = {}) const;

    // The conformer layers on the output of subsample().
    Matrix layers(Matrix subsampled, const std::function<void(int, const Matrix&)>& afterLayer = {}) const;

    // Floating-point operations of forward() for an input of `frames` feature frames.
    double flops(int frames) const;

    static int subsampledLength(int frames);

private:
    struct FeedForward {
        std::span<const float> norm_w, norm_b, w1, b1, w2, b2;
    };
    struct Layer {
        FeedForward ff1, ff2;
        std::span<const float> attNorm_w, attNorm_b, q_w, q_b, k_w, k_b, v_w, v_b, out_w, out_b, pos_w;
        std::span<const float> posBiasU, posBiasV;
        std::span<const float> convNorm_w, convNorm_b, pw1_w, pw1_b, pw2_w, pw2_b;
        std::vector<float> dw_w, dw_b; // depthwise convolution with batch normalisation folded in
        std::span<const float> outNorm_w, outNorm_b;
    };

    // Buffers of one forward pass, sized once for its length and reused by every layer.
    struct Workspace {
        Workspace(int frames, int width, int heads, int feedForward);
        Matrix normed, hidden, scratch, gates, q, k, v, p, context, qu, qv, content, position;
    };

    void feedForward(const FeedForward& ff, Matrix& x, Workspace& w) const;
    void attention(const Layer& layer, Matrix& x, const Matrix& positions, Workspace& w) const;
    void convolution(const Layer& layer, Matrix& x, Workspace& w) const;

    int m_features, m_width, m_heads, m_ff, m_channels, m_kernel;
    bool m_xscaling;
    std::span<const float> m_conv0_w, m_conv0_b, m_conv2_w, m_conv2_b, m_conv3_w, m_conv3_b, m_conv5_w,
        m_conv5_b, m_conv6_w, m_conv6_b, m_out_w, m_out_b;
    std::vector<Layer> m_layers;
};
