#include "Harness/TestEnvironment.h"
#include "SpeechFixtures.h"

#include "Speech/Encoder.h"
#include "Speech/FrontEnd.h"
#include "Speech/Kernels.h"
#include "Speech/MappedFile.h"
#include "Speech/PackedLinear.h"
#include "Speech/ParakeetConfig.h"
#include "Speech/ParakeetModel.h"
#include "Speech/TarArchive.h"
#include "Speech/TdtDecoder.h"
#include "Speech/TensorStore.h"
#include "Speech/TorchCheckpoint.h"

#include <gtest/gtest.h>

using namespace speechfixtures;

// Each fixture is a small random-weight model with the real tensor names, saved by PyTorch as a
// real ".nemo" archive; the reference file holds what our PyTorch reference computed at each
// stage for the same take. tiny-v2 carries its filterbank and window in the checkpoint and
// uses biases and input scaling; tiny-v3 has none of these, so our own filterbank is checked.
class ParakeetReferenceTest : public SpeechTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        SpeechTest::SetUp();
        auto loaded = ParakeetModel::load(nemo(GetParam()), WeightPrecision::fp32);
        ASSERT_TRUE(loaded.ok()) << loaded.error().sentence;
        model = loaded.value();
        reference = std::make_unique<Reference>(GetParam());
        audio = reference->floats("audio");
    }

    std::shared_ptr<const ParakeetModel> model;
    std::unique_ptr<Reference> reference;
    std::vector<float> audio;
};

TEST_P(ParakeetReferenceTest, EveryStageMatchesTheReference) {
    const Matrix features = model->frontEnd().features(audio);
    const Matrix expectedFeatures = reference->matrix("features");
    ASSERT_EQ(features.rows, expectedFeatures.rows);
    ASSERT_EQ(features.cols, expectedFeatures.cols);
    EXPECT_LT(relativeError(features.data, expectedFeatures.data), 1e-4);

    // Later stages start from the reference's own input so each comparison measures one stage.
    const Matrix subsampled = model->encoder().subsample(expectedFeatures);
    const Matrix expectedSubsampled = reference->matrix("subsampled");
    ASSERT_EQ(subsampled.rows, expectedSubsampled.rows);
    EXPECT_LT(relativeError(subsampled.data, expectedSubsampled.data), 1e-5);

    int layersSeen = 0;
    const Matrix encoded = model->encoder().forward(expectedFeatures, [&](int layer, const Matrix& output) {
        const Matrix expected = reference->matrix("layer" + std::to_string(layer));
        EXPECT_LT(relativeError(output.data, expected.data), 1e-4) << "layer " << layer;
        ++layersSeen;
    });
    EXPECT_EQ(layersSeen, model->config().layers);
    const Matrix expectedEncoded = reference->matrix("encoded");
    ASSERT_EQ(encoded.rows, expectedEncoded.rows);
    EXPECT_LT(relativeError(encoded.data, expectedEncoded.data), 1e-4);

    const std::vector<float> logits = model->decoder().logits(expectedEncoded, 0, {});
    EXPECT_LT(relativeError(logits, reference->floats("first_logits")), 1e-5);
}

TEST_P(ParakeetReferenceTest, GreedyDecodingGivesTheReferenceTokensTimesAndText) {
    const std::vector<TimedToken> tokens = model->decoder().decode(reference->matrix("encoded"));
    const auto ids = reference->integers("tokens");
    const auto frames = reference->integers("token_frames");
    const auto durations = reference->integers("token_durations");
    ASSERT_EQ(tokens.size(), ids.size());
    for (std::size_t i = 0; i < tokens.size(); ++i)
        EXPECT_EQ(tokens[i], (TimedToken{ids[i], frames[i], durations[i]})) << "token " << i;

    // The whole path from samples to text, through the public call.
    const Transcript transcript = model->transcribe(audio, "en");
    EXPECT_EQ(transcript.text, readText(folder() / (std::string(GetParam()) + "-text.txt")));
    EXPECT_EQ(transcript.tokens, tokens);
    ASSERT_FALSE(transcript.segments.empty());
    EXPECT_DOUBLE_EQ(transcript.segments.front().start, tokens.front().frame * 0.08);
    EXPECT_DOUBLE_EQ(transcript.segments.back().end, (tokens.back().frame + tokens.back().duration) * 0.08);
}

// The engine loads models with automatic precision: bf16 where the processor multiplies bf16
// natively (elsewhere the bf16 path is asked for by name here). It must give the reference's
// tokens, times and text; the encoder differs from fp32 by bf16's rounding only.
TEST_P(ParakeetReferenceTest, Bf16PathGivesTheReferenceTokensAndText) {
    auto loaded = cpuHasNativeBf16() ? ParakeetModel::load(nemo(GetParam()))
                                     : ParakeetModel::load(nemo(GetParam()), WeightPrecision::bf16);
    ASSERT_TRUE(loaded.ok()) << loaded.error().sentence;
    const auto bf16 = loaded.value();
    ASSERT_EQ(bf16->precision(), WeightPrecision::bf16);

    const Matrix expectedFeatures = reference->matrix("features");
    const Matrix subsampled = bf16->encoder().subsample(expectedFeatures);
    EXPECT_LT(relativeError(subsampled.data, reference->matrix("subsampled").data), 1e-2);
    const Matrix encoded = bf16->encoder().forward(expectedFeatures);
    EXPECT_LT(relativeError(encoded.data, reference->matrix("encoded").data), 1e-2);

    const Transcript transcript = bf16->transcribe(audio);
    const auto ids = reference->integers("tokens");
    const auto frames = reference->integers("token_frames");
    const auto durations = reference->integers("token_durations");
    ASSERT_EQ(transcript.tokens.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(transcript.tokens[i], (TimedToken{ids[i], frames[i], durations[i]})) << "token " << i;
    EXPECT_EQ(transcript.text, readText(folder() / (std::string(GetParam()) + "-text.txt")));
}

// The layers' position projections run several layers to a product, and every product may run
// on more rows than there are frames. Every way of grouping them (each layer alone, or all in one
// product with each layer reading its own columns) and of padding the rows (none, or up to a
// multiple the take's length is not) must give each layer's reference output, in both precisions.
TEST_P(ParakeetReferenceTest, EveryGroupingAndPaddingOfTheProductsGivesTheReferenceLayers) {
    const auto file = MappedFile::open(nemo(GetParam()));
    const auto members = readTarMembers(file->bytes());
    const std::span<const std::byte>*config = nullptr, *weights = nullptr;
    for (const auto& [path, bytes] : members) {
        if (path.ends_with("model_config.yaml"))
            config = &bytes;
        else if (path.ends_with("model_weights.ckpt"))
            weights = &bytes;
    }
    ASSERT_TRUE(config && weights);
    const ParakeetConfig parsed =
        ParakeetConfig::fromYaml(std::string(reinterpret_cast<const char*>(config->data()), config->size()));
    ASSERT_GE(parsed.layers, 2);
    const Matrix features = reference->matrix("features");
    ASSERT_NE(reference->matrix("layer0").rows % 32, 0);
    struct Case {
        WeightPrecision precision;
        int groupLayers;
        int rowMultiple;
        double tolerance;
    };
    for (const Case& c :
         {Case{WeightPrecision::fp32, 1, 1, 1e-4}, Case{WeightPrecision::fp32, 0, 1, 1e-4},
          Case{WeightPrecision::fp32, 0, 32, 1e-4}, Case{WeightPrecision::bf16, 1, 1, 1e-2},
          Case{WeightPrecision::bf16, 0, 1, 1e-2}, Case{WeightPrecision::bf16, 0, 32, 1e-2}}) {
        SCOPED_TRACE(std::string(precisionName(c.precision)) + ", layers per group " +
                     std::to_string(c.groupLayers) + ", rows a multiple of " + std::to_string(c.rowMultiple));
        TensorStore tensors(file, readTorchCheckpoint(*weights));
        const Encoder encoder(parsed, tensors, c.precision, c.groupLayers, c.rowMultiple);
        int layersSeen = 0;
        encoder.forward(features, [&](int layer, const Matrix& output) {
            const Matrix expected = reference->matrix("layer" + std::to_string(layer));
            EXPECT_LT(relativeError(output.data, expected.data), c.tolerance) << "layer " << layer;
            ++layersSeen;
        });
        EXPECT_EQ(layersSeen, parsed.layers);
    }
}

// A 12 s take: 150 encoded frames, so each head's query rows run in several blocks (the last a
// short one), each reaching only its own relative distances. The fixture's other take fits one
// block. Each thread starts on heads of its own and then takes the blocks left of the others', so
// every team must give the encoding: one thread, a team the fixture's heads do not divide, and one
// with threads that own no head. The second model's heads are 32 channels wide, a matrix tile's
// depth: in bf16 on a processor with tiles they are multiplied there, in whole blocks of 32 rows
// and columns, of which 150 frames and the blocks' relative distances fill none evenly.
class ParakeetLongTakeTest : public SpeechTest {};

TEST_F(ParakeetLongTakeTest, AttentionInBlocksOfQueryRowsGivesTheReferenceEncoding) {
    for (const std::string model : {"tiny-v2", "tiny-wide-heads"}) {
        SCOPED_TRACE(model);
        Reference reference(model + "-long");
        const Matrix features = reference.matrix("features");
        const Matrix expected = reference.matrix("encoded");
        ASSERT_GT(expected.rows, 128);
        for (const auto& [precision, tolerance] :
             {std::pair{WeightPrecision::fp32, 1e-4}, std::pair{WeightPrecision::bf16, 1e-2}}) {
            SCOPED_TRACE(precisionName(precision));
            auto loaded = ParakeetModel::load(nemo(model), precision);
            ASSERT_TRUE(loaded.ok()) << loaded.error().sentence;
            for (const int team : {1, 3, 6}) {
                SCOPED_TRACE("team of " + std::to_string(team));
                kernels::setThreadCount(team);
                const Matrix encoded = loaded.value()->encoder().forward(features);
                ASSERT_EQ(encoded.rows, expected.rows);
                EXPECT_LT(relativeError(encoded.data, expected.data), tolerance);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ParakeetReferenceTest, ::testing::Values("tiny-v2", "tiny-v3"),
                         [](const auto& info) { return std::string(info.param) == "tiny-v2" ? "V2" : "V3"; });

class FrontEndTest : public SpeechTest {};

// The checkpoint's filterbank was computed by the reference script; ours must be the same bank.
TEST_F(FrontEndTest, OwnSlaneyFilterbankMatchesTheOneStoredInTheCheckpoint) {
    NemoParts parts = readNemo("tiny-v2");
    const TensorView& stored = parts.tensors.at("preprocessor.featurizer.fb");
    const std::vector<float> bank = FrontEnd::slaneyFilterbank(16000, 512, 128);
    ASSERT_EQ(bank.size() * 4, stored.bytes.size());
    std::vector<float> expected(bank.size());
    std::memcpy(expected.data(), stored.bytes.data(), stored.bytes.size());
    EXPECT_LT(relativeError(bank, expected), 1e-6);
}

// Only whole hops make frames: the transform's last frame, which half covers the end of the take,
// is not one the models were trained on, and less than one hop makes none at all.
TEST_F(FrontEndTest, ShortAndSilentInputsGiveTheValidFramesOnly) {
    auto model = ParakeetModel::load(nemo("tiny-v3")).value();
    struct Case {
        const char* name;
        std::vector<float> samples;
        int frames;
        int encoded;
    };
    const std::vector<Case> cases = {
        {"one sample", {0.5f}, 0, 0},
        {"one hop less one", std::vector<float>(159, 0.1f), 0, 0},
        {"one hop", std::vector<float>(160, 0.1f), 1, 1},
        {"two hops and a half", std::vector<float>(400, 0.1f), 2, 1},
        {"silence, a second", std::vector<float>(16000, 0.0f), 100, 13},
        {"eight hops", std::vector<float>(1280, 0.1f), 8, 1},
    };
    for (const auto& c : cases) {
        const Matrix features = model->frontEnd().features(c.samples);
        EXPECT_EQ(features.cols, c.frames) << c.name;
        EXPECT_EQ(model->frontEnd().validFrames(static_cast<long>(c.samples.size())), c.frames) << c.name;
        for (float v : features.data)
            ASSERT_TRUE(std::isfinite(v)) << c.name;
        if (c.frames == 1) { // a single frame has no spread: it normalises to zero
            for (float v : features.data)
                EXPECT_EQ(v, 0.0f) << c.name;
        }
        EXPECT_EQ(Encoder::subsampledLength(c.frames), c.encoded) << c.name;
        if (c.frames > 0) {
            EXPECT_EQ(model->encoder().forward(features).rows, c.encoded) << c.name;
        }
        const Transcript transcript = model->transcribe(c.samples);
        if (c.frames == 0) {
            EXPECT_TRUE(transcript.tokens.empty()) << c.name;
        }
        for (const auto& token : transcript.tokens)
            EXPECT_LT(token.frame, c.encoded) << c.name;
    }
    EXPECT_TRUE(model->transcribe({}).text.empty());
}
