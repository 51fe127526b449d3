/*
 * Loads a checkpoint folder into an immutable model and transcribes audio with it. load() checks
 * the mel settings and reads the config, vocabulary and tensor store. It then builds the front end
 * and the encoder, checks the shape of every decoder weight and bias, and queues one packing job
 * per product before packing them in parallel. Any SpeechError or allocation failure becomes an
 * error result carrying unreadableModelCode. transcribe() gives coheredecoding::transcribe an
 * opener that turns audio into features, encodes and projects them, and wraps the result in a
 * CohereDecoderSession.
 */
#include "Speech/CohereModel.h"

#include "Speech/CohereDecoderSession.h"
#include "Speech/CohereVocabulary.h"
#include "Speech/Encoder.h"
#include "Speech/FrontEnd.h"
#include "Speech/ShardedSafetensors.h"
#include "Speech/SpeechError.h"
#include "Speech/TensorStore.h"
#include "Speech/ThreadPolicy.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace fs = std::filesystem;

namespace {

// The checkpoint's tensor names beyond the encoder's (which Encoder reads under "encoder."), as
// the published checkpoint is expected to hold them. Not yet confirmed against the published
// file: a correction changes this table only.
namespace names {
const std::string filterbank = "preprocessor.featurizer.fb";
const std::string window = "preprocessor.featurizer.window";
const std::string projection = "encoder_decoder_proj";
const std::string tokenEmbedding = "transf_decoder._embedding.token_embedding.weight";
const std::string positions = "transf_decoder._embedding.position_embedding.pos_enc";
const std::string embeddingNorm = "transf_decoder._embedding.layer_norm";
const std::string finalNorm = "transf_decoder._decoder.final_layer_norm";
const std::string logits = "log_softmax.mlp.layer0";
// Prefix of decoder layer i, for example layer(3) gives "transf_decoder._decoder.layers.3"; the
// suffixes below are appended to it.
std::string layer(int i) {
    return "transf_decoder._decoder.layers." + std::to_string(i);
}
// Suffixes join in order: layer(0) + selfAttention + query gives
// "transf_decoder._decoder.layers.0.first_sub_layer.query_net", to which ".weight" or ".bias" is
// added.
const std::string selfNorm = ".layer_norm_1", crossNorm = ".layer_norm_2", feedForwardNorm = ".layer_norm_3";
const std::string selfAttention = ".first_sub_layer", crossAttention = ".second_sub_layer";
const std::string query = ".query_net", key = ".key_net", value = ".value_net", out = ".out_projection";
const std::string up = ".third_sub_layer.dense_in", down = ".third_sub_layer.dense_out";
} // namespace names

using Clock = std::chrono::steady_clock;

// Elapsed wall-clock seconds since `start`, as a double, on the monotonic clock.
double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Features without any variation (digital silence, or a single frame) normalise to zeros:
// nothing there to hear.
bool allZero(const Matrix& features) {
    // Compares exactly against zero; a matrix with no elements also counts as all zero, since
    // std::all_of is true on an empty range.
    return std::all_of(features.data.begin(), features.data.end(), [](float v) { return v == 0.0f; });
}

// Throws unless every setting matches what the shared front end computes. The highest frequency
// must be exactly half the sample rate (8000 · 2 = 16000), and the window must fit the 512-point
// FFT that load() sets.
void checkMel(const CohereMelSettings& mel) {
    // The shared front end computes exactly these; other values would need another front end.
    if (mel.sampleRate != 16000 || mel.lowestFrequency != 0.0f ||
        mel.highestFrequency * 2 != float(mel.sampleRate) || mel.magnitudePower != 2.0f ||
        std::abs(mel.logZeroGuard - 5.9604645e-8f) > 1e-12f || mel.normalisationEpsilon != 1e-5f ||
        mel.windowLength <= 0 || mel.windowLength > 512 || mel.hopLength <= 0 || mel.melBands <= 0)
        throw SpeechError(
            "The Cohere Transcribe front end was asked for settings this runtime cannot compute.");
}

} // namespace

CohereModel::CohereModel() = default;
CohereModel::~CohereModel() = default;

Result<std::shared_ptr<const CohereModel>>
CohereModel::load(const fs::path& folder, WeightPrecision precision, const CohereMelSettings& mel) {
    try {
        // Runs before any file is opened, so unsupported settings fail without reading the
        // checkpoint.
        checkMel(mel);
        // Plain new rather than std::make_shared, because the constructor is private.
        std::shared_ptr<CohereModel> model(new CohereModel());
        model->m_precision = resolvePrecision(precision);
        model->m_config = CohereConfig::read(folder / "config.json");
        CohereConfig& c = model->m_config;
        // The front-end fields of the encoder settings come from `mel`, not from config.json, so
        // the FrontEnd and Encoder built below see them.
        c.encoder.sampleRate = mel.sampleRate;
        c.encoder.windowLength = mel.windowLength;
        c.encoder.hopLength = mel.hopLength;
        c.encoder.fftSize = 512;
        c.encoder.preemphasis = mel.preEmphasis;
        if (c.encoder.features != mel.melBands)
            throw SpeechError("The model's encoder reads " + std::to_string(c.encoder.features) +
                              " mel bands where the front end gives " + std::to_string(mel.melBands) + ".");
        model->m_vocabulary = std::make_unique<CohereVocabulary>(CohereVocabulary::read(folder));
        // The token embedding and the logits product are both shaped by vocabularySize, so the
        // tokenizer must agree with it exactly.
        if (model->m_vocabulary->size() != c.vocabularySize)
            throw SpeechError("The model's tokenizer has " + std::to_string(model->m_vocabulary->size()) +
                              " pieces where the decoder has " + std::to_string(c.vocabularySize) + ".");
        // Both results are discarded here; any SpeechError these calls throw is caught below and
        // turns into a load error.
        coheredecoding::endToken(*model->m_vocabulary);
        coheredecoding::prompt(*model->m_vocabulary, "en");
        model->m_tensors = std::make_unique<TensorStore>(ShardedSafetensors::read(folder));
        TensorStore& t = *model->m_tensors;

        // With fftSize 512 this gives 257 frequency bins, the last dimension of the filterbank
        // tensor.
        const std::int64_t bins = c.encoder.fftSize / 2 + 1;
        std::span<const float> filterbank, window;
        // Both tensors are optional; when absent the spans stay empty and FrontEnd receives them
        // empty.
        if (t.contains(names::filterbank))
            filterbank = t.floats(names::filterbank, {1, c.encoder.features, bins});
        if (t.contains(names::window))
            window = t.floats(names::window, {c.encoder.windowLength});
        model->m_frontEnd = std::make_unique<FrontEnd>(c.encoder, filterbank, window);
        // The encoder reads and packs its own tensors from the same store before the decoder jobs
        // below are queued.
        model->m_encoder = std::make_unique<Encoder>(c.encoder, t, model->m_precision);

        // Every tensor is checked before any is packed; each packing job widens its own weights
        // into its thread's buffer and gives their pages of the file back (see Encoder).
        const std::int64_t w = c.decoderWidth, ff = c.decoderFeedForward, v = c.vocabularySize;
        using Epilogue = PackedLinear::Epilogue;
        // One packed product to build: `out` holds the rows of all parts stacked, and `target`
        // points at the PackedLinear to fill.
        struct PackJob {
            std::vector<std::string> parts; // Linears stacked by rows, each with its bias
            std::int64_t in, out;
            PackedLinear* target;
            Epilogue epilogue;
        };
        std::vector<PackJob> jobs;
        // Checks every part's weight and bias shape now, so a mismatch throws before any packing
        // starts. A job's row count is the rows of one part times the number of parts: three parts
        // of width 1024 give 3072.
        auto product = [&](std::vector<std::string> parts, std::int64_t in, std::int64_t out,
                           PackedLinear* target, Epilogue epilogue) {
            for (const std::string& part : parts) {
                t.check(part + ".weight", {out, in});
                t.check(part + ".bias", {out});
            }
            const auto stacked = out * static_cast<std::int64_t>(parts.size());
            jobs.push_back({std::move(parts), in, stacked, target, epilogue});
        };
        // The norm's gamma and beta are spans read from the tensor store and are not packed.
        auto norm = [&](const std::string& name) {
            return Norm{t.floats(name + ".weight", {w}), t.floats(name + ".bias", {w})};
        };
        product({names::projection}, c.encoder.modelWidth, w, &model->m_projection, Epilogue::none);
        // The embeddings stay as spans into the tensor store rather than packed products.
        model->m_tokenEmbedding = t.floats(names::tokenEmbedding, {v, w});
        model->m_positions = t.floats(names::positions, {c.decoderPositions, w});
        model->m_embeddingNorm = norm(names::embeddingNorm);
        // Sized once before the loop: the jobs hold pointers into these layers, which a later
        // reallocation would leave dangling.
        model->m_layers.resize(static_cast<std::size_t>(c.decoderLayers));
        for (int i = 0; i < c.decoderLayers; ++i) {
            const std::string p = names::layer(i);
            DecoderLayer& layer = model->m_layers[static_cast<std::size_t>(i)];
            layer.selfNorm = norm(p + names::selfNorm);
            layer.crossNorm = norm(p + names::crossNorm);
            layer.feedForwardNorm = norm(p + names::feedForwardNorm);
            const std::string s = p + names::selfAttention, x = p + names::crossAttention;
            // Query, key and value stacked by rows into one product, with their biases in the same
            // order.
            product({s + names::query, s + names::key, s + names::value}, w, w, &layer.selfQkv,
                    Epilogue::none);
            // Every output projection accumulates into the residual instead of overwriting it.
            product({s + names::out}, w, w, &layer.selfOut, Epilogue::accumulate);
            product({x + names::query}, w, w, &layer.crossQuery, Epilogue::none);
            product({x + names::key}, w, w, &layer.crossKey, Epilogue::none);
            product({x + names::value}, w, w, &layer.crossValue, Epilogue::none);
            product({x + names::out}, w, w, &layer.crossOut, Epilogue::accumulate);
            product({p + names::up}, w, ff, &layer.up, Epilogue::relu);
            product({p + names::down}, ff, w, &layer.down, Epilogue::accumulate);
        }
        model->m_finalNorm = norm(names::finalNorm);
        product({names::logits}, w, v, &model->m_logits, Epilogue::none);

        const WeightPrecision packed = model->m_precision;
        // The first callback packs job i into the calling thread's buffer. The second gives back
        // the file pages of that job's weights; biases are not released.
        packInParallel(
            jobs.size(),
            [&](std::size_t i, std::vector<float>& joined) {
                const PackJob& job = jobs[i];
                // Recovers the rows of one part, for example 3072 / 3 = 1024 for selfQkv.
                const std::int64_t rows = job.out / static_cast<std::int64_t>(job.parts.size());
                // The buffer is reused across the jobs a thread runs, so it is cleared first.
                joined.clear();
                std::vector<float> bias;
                for (const std::string& part : job.parts) {
                    t.appendFloats(part + ".weight", {rows, job.in}, joined);
                    t.appendFloats(part + ".bias", {rows}, bias);
                }
                *job.target = PackedLinear(joined, bias, int(job.in), int(job.out), packed, job.epilogue);
            },
            [&](std::size_t i) {
                for (const std::string& part : jobs[i].parts)
                    t.release(part + ".weight");
            });
        return std::shared_ptr<const CohereModel>(std::move(model));
    } catch (const SpeechError& e) {
        // Load failures reach the caller as a result rather than an exception.
        return CorvalenError{unreadableModelCode, e.what()};
    } catch (const std::bad_alloc&) {
        return CorvalenError{unreadableModelCode, "There is not enough memory to load the speech model."};
    }
}

// Counts only packed products: the encoder's products, the projection, the logits and eight per
// decoder layer. The token and position embeddings are not included.
std::size_t CohereModel::packedWeightBytes() const {
    std::size_t bytes = m_encoder->packedWeightBytes() + m_projection.weightBytes() + m_logits.weightBytes();
    for (const DecoderLayer& l : m_layers)
        for (const PackedLinear* p :
             {&l.selfQkv, &l.selfOut, &l.crossQuery, &l.crossKey, &l.crossValue, &l.crossOut, &l.up, &l.down})
            bytes += p->weightBytes();
    return bytes;
}

Matrix CohereModel::project(const Matrix& encoded) const {
    // One output row per encoded frame, decoderWidth wide.
    Matrix projected(encoded.rows, m_config.decoderWidth);
    m_projection.apply(encoded.data.data(), encoded.rows, projected.data.data());
    return projected;
}

CohereTranscript CohereModel::transcribe(std::span<const float> samples, const CohereDecodeOptions& options,
                                         CohereTimings* timings) const {
    // On the application's transcription thread, like the other runtimes: OpenMP keeps the count
    // per calling thread.
    ThreadPolicy::applyToThisThreadNow();
    // Called by the decoding loop with audio. It returns null when the front end gives no frames,
    // when the features are all zero, or when the encoder leaves no frames.
    const CoherePassOpener open = [this](std::span<const float> audio,
                                         CohereTimings* times) -> std::unique_ptr<CohereLogitSource> {
        const auto start = Clock::now();
        const Matrix features = m_frontEnd->features(audio);
        if (features.cols == 0 || allZero(features))
            return nullptr;
        const Matrix projected = project(m_encoder->forward(features));
        if (projected.rows == 0)
            return nullptr;
        auto session = std::make_unique<CohereDecoderSession>(*this, projected);
        // The time recorded as encoder covers the front end, the encoder, the projection and the
        // session's construction.
        if (times)
            times->encoder += since(start);
        return session;
    };
    return coheredecoding::transcribe(open, *m_vocabulary, samples, options, timings);
}
