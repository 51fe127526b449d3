#include "SpeechFixtures.h"

#include "Speech/SpeechError.h"
#include "Speech/WavFile.h"
#include "Speech/WhisperDecoding.h"
#include "Speech/WhisperFrontEnd.h"
#include "Speech/WhisperModel.h"
#include "Speech/WhisperTextTokenizer.h"
#include "Speech/WhisperTranscriber.h"

#include <chrono>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <omp.h>
#include <thread>
#include <unistd.h>

using namespace speechfixtures;

namespace {

std::filesystem::path whisperFolder(const std::string& variant) {
    return folder() / "whisper" / variant;
}

std::vector<float> row(const Matrix& m, int r) {
    return {m.row(r), m.row(r) + m.cols};
}

struct Scenario {
    const char* name;
    bool detect;
    bool translate;
    bool timestamps;
    bool prompt;
};

// The decoding set-ups whisper_reference.py decoded greedily, 48 tokens each.
constexpr Scenario scenarios[] = {
    {"en_transcribe", false, false, true, false},
    {"detect_translate_prompt", true, true, true, true},
    {"en_no_timestamps", false, false, false, false},
};
constexpr int fixtureSampleLength = 48;

WhisperWindowOptions optionsFor(const Scenario& scenario, int detected, const WhisperSpecialTokens& specials,
                                Reference& reference) {
    WhisperWindowOptions options;
    options.language = scenario.detect ? detected : *specials.language("en");
    options.translate = scenario.translate;
    options.timestamps = scenario.timestamps;
    if (scenario.prompt)
        options.prompt = reference.integers("prompt");
    options.sampleLength = fixtureSampleLength;
    return options;
}

} // namespace

// Each fixture is a random-weight checkpoint in the hub's layout made by whisper_reference.py;
// whisper-tiny has 80 mel bins and F32 weights in one file, whisper-turbo-like has 128 mel bins,
// one decoder layer and F16 weights in two shards. The reference file holds what our PyTorch
// reference computed at each stage for the fixture take.
class WhisperReferenceTest : public SpeechTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        SpeechTest::SetUp();
        auto loaded = WhisperModel::load(whisperFolder(GetParam()), WeightPrecision::fp32);
        ASSERT_TRUE(loaded.ok()) << loaded.error().sentence;
        model = loaded.value();
        reference = std::make_unique<Reference>(std::string("whisper/") + GetParam());
        audio = readWavAs16kMono(folder() / "take.wav");
    }

    std::shared_ptr<const WhisperModel> model;
    std::unique_ptr<Reference> reference;
    std::vector<float> audio;
};

TEST_P(WhisperReferenceTest, FeaturesAndEncoderMatchTheReference) {
    const Matrix mel = model->frontEnd().features(audio);
    const Matrix head = reference->matrix("mel_head");
    ASSERT_EQ(mel.rows, head.rows);
    ASSERT_EQ(mel.cols, WhisperFrontEnd::windowFrames);
    Matrix ourHead(head.rows, head.cols);
    for (int m = 0; m < mel.rows; ++m)
        std::copy(mel.row(m), mel.row(m) + head.cols, ourHead.row(m));
    EXPECT_LT(relativeError(ourHead.data, head.data), 1e-5);
    // Past the take the window is silence, at the floor the reference reached by its last column.
    for (int m = 0; m < mel.rows; ++m)
        for (int f = head.cols; f < mel.cols; f += 97)
            ASSERT_NEAR(mel.row(m)[f], head.row(m)[head.cols - 1], 1e-5) << "mel " << m << " frame " << f;

    // The encoder starts from our own features: the 30 s window is all the reference keeps.
    const Matrix encoded = model->encode(mel);
    EXPECT_LT(relativeError(encoded.data, reference->matrix("encoded").data), 1e-4);
}

TEST_P(WhisperReferenceTest, DecoderLogitsAndGreedyTokensMatchTheReference) {
    const Matrix encoded = reference->matrix("encoded");
    const WhisperSpecialTokens specials =
        WhisperSpecialTokens::of(model->tokenizer(), model->config().vocabSize);
    ASSERT_TRUE(specials.multilingual);
    ASSERT_EQ(specials.languages.size(), 99u);
    WhisperDecoderSession session(*model, encoded);
    const int detected = whisperdecoding::detectLanguage(session, specials);
    EXPECT_EQ(detected, reference->integers("detected_language").at(0));

    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        const std::string name = scenario.name;
        const WhisperWindowOptions options = optionsFor(scenario, detected, specials, *reference);
        const std::vector<int> expectedTokens = reference->integers(name + "_tokens");

        // Step by step, fed the reference's own tokens: the prompt's rows, then each new token's.
        int sotIndex = 0;
        const std::vector<int> initial = whisperdecoding::initialTokens(specials, options, 448, &sotIndex);
        session.truncate(0);
        const Matrix prefill = session.feed(initial, sotIndex);
        const Matrix expectedPrefill = reference->matrix(name + "_initial_logits");
        ASSERT_EQ(expectedPrefill.rows, static_cast<int>(initial.size()));
        for (int r = 0; r < prefill.rows; ++r)
            EXPECT_LT(relativeError(row(prefill, r), row(expectedPrefill, sotIndex + r)), 1e-5)
                << "prefill " << r;
        const Matrix steps = reference->matrix(name + "_steps");
        EXPECT_LT(relativeError(row(prefill, prefill.rows - 1), row(steps, 0)), 1e-5);
        for (int s = 1; s < steps.rows; ++s) {
            const Matrix next =
                session.feed(std::span<const int>(&expectedTokens[static_cast<std::size_t>(s - 1)], 1), 0);
            EXPECT_LT(relativeError(row(next, 0), row(steps, s)), 1e-5) << "step " << s;
        }

        std::mt19937 random(1);
        const WhisperWindowResult result =
            whisperdecoding::decodeWindow(session, specials, model->tokenizer(), options, random);
        EXPECT_EQ(result.tokens, expectedTokens);
        const std::vector<float> stats = reference->floats(name + "_stats");
        EXPECT_NEAR(result.sumLogProbability, stats.at(0), 1e-3 * std::max(1.0f, std::abs(stats.at(0))));
        EXPECT_NEAR(result.noSpeechProbability, stats.at(1), 1e-4 + 1e-3 * stats.at(1));
    }
}

// A short take is encoded from its fitted part of the window (2.37 s: 400 frames, 200 positions),
// which changes what the decoder reads; the reference encoded the same frames and decoded them.
TEST_P(WhisperReferenceTest, AWindowFittedToTheTakeMatchesTheReference) {
    const int frames = WhisperFrontEnd::fittedFrames(audio.size());
    ASSERT_EQ(frames, 400);
    const Matrix encoded = model->encode(model->frontEnd().features(audio), frames);
    ASSERT_EQ(encoded.rows, frames / 2);
    EXPECT_LT(relativeError(encoded.data, reference->matrix("fitted_encoded").data), 1e-4);

    const WhisperSpecialTokens specials =
        WhisperSpecialTokens::of(model->tokenizer(), model->config().vocabSize);
    WhisperDecoderSession session(*model, reference->matrix("fitted_encoded"));
    WhisperWindowOptions options;
    options.language = specials.language("en");
    options.sampleLength = fixtureSampleLength;
    const std::vector<int> expectedTokens = reference->integers("fitted_tokens");
    const Matrix steps = reference->matrix("fitted_steps");
    const std::vector<int> initial = whisperdecoding::initialTokens(specials, options, 448, nullptr);
    Matrix logits = session.feed(initial, static_cast<int>(initial.size()) - 1);
    for (int s = 0; s < steps.rows; ++s) {
        EXPECT_LT(relativeError(row(logits, 0), row(steps, s)), 1e-5) << "step " << s;
        logits = session.feed(std::span<const int>(&expectedTokens[static_cast<std::size_t>(s)], 1), 0);
    }

    session.truncate(0);
    std::mt19937 random(1);
    const WhisperWindowResult result =
        whisperdecoding::decodeWindow(session, specials, model->tokenizer(), options, random);
    EXPECT_EQ(result.tokens, expectedTokens);
    EXPECT_NE(result.tokens, reference->integers("en_transcribe_tokens"));
    EXPECT_NEAR(result.sumLogProbability, reference->floats("fitted_stats").at(0),
                1e-3 * std::max(1.0f, std::abs(reference->floats("fitted_stats").at(0))));

    // Only even parts of the window exist: two frames make one position.
    for (int bad : {0, 399, 3002})
        EXPECT_THROW(model->encode(model->frontEnd().features(audio), bad), SpeechError) << bad;
}

// The model lends the memory of one encoding and one decoding to the next: a lent buffer holds
// what an earlier, longer window left in it, and a session running beside another must not
// share its caches.
TEST_P(WhisperReferenceTest, EncodingsAndSessionsOnLentMemoryMatchTheReference) {
    const Matrix mel = model->frontEnd().features(audio);
    const int fittedFrames = WhisperFrontEnd::fittedFrames(audio.size());
    for (int frames : {WhisperFrontEnd::windowFrames, fittedFrames, WhisperFrontEnd::windowFrames}) {
        const Matrix encoded = model->encode(mel, frames);
        const char* name = frames == fittedFrames ? "fitted_encoded" : "encoded";
        EXPECT_LT(relativeError(encoded.data, reference->matrix(name).data), 1e-4) << frames;
    }

    const WhisperSpecialTokens specials =
        WhisperSpecialTokens::of(model->tokenizer(), model->config().vocabSize);
    const WhisperWindowOptions whole = optionsFor(scenarios[0], 0, specials, *reference);
    WhisperWindowOptions fitted;
    fitted.language = specials.language("en");
    fitted.sampleLength = fixtureSampleLength;
    {
        WhisperDecoderSession first(*model, reference->matrix("encoded"));
        std::mt19937 random(1);
        EXPECT_EQ(whisperdecoding::decodeWindow(first, specials, model->tokenizer(), whole, random).tokens,
                  reference->integers("en_transcribe_tokens"));
    }
    // Fed in turns, step by step: the fitted session on the first one's caches, the whole one on
    // fresh memory.
    struct Walk {
        WhisperDecoderSession session;
        std::vector<int> tokens;
        Matrix steps;
        Matrix logits;
    };
    Walk walks[] = {
        {{*model, reference->matrix("fitted_encoded")},
         reference->integers("fitted_tokens"),
         reference->matrix("fitted_steps"),
         {}},
        {{*model, reference->matrix("encoded")},
         reference->integers("en_transcribe_tokens"),
         reference->matrix("en_transcribe_steps"),
         {}},
    };
    for (Walk& walk : walks) {
        const std::vector<int> initial =
            whisperdecoding::initialTokens(specials, &walk == walks ? fitted : whole, 448, nullptr);
        walk.logits = walk.session.feed(initial, static_cast<int>(initial.size()) - 1);
    }
    for (int s = 0; s < std::min(walks[0].steps.rows, walks[1].steps.rows); ++s) {
        for (Walk& walk : walks) {
            SCOPED_TRACE(&walk == walks ? "fitted" : "whole");
            ASSERT_LT(relativeError(row(walk.logits, 0), row(walk.steps, s)), 1e-5) << "step " << s;
            walk.logits =
                walk.session.feed(std::span<const int>(&walk.tokens[static_cast<std::size_t>(s)], 1), 0);
        }
    }
}

// The bf16 path packs every product's weights in bf16 (the default where the processor has native
// bf16). Its encoder differs from fp32 by bf16's rounding only, and it decodes the reference's
// tokens in every set-up, over the whole window and the fitted one.
TEST_P(WhisperReferenceTest, Bf16PathDecodesTheReferenceTokens) {
    auto loaded = WhisperModel::load(whisperFolder(GetParam()), WeightPrecision::bf16);
    ASSERT_TRUE(loaded.ok()) << loaded.error().sentence;
    const auto bf16 = loaded.value();
    ASSERT_EQ(bf16->precision(), WeightPrecision::bf16);
    EXPECT_EQ(model->precision(), WeightPrecision::fp32);

    const Matrix mel = bf16->frontEnd().features(audio);
    const Matrix encoded = bf16->encode(mel);
    EXPECT_LT(relativeError(encoded.data, reference->matrix("encoded").data), 1e-2);
    const WhisperSpecialTokens specials =
        WhisperSpecialTokens::of(bf16->tokenizer(), bf16->config().vocabSize);
    WhisperDecoderSession session(*bf16, encoded);
    const int detected = whisperdecoding::detectLanguage(session, specials);
    EXPECT_EQ(detected, reference->integers("detected_language").at(0));
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        const WhisperWindowOptions options = optionsFor(scenario, detected, specials, *reference);
        session.truncate(0);
        std::mt19937 random(1);
        const WhisperWindowResult result =
            whisperdecoding::decodeWindow(session, specials, bf16->tokenizer(), options, random);
        EXPECT_EQ(result.tokens, reference->integers(std::string(scenario.name) + "_tokens"));
    }

    const Matrix fitted = bf16->encode(mel, WhisperFrontEnd::fittedFrames(audio.size()));
    EXPECT_LT(relativeError(fitted.data, reference->matrix("fitted_encoded").data), 1e-2);
    WhisperDecoderSession fittedSession(*bf16, fitted);
    WhisperWindowOptions options;
    options.language = specials.language("en");
    options.sampleLength = fixtureSampleLength;
    std::mt19937 random(1);
    EXPECT_EQ(
        whisperdecoding::decodeWindow(fittedSession, specials, bf16->tokenizer(), options, random).tokens,
        reference->integers("fitted_tokens"));
}

// A decoder step runs its team at the window's step count and leaves the caller's own count as it
// found it, also when the step is refused.
TEST_P(WhisperReferenceTest, DecoderStepsLeaveTheCallersThreadCount) {
    const Matrix encoded = reference->matrix("encoded");
    const WhisperSpecialTokens specials =
        WhisperSpecialTokens::of(model->tokenizer(), model->config().vocabSize);
    omp_set_num_threads(3);
    WhisperDecoderSession session(*model, encoded);
    const int start = specials.startOfTranscript;
    session.feed(std::span<const int>(&start, 1), 0);
    EXPECT_EQ(omp_get_max_threads(), 3);
    const int outside = model->config().vocabSize;
    EXPECT_THROW(session.feed(std::span<const int>(&outside, 1), 0), SpeechError);
    EXPECT_EQ(omp_get_max_threads(), 3);
}

// A step's team shares every product's outputs and the attention's heads and positions among its
// threads; with more threads than some products have cache lines of outputs, or than the fixture's
// heads, some threads get nothing and heads are split between threads. Every team gives the
// reference's logits.
TEST_P(WhisperReferenceTest, EveryStepTeamGivesTheReferenceLogits) {
    const Matrix encoded = reference->matrix("encoded");
    const WhisperSpecialTokens specials =
        WhisperSpecialTokens::of(model->tokenizer(), model->config().vocabSize);
    const Scenario& scenario = scenarios[0];
    const std::string name = scenario.name;
    const WhisperWindowOptions options = optionsFor(scenario, 0, specials, *reference);
    const std::vector<int> tokens = reference->integers(name + "_tokens");
    const Matrix steps = reference->matrix(name + "_steps");
    for (const int team : {1, 3, 8}) {
        SCOPED_TRACE("a team of " + std::to_string(team));
        WhisperDecoderSession session(*model, encoded, team);
        int sotIndex = 0;
        const std::vector<int> initial = whisperdecoding::initialTokens(specials, options, 448, &sotIndex);
        const Matrix prefill = session.feed(initial, sotIndex);
        EXPECT_LT(relativeError(row(prefill, prefill.rows - 1), row(steps, 0)), 1e-5);
        for (int s = 1; s < steps.rows; ++s) {
            const Matrix next =
                session.feed(std::span<const int>(&tokens[static_cast<std::size_t>(s - 1)], 1), 0);
            EXPECT_LT(relativeError(row(next, 0), row(steps, s)), 1e-5) << "step " << s;
        }
    }
}

namespace {

// Nanoseconds the process's threads other than the caller have run, from the scheduler's own
// accounting.
double othersRunNanoseconds() {
    const std::string self = std::to_string(gettid());
    double total = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        if (entry.path().filename() == self)
            continue;
        std::ifstream in(entry.path() / "schedstat");
        double ran = 0;
        if (in >> ran)
            total += ran;
    }
    return total;
}

} // namespace

// The step's team is all a step runs on: in fp32 too, where the logits read the embedding
// itself, no thread outside a team of one does any of the work.
TEST_P(WhisperReferenceTest, AStepOfOneThreadRunsOnTheCallerAlone) {
    const Matrix encoded = reference->matrix("encoded");
    const WhisperSpecialTokens specials =
        WhisperSpecialTokens::of(model->tokenizer(), model->config().vocabSize);
    WhisperDecoderSession session(*model, encoded, 1);
    std::vector<int> text = reference->integers("en_transcribe_tokens");
    text.resize(40);
    // Threads still waiting from earlier work settle first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    timespec start{}, end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    const double othersBefore = othersRunNanoseconds();
    for (int round = 0; round < 10; ++round) {
        session.truncate(0);
        const int sot = specials.startOfTranscript;
        session.feed(std::span<const int>(&sot, 1), 0);
        for (const int token : text)
            session.feed(std::span<const int>(&token, 1), 0);
    }
    const double others = othersRunNanoseconds() - othersBefore;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    const double caller = (end.tv_sec - start.tv_sec) * 1e9 + double(end.tv_nsec - start.tv_nsec);
    EXPECT_LT(others, 0.05 * caller) << "others ran " << others / 1e6 << " ms beside the caller's "
                                     << caller / 1e6 << " ms";
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WhisperReferenceTest,
                         ::testing::Values("whisper-tiny", "whisper-turbo-like"), [](const auto& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

class WhisperTokenizerTest : public SpeechTest {};

// Texts in several scripts, spacing and punctuation against the reference's byte-level BPE.
TEST_F(WhisperTokenizerTest, EncodesAndDecodesLikeTheReference) {
    const WhisperTextTokenizer tokenizer =
        WhisperTextTokenizer::read(whisperFolder("whisper-tiny") / "tokenizer.json");
    std::ifstream in(folder() / "whisper" / "whisper-tokenizer-cases.json");
    const nlohmann::json cases = nlohmann::json::parse(in);
    ASSERT_GE(cases.size(), 10u);
    for (const auto& c : cases) {
        const std::string text = c.at("text").get<std::string>();
        const std::vector<int> expected = c.at("ids").get<std::vector<int>>();
        EXPECT_EQ(tokenizer.encode(text), expected) << text;
        EXPECT_EQ(tokenizer.decode(expected), text) << text;
    }
    EXPECT_EQ(tokenizer.specialBegin(), *tokenizer.addedToken("<|endoftext|>"));
    // Control tokens' texts typed by the user stay text.
    for (int id : tokenizer.encode("<|en|><|endoftext|>"))
        EXPECT_LT(id, tokenizer.specialBegin());
    // Bytes that are not UTF-8 decode to the replacement character instead of failing.
    const std::vector<int> partial = tokenizer.encode("ŵ");
    ASSERT_EQ(partial.size(), 2u);
    EXPECT_EQ(tokenizer.decode(std::span<const int>(partial.data(), 1)), "\xef\xbf\xbd");
}
