#include "SpeechFixtures.h"

#include "Speech/KokoroDecoder.h"
#include "Speech/KokoroModel.h"
#include "Speech/KokoroNoise.h"
#include "Speech/MappedFile.h"
#include "Speech/SpeechError.h"
#include "Speech/TorchCheckpoint.h"

#include <cmath>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <omp.h>

using namespace speechfixtures;
namespace fs = std::filesystem;

namespace {

fs::path voiceFolder() {
    return folder() / "kokoro" / "tiny";
}

// The noise kokoro_reference.py's test_noise() draws: a hash of the index, so both sides compute
// the same values without storing them.
class FormulaNoise : public KokoroNoise {
public:
    std::function<void()> onGaussian;

    void uniform(std::span<float> values) override {
        for (std::size_t k = 0; k < values.size(); ++k)
            values[k] = static_cast<float>(unit(k, 1));
    }
    void gaussian(std::span<float> values) override {
        if (onGaussian)
            onGaussian();
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<float>(std::sqrt(-2.0 * std::log(unit(i, 2))) *
                                           std::cos(2.0 * 3.141592653589793 * unit(i, 3)));
    }

private:
    static double unit(std::uint64_t i, std::uint64_t salt) {
        std::uint64_t x = (i * 2654435761u + salt * 40503u + 12345u) & 0xffffffffu;
        x ^= x >> 16;
        x = (x * 0x45d9f3bu) & 0xffffffffu;
        x ^= x >> 16;
        return (static_cast<double>(x) + 0.5) / 4294967296.0;
    }
};

std::vector<float> flat(const Matrix& m) {
    return m.data;
}

class KokoroModelTest : public SpeechTest {
protected:
    void SetUp() override {
        SpeechTest::SetUp();
        auto loaded = KokoroModel::load(voiceFolder());
        ASSERT_TRUE(loaded.ok()) << loaded.error().sentence;
        model = loaded.value();
        ids = reference.integers("ids");
    }

    // A copy of the fixture voice, changed by `edit`, in the test's home.
    fs::path editedVoice(const std::function<void(const fs::path&)>& edit) {
        const fs::path target = home() / "voice";
        fs::remove_all(target);
        fs::copy(voiceFolder(), target, fs::copy_options::recursive);
        edit(target);
        return target;
    }

    Reference reference{"kokoro/tiny"};
    std::shared_ptr<const KokoroModel> model;
    std::vector<int> ids;
};

} // namespace

// Every stage against our PyTorch reference on the same random weights and the same source noise:
// ALBERT, the duration encoder, the text encoder, the durations (exactly), pitch and energy, the
// decoder and the waveform.
TEST_F(KokoroModelTest, StagesMatchTheReference) {
    FormulaNoise noise;
    KokoroStages stages;
    auto samples = model->synthesize(ids, 1.0, noise, nullptr, &stages);
    ASSERT_TRUE(samples.ok()) << samples.error().sentence;

    struct Stage {
        const char* name;
        std::vector<float> ours;
        double tolerance;
    };
    const std::vector<Stage> compared = {
        {"albert", flat(stages.albert), 1e-5},
        {"prosody_text", flat(stages.prosodyText), 1e-5},
        {"text_encoder", flat(stages.textEncoder), 1e-5},
        {"f0", stages.f0, 1e-5},
        {"energy", stages.energy, 1e-5},
        {"decoded", flat(stages.decoded), 1e-4},
        {"source", stages.source, 1e-3},
    };
    for (const Stage& stage : compared)
        EXPECT_LT(relativeError(stage.ours, reference.floats(stage.name)), stage.tolerance) << stage.name;
    EXPECT_EQ(stages.durations, reference.integers("durations"));

    int frames = 0;
    for (int d : stages.durations)
        frames += d;
    EXPECT_EQ(samples.value().size(), static_cast<std::size_t>(frames) * 600);
    EXPECT_EQ(stages.waveform, samples.value());
    // The generator takes the phase of every STFT bin of the source, the near-silent ones too, so
    // rounding is amplified: the framework's own STFT against an exact one moves this waveform by
    // 1.3 %, a 1e-5 change of the source by 1.5 %, and the source's phases (sums of thousands of
    // radians) round differently here than in the framework by about 1e-4. Hence two bounds: the
    // whole voice, and the generator alone on the reference's own source. A fault in any block
    // gives errors of order 1.
    EXPECT_LT(relativeError(samples.value(), reference.floats("waveform")), 0.15);
    const std::vector<float> source = reference.floats("source");
    const Matrix decoded = reference.matrix("decoded");
    const auto style = model->voiceRow(static_cast<int>(ids.size()));
    for (WeightPrecision precision : {WeightPrecision::fp32, WeightPrecision::bf16}) {
        auto loaded = KokoroModel::load(voiceFolder(), precision);
        ASSERT_TRUE(loaded.ok()) << loaded.error().sentence;
        const std::vector<float> generated = loaded.value()->decoder().generateFromSource(
            decoded, source, style.first(style.size() / 2), [] {});
        EXPECT_LT(relativeError(generated, reference.floats("waveform")), 0.05) << precisionName(precision);
    }
}

// The speed divides every duration before rounding: faster speech has fewer frames.
TEST_F(KokoroModelTest, SpeedDividesTheDurations) {
    FormulaNoise noise;
    KokoroStages stages;
    auto samples = model->synthesize(ids, 1.3, noise, nullptr, &stages);
    ASSERT_TRUE(samples.ok()) << samples.error().sentence;
    EXPECT_EQ(stages.durations, reference.integers("durations_fast"));
    EXPECT_EQ(static_cast<int>(samples.value().size()), reference.integers("waveform_fast_length").at(0));
}

// Ordinary synthesis draws its noise from a fixed seed: the same phonemes give the same samples,
// and they are finite and of the voice's length.
TEST_F(KokoroModelTest, OrdinarySynthesisIsRepeatable) {
    auto first = model->synthesize(ids, 1.0);
    auto second = model->synthesize(ids, 1.0);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first.value(), second.value());
    EXPECT_EQ(first.value().size(), reference.floats("waveform").size());
    for (float v : first.value())
        ASSERT_TRUE(std::isfinite(v));
}

// Ordinary synthesis's noise is drawn on every thread at once: it must be standard normal, uniform
// where asked, the same whatever the number of threads, and a stream (a second draw differs).
TEST_F(KokoroModelTest, OrdinaryNoiseIsStandardNormalAndTheSameOnAnyNumberOfThreads) {
    const auto draw = [](int threads) {
        const int before = omp_get_max_threads();
        omp_set_num_threads(threads);
        SeededKokoroNoise noise;
        std::vector<float> initial(9), first(1 << 17), second(1 << 17);
        noise.uniform(initial);
        noise.gaussian(first);
        noise.gaussian(second);
        omp_set_num_threads(before);
        return std::vector<std::vector<float>>{initial, first, second};
    };
    const auto one = draw(1);
    EXPECT_EQ(draw(4), one);
    EXPECT_NE(one[1], one[2]);
    for (float u : one[0]) {
        EXPECT_GE(u, 0.0f);
        EXPECT_LT(u, 1.0f);
    }
    double sum = 0, squares = 0;
    long beyondTwo = 0;
    for (float v : one[1]) {
        ASSERT_TRUE(std::isfinite(v));
        sum += v;
        squares += double(v) * v;
        beyondTwo += std::abs(v) > 2.0f;
    }
    const double n = static_cast<double>(one[1].size());
    EXPECT_NEAR(sum / n, 0.0, 0.01);
    EXPECT_NEAR(squares / n, 1.0, 0.02);
    EXPECT_NEAR(beyondTwo / n, 0.0455, 0.003); // the normal law's two tails beyond 2σ
}

TEST_F(KokoroModelTest, InputsItCannotReadAreRefusedWithTheirKind) {
    const std::atomic<bool> stopped{true};
    struct Case {
        const char* name;
        std::vector<int> ids;
        double speed;
        const std::atomic<bool>* stop;
        int code;
    };
    const std::vector<Case> cases = {
        {"511 phonemes", std::vector<int>(511, ids[0]), 1.0, nullptr, KokoroModel::tooManyPhonemesCode},
        {"over 4,000 frames", ids, 0.005, nullptr, KokoroModel::tooManyFramesCode},
        {"stopped before it began", ids, 1.0, &stopped, KokoroModel::stoppedCode},
        {"id beyond the vocabulary", {ids[0], 178}, 1.0, nullptr, KokoroModel::badInputCode},
        {"the boundary id", {0, ids[0]}, 1.0, nullptr, KokoroModel::badInputCode},
        {"speed 0", ids, 0.0, nullptr, KokoroModel::badInputCode},
        {"negative speed", ids, -1.0, nullptr, KokoroModel::badInputCode},
        {"speed not a number", ids, std::nan(""), nullptr, KokoroModel::badInputCode},
    };
    for (const Case& c : cases) {
        auto result = model->synthesize(c.ids, c.speed, c.stop);
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().code, c.code) << c.name << ": " << result.error().sentence;
        EXPECT_FALSE(result.error().sentence.empty());
    }
    // 510 phonemes are one pass (rows of the voice table run to 510).
    auto longest = model->synthesize(std::vector<int>(510, ids[0]), 3.0);
    EXPECT_TRUE(longest.ok() || longest.error().code == KokoroModel::tooManyFramesCode)
        << longest.error().sentence;
    auto none = model->synthesize(std::vector<int>{}, 1.0);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none.value().empty());
}

// A stop that comes while the waveform is being made ends the work there, inside the generator.
TEST_F(KokoroModelTest, StopDuringTheGeneratorEndsTheSynthesis) {
    std::atomic<bool> stop{false};
    FormulaNoise noise;
    noise.onGaussian = [&stop] { stop = true; };
    auto result = model->synthesize(ids, 1.0, noise, &stop, nullptr);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, KokoroModel::stoppedCode);
}

// Making the harmonic source (nine noise values a sample, then the overtones mixed) and taking its
// transform were one stretch without a look, the longest of a long text's synthesis: the source
// now looks once its noise is drawn, and the generator again before the transform. A stop at
// either look ends the work there, before anything later runs.
TEST_F(KokoroModelTest, TheHarmonicSourceLooksAtTheStopOnceItsNoiseIsDrawnAndAgainBeforeItsTransform) {
    const auto style = model->voiceRow(static_cast<int>(ids.size()));
    const std::vector<float> f0 = reference.floats("f0");
    const Matrix decoded = reference.matrix("decoded");
    struct Stop {};
    struct Row {
        const char* name;
        int at;          // the look that throws
        int looksAtDraw; // looks made before the noise was drawn
    };
    const std::vector<Row> rows = {
        {"the look after the noise's draw", 1, 0},
        {"the look before the source's transform", 2, 0},
    };
    for (const Row& row : rows) {
        FormulaNoise noise;
        int seen = 0, atDraw = -1;
        noise.onGaussian = [&] { atDraw = seen; };
        std::vector<float> source;
        EXPECT_THROW(model->decoder().generate(
                         decoded, f0, style.first(style.size() / 2), noise,
                         [&] {
                             if (++seen == row.at)
                                 throw Stop{};
                         },
                         &source),
                     Stop)
            << row.name;
        EXPECT_EQ(seen, row.at) << row.name;
        EXPECT_EQ(atDraw, row.looksAtDraw) << row.name;
        EXPECT_TRUE(source.empty()) << row.name << ": the work went on to its end";
    }
    // The looks change nothing in what is made.
    FormulaNoise plainNoise, lookedNoise;
    const auto plain = model->decoder().harmonicSource(f0, plainNoise);
    int looks = 0;
    const auto looked = model->decoder().harmonicSource(f0, lookedNoise, [&looks] { ++looks; });
    EXPECT_EQ(looks, 1);
    EXPECT_EQ(looked, plain);
}

// The generator looks at the stop after every convolution of its residual blocks, so a stop asked
// for in the middle of one block ends the work there instead of after the block, or at the end. Each
// row raises the stop at one of those points (right after the first block's first convolution, the
// middle, the last one) and the work must end with the stop itself, not run on nor fail otherwise
// (the whole voice turns it into the stop outcome, see StopDuringTheGeneratorEndsTheSynthesis).
TEST_F(KokoroModelTest, AStopInsideTheGeneratorsBlocksEndsItAtTheNextConvolution) {
    const std::vector<float> source = reference.floats("source");
    const Matrix decoded = reference.matrix("decoded");
    const auto style = model->voiceRow(static_cast<int>(ids.size()));
    const auto generate = [&](const std::function<void()>& check) {
        return model->decoder().generateFromSource(decoded, source, style.first(style.size() / 2), check);
    };
    int checks = 0;
    generate([&checks] { ++checks; });
    // Two upsampling stages, each with three residual blocks and one on the source, three
    // dilations each and two convolutions per dilation.
    const int convolutions = 2 * (3 + 1) * 3 * 2;
    ASSERT_GE(checks, convolutions);

    struct Stop {};
    struct Row {
        const char* name;
        int at;
    };
    const std::vector<Row> rows = {
        {"after the first block's first convolution", 2},
        {"half way", checks / 2},
        {"at the last check", checks},
    };
    for (const Row& row : rows) {
        int seen = 0;
        EXPECT_THROW(generate([&] {
                         if (++seen == row.at)
                             throw Stop{};
                     }),
                     Stop)
            << row.name;
        EXPECT_EQ(seen, row.at) << row.name << ": the work went on after the stop";
    }
}

// A stop must free the cores soon whatever the voice is doing, so every stage long enough to matter
// looks at the stop between its steps: each layer of the phoneme encoder, each LSTM and block of the
// prosody, each block of the decoder, and the generator's convolutions. A stop raised at any look
// ends the synthesis right there with the stop outcome.
TEST_F(KokoroModelTest, EveryStageLooksAtTheStopBetweenItsStepsAndAStopAtAnyLookEndsIt) {
    // Each stage's looks, by their number in the whole synthesis.
    std::map<std::string, std::vector<int>> looksByStage;
    int looks = 0;
    {
        FormulaNoise noise;
        KokoroStages stages;
        stages.onStopCheck = [&] {
            // The stage in progress is the first one not yet timed.
            static const char* const order[] = {"albert",       "durations", "pitch_energy",
                                                "text_encoder", "decoder",   "generator"};
            looksByStage[order[std::min<std::size_t>(stages.seconds.size(), 5)]].push_back(++looks);
        };
        ASSERT_TRUE(model->synthesize(ids, 1.0, noise, nullptr, &stages).ok());
    }
    // The fixture has two encoder layers (each looks after its attention and at its end), two
    // prosody LSTM layers, three pitch and three energy blocks and five decoder blocks (each looks
    // between its convolutions and at its end) and two generator stages; each stage also looks
    // before it starts.
    const std::map<std::string, int> atLeast = {{"albert", 1 + 2 * 2},
                                                {"durations", 1 + 2},
                                                {"pitch_energy", 1 + 1 + 6 * 2},
                                                {"decoder", 1 + 5 * 2},
                                                {"generator", 2 * (3 + 1) * 3 * 2}};
    std::vector<int> stopAt = {1, looks};
    for (const auto& [stage, minimum] : atLeast) {
        EXPECT_GE(static_cast<int>(looksByStage[stage].size()), minimum) << stage;
        if (looksByStage[stage].size() > 1)
            stopAt.push_back(looksByStage[stage][1]); // the stage's first look between its own steps
    }

    for (const int at : stopAt) {
        std::atomic<bool> stop{false};
        int seen = 0;
        FormulaNoise noise;
        KokoroStages stages;
        stages.onStopCheck = [&] {
            if (++seen == at)
                stop = true;
        };
        auto result = model->synthesize(ids, 1.0, noise, &stop, &stages);
        ASSERT_FALSE(result.ok()) << "stop at look " << at;
        EXPECT_EQ(result.error().code, KokoroModel::stoppedCode) << "stop at look " << at;
        EXPECT_EQ(seen, at) << "the work went on after the stop at look " << at;
    }
}

TEST_F(KokoroModelTest, VocabularyComesFromTheConfiguration) {
    const auto& vocabulary = model->vocabulary();
    ASSERT_TRUE(vocabulary.count("ə"));
    EXPECT_GT(vocabulary.at("ə"), 0);
    EXPECT_EQ(model->maxPhonemes(), 510);
}

TEST_F(KokoroModelTest, DamagedVoiceFoldersAreRefusedWithASentence) {
    const auto setConfig = [](const fs::path& folder, const char* key, int value) {
        auto config = nlohmann::json::parse(readText(folder / "config.json"));
        config[key] = value;
        writeText(folder / "config.json", config.dump());
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> edit;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"no config", [](const fs::path& f) { fs::remove(f / "config.json"); },
         "config.json could not be read"},
        {"config not JSON", [](const fs::path& f) { writeText(f / "config.json", "{"); },
         "not readable JSON"},
        {"no weights", [](const fs::path& f) { fs::remove(f / "kokoro-v1_0.pth"); }, "has no weights"},
        {"truncated weights",
         [](const fs::path& f) {
             const std::string bytes = readText(f / "kokoro-v1_0.pth");
             writeText(f / "kokoro-v1_0.pth", bytes.substr(0, bytes.size() / 2));
         },
         "truncated"},
        {"a layer more than the weights hold", [&](const fs::path& f) { setConfig(f, "n_layer", 3); },
         "missing the tensor"},
        {"another width", [&](const fs::path& f) { setConfig(f, "hidden_dim", 32); }, "has the shape"},
        {"no voice", [](const fs::path& f) { fs::remove(f / "voices" / "af_heart.pt"); }, "has no voice"},
        {"a voice that is a state dictionary",
         [](const fs::path& f) {
             fs::copy_file(f / "kokoro-v1_0.pth", f / "voices" / "af_heart.pt",
                           fs::copy_options::overwrite_existing);
         },
         "does not hold one tensor"},
        {"a voice of another style width", [&](const fs::path& f) { setConfig(f, "style_dim", 16); },
         "has the shape"},
    };
    for (const Case& c : cases) {
        const fs::path folder = editedVoice(c.edit);
        auto loaded = KokoroModel::load(folder);
        ASSERT_FALSE(loaded.ok()) << c.name;
        EXPECT_EQ(loaded.error().code, KokoroModel::unreadableModelCode) << c.name;
        EXPECT_NE(loaded.error().sentence.find(c.expected), std::string::npos)
            << c.name << ": " << loaded.error().sentence;
    }
}

// The published checkpoint nests one state dictionary per part; the voice file is one bare
// tensor. Both are read in place from the mapped file.
TEST_F(KokoroModelTest, CheckpointReaderNamesNestedTensorsAndReadsABareOne) {
    auto weights = MappedFile::open(voiceFolder() / "kokoro-v1_0.pth");
    const auto bytes = weights->bytes();
    const auto tensors = readTorchCheckpoint(bytes);
    const auto inside = [&bytes](const TensorView& view) {
        return view.bytes.data() >= bytes.data() &&
               view.bytes.data() + view.bytes.size() <= bytes.data() + bytes.size();
    };
    struct Expected {
        const char* name;
        std::vector<std::int64_t> shape;
    };
    const std::vector<Expected> expected = {
        {"bert.module.embeddings.word_embeddings.weight", {178, 8}},
        {"bert_encoder.module.weight", {16, 16}},
        {"predictor.module.text_encoder.lstms.0.weight_ih_l0_reverse", {32, 24}},
        {"decoder.module.generator.conv_post.weight_g", {22, 1, 1}},
        {"decoder.module.generator.resblocks.0.alpha1.0", {1, 4, 1}},
    };
    for (const Expected& e : expected) {
        const auto found = tensors.find(e.name);
        ASSERT_NE(found, tensors.end()) << e.name;
        EXPECT_EQ(found->second.shape, e.shape) << e.name;
        EXPECT_TRUE(inside(found->second)) << e.name;
    }

    auto voice = MappedFile::open(voiceFolder() / "voices" / "af_heart.pt");
    const auto voiceTensors = readTorchCheckpoint(voice->bytes());
    ASSERT_EQ(voiceTensors.size(), 1u);
    EXPECT_EQ(voiceTensors.begin()->first, "");
    EXPECT_EQ(voiceTensors.begin()->second.shape, (std::vector<std::int64_t>{510, 1, 16}));
    EXPECT_EQ(voiceTensors.begin()->second.bytes.size(), 510u * 16 * 4);
}
