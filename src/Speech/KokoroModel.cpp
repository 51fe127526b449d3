/*
 * Loads a Kokoro voice folder and turns phoneme ids into audio samples. load parses config.json,
 * maps the checkpoint, strips the wrapper prefix from tensor names, and builds the KokoroAlbert
 * encoder, the prosody predictor, the text encoder and the decoder. It then copies the voice
 * tensor, whose rows are picked by phoneme count. synthesize adds a 0 boundary id at each end,
 * splits the chosen voice row into a decoder half and a prosody half, and runs the stages in a
 * fixed order. Each stage checks the stop flag, and both paths return failures as Result errors.
 */
#include "Speech/KokoroModel.h"

#include "Speech/KokoroAlbert.h"
#include "Speech/KokoroBlocks.h"
#include "Speech/KokoroConfig.h"
#include "Speech/KokoroDecoder.h"
#include "Speech/KokoroNoise.h"
#include "Speech/MappedFile.h"
#include "Speech/SpeechError.h"
#include "Speech/TensorStore.h"
#include "Speech/ThreadPolicy.h"
#include "Speech/TorchCheckpoint.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Abandons a synthesis when its stop flag is set.
struct Stopped {};

// Reads the whole file as raw bytes. If the file cannot be opened it throws a SpeechError, which
// load turns into unreadableModelCode.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw SpeechError("The voice file " + path.string() + " could not be read.");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The checkpoint holds one state dictionary per part, saved from a wrapped module: its keys read
// "<part>.module.<name>". The parts are addressed without the wrapper.
std::map<std::string, TensorView> withoutWrapper(std::map<std::string, TensorView> tensors) {
    // For example, "bert.module.encoder.weight" has its first dot at 4, and "module." follows it,
    // so it becomes "bert.encoder.weight". "module.x" loses its leading "module.". Any other name
    // is kept as it is. If two names reduce to the same key, insert_or_assign keeps the one
    // visited later in map order.
    std::map<std::string, TensorView> out;
    for (auto& [name, view] : tensors) {
        const auto dot = name.find('.');
        std::string key = name;
        if (dot != std::string::npos && name.compare(dot + 1, 7, "module.") == 0)
            key = name.substr(0, dot + 1) + name.substr(dot + 8);
        else if (name.starts_with("module."))
            key = name.substr(7);
        out.insert_or_assign(std::move(key), std::move(view));
    }
    return out;
}

// Normalises each row over its columns using the population variance, an epsilon of 1e-5, and sums
// kept in double. It then scales by gamma and shifts by beta per column, so both spans need at
// least x.cols values.
void layerNorm(Matrix& x, std::span<const float> gamma, std::span<const float> beta) {
    for (int t = 0; t < x.rows; ++t) {
        float* row = x.row(t);
        double sum = 0;
        for (int c = 0; c < x.cols; ++c)
            sum += row[c];
        const float mean = static_cast<float>(sum / x.cols);
        double squares = 0;
        for (int c = 0; c < x.cols; ++c)
            squares += double(row[c] - mean) * (row[c] - mean);
        const float inv = 1.0f / std::sqrt(static_cast<float>(squares / x.cols) + 1e-5f);
        for (int c = 0; c < x.cols; ++c)
            row[c] = (row[c] - mean) * inv * gamma[static_cast<std::size_t>(c)] +
                     beta[static_cast<std::size_t>(c)];
    }
}

// Appends the same style vector to every row. A [rows][cols] matrix becomes [rows][cols +
// style.size()].
Matrix withStyle(const Matrix& x, std::span<const float> style) {
    const int width = static_cast<int>(style.size());
    Matrix out(x.rows, x.cols + width);
    for (int t = 0; t < x.rows; ++t) {
        std::copy(x.row(t), x.row(t) + x.cols, out.row(t));
        std::copy(style.begin(), style.end(), out.row(t) + x.cols);
    }
    return out;
}

// Each id's row repeated for its number of frames.
Matrix expand(const Matrix& x, const std::vector<int>& durations) {
    // The output has as many rows as the durations add up to, and durations needs one entry per
    // row of x. For example, durations {2, 1, 3} give 6 rows: row 0 twice, row 1 once, row 2 three
    // times.
    int frames = 0;
    for (int d : durations)
        frames += d;
    Matrix out(frames, x.cols);
    int at = 0;
    for (int t = 0; t < x.rows; ++t) {
        for (int k = 0; k < durations[static_cast<std::size_t>(t)]; ++k)
            std::copy(x.row(t), x.row(t) + x.cols, out.row(at++));
    }
    return out;
}

std::vector<float> copyOf(std::span<const float> values) {
    return {values.begin(), values.end()};
}

} // namespace

// The text encoder: an embedding, convolutions with layer norms, a bidirectional LSTM.
struct KokoroModel::TextEncoder {
    // tokens is the vocabulary size and hidden the channel width. The embedding is stored
    // row-major as [tokens][hidden].
    int tokens = 0, hidden = 0;
    std::vector<float> embedding;
    struct Layer {
        kokoro::Conv1d conv;
        std::vector<float> gamma, beta;
    };
    std::vector<Layer> layers;
    kokoro::Lstm lstm;

    TextEncoder(const KokoroConfig& c, kokoro::Weights& w, WeightPrecision precision)
        : tokens(c.tokens), hidden(c.hidden) {
        // The shape passed to floats is the one expected for that tensor. copyOf moves the values
        // into owned memory, so they outlive the mapped checkpoint that load releases.
        embedding = copyOf(w.floats("text_encoder.embedding.weight", {tokens, hidden}));
        for (int i = 0; i < c.layers; ++i) {
            const std::string n = "text_encoder.cnn." + std::to_string(i);
            Layer layer;
            layer.conv = kokoro::Conv1d(w, n + ".0", hidden, hidden, c.textKernel, 1, (c.textKernel - 1) / 2,
                                        1, true, precision);
            layer.gamma = copyOf(w.floats(n + ".1.gamma", {hidden}));
            layer.beta = copyOf(w.floats(n + ".1.beta", {hidden}));
            layers.push_back(std::move(layer));
        }
        // Uses hidden / 2 units for each of the two directions, so the bidirectional output is
        // hidden wide again.
        lstm = kokoro::Lstm(w, "text_encoder.lstm", hidden, hidden / 2, precision);
    }

    // Every id must lie in [0, tokens), since it indexes embedding rows directly. synthesize
    // checks the phoneme ids and adds the 0 boundaries.
    Matrix apply(std::span<const int> ids) const {
        Matrix x(static_cast<int>(ids.size()), hidden);
        for (int t = 0; t < x.rows; ++t) {
            const float* source =
                embedding.data() + static_cast<std::size_t>(ids[static_cast<std::size_t>(t)]) * hidden;
            std::copy(source, source + hidden, x.row(t));
        }
        for (const Layer& layer : layers) {
            x = layer.conv.apply(x);
            layerNorm(x, layer.gamma, layer.beta);
            kokoro::leakyRelu(x, 0.2f);
        }
        return lstm.apply(x);
    }
};

// The prosody predictor: the duration encoder (LSTMs with style-adaptive layer norms), the
// duration head, and the pitch (F0) and energy branches over the aligned frames.
struct KokoroModel::Prosody {
    int hidden = 0, style = 0, maxDuration = 0;
    PackedLinear bertEncoder;
    std::vector<kokoro::Lstm> lstms;
    std::vector<kokoro::StyleNorm> norms;
    kokoro::Lstm durationLstm, shared;
    PackedLinear durationProjection;
    std::vector<kokoro::StyleResidualBlock> f0Blocks, energyBlocks;
    kokoro::Conv1d f0Projection, energyProjection;

    Prosody(const KokoroConfig& c, kokoro::Weights& w, WeightPrecision precision)
        : hidden(c.hidden), style(c.style), maxDuration(c.maxDuration) {
        // Projects each KokoroAlbert row from albertWidth down to hidden channels.
        bertEncoder = PackedLinear(w.floats("bert_encoder.weight", {hidden, c.albertWidth}),
                                   w.floats("bert_encoder.bias", {hidden}), c.albertWidth, hidden, precision);
        for (int i = 0; i < c.layers; ++i) {
            const std::string n = "predictor.text_encoder.lstms.";
            // The checkpoint interleaves the two kinds of layer: LSTMs sit at even indices and
            // style norms at odd ones. Each LSTM takes hidden + style inputs because encode
            // appends the style before every layer.
            lstms.emplace_back(w, n + std::to_string(2 * i), hidden + style, hidden / 2, precision);
            norms.emplace_back(w, n + std::to_string(2 * i + 1), style, hidden,
                               kokoro::StyleNorm::Kind::layer);
        }
        durationLstm = kokoro::Lstm(w, "predictor.lstm", hidden + style, hidden / 2, precision);
        durationProjection =
            PackedLinear(w.floats("predictor.duration_proj.linear_layer.weight", {maxDuration, hidden}),
                         w.floats("predictor.duration_proj.linear_layer.bias", {maxDuration}), hidden,
                         maxDuration, precision);
        shared = kokoro::Lstm(w, "predictor.shared", hidden + style, hidden / 2, precision);
        for (const std::string branch : {"F0", "N"}) {
            auto& blocks = branch == "F0" ? f0Blocks : energyBlocks;
            const std::string n = "predictor." + branch + ".";
            // Each branch has three blocks, and the second one narrows from hidden to hidden / 2.
            // That matches the hidden / 2 inputs of the one-channel projections below.
            blocks.emplace_back(w, n + "0", hidden, hidden, style, false, precision);
            blocks.emplace_back(w, n + "1", hidden, hidden / 2, style, true, precision);
            blocks.emplace_back(w, n + "2", hidden / 2, hidden / 2, style, false, precision);
        }
        f0Projection = kokoro::Conv1d(w, "predictor.F0_proj", hidden / 2, 1, 1, 1, 0, 1, true, precision);
        energyProjection = kokoro::Conv1d(w, "predictor.N_proj", hidden / 2, 1, 1, 1, 0, 1, true, precision);
    }

    // `check`, as everywhere in a synthesis, runs between steps and may throw to abandon the work.
    Matrix encode(const Matrix& albert, std::span<const float> s, const std::function<void()>& check) const {
        // Output rows stay one per id. The width ends at hidden + style, which durationLstm and
        // shared both expect.
        Matrix projected(albert.rows, hidden);
        bertEncoder.apply(albert.data.data(), albert.rows, projected.data.data());
        Matrix x = withStyle(projected, s);
        for (std::size_t i = 0; i < lstms.size(); ++i) {
            Matrix h = lstms[i].apply(x);
            norms[i].apply(h, s);
            x = withStyle(h, s);
            check();
        }
        return x;
    }

    // An id's duration is the sum of the sigmoids of its maxDuration logits, divided by speed. For
    // example, a sum of 7.5 gives 8 frames at speed 1 and 3.75 → 4 at speed 2, while 0.3 rounds to
    // 0 and is raised to 1.
    std::vector<int> durations(const Matrix& encoded, double speed) const {
        const Matrix h = durationLstm.apply(encoded);
        Matrix logits(h.rows, maxDuration);
        durationProjection.apply(h.data.data(), h.rows, logits.data.data());
        std::vector<int> out(static_cast<std::size_t>(h.rows));
        const float pace = static_cast<float>(speed);
        for (int t = 0; t < h.rows; ++t) {
            float sum = 0;
            for (int k = 0; k < maxDuration; ++k)
                sum += 1.0f / (1.0f + std::exp(-logits.row(t)[k]));
            // Rounded half to even, as the framework rounds.
            const float frames = std::nearbyint(sum / pace);
            // Capping at 1e6 before the cast keeps the float within int range. The lower bound
            // gives every id, boundaries included, at least one frame.
            out[static_cast<std::size_t>(t)] = std::max(1, static_cast<int>(std::min(frames, 1e6f)));
        }
        return out;
    }

    void pitchAndEnergy(const Matrix& aligned, std::span<const float> s, std::vector<float>& f0,
                        std::vector<float>& energy, const std::function<void()>& check) const {
        // The shared LSTM runs once. Each branch starts from its own copy of its output and ends
        // in a one-channel projection, whose values replace f0 or energy entirely.
        const Matrix x = shared.apply(aligned);
        check();
        for (int branch = 0; branch < 2; ++branch) {
            Matrix y = x;
            for (const auto& block : branch == 0 ? f0Blocks : energyBlocks) {
                y = block.apply(y, s, check);
                check();
            }
            const Matrix projected = (branch == 0 ? f0Projection : energyProjection).apply(y);
            (branch == 0 ? f0 : energy) = projected.data;
        }
    }
};

KokoroModel::KokoroModel() = default;
KokoroModel::~KokoroModel() = default;

const std::map<std::string, int>& KokoroModel::vocabulary() const {
    return m_config->vocabulary;
}

int KokoroModel::maxPhonemes() const {
    // The encoder's positions, less the two boundary ids that synthesize adds.
    return m_config->albertPositions - 2;
}

std::span<const float> KokoroModel::voiceRow(int phonemes) const {
    // A phoneme count n uses row n - 1, clamped to the table. A count of 0 uses row 0, and counts
    // past m_voiceRows reuse the last row. Each row is 2 · style floats.
    const int row = std::clamp(phonemes, 1, m_voiceRows) - 1;
    return {m_voice.data() + static_cast<std::size_t>(row) * 2 * m_config->style,
            static_cast<std::size_t>(2 * m_config->style)};
}

Result<std::shared_ptr<const KokoroModel>> KokoroModel::load(const fs::path& folder) {
    // Builds the generator in fp32 too, without recording stage times.
    return load(folder, WeightPrecision::fp32);
}

Result<std::shared_ptr<const KokoroModel>>
KokoroModel::load(const fs::path& folder, WeightPrecision generatorPrecision,
                  std::vector<std::pair<std::string, double>>* stageSeconds) {
    try {
        auto lap = std::chrono::steady_clock::now();
        // Records the seconds since the previous lap under the stage's name, then restarts the
        // lap. It does nothing without stageSeconds.
        const auto timed = [stageSeconds, &lap](const char* stage) {
            if (!stageSeconds)
                return;
            const auto now = std::chrono::steady_clock::now();
            stageSeconds->emplace_back(stage, std::chrono::duration<double>(now - lap).count());
            lap = now;
        };
        // Created with new because the constructor is private, which make_shared could not reach.
        std::shared_ptr<KokoroModel> model(new KokoroModel());
        std::error_code error;
        // The error_code overload turns a filesystem failure into the "does not exist" message
        // instead of a filesystem exception.
        if (!fs::is_directory(folder, error))
            throw SpeechError("The voice folder " + folder.string() + " does not exist.");
        model->m_config =
            std::make_unique<KokoroConfig>(KokoroConfig::parse(readFile(folder / "config.json")));
        const KokoroConfig& config = *model->m_config;
        // Only the decoder gets generatorPrecision. Every other block is built in fp32.
        const WeightPrecision precision = WeightPrecision::fp32;
        {
            // Everything is copied or packed out of the checkpoint, which is unmapped afterwards.
            const fs::path weightsPath = folder / "kokoro-v1_0.pth";
            if (!fs::exists(weightsPath, error))
                throw SpeechError("The voice folder " + folder.string() +
                                  " has no weights (kokoro-v1_0.pth).");
            auto file = MappedFile::open(weightsPath);
            // Tensor names lose their wrapper before the store sees them, so lookups such as
            // "text_encoder.embedding.weight" match.
            TensorStore store(file, withoutWrapper(readTorchCheckpoint(file->bytes())));
            kokoro::Weights weights(store);
            timed("checkpoint");
            model->m_albert = std::make_unique<KokoroAlbert>(config, weights, precision);
            weights.release();
            timed("albert");
            // The blocks queue their products; they are packed all at once on every thread.
            model->m_prosody = std::make_unique<Prosody>(config, weights, precision);
            model->m_textEncoder = std::make_unique<TextEncoder>(config, weights, precision);
            model->m_decoder =
                std::make_unique<KokoroDecoder>(config, weights, precision, generatorPrecision);
            timed("blocks");
            // Must come after all four constructors, which only queue their products, and before
            // the release that ends this scope.
            weights.packQueued();
            timed("pack");
            weights.release();
        }
        // Leaving the scope above destroyed weights, the store and the mapped file, so this lap
        // measures the unmapping.
        timed("unmap");
        const fs::path voicePath = folder / "voices" / "af_heart.pt";
        if (!fs::exists(voicePath, error))
            throw SpeechError("The voice folder " + folder.string() + " has no voice (voices/af_heart.pt).");
        auto voiceFile = MappedFile::open(voicePath);
        auto voiceTensors = readTorchCheckpoint(voiceFile->bytes());
        // The voice file must hold exactly one tensor, shaped [albertPositions - 2][1][2 · style].
        // That is one row for each phoneme count a pass accepts.
        if (voiceTensors.size() != 1)
            throw SpeechError("The voice file af_heart.pt does not hold one tensor.");
        TensorView view = voiceTensors.begin()->second;
        const std::int64_t rows = config.albertPositions - 2;
        if (view.shape != std::vector<std::int64_t>{rows, 1, 2 * config.style})
            throw SpeechError("The voice file af_heart.pt has the shape " + describeShape(view.shape) +
                              " where " + describeShape({rows, 1, 2 * config.style}) + " was expected.");
        TensorStore voiceStore(voiceFile, {{"voice", view}});
        // Copied out so the voice file can be unmapped when voiceFile and voiceStore leave scope.
        model->m_voice = copyOf(voiceStore.floats("voice", view.shape));
        model->m_voiceRows = static_cast<int>(rows);
        timed("voice");
        return std::shared_ptr<const KokoroModel>(std::move(model));
    } catch (const SpeechError& e) {
        // Only SpeechError and allocation failures become unreadableModelCode. Other exception
        // types pass through to the caller.
        return CorvalenError{unreadableModelCode, e.what()};
    } catch (const std::bad_alloc&) {
        return CorvalenError{unreadableModelCode, "There is not enough memory to load the voice."};
    }
}

Result<std::vector<float>> KokoroModel::synthesize(std::span<const int> phonemeIds, double speed,
                                                   const std::atomic<bool>* stop) const {
    // A fresh noise object with the default seed on every call, so the same input always gives the
    // same samples.
    SeededKokoroNoise noise;
    return synthesize(phonemeIds, speed, noise, stop, nullptr);
}

Result<std::vector<float>> KokoroModel::synthesize(std::span<const int> phonemeIds, double speed,
                                                   KokoroNoise& noise, const std::atomic<bool>* stop,
                                                   KokoroStages* stages) const {
    // Written as !(speed > 0) so that NaN is rejected as well. isfinite rejects infinity.
    if (!(speed > 0) || !std::isfinite(speed))
        return CorvalenError{badInputCode, "The speaking rate must be a positive number."};
    const int count = static_cast<int>(phonemeIds.size());
    if (count > maxPhonemes())
        return CorvalenError{tooManyPhonemesCode, "The text has more sounds (" + std::to_string(count) +
                                                      ") than the voice reads in one pass (" +
                                                      std::to_string(maxPhonemes()) + ")."};
    // Checked after the length limit and before the id checks. An empty input returns no samples
    // without running any stage.
    if (count == 0)
        return std::vector<float>{};
    for (int id : phonemeIds) {
        // Id 0 is kept for the boundaries added below, so phoneme ids must lie in 1 .. tokens - 1.
        if (id <= 0 || id >= m_config->tokens)
            return CorvalenError{badInputCode, "The voice was given a sound it does not know."};
    }
    // On a busy machine a long spin would hold up every region of the synthesis, as of a take.
    ThreadPolicy::setWaitNow();
    // The generator's working matrices stay with this thread for the next chunk, unless a long text
    // made them large.
    struct TrimWorkspace {
        // The destructor runs on every return path, errors and stops included. It trims the
        // workspace to 16 MiB.
        ~TrimWorkspace() { kokoro::trimWorkspace(std::size_t{16} << 20); }
    } trimWorkspace;
    // Calls the test hook first, then throws Stopped once the flag is set. A relaxed load is
    // enough because only the flag's own value matters. The try below catches Stopped.
    const auto check = [stop, stages] {
        if (stages && stages->onStopCheck)
            stages->onStopCheck();
        if (stop && stop->load(std::memory_order_relaxed))
            throw Stopped{};
    };
    try {
        std::vector<int> ids;
        ids.reserve(phonemeIds.size() + 2);
        // With the boundaries there are count + 2 ids, which gives the row counts listed in
        // KokoroStages.
        ids.push_back(0);
        ids.insert(ids.end(), phonemeIds.begin(), phonemeIds.end());
        ids.push_back(0);
        const int style = m_config->style;
        const std::span<const float> row = voiceRow(count);
        // The first style floats of the row go to the decoder and the rest to the prosody
        // predictor.
        const std::span<const float> decoderStyle = row.first(static_cast<std::size_t>(style));
        const std::span<const float> prosodyStyle = row.subspan(static_cast<std::size_t>(style));

        if (stages)
            stages->seconds.clear();
        auto lap = std::chrono::steady_clock::now();
        const auto timed = [stages, &lap](const char* stage) {
            if (!stages)
                return;
            const auto now = std::chrono::steady_clock::now();
            stages->seconds.emplace_back(stage, std::chrono::duration<double>(now - lap).count());
            lap = now;
        };
        check();
        Matrix albert = m_albert->apply(ids, check);
        timed("albert");
        check();
        const Matrix encoded = m_prosody->encode(albert, prosodyStyle, check);
        // Durations cover all count + 2 ids, the boundaries included.
        const std::vector<int> durations = m_prosody->durations(encoded, speed);
        timed("durations");
        long frames = 0;
        for (int d : durations)
            frames += d;
        // Checked before the expensive stages. A long sum avoids overflow, and tooManyFramesCode
        // tells the caller to split the text.
        if (frames > maxFrames)
            return CorvalenError{tooManyFramesCode, "The text is longer than the voice speaks in one pass (" +
                                                        std::to_string(frames) + " frames, at most " +
                                                        std::to_string(maxFrames) + ")."};
        check();
        std::vector<float> f0, energy;
        // Pitch and energy run over the prosody encoding expanded to frames. The text encoding is
        // expanded below with the same durations, so both have the same number of rows.
        m_prosody->pitchAndEnergy(expand(encoded, durations), prosodyStyle, f0, energy, check);
        timed("pitch_energy");
        check();
        Matrix text = m_textEncoder->apply(ids);
        const Matrix aligned = expand(text, durations);
        timed("text_encoder");
        check();
        Matrix decoded = m_decoder->decode(aligned, f0, energy, decoderStyle, check);
        timed("decoder");
        check();
        std::vector<float> waveform =
            m_decoder->generate(decoded, f0, decoderStyle, noise, check, stages ? &stages->source : nullptr);
        timed("generator");
        // Filled only on success. After a stop or error, stages keeps this call's partial timings
        // and the previous call's outputs.
        if (stages) {
            stages->albert = std::move(albert);
            stages->prosodyText = encoded;
            stages->textEncoder = std::move(text);
            stages->durations = durations;
            stages->f0 = f0;
            stages->energy = energy;
            stages->decoded = std::move(decoded);
            stages->waveform = waveform;
        }
        return waveform;
    } catch (const Stopped&) {
        return CorvalenError{stoppedCode, "Reading aloud was stopped."};
    } catch (const SpeechError& e) {
        // Failures inside the stages are reported as bad input, unlike load, which reports them as
        // an unreadable model.
        return CorvalenError{badInputCode, e.what()};
    } catch (const std::bad_alloc&) {
        return CorvalenError{badInputCode, "There is not enough memory to read this aloud."};
    }
}
