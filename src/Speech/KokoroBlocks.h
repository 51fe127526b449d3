#pragma once

#include "Speech/Matrix.h"
#include "Speech/PackedLinear.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

class TensorStore;

// The building blocks the Kokoro voice is made of, over time-major matrices (one row per step,
// one column per channel). Built once from the checkpoint; apply() keeps no state, so a block may
// run on several threads at once, though each call already uses every thread set in kernels.
namespace kokoro {

// A weight as the checkpoint stores it: plain, or as a weight-norm pair whose product
// gain · direction / ‖direction‖ (the norm over every dimension but the first) is the weight. Spans
// into the mapped file, read only when a packing job folds them.
struct NormedWeight {
    std::span<const float> direction, gain; // gain empty for a plain weight
    std::size_t rows = 0, width = 0;        // the first dimension, and the product of the others

    // What row r of the direction is multiplied by.
    float rowScale(std::size_t r) const;
};

// The tensors of a Kokoro checkpoint, named as the model's code names them.
class Weights {
public:
    explicit Weights(TensorStore& store);
    ~Weights();

    std::span<const float> floats(const std::string& name, const std::vector<std::int64_t>& shape);
    bool contains(const std::string& name) const;
    // The shape of `module`'s weight (plain or weight-norm), empty when it has none.
    std::vector<std::int64_t> weightShape(const std::string& module) const;
    // `module`.weight, or the product of its weight-norm pair: weight_g · weight_v / ‖weight_v‖,
    // the norm taken over every dimension but the first.
    std::vector<float> weight(const std::string& module, const std::vector<std::int64_t>& shape);
    // `module`.bias, or zeros when the module has none and `optional` is set.
    std::vector<float> bias(const std::string& module, int size, bool optional = false);
    // `module`'s weight as stored, not yet read.
    NormedWeight normed(const std::string& module, const std::vector<std::int64_t>& shape);
    // Gives back the mapped pages of every tensor handed out so far: the blocks built from them
    // hold their own copies, and the process should not hold the weights twice.
    void release();

    // Queues `target` for packQueued(): `fill` writes the product's weight, [out][in], into the
    // buffer it is given, reading nothing but `sources`. `target` must stay where it is until then.
    void queue(PackedLinear& target, int in, int out, std::vector<float> bias, WeightPrecision precision,
               std::function<void(float*)> fill, std::vector<std::span<const float>> sources,
               PackedLinear::Epilogue epilogue = PackedLinear::Epilogue::none);
    // Packs every queued product on the thread team, largest first, each job folding and reordering
    // its own weight, and gives back each job's mapped pages as soon as it is packed: a load then
    // reads every weight once and never holds the checkpoint beside the packed copy.
    void packQueued();

private:
    struct Job;
    std::span<const float> take(const std::string& name, const std::vector<std::int64_t>& shape);

    TensorStore& m_store;
    std::vector<std::span<const float>> m_handedOut;
    std::vector<Job> m_jobs;
};

// A framework Conv1d (groups 1) as one matrix product per tile of output steps.
class Conv1d {
public:
    Conv1d() = default;
    // `accumulate`: apply(x, y) adds the convolution to what y holds (a residual connection inside
    // the product) instead of replacing it.
    Conv1d(Weights& weights, const std::string& module, int in, int out, int kernel, int stride, int padding,
           int dilation, bool hasBias, WeightPrecision precision, bool accumulate = false);
    Matrix apply(const Matrix& x) const;
    // Into y, which must be outputLength(x.rows) × out; no memory is taken but the unfolding's.
    // `check`, when given, runs between rounds of a few thousand steps and may throw to abandon
    // the work: one convolution over a long text's samples takes longer than a stop may wait.
    void apply(const Matrix& x, Matrix& y, const std::function<void()>& check = {}) const;
    int outputLength(int steps) const;
    int outChannels() const { return m_out; }
    // Whether the products multiply bf16 (apply() rounds its input to bf16 first).
    bool takesBf16() const { return m_bf16; }
    // apply() from an input already rounded to bf16 (bit patterns, `inputSteps` dense rows of `in`),
    // for a caller that writes its input anyway and can round it there; only when takesBf16().
    void applyRounded(const std::uint16_t* x, int inputSteps, Matrix& y,
                      const std::function<void()>& check = {}) const;

private:
    void applyBf16(const Matrix& x, Matrix& y, const std::function<void()>& check) const;
    // Whether `steps` output steps are computed in per-thread slices.
    bool inSlices(int steps) const;
    // Output steps between two looks at the stop in per-thread slices.
    int roundSteps() const;
    // Output steps first … first + rows − 1 as rows of `kernel` whole input steps.
    template <typename T>
    void unfold(const T* x, int inputSteps, int first, int rows, T* target) const;

    int m_in = 0, m_out = 0, m_kernel = 1, m_stride = 1, m_padding = 0, m_dilation = 1;
    bool m_bf16 = false;
    // On the heap, so that a queued packing job still finds it after the block has moved.
    std::unique_ptr<PackedLinear> m_product;
};

// A framework ConvTranspose1d (groups 1): each input step's product spread over `kernel` outputs.
class ConvTranspose1d {
public:
    ConvTranspose1d() = default;
    ConvTranspose1d(Weights& weights, const std::string& module, int in, int out, int kernel, int stride,
                    int padding, int outputPadding, WeightPrecision precision);
    // With `leadingRows` rows before the output left zero (for the caller's padding). `check`, when
    // given, runs between the steps of the work and may throw to abandon it.
    Matrix apply(const Matrix& x, int leadingRows = 0, const std::function<void()>& check = {}) const;

private:
    int m_in = 0, m_out = 0, m_kernel = 1, m_stride = 1, m_padding = 0, m_outputPadding = 0;
    std::vector<float> m_bias;
    std::unique_ptr<PackedLinear> m_product;
};

// A bidirectional single-layer LSTM: the input products of all steps at once, the recurrent one
// step by step, the two directions side by side on two threads. Output columns: the forward
// direction's state, then the backward one's.
class Lstm {
public:
    Lstm() = default;
    Lstm(Weights& weights, const std::string& module, int in, int hidden, WeightPrecision precision);
    Matrix apply(const Matrix& x) const;
    int hidden() const { return m_hidden; }

private:
    int m_in = 0, m_hidden = 0;
    std::unique_ptr<PackedLinear> m_input[2];
    std::vector<float> m_recurrent[2]; // [4 · hidden][hidden]
};

// Instance (AdaIN) or layer (AdaLayerNorm) normalisation whose scale and shift come from the style.
class StyleNorm {
public:
    enum class Kind { instance, layer };
    StyleNorm() = default;
    StyleNorm(Weights& weights, const std::string& module, int style, int channels, Kind kind);
    void apply(Matrix& x, std::span<const float> style) const;
    // An instance norm as one multiply-add per element: x · factor + offset, per channel.
    void channelAffine(const Matrix& x, std::span<const float> style, std::vector<float>& factor,
                       std::vector<float>& offset) const;

private:
    // The style's scale (first half) and shift (second half) per channel.
    std::vector<float> styleProjection(std::span<const float> style) const;

    Kind m_kind = Kind::instance;
    int m_style = 0, m_channels = 0;
    std::vector<float> m_fc, m_fcBias, m_scale, m_shift;
};

// The style-conditioned residual block of the prosody predictor and the decoder (AdainResBlk1d),
// optionally doubling the steps.
class StyleResidualBlock {
public:
    StyleResidualBlock() = default;
    StyleResidualBlock(Weights& weights, const std::string& module, int in, int out, int style, bool upsample,
                       WeightPrecision precision);
    // `check`, when given, runs between the two convolutions and may throw to abandon the work:
    // a decoder block of a long text takes tens of milliseconds.
    Matrix apply(const Matrix& x, std::span<const float> style,
                 const std::function<void()>& check = {}) const;

private:
    int m_in = 0, m_out = 0;
    bool m_upsample = false, m_learnedShortcut = false;
    StyleNorm m_norm1, m_norm2;
    Conv1d m_conv1, m_conv2, m_shortcut;
    std::vector<float> m_poolWeight, m_poolBias; // depthwise transposed convolution, kernel 3
};

// The generator's residual block with Snake activations and dilated convolutions (AdaINResBlock1).
class SnakeResidualBlock {
public:
    SnakeResidualBlock() = default;
    SnakeResidualBlock(Weights& weights, const std::string& module, int channels, int kernel,
                       const std::vector<int>& dilations, int style, WeightPrecision precision);
    // `check` runs after every convolution and may throw to abandon the work: one block of a long
    // text takes long enough that a stop must not wait for its end.
    // In place. The branch's two intermediate matrices are the calling thread's, kept from call to
    // call: fresh memory costs a page fault per page, dear in virtual machines.
    void apply(Matrix& x, std::span<const float> style, const std::function<void()>& check) const;

private:
    struct Stage {
        StyleNorm norm1, norm2;
        Conv1d conv1, conv2;
        std::vector<float> alpha1, alpha2;
    };
    std::vector<Stage> m_stages;
};

// y = max(x, slope · x) in place.
void leakyRelu(Matrix& x, float slope);

// x = 0.5 · x · (1 + tanh(√(2/π) · (x + 0.044715 · x³))) in place: the tanh form of the GELU, on
// every thread and the processor's widest vectors (tanh within about 1e-7 of the library's).
void tanhGelu(float* x, long count);

// The calling thread's working matrix number `slot`, shaped rows × cols (contents unspecified),
// kept from call to call so that its memory is faulted in once. A slot that grows is faulted in
// a few megabytes at a time with `check` (when given) run between.
constexpr int workspaceSlots = 5;
Matrix& workspace(int slot, int rows, int cols, const std::function<void()>& check = {});
// Frees the calling thread's working matrices larger than `keepBytes`: a long text's would
// otherwise stay with the thread after its synthesis.
void trimWorkspace(std::size_t keepBytes);

} // namespace kokoro
