#include "SpeechFixtures.h"

#include "Speech/CohereDecoderSession.h"
#include "Speech/CohereModel.h"
#include "Speech/CohereVocabulary.h"
#include "Speech/Encoder.h"
#include "Speech/FrontEnd.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace speechfixtures;

namespace {

std::filesystem::path cohereFolder() {
    return folder() / "cohere" / "cohere-tiny";
}

struct Precision {
    WeightPrecision precision;
    double layerBound;  // relative error of one encoder layer or the projection
    double logitsBound; // relative error of one decoder step's logits
    friend void PrintTo(const Precision& p, std::ostream* out) { *out << precisionName(p.precision); }
};

} // namespace

// The fixture is a small random-weight checkpoint in the hub's layout (config.json, BF16 weights
// in two shards with their index, a SentencePiece tokenizer holding the model's special tokens),
// written by cohere_reference.py with what our PyTorch reference computed at every stage for the
// take. Both precisions must give the reference's tokens; bf16 differs from it by bf16's rounding
// of the activations only.
class CohereReferenceTest : public SpeechTest, public ::testing::WithParamInterface<Precision> {
protected:
    void SetUp() override {
        SpeechTest::SetUp();
        auto loaded = CohereModel::load(cohereFolder(), GetParam().precision);
        ASSERT_TRUE(loaded.ok()) << loaded.error().sentence;
        model = loaded.value();
        reference = std::make_unique<Reference>("cohere/cohere-tiny");
        audio = reference->floats("audio");
    }

    std::shared_ptr<const CohereModel> model;
    std::unique_ptr<Reference> reference;
    std::vector<float> audio;
};

TEST_P(CohereReferenceTest, EveryStageMatchesTheReference) {
    const double bound = GetParam().layerBound;
    EXPECT_EQ(model->precision(), GetParam().precision);
    const Matrix features = model->frontEnd().features(audio);
    const Matrix expectedFeatures = reference->matrix("features");
    ASSERT_EQ(features.rows, expectedFeatures.rows);
    ASSERT_EQ(features.cols, expectedFeatures.cols);
    EXPECT_LT(relativeError(features.data, expectedFeatures.data), 1e-4);

    // Each stage starts from the reference's own input, so each comparison measures one stage.
    const Matrix subsampled = model->encoder().subsample(expectedFeatures);
    EXPECT_LT(relativeError(subsampled.data, reference->floats("subsampled")), bound);
    int layersSeen = 0;
    const Matrix encoded = model->encoder().forward(expectedFeatures, [&](int layer, const Matrix& output) {
        EXPECT_LT(relativeError(output.data, reference->floats("layer" + std::to_string(layer))), bound)
            << "layer " << layer;
        ++layersSeen;
    });
    EXPECT_EQ(layersSeen, model->config().encoder.layers);
    EXPECT_LT(relativeError(encoded.data, reference->floats("encoded")), bound);
    const Matrix projected = model->project(reference->matrix("encoded"));
    EXPECT_LT(relativeError(projected.data, reference->floats("projected")), bound);

    // The decoder step by step, with its caches, against the reference's logits of each step
    // (computed over the whole sequence each time, without a cache).
    const Matrix logits = reference->matrix("logits");
    const std::vector<int> prompt = reference->integers("prompt");
    const std::vector<int> tokens = reference->integers("tokens");
    ASSERT_EQ(static_cast<std::size_t>(logits.rows), tokens.size() + 1); // the last step chose the end
    CohereDecoderSession session(*model, reference->matrix("projected"));
    for (int step = 0; step < logits.rows; ++step) {
        const std::vector<float> got =
            step == 0 ? session.feed(prompt)
                      : session.feed(std::span<const int>(&tokens[static_cast<std::size_t>(step - 1)], 1));
        const std::vector<float> expected(logits.row(step), logits.row(step) + logits.cols);
        EXPECT_LT(relativeError(got, expected), GetParam().logitsBound) << "step " << step;
    }
}

TEST_P(CohereReferenceTest, GreedyDecodingGivesTheReferenceTokensAndText) {
    EXPECT_EQ(coheredecoding::prompt(model->vocabulary(), "en"), reference->integers("prompt"));
    CohereDecoderSession session(*model, reference->matrix("projected"));
    const coheredecoding::Pass pass = coheredecoding::decode(
        session, reference->integers("prompt"), coheredecoding::endToken(model->vocabulary()), {});
    EXPECT_TRUE(pass.ended);
    EXPECT_EQ(pass.tokens, reference->integers("tokens"));

    // The whole path from samples to text, through the public call.
    CohereTimings timings;
    const CohereTranscript transcript = model->transcribe(audio, {}, &timings);
    EXPECT_EQ(transcript.text, readText(folder() / "cohere" / "cohere-tiny-text.txt"));
    EXPECT_EQ(transcript.cutPasses, 0);
    EXPECT_GT(timings.encoder, 0.0);
    EXPECT_GT(timings.decoder, 0.0);
}

// Nothing to hear gives no text: digital silence normalises to zeros, and 0.01 s holds one
// frame, which has no spread; neither may reach the decoder as NaN or garbage.
TEST_P(CohereReferenceTest, SilenceAndATinyTakeGiveNoText) {
    for (const std::size_t samples :
         {std::size_t(16000 * 3), std::size_t(160), std::size_t(100), std::size_t(0)}) {
        SCOPED_TRACE(samples);
        const std::vector<float> silence(samples, 0.0f);
        const Matrix features = model->frontEnd().features(silence);
        for (float v : features.data)
            ASSERT_TRUE(std::isfinite(v));
        EXPECT_EQ(model->transcribe(silence, {}).text, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Precisions, CohereReferenceTest,
                         ::testing::Values(Precision{WeightPrecision::fp32, 1e-4, 1e-4},
                                           Precision{WeightPrecision::bf16, 3e-2, 3e-2}));

namespace {

// Rewrites a safetensors file's header with `change`, keeping its data as it was.
void editHeader(const std::filesystem::path& file, const std::function<void(nlohmann::json&)>& change) {
    const std::string bytes = readText(file);
    std::uint64_t length = 0;
    std::memcpy(&length, bytes.data(), 8);
    nlohmann::json header = nlohmann::json::parse(bytes.substr(8, length));
    change(header);
    const std::string text = header.dump();
    const std::uint64_t newLength = text.size();
    std::string out(reinterpret_cast<const char*>(&newLength), 8);
    writeText(file, out + text + bytes.substr(8 + length));
}

// The shard that holds `tensor`, by the index.
std::filesystem::path shardOf(const std::filesystem::path& folder, const std::string& tensor) {
    const nlohmann::json index = nlohmann::json::parse(readText(folder / "model.safetensors.index.json"));
    return folder / index.at("weight_map").at(tensor).get<std::string>();
}

} // namespace

// A damaged or foreign model folder is a sentence with the model's load code, never a crash.
class CohereDamagedModelTest : public SpeechTest {};

TEST_F(CohereDamagedModelTest, DamagedFilesAreASentence) {
    namespace fs = std::filesystem;
    const std::string embedding = "transf_decoder._embedding.token_embedding.weight";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        const char* words; // a part of the sentence
    };
    const std::vector<Case> cases = {
        {"a shard cut short",
         [&](const fs::path& f) {
             const fs::path shard = shardOf(f, embedding);
             fs::resize_file(shard, fs::file_size(shard) / 2);
         },
         "damaged"},
        {"a header longer than the file",
         [&](const fs::path& f) {
             const fs::path shard = shardOf(f, embedding);
             std::string bytes = readText(shard);
             const std::uint64_t length = bytes.size() + 100;
             std::memcpy(bytes.data(), &length, 8);
             writeText(shard, bytes);
         },
         "damaged"},
        {"a header that is not JSON",
         [&](const fs::path& f) {
             const fs::path shard = shardOf(f, embedding);
             std::string bytes = readText(shard);
             std::fill(bytes.begin() + 8, bytes.begin() + 40, '#');
             writeText(shard, bytes);
         },
         "damaged"},
        {"a missing tensor",
         [&](const fs::path& f) {
             editHeader(shardOf(f, embedding), [&](nlohmann::json& h) { h.erase(embedding); });
         },
         "missing the tensor transf_decoder._embedding.token_embedding.weight"},
        {"a tensor of the wrong shape",
         [&](const fs::path& f) {
             const std::string out = "log_softmax.mlp.layer0.weight";
             editHeader(shardOf(f, out), [&](nlohmann::json& h) {
                 auto shape = h[out]["shape"];
                 h[out]["shape"] = {shape[1], shape[0]};
             });
         },
         "log_softmax.mlp.layer0.weight has the shape"},
        {"a shard the index names is gone", [&](const fs::path& f) { fs::remove(shardOf(f, embedding)); },
         ""},
        {"another model family",
         [&](const fs::path& f) {
             nlohmann::json config = nlohmann::json::parse(readText(f / "config.json"));
             config["model_type"] = "whisper";
             writeText(f / "config.json", config.dump());
         },
         "does not describe a Cohere Transcribe model"},
        {"no tokenizer", [&](const fs::path& f) { fs::remove(f / "tokenizer.model"); }, "no tokenizer"},
        {"a tokenizer that is not one",
         [&](const fs::path& f) { writeText(f / "tokenizer.model", "not a model"); }, "tokenizer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = home() / "damaged";
        fs::remove_all(folder);
        fs::copy(cohereFolder(), folder);
        c.damage(folder);
        const auto loaded = CohereModel::load(folder, WeightPrecision::fp32);
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().code, CohereModel::unreadableModelCode);
        EXPECT_NE(loaded.error().sentence.find(c.words), std::string::npos) << loaded.error().sentence;
        EXPECT_EQ(loaded.error().sentence.back(), '.') << loaded.error().sentence;
    }
}
