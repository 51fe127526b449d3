#include "Speech/WhisperModel.h"

#include "Speech/ActivationProduct.h"
#include "Speech/Kernels.h"
#include "Speech/ShardedSafetensors.h"
#include "Speech/SpeechError.h"
#include "Speech/ThreadPolicy.h"
#include "Speech/VectorLoops.h"
#include "Speech/WhisperFrontEnd.h"
#include "Speech/WhisperTextTokenizer.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <omp.h>

namespace fs = std::filesystem;

namespace {

// Element-wise loops start a thread team only when there is enough to share: a decoder step's
// few thousand values are done before the team would wake.
constexpr long parallelFrom = 1 << 15;

void gelu(float* x, long count) {
#pragma omp parallel for schedule(static) if (count >= parallelFrom)
    for (long i = 0; i < count; ++i)
        x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
}

void normalise(const float* x, int rows, int width, const WhisperModel::Norm& norm, float* y) {
    kernels::layerNorm(x, rows, width, norm.gamma, norm.beta, y);
}

// Self-attention over a whole window: rows of `qkv` hold the query, key and value side by side.
// out[t][width] = softmax(scale · q · kᵀ) · v per head. Each task is one head's block of query
// rows on one thread, its scores kept in that thread's cache: one head's products are too small
// to share out, and blocks of rows give the threads more tasks than the heads alone. With bf16
// weights the products run on oneDNN from bf16 operands (AMX where the processor has it): each
// head first rounds its scaled queries, keys and values into dense rows of its own, which
// oneDNN multiplies with its fastest kernels. On AMX the fp32 products took twice as long as all
// the window's Linear layers together. `rounded`: room for those rows (3 · t · width values) with
// bf16 weights, made once for all layers; null with fp32 weights.
void attendWindow(const float* qkv, int t, int width, int heads, float scale, float* out,
                  std::uint16_t* rounded) {
    const int hd = width / heads, ld = 3 * width;
    constexpr int block = 128;
    const int blocks = (t + block - 1) / block;
    const std::size_t headSize = static_cast<std::size_t>(t) * static_cast<std::size_t>(hd);
    const bool bf16 = rounded != nullptr;
    const VectorLoops& loops = vectorLoops();
#pragma omp parallel
    {
        std::vector<float> scores(static_cast<std::size_t>(block) * static_cast<std::size_t>(t));
        std::vector<std::uint16_t> probabilities(bf16 ? scores.size() : 0);
        if (bf16) {
            std::vector<float> scaled(static_cast<std::size_t>(hd));
#pragma omp for schedule(dynamic, 1)
            for (int h = 0; h < heads; ++h) {
                std::uint16_t* q = rounded + static_cast<std::size_t>(h) * 3 * headSize;
                std::uint16_t *k = q + headSize, *v = k + headSize;
                for (int i = 0; i < t; ++i) {
                    const float* row = qkv + static_cast<std::size_t>(i) * ld + h * hd;
                    for (int j = 0; j < hd; ++j)
                        scaled[static_cast<std::size_t>(j)] = row[j] * scale;
                    loops.roundToBf16(scaled.data(), hd, q + static_cast<long>(i) * hd);
                    loops.roundToBf16(row + width, hd, k + static_cast<long>(i) * hd);
                    loops.roundToBf16(row + 2 * width, hd, v + static_cast<long>(i) * hd);
                }
            }
        }
#pragma omp for schedule(dynamic, 1)
        for (int task = 0; task < heads * blocks; ++task) {
            const int h = task / blocks, first = (task % blocks) * block;
            const int rows = std::min(block, t - first);
            float* target = out + static_cast<std::size_t>(first) * width + h * hd;
            if (bf16) {
                const std::uint16_t* q = rounded + static_cast<std::size_t>(h) * 3 * headSize;
                const std::uint16_t *k = q + headSize, *v = k + headSize;
                activationProduct(rows, t, hd, {q + static_cast<long>(first) * hd, hd, 1}, {k, 1, hd}, true,
                                  scores.data(), t);
                for (int r = 0; r < rows; ++r) {
                    float* row = scores.data() + static_cast<std::size_t>(r) * t;
                    kernels::softmaxRow(row, t);
                    loops.roundToBf16(row, t, probabilities.data() + static_cast<long>(r) * t);
                }
                activationProduct(rows, hd, t, {probabilities.data(), t, 1}, {v, hd, 1}, true, target, width);
                continue;
            }
            const float* q = qkv + static_cast<std::size_t>(first) * ld + h * hd;
            kernels::gemmNT(rows, t, hd, scale, q, ld, qkv + width + h * hd, ld, 0.0f, scores.data(), t);
            for (int r = 0; r < rows; ++r)
                kernels::softmaxRow(scores.data() + static_cast<std::size_t>(r) * t, t);
            kernels::gemmNN(rows, hd, t, scores.data(), t, qkv + 2 * width + h * hd, ld, 0.0f, target, width);
        }
    }
}

// The checkpoint's tensors under the names of the original checkpoints; the hub's converted
// ones put "model." before each.
class Weights {
public:
    explicit Weights(TensorStore& tensors) : m_tensors(tensors) {
        m_prefix = tensors.contains("model.encoder.conv1.weight") ? "model." : "";
    }

    const float* get(const std::string& name, const std::vector<std::int64_t>& shape) {
        return tensor(name, shape).data.data();
    }

    // A tensor with the store that holds it, for weights that are packed and then given back.
    struct Tensor {
        TensorStore* store;
        std::span<const float> data;
    };
    Tensor tensor(const std::string& name, const std::vector<std::int64_t>& shape) {
        return {&m_tensors, m_tensors.floats(m_prefix + name, shape)};
    }

    WhisperModel::Norm norm(const std::string& name, int width) {
        return {get(name + ".weight", {width}), get(name + ".bias", {width})};
    }

private:
    TensorStore& m_tensors;
    std::string m_prefix;
};

} // namespace

WhisperModel::WhisperModel() = default;
WhisperModel::~WhisperModel() = default;

Result<std::shared_ptr<const WhisperModel>> WhisperModel::load(const fs::path& folder,
                                                               WeightPrecision precision) {
    ThreadPolicy::applyToThisThread();
    try {
        std::shared_ptr<WhisperModel> model(new WhisperModel());
        model->m_precision = resolvePrecision(precision);
        model->m_config = WhisperConfig::read(folder / "config.json");
        model->m_tokenizer =
            std::make_unique<WhisperTextTokenizer>(WhisperTextTokenizer::read(folder / "tokenizer.json"));
        model->m_tensors = std::make_unique<TensorStore>(ShardedSafetensors::read(folder));

        const WhisperConfig& c = model->m_config;
        const int w = c.width;
        Weights weights(*model->m_tensors);
        model->m_conv1 = weights.get("encoder.conv1.weight", {w, c.mels, 3});
        model->m_conv1Bias = weights.get("encoder.conv1.bias", {w});
        model->m_conv2 = weights.get("encoder.conv2.weight", {w, w, 3});
        model->m_conv2Bias = weights.get("encoder.conv2.bias", {w});
        model->m_sourcePositions = weights.get("encoder.embed_positions.weight", {c.sourcePositions, w});

        // The products' weights are packed after every tensor is checked, each on one thread and
        // several at once (a packing is too short to share out). Weights only a packed product
        // reads are then given back, so that the process never holds them twice.
        using Epilogue = PackedLinear::Epilogue;
        struct PackJob {
            std::vector<Weights::Tensor> parts; // row blocks of the weight, joined in order
            std::vector<float> bias;
            int in, out;
            PackedLinear* target; // or, for a decoder step's product, rowTarget
            Epilogue epilogue;
            bool keepSource = false;
            RowLinear* rowTarget = nullptr;
            RowLinear::Epilogue rowEpilogue = RowLinear::Epilogue::none;
        };
        std::vector<PackJob> jobs;
        // One product of the named Linears stacked by rows (each [out][in]); a Linear without a
        // bias adds zeros to the joined bias.
        struct Part {
            std::string name;
            bool bias = true;
        };
        auto addProduct = [&](const std::vector<Part>& parts, int in, int out, PackedLinear* target,
                              Epilogue epilogue) {
            PackJob job{{}, {}, in, out * static_cast<int>(parts.size()), target, epilogue};
            bool anyBias = false;
            for (const Part& part : parts) {
                job.parts.push_back(weights.tensor(part.name + ".weight", {out, in}));
                if (part.bias) {
                    const auto b = weights.tensor(part.name + ".bias", {out}).data;
                    job.bias.insert(job.bias.end(), b.begin(), b.end());
                    anyBias = true;
                } else {
                    job.bias.resize(job.bias.size() + static_cast<std::size_t>(out), 0.0f);
                }
            }
            if (!anyBias)
                job.bias.clear();
            jobs.push_back(std::move(job));
        };
        auto addStepProduct = [&](const std::vector<Part>& parts, int in, int out, RowLinear* target,
                                  RowLinear::Epilogue epilogue) {
            addProduct(parts, in, out, nullptr, Epilogue::none);
            jobs.back().rowTarget = target;
            jobs.back().rowEpilogue = epilogue;
        };
        model->m_encoderLayers.resize(static_cast<std::size_t>(c.encoderLayers));
        for (int i = 0; i < c.encoderLayers; ++i) {
            const std::string name = "encoder.layers." + std::to_string(i);
            EncoderLayer& layer = model->m_encoderLayers[static_cast<std::size_t>(i)];
            layer.attentionNorm = weights.norm(name + ".self_attn_layer_norm", w);
            layer.feedForwardNorm = weights.norm(name + ".final_layer_norm", w);
            const std::string a = name + ".self_attn";
            addProduct({{a + ".q_proj"}, {a + ".k_proj", false}, {a + ".v_proj"}}, w, w, &layer.qkv,
                       Epilogue::none);
            addProduct({{a + ".out_proj"}}, w, w, &layer.out, Epilogue::accumulate);
            addProduct({{name + ".fc1"}}, w, c.encoderFeedForward, &layer.up, Epilogue::gelu);
            addProduct({{name + ".fc2"}}, c.encoderFeedForward, w, &layer.down, Epilogue::accumulate);
        }
        model->m_encoderNorm = weights.norm("encoder.layer_norm", w);
        model->m_tokenEmbedding = weights.get("decoder.embed_tokens.weight", {c.vocabSize, w});
        model->m_targetPositions = weights.get("decoder.embed_positions.weight", {c.targetPositions, w});
        model->m_decoderLayers.resize(static_cast<std::size_t>(c.decoderLayers));
        for (int i = 0; i < c.decoderLayers; ++i) {
            const std::string name = "decoder.layers." + std::to_string(i);
            DecoderLayer& layer = model->m_decoderLayers[static_cast<std::size_t>(i)];
            layer.selfNorm = weights.norm(name + ".self_attn_layer_norm", w);
            layer.crossNorm = weights.norm(name + ".encoder_attn_layer_norm", w);
            layer.feedForwardNorm = weights.norm(name + ".final_layer_norm", w);
            const std::string s = name + ".self_attn", a = name + ".encoder_attn";
            using Step = RowLinear::Epilogue;
            addStepProduct({{s + ".q_proj"}, {s + ".k_proj", false}, {s + ".v_proj"}}, w, w, &layer.selfQkv,
                           Step::none);
            addStepProduct({{s + ".out_proj"}}, w, w, &layer.selfOut, Step::accumulate);
            addStepProduct({{a + ".q_proj"}}, w, w, &layer.crossQuery, Step::none);
            addStepProduct({{a + ".out_proj"}}, w, w, &layer.crossOut, Step::accumulate);
            addProduct({{a + ".k_proj", false}}, w, w, &layer.crossKey, Epilogue::none);
            addProduct({{a + ".v_proj"}}, w, w, &layer.crossValue, Epilogue::none);
            addStepProduct({{name + ".fc1"}}, w, c.decoderFeedForward, &layer.up, Step::gelu);
            addStepProduct({{name + ".fc2"}}, c.decoderFeedForward, w, &layer.down, Step::accumulate);
        }
        if (model->m_precision == WeightPrecision::bf16) {
            // The embedding is still read row by row for the tokens fed, so it stays.
            addStepProduct({{"decoder.embed_tokens", false}}, w, c.vocabSize, &model->m_logits,
                           RowLinear::Epilogue::none);
            jobs.back().keepSource = true;
        } else {
            model->m_logits = RowLinear::borrowing(model->m_tokenEmbedding, w, c.vocabSize);
        }
        model->m_decoderNorm = weights.norm("decoder.layer_norm", w);
        if (model->m_tokenizer->specialBegin() >= c.vocabSize)
            throw SpeechError("The model's tokenizer does not match its vocabulary size.");

        packInParallel(
            jobs.size(),
            [&](std::size_t i, std::vector<float>& joined) {
                const PackJob& job = jobs[i];
                std::span<const float> weight = job.parts.front().data;
                if (job.parts.size() > 1) {
                    joined.clear();
                    for (const auto& part : job.parts)
                        joined.insert(joined.end(), part.data.begin(), part.data.end());
                    weight = joined;
                }
                if (job.rowTarget)
                    *job.rowTarget =
                        RowLinear(weight, job.bias, job.in, job.out, model->m_precision, job.rowEpilogue);
                else
                    *job.target =
                        PackedLinear(weight, job.bias, job.in, job.out, model->m_precision, job.epilogue);
            },
            [&](std::size_t i) {
                if (jobs[i].keepSource)
                    return;
                for (const auto& part : jobs[i].parts)
                    part.store->release(part.data);
            });
        model->m_frontEnd = std::make_unique<WhisperFrontEnd>(c.mels);
        return std::shared_ptr<const WhisperModel>(std::move(model));
    } catch (const SpeechError& e) {
        return CorvalenError{unreadableModelCode, e.what()};
    } catch (const std::bad_alloc&) {
        return CorvalenError{unreadableModelCode, "There is not enough memory to load the speech model."};
    }
}

Matrix WhisperModel::encode(const Matrix& mel, int frames) const {
    const WhisperConfig& c = m_config;
    const int w = c.width;
    const int positions = frames / 2;
    if (mel.rows != c.mels || mel.cols != WhisperFrontEnd::windowFrames)
        throw SpeechError("The features do not fit the model's encoder.");
    if (frames < 2 || frames > WhisperFrontEnd::windowFrames || frames % 2 != 0)
        throw SpeechError("The encoder was asked for a part of the window it cannot read.");

    // Every buffer is written whole before it is read, so matrices lent from an earlier encoding
    // need no clearing. The stem's two buffers serve the layers after it.
    std::vector<Matrix> buffers = m_spareEncoderMatrices.borrow(5);
    Matrix &columns = buffers[0], &first = buffers[1], &x = buffers[2], &normed = buffers[3],
           &attended = buffers[4];
    Matrix &qkv = columns, &inner = first;

    // The convolutions as products: each output frame's inputs side by side, [frame][channel][3].
    SpareMatrices::reshape(columns, frames, c.mels * 3);
#pragma omp parallel for schedule(static)
    for (int t = 0; t < frames; ++t) {
        float* row = columns.row(t);
        for (int ch = 0; ch < c.mels; ++ch) {
            const float* in = mel.row(ch);
            for (int k = 0; k < 3; ++k) {
                const int at = t + k - 1;
                row[ch * 3 + k] = at >= 0 && at < frames ? in[at] : 0.0f;
            }
        }
    }
    SpareMatrices::reshape(first, frames, w);
    kernels::linear(columns.data.data(), frames, c.mels * 3, m_conv1, m_conv1Bias, w, first.data.data());
    gelu(first.data.data(), static_cast<long>(first.data.size()));
    SpareMatrices::reshape(columns, positions, w * 3);
#pragma omp parallel for schedule(static)
    for (int t = 0; t < positions; ++t) {
        float* row = columns.row(t);
        for (int k = 0; k < 3; ++k) {
            const int at = 2 * t + k - 1;
            for (int ch = 0; ch < w; ++ch)
                row[ch * 3 + k] = at >= 0 && at < frames ? first.row(at)[ch] : 0.0f;
        }
    }
    SpareMatrices::reshape(x, positions, w);
    kernels::linear(columns.data.data(), positions, w * 3, m_conv2, m_conv2Bias, w, x.data.data());
    gelu(x.data.data(), static_cast<long>(x.data.size()));
    kernels::addScaled(x.data.data(), m_sourcePositions, 1.0f, static_cast<long>(x.data.size()));

    const float queryScale = 1.0f / std::sqrt(static_cast<float>(w / c.encoderHeads));
    SpareMatrices::reshape(normed, positions, w);
    SpareMatrices::reshape(qkv, positions, 3 * w);
    SpareMatrices::reshape(attended, positions, w);
    SpareMatrices::reshape(inner, positions, c.encoderFeedForward);
    // The attention's rounded operands, for every layer: allocated per layer, they cost a fresh
    // zeroed buffer of several megabytes each time.
    std::vector<std::uint16_t> attentionOperands(m_precision == WeightPrecision::bf16
                                                     ? 3 * static_cast<std::size_t>(positions) *
                                                           static_cast<std::size_t>(w)
                                                     : 0);
    for (const EncoderLayer& layer : m_encoderLayers) {
        kernels::layerNorm(x.data.data(), positions, w, layer.attentionNorm.gamma, layer.attentionNorm.beta,
                           normed.data.data());
        layer.qkv.apply(normed.data.data(), positions, qkv.data.data());
        attendWindow(qkv.data.data(), positions, w, c.encoderHeads, queryScale, attended.data.data(),
                     attentionOperands.empty() ? nullptr : attentionOperands.data());
        layer.out.apply(attended.data.data(), positions, x.data.data()); // x += …

        kernels::layerNorm(x.data.data(), positions, w, layer.feedForwardNorm.gamma,
                           layer.feedForwardNorm.beta, normed.data.data());
        layer.up.apply(normed.data.data(), positions, inner.data.data()); // with its GELU
        layer.down.apply(inner.data.data(), positions, x.data.data());    // x += …
    }
    Matrix out(positions, w);
    kernels::layerNorm(x.data.data(), positions, w, m_encoderNorm.gamma, m_encoderNorm.beta, out.data.data());
    m_spareEncoderMatrices.giveBack(std::move(buffers));
    return out;
}

WhisperDecoderSession::WhisperDecoderSession(const WhisperModel& model, const Matrix& encoded,
                                             int stepThreads)
    : m_model(model), m_sourcePositions(encoded.rows),
      m_stepThreads(stepThreads > 0 ? stepThreads : ThreadPolicy::threadCountNow()) {
    const WhisperConfig& c = model.m_config;
    if (encoded.cols != c.width || encoded.rows < 1 || encoded.rows > c.sourcePositions)
        throw SpeechError("The encoder output does not fit the model's decoder.");
    const std::size_t layers = model.m_decoderLayers.size();
    {
        std::lock_guard lock(model.m_spareCachesMutex);
        m_caches = std::move(model.m_spareCaches);
        model.m_spareCaches.clear();
    }
    m_caches.resize(2 * layers);
    const auto storage = model.m_precision == WeightPrecision::bf16 ? AttentionCache::Storage::bf16
                                                                    : AttentionCache::Storage::fp32;
    // The cross-attention's keys and values are computed in fp32 into the encoder's working
    // matrices (kept from its last run, so no fresh memory), then stored in the cache's layout.
    std::vector<Matrix> scratch = model.m_spareEncoderMatrices.borrow(5);
    Matrix &keys = scratch[0], &values = scratch[1];
    SpareMatrices::reshape(keys, encoded.rows, c.width);
    SpareMatrices::reshape(values, encoded.rows, c.width);
    for (std::size_t l = 0; l < layers; ++l) {
        AttentionCache& crossCache = cache(l, cross);
        crossCache.reset(storage, c.width, c.decoderHeads);
        crossCache.reserve(encoded.rows);
        // The self-attention's rows grow with the decoding (see feed), seldom to all 448.
        cache(l, self).reset(storage, c.width, c.decoderHeads);
        const WhisperModel::DecoderLayer& layer = model.m_decoderLayers[l];
        layer.crossKey.apply(encoded.data.data(), encoded.rows, keys.data.data());
        layer.crossValue.apply(encoded.data.data(), encoded.rows, values.data.data());
        crossCache.write(0, encoded.rows, keys.data.data(), c.width, values.data.data(), c.width);
    }
    model.m_spareEncoderMatrices.giveBack(std::move(scratch));
}

WhisperDecoderSession::~WhisperDecoderSession() {
    std::size_t bytes = 0, keptBytes = 0;
    for (const AttentionCache& held : m_caches)
        bytes += held.bytes();
    std::lock_guard lock(m_model.m_spareCachesMutex);
    for (const AttentionCache& held : m_model.m_spareCaches)
        keptBytes += held.bytes();
    if (bytes >= keptBytes)
        m_model.m_spareCaches = std::move(m_caches);
}

int WhisperDecoderSession::contextSize() const {
    return m_model.m_config.targetPositions;
}

void WhisperDecoderSession::truncate(int length) {
    m_length = std::clamp(length, 0, m_length);
}

Matrix WhisperDecoderSession::feed(std::span<const int> tokens, int firstRow) {
    const WhisperConfig& c = m_model.m_config;
    const int w = c.width;
    const int n = static_cast<int>(tokens.size());
    if (n == 0 || firstRow < 0 || firstRow >= n)
        throw SpeechError("The decoder was given no token to run.");
    if (m_length + n > c.targetPositions)
        throw SpeechError("The decoding ran past the decoder's context.");
    Matrix x(n, w);
    for (int i = 0; i < n; ++i) {
        const int token = tokens[static_cast<std::size_t>(i)];
        if (token < 0 || token >= c.vocabSize)
            throw SpeechError("The decoder was given a token outside its vocabulary.");
        const float* embedding = m_model.m_tokenEmbedding + static_cast<std::size_t>(token) * w;
        const float* position = m_model.m_targetPositions + static_cast<std::size_t>(m_length + i) * w;
        float* row = x.row(i);
        for (int j = 0; j < w; ++j)
            row[j] = embedding[j] + position[j];
    }
    if (m_length + n > cache(0, self).capacity()) {
        const int rows = std::min(c.targetPositions, std::max(m_length + n, 2 * cache(0, self).capacity()));
        for (std::size_t l = 0; l < m_model.m_decoderLayers.size(); ++l)
            cache(l, self).reserve(rows);
    }
    const float queryScale = 1.0f / std::sqrt(static_cast<float>(w / c.decoderHeads));
    const int ffn = c.decoderFeedForward;
    const int rows = n - firstRow;
    // The few rows of a step share the attention out over heads and positions; a longer prompt's
    // goes to matrix products on one thread of the team.
    const bool few = n <= AttentionCache::fewQueries;
    Matrix qkv(n, 3 * w), q(n, w), attended(few ? 0 : n, w), inner(n, ffn), logits(rows, c.vocabSize);
    if (few)
        m_partials.resize(cache(0, cross).partialsSize(n, m_stepThreads));
    float* const partials = m_partials.data();
    const int length = m_length;
    const int sources = m_sourcePositions;

    // The whole step in one parallel region: each thread computes its slice of every product, and
    // the team meets at a barrier where the next stage reads what others wrote. A region or a
    // barrier costs the same wait for the team to wake, so a step pays a few per layer instead of
    // a fork and a join around each product. What every thread needs whole and is cheap (a row's
    // normalisation, the attention's combination of its heads) each thread computes for itself.
#pragma omp parallel num_threads(m_stepThreads)
    {
        const int thread = omp_get_thread_num(), team = omp_get_num_threads();
        thread_local std::vector<float> normed, own;
        normed.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(w));
        own.resize(few ? static_cast<std::size_t>(n) * static_cast<std::size_t>(w) : 0);
        float* const mine = few ? own.data() : attended.data.data();
        int first = 0, last = 0;
        auto slice = [&](int out) { RowLinear::share(out, thread, team, first, last); };

        for (std::size_t l = 0; l < m_model.m_decoderLayers.size(); ++l) {
            const WhisperModel::DecoderLayer& layer = m_model.m_decoderLayers[l];
            AttentionCache& selfCache = cache(l, self);
            const AttentionCache& crossCache = cache(l, cross);

            normalise(x.data.data(), n, w, layer.selfNorm, normed.data());
            slice(3 * w);
            layer.selfQkv.applySlice(normed.data(), n, w, qkv.data.data(), 3 * w, first, last);
            // This thread's keys and values go to the cache now, so one barrier serves both.
            selfCache.writeDimensions(length, n, qkv.data.data() + w, 3 * w, first - w, last - w,
                                      qkv.data.data() + 2 * w, 3 * w, first - 2 * w, last - 2 * w);
#pragma omp barrier
            // The attention reads the queries where the product left them and scales the scores.
            if (few) {
                selfCache.attendShare(qkv.data.data(), n, 3 * w, queryScale, length + n, length, thread, team,
                                      partials);
#pragma omp barrier
                selfCache.combine(partials, n, length + n, team, mine, w);
            } else {
#pragma omp single
                selfCache.attend(qkv.data.data(), n, 3 * w, queryScale, length + n, length, mine, w);
            }
            slice(w);
            layer.selfOut.applySlice(mine, n, w, x.data.data(), w, first, last); // x += …
#pragma omp barrier

            normalise(x.data.data(), n, w, layer.crossNorm, normed.data());
            layer.crossQuery.applySlice(normed.data(), n, w, q.data.data(), w, first, last);
#pragma omp barrier
            if (few) {
                crossCache.attendShare(q.data.data(), n, w, queryScale, sources, -1, thread, team, partials);
#pragma omp barrier
                crossCache.combine(partials, n, sources, team, mine, w);
            } else {
#pragma omp single
                crossCache.attend(q.data.data(), n, w, queryScale, sources, -1, mine, w);
            }
            layer.crossOut.applySlice(mine, n, w, x.data.data(), w, first, last); // x += …
#pragma omp barrier

            normalise(x.data.data(), n, w, layer.feedForwardNorm, normed.data());
            slice(ffn);
            layer.up.applySlice(normed.data(), n, w, inner.data.data(), ffn, first, last); // with its GELU
#pragma omp barrier
            slice(w);
            layer.down.applySlice(inner.data.data(), n, ffn, x.data.data(), w, first, last); // x += …
#pragma omp barrier
        }
        normalise(x.row(firstRow), rows, w, m_model.m_decoderNorm, normed.data());
        slice(c.vocabSize);
        m_model.m_logits.applySlice(normed.data(), rows, w, logits.data.data(), c.vocabSize, first, last);
    }
    m_length += n;
    return logits;
}
