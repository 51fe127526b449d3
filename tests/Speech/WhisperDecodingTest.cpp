/*
 * Tests Whisper decoding against scripted logits in place of a model: each ScriptedWhisperLogits
 * wraps a lambda that gets the tokens fed so far and returns one row of logits over the whole
 * vocabulary. The fixture reads the tiny checkpoint's tokenizer once per test, takes the
 * vocabulary size from its last time token and derives the special token ids from it, so every
 * helper below depends on SetUp having run. The tests cover the masking rules, the initial token
 * layout, language detection, temperature fallback, top-k sampling, segment splitting and
 * compression ratio. The last test checks that each kind of damaged checkpoint gets its own
 * refusal sentence.
 */
#include "ScriptedWhisperLogits.h"
#include "SpeechFixtures.h"

#include "Speech/Safetensors.h"
#include "Speech/SpeechError.h"
#include "Speech/WhisperDecoding.h"
#include "Speech/WhisperModel.h"
#include "Speech/WhisperTextTokenizer.h"
#include "Speech/WhisperTranscriber.h"

#include <cmath>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>

using namespace speechfixtures;

namespace {

constexpr float inf = INFINITY;

// Both the fixture's tokenizer and the copies made by the damaged-checkpoint test come from this
// folder.
std::filesystem::path tinyFolder() {
    return folder() / "whisper" / "whisper-tiny";
}

class WhisperDecodingTest : public SpeechTest {
protected:
    void SetUp() override {
        SpeechTest::SetUp();
        tokenizer = std::make_unique<WhisperTextTokenizer>(
            WhisperTextTokenizer::read(tinyFolder() / "tokenizer.json"));
        // The time tokens close the vocabulary, so one past `<|30.00|>` is its size; the
        // 99-language test checks this as timestampBegin + 1501, that is times 0.00 to 30.00 in
        // 1500 steps.
        vocab = *tokenizer->addedToken("<|30.00|>") + 1;
        specials = WhisperSpecialTokens::of(*tokenizer, vocab);
    }

    // Each step is 0.02 s, as the segment test shows: ts(50) lands one second after the window's
    // start.
    int ts(int step) const { return specials.timestampBegin + step; }
    // Only the first id of the encoding is used, so the word should encode to a single token; `at`
    // throws on an empty encoding.
    int text(const char* word) const { return tokenizer->encode(word).at(0); }
    // A row with one equal logit per vocabulary entry, so only the entries a test sets stand out.
    std::vector<float> flat(float value = 0.0f) const {
        return std::vector<float>(static_cast<std::size_t>(vocab), value);
    }

    std::unique_ptr<WhisperTextTokenizer> tokenizer;
    int vocab = 0;
    WhisperSpecialTokens specials;
};

} // namespace

TEST_F(WhisperDecodingTest, TimestampRulesMaskWhatMayNotComeNext) {
    const int a = text("a");
    struct Case {
        const char* name;
        std::vector<int> sampled;
        bool timestamps;
        std::optional<float> maxInitial;
        bool textAllowed, endAllowed;
        // Both bounds are inclusive: 0 and 1500 allow every time token, and -1 in the first bound
        // allows none.
        int firstTimeAllowed, lastTimeAllowed; // -1: no time allowed
    } cases[] = {
        {"a window opens with a time", {}, true, std::nullopt, false, false, 0, 1500},
        {"the first time is capped", {}, true, 1.0f, false, false, 0, 50},
        {"text follows the opening time", {ts(5)}, true, std::nullopt, true, true, -1, -1},
        {"times never go back", {ts(5), a}, true, std::nullopt, true, true, 6, 1500},
        // The times together outweigh the end here, so the end is masked too.
        {"a segment closes with its time", {ts(5), a, ts(9)}, true, std::nullopt, false, false, 9, 1500},
        {"after a pair comes text", {ts(5), a, ts(9), ts(9)}, true, std::nullopt, true, true, -1, -1},
        {"no times when they are off", {a}, false, std::nullopt, true, true, -1, -1},
    };
    // The expected ranges follow from the cases: a cap of 1.0 s allows times up to 50 (1.0 /
    // 0.02); after `ts(5), a` a time must be later than 5; after a single closing `ts(9)` only a
    // time from 9 on may come.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WhisperWindowOptions options;
        options.timestamps = c.timestamps;
        options.maxInitialTimestamp = c.maxInitial;
        // Text far likelier than the times together, so the rule that prefers times stays out.
        std::vector<float> logits = flat(-30.0f);
        // With 1501 time tokens at -30 their log-sum is about -30 + ln(1501) ≈ -22.7, far below
        // the 0 of `a`.
        logits[static_cast<std::size_t>(a)] = 0.0f;
        // The rules mask in place, so every check reads finiteness only and not the remaining
        // values.
        whisperdecoding::applyRules(logits, c.sampled, specials, options, {});
        EXPECT_EQ(std::isfinite(logits[static_cast<std::size_t>(a)]), c.textAllowed);
        EXPECT_EQ(std::isfinite(logits[static_cast<std::size_t>(specials.endOfText)]), c.endAllowed);
        // Whatever the case, every control token between the end of text and the first time must
        // be masked.
        for (int id = specials.endOfText + 1; id < specials.timestampBegin; ++id)
            ASSERT_FALSE(std::isfinite(logits[static_cast<std::size_t>(id)])) << "control token " << id;
        for (int step = 0; step <= 1500; ++step) {
            const bool allowed =
                c.firstTimeAllowed >= 0 && step >= c.firstTimeAllowed && step <= c.lastTimeAllowed;
            ASSERT_EQ(std::isfinite(logits[static_cast<std::size_t>(ts(step))]), allowed) << "time " << step;
        }
    }

    // Times together likelier than the best text token: a time comes next.
    WhisperWindowOptions options;
    // Here the 1501 times at -1 sum to about -1 + 7.3 = 6.3 in log terms, above the 2 of `a`, so
    // text is masked and a later time such as ts(7) stays open.
    std::vector<float> logits = flat(-1.0f);
    logits[static_cast<std::size_t>(a)] = 2.0f;
    whisperdecoding::applyRules(logits, std::vector<int>{ts(5), a}, specials, options, {});
    EXPECT_FALSE(std::isfinite(logits[static_cast<std::size_t>(a)]));
    EXPECT_TRUE(std::isfinite(logits[static_cast<std::size_t>(ts(7))]));
}

TEST_F(WhisperDecodingTest, InitialTokensCarryPromptLanguageAndTask) {
    WhisperWindowOptions options;
    options.language = *specials.language("he");
    options.translate = true;
    options.timestamps = false;
    // 300 prompt tokens, more than fit: only the tail is kept, and the final `b` shows that the
    // tail is what survives.
    options.prompt.assign(300, text("a"));
    options.prompt.back() = text("b");
    int sot = -1;
    // With 448 as the limit, startOfPrevious at index 0 and 223 prompt tokens after it put `b` at
    // 223 and the start of transcript at 224.
    const std::vector<int> initial = whisperdecoding::initialTokens(specials, options, 448, &sot);
    ASSERT_EQ(sot, 224) << "the prompt keeps its last 223 tokens";
    EXPECT_EQ(initial.front(), specials.startOfPrevious);
    EXPECT_EQ(initial[223], text("b"));
    EXPECT_EQ(std::vector<int>(initial.begin() + sot, initial.end()),
              (std::vector<int>{specials.startOfTranscript, *specials.language("he"), specials.translate,
                                specials.noTimestamps}));
}

TEST_F(WhisperDecodingTest, DetectsTheLikeliestLanguage) {
    const int hebrew = *specials.language("he");
    std::vector<int> seen;
    // The source records what it was fed, so the test can check that detection feeds the start of
    // transcript alone.
    ScriptedWhisperLogits source([&](const std::vector<int>& fed) {
        seen = fed;
        std::vector<float> logits = flat();
        // `a` has the highest logit, but detection must choose among language tokens only: Hebrew
        // at 3 beats English at 2.
        logits[static_cast<std::size_t>(text("a"))] = 9.0f; // text does not count
        logits[static_cast<std::size_t>(hebrew)] = 3.0f;
        logits[static_cast<std::size_t>(*specials.language("en"))] = 2.0f;
        return logits;
    });
    EXPECT_EQ(whisperdecoding::detectLanguage(source, specials), hebrew);
    EXPECT_EQ(specials.languageCode(hebrew), "he");
    EXPECT_EQ(seen, std::vector<int>{specials.startOfTranscript});
}

TEST_F(WhisperDecodingTest, FallsBackToHotterDecodingOnlyWhenTheResultLooksWrong) {
    const int a = text("a"), b = text("b");
    // A time, then `a` (and, when sampling, `b`) and the end after six of them; or, repeating,
    // no end until the sample length runs out.
    struct Script {
        float firstTimeLogit;
        float noSpeechLogit;
        bool repeats;
    };
    // `s` is captured by value so each source keeps its own script after the loop moves on; the
    // other captures stay by reference to the fixture and the ids.
    auto makeSource = [&](Script s) {
        return ScriptedWhisperLogits([&, s](const std::vector<int>& fed) {
            std::vector<float> logits = flat(-30.0f);
            logits[static_cast<std::size_t>(specials.noSpeech)] = s.noSpeechLogit;
            // The row fed after the start of transcript alone is where the no-speech probability
            // is read; the language is given, so detection does not need it.
            if (fed.back() == specials.startOfTranscript)
                return logits;                                    // the no-speech row
            // Timestamps are on here, so no noTimestamps token precedes the sampled ones and three
            // fed tokens mean nothing sampled yet.
            const int sampled = static_cast<int>(fed.size()) - 3; // after start, language and task
            // With firstTimeLogit 0, twenty times share the first row about equally, so ts(0) gets
            // roughly 1/20, a log-probability near -3; at -30 ts(0) stands alone and is
            // near-certain.
            if (sampled == 0) {
                // Several times equally likely make the first token unlikely.
                for (int step = 0; step < 20; ++step)
                    logits[static_cast<std::size_t>(ts(step))] = s.firstTimeLogit;
                logits[static_cast<std::size_t>(ts(0))] = 0.0f;
                return logits;
            }
            logits[static_cast<std::size_t>(a)] = 0.0f;
            logits[static_cast<std::size_t>(b)] = -0.5f;
            // With `sampled > 6` the end, at 1 against 0 for `a`, becomes the likeliest from the
            // seventh sampled token on; a repeating script never offers it, so decoding runs to
            // the sample length of 40.
            if (!s.repeats && sampled > 6)
                logits[static_cast<std::size_t>(specials.endOfText)] = 1.0f;
            return logits;
        });
    };
    // Read by position, the WhisperFallback values here and below are the temperature step, the
    // maximum number of fallbacks, the compression ratio limit, the average log-probability limit,
    // the first-token log-probability limit and the no-speech limit; std::nullopt turns a limit
    // off.
    struct Case {
        const char* name;
        Script script;
        WhisperFallback fallback;
        bool expectFallback;
    } cases[] = {
        {"a clean result stays", {-30.0f, -30.0f, false}, {}, false},
        {"repetitive text falls back", {-30.0f, -30.0f, true}, {}, true},
        {"an unlikely first token falls back", {0.0f, -30.0f, false}, {}, true},
        {"the first-token rule can be off",
         {0.0f, -30.0f, false},
         WhisperFallback{0.2f, 5, 2.4f, -1.0f, std::nullopt, 0.6f},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedWhisperLogits source = makeSource(c.script);
        WhisperWindowOptions options;
        options.language = *specials.language("en");
        options.sampleLength = 40;
        const WhisperWindowResult result =
            whisperdecoding::decodeWithFallback(source, specials, *tokenizer, options, c.fallback, 7);
        // A temperature above 0 means at least one hotter attempt replaced the greedy one.
        EXPECT_EQ(result.temperature > 0.0f, c.expectFallback) << result.temperature;
        ASSERT_FALSE(result.tokens.empty());
        // Timestamps are on, so the result must open with a time token.
        EXPECT_GE(result.tokens.front(), specials.timestampBegin);
        // The same seed gives the same tokens.
        ScriptedWhisperLogits again = makeSource(c.script);
        EXPECT_EQ(
            whisperdecoding::decodeWithFallback(again, specials, *tokenizer, options, c.fallback, 7).tokens,
            result.tokens);
    }

    // Silence (likely no speech, unlikely text) is not decoded again at higher temperatures.
    ScriptedWhisperLogits silence([&](const std::vector<int>& fed) {
        // Every entry starts at -2: text is unlikely at every step, which keeps the average
        // log-probability under -1.
        std::vector<float> logits = flat(-2.0f);
        // In the no-speech row the no-speech token at 12 takes most of the probability, which the
        // result reports as above 0.6.
        if (fed.back() == specials.startOfTranscript)
            logits[static_cast<std::size_t>(specials.noSpeech)] = 12.0f;
        else if (fed.size() > 6)
            logits[static_cast<std::size_t>(specials.endOfText)] = 1.0f;
        return logits;
    });
    WhisperWindowOptions options;
    options.language = *specials.language("en");
    const WhisperWindowResult result =
        whisperdecoding::decodeWithFallback(silence, specials, *tokenizer, options, WhisperFallback{}, 7);
    EXPECT_GT(result.noSpeechProbability, 0.6);
    EXPECT_LT(result.averageLogProbability, -1.0);
    EXPECT_EQ(result.temperature, 0.0f);
}

TEST_F(WhisperDecodingTest, AnUnlikelyResultAloneFallsBackUpToTheHottestTemperature) {
    // Without timestamps: the first token is `a` (greedy) or, sampled, sometimes `b`. After `a` eight
    // distinct words follow, each unlikely; after `b` with the "recovers" script, the same words
    // confidently. The text never repeats and its first token is likely: only the average
    // log-probability can call for a hotter decoding.
    const int a = text("a"), b = text("b");
    std::vector<int> words;
    // The eight ids just below the first special token, counted down; all of them are text tokens
    // distinct from `a` and `b`.
    for (int id = tokenizer->specialBegin() - 1; words.size() < 8; --id)
        words.push_back(id);
    enum class Script { recovers, neverRecovers };
    auto makeSource = [&](Script script, int* attempts) {
        return ScriptedWhisperLogits([&, script, attempts](const std::vector<int>& fed) {
            std::vector<float> logits = flat(-30.0f);
            // Rows fed before the four-token prefix is complete, such as the no-speech row, need
            // nothing from this script.
            if (fed.size() < 4)
                return logits;
            const std::size_t sampled = fed.size() - 4; // after start, language, task, no timestamps
            // Greedy decoding picks `a` at 0; sampling picks `b` at -0.1 about as often, which
            // lets a hotter attempt recover.
            if (sampled == 0) {
                logits[static_cast<std::size_t>(a)] = 0.0f;
                logits[static_cast<std::size_t>(b)] = -0.1f;
                return logits;
            }
            if (sampled == 1)
                ++*attempts; // every attempt feeds its first token
            // `fed[4]` is the first sampled token, so the whole attempt is confident only when it
            // opened with `b` under the recovering script.
            const bool confident = script == Script::recovers && fed[4] == b;
            // All text ids below the end get -1 (or -10), and the wanted word 0 (or 10):
            // unconfident, each word's probability is 1/(1 + k·e^-1) for k other text tokens, far
            // below the -1 average that is allowed.
            std::fill(logits.begin(), logits.begin() + specials.endOfText, confident ? -10.0f : -1.0f);
            // Sampled steps 1 to 8 give the eight words in order and step 9 the end, which makes
            // ten tokens with `a`.
            const int want = sampled <= words.size() ? words[sampled - 1] : specials.endOfText;
            logits[static_cast<std::size_t>(want)] = confident ? 10.0f : 0.0f;
            return logits;
        });
    };
    WhisperWindowOptions options;
    options.language = *specials.language("en");
    options.timestamps = false;

    int attempts = 0;
    ScriptedWhisperLogits greedySource = makeSource(Script::recovers, &attempts);
    std::mt19937 random(1);
    const WhisperWindowResult greedy =
        whisperdecoding::decodeWindow(greedySource, specials, *tokenizer, options, random);
    // These checks show why the greedy result fails only on its average: it is not repetitive and
    // its first token is likely.
    ASSERT_EQ(greedy.tokens.front(), a);
    ASSERT_EQ(greedy.tokens.size(), 10u) << "a, eight words and the end";
    ASSERT_LT(greedy.compressionRatio, 2.4);
    ASSERT_GT(greedy.firstTokenLogProbability, -1.5);
    ASSERT_LT(greedy.averageLogProbability, -1.0);

    // With the defaults, temperatures run 0, 0.2, ..., 1.0, six attempts; a step of 0.5 gives 0,
    // 0.5, 1.0; at most two fallbacks gives 0, 0.2, 0.4; each of these three-attempt cases is one
    // greedy try and two hotter ones.
    const WhisperFallback defaults;
    struct Case {
        const char* name;
        Script script;
        WhisperFallback fallback;
        int first;                        // the first token of the result
        std::optional<float> temperature; // none: the first one whose sample began with `b`
        int attempts;                     // with a temperature
    } cases[] = {
        {"an unlikely text falls back until a likely one comes", Script::recovers, defaults, b, std::nullopt,
         0},
        {"without the log-probability threshold it stays",
         Script::recovers,
         {0.2f, 5, 2.4f, std::nullopt, -1.5f, 0.6f},
         a,
         0.0f,
         1},
        {"all failing: 0 to 1 by 0.2, the hottest result is kept", Script::neverRecovers, defaults, -1, 1.0f,
         6},
        {"at most two fallbacks", Script::neverRecovers, {0.2f, 2, 2.4f, -1.0f, -1.5f, 0.6f}, -1, 0.4f, 3},
        {"a larger step stops at 1", Script::neverRecovers, {0.5f, 5, 2.4f, -1.0f, -1.5f, 0.6f}, -1, 1.0f, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        attempts = 0;
        ScriptedWhisperLogits source = makeSource(c.script, &attempts);
        const WhisperWindowResult result =
            whisperdecoding::decodeWithFallback(source, specials, *tokenizer, options, c.fallback, 7);
        // A first token of -1 means the case does not check it.
        if (c.first >= 0) {
            EXPECT_EQ(result.tokens.front(), c.first);
        }
        if (c.temperature) {
            EXPECT_NEAR(result.temperature, *c.temperature, 1e-5);
            EXPECT_EQ(attempts, c.attempts);
        } else {
            EXPECT_GT(result.temperature, 0.0f);
            EXPECT_GE(result.averageLogProbability, -1.0);
            EXPECT_EQ(attempts, std::lround(result.temperature / 0.2f) + 1) << "stops at the first good one";
        }
    }
}

TEST_F(WhisperDecodingTest, AnEndTheModelHesitatesOverCountsInTheAverage) {
    // Three confident words, then the end only just ahead of every text token.
    std::vector<int> words;
    for (int id = tokenizer->specialBegin() - 1; words.size() < 3; --id)
        words.push_back(id);
    auto makeSource = [&] {
        return ScriptedWhisperLogits([&](const std::vector<int>& fed) {
            std::vector<float> logits = flat(-30.0f);
            if (fed.size() < 4)
                return logits;
            const std::size_t sampled = fed.size() - 4; // after start, language, task, no timestamps
            // The three words at 20 against -30 each come out with a log-probability close to 0.
            if (sampled < words.size()) {
                logits[static_cast<std::size_t>(words[sampled])] = 20.0f;
                return logits;
            }
            // Every text id below the end sits at -0.1, just under the end's 0, so greedy still
            // ends here but with a low probability.
            std::fill(logits.begin(), logits.begin() + specials.endOfText, -0.1f);
            logits[static_cast<std::size_t>(specials.endOfText)] = 0.0f;
            return logits;
        });
    };
    WhisperWindowOptions options;
    options.language = *specials.language("en");
    options.timestamps = false;
    ScriptedWhisperLogits source = makeSource();
    std::mt19937 random(1);
    const WhisperWindowResult greedy =
        whisperdecoding::decodeWindow(source, specials, *tokenizer, options, random);
    ASSERT_EQ(greedy.tokens, (std::vector<int>{words[0], words[1], words[2], specials.endOfText}));
    // The end competes with endOfText text tokens at e^-0.1 each, so its log-probability is -ln(1
    // + endOfText·e^-0.1); the -30 entries add too little to matter at 1e-4.
    const double end = -std::log(1.0 + double(specials.endOfText) * std::exp(-0.1));
    EXPECT_NEAR(greedy.sumLogProbability, end, 1e-4);
    // The end is one of four tokens in the average, and this alone pulls the average low enough
    // that the fallback below goes hotter.
    EXPECT_NEAR(greedy.averageLogProbability, end / 4, 1e-4);

    ScriptedWhisperLogits again = makeSource();
    EXPECT_GT(whisperdecoding::decodeWithFallback(again, specials, *tokenizer, options, WhisperFallback{}, 7)
                  .temperature,
              0.0f);
}

TEST_F(WhisperDecodingTest, SamplingDrawsFromTheFiveLikeliestTokens) {
    // Seven text tokens at every step: five graded, then two barely less likely than the fifth.
    const std::vector<float> graded = {0.0f, -0.3f, -0.6f, -0.9f, -1.2f, -1.25f, -1.3f};
    std::vector<int> ids;
    for (std::size_t i = 0; i < graded.size(); ++i)
        ids.push_back(tokenizer->specialBegin() - 1 - static_cast<int>(i));
    auto makeSource = [&] {
        return ScriptedWhisperLogits([&](const std::vector<int>&) {
            std::vector<float> logits = flat(-30.0f);
            for (std::size_t i = 0; i < ids.size(); ++i)
                logits[static_cast<std::size_t>(ids[i])] = graded[i];
            return logits;
        });
    };
    // The same row the source returns, built once outside so the expected log-probabilities use
    // the model's own distribution.
    std::vector<float> row = flat(-30.0f);
    for (std::size_t i = 0; i < ids.size(); ++i)
        row[static_cast<std::size_t>(ids[i])] = graded[i];
    // Masked as the rules mask them when timestamps are off: the control and time tokens.
    std::fill(row.begin() + specials.endOfText + 1, row.end(), -INFINITY);
    // The model's softmax denominator over the masked row: token i has log-probability graded[i] -
    // ln(total).
    double total = 0;
    for (float v : row)
        total += std::exp(double(v));

    struct Case {
        const char* name;
        float temperature;
        int topK;
    } cases[] = {
        {"at 1.0 the five likeliest in their proportions", 1.0f, 5},
        {"at 0.4 the likeliest more often", 0.4f, 5},
        {"top-1 is greedy", 1.0f, 1},
        {"0 is greedy", 0.0f, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WhisperWindowOptions options;
        options.language = *specials.language("en");
        options.timestamps = false;
        options.temperature = c.temperature;
        options.topK = c.topK;
        options.sampleLength = 400;
        ScriptedWhisperLogits source = makeSource();
        std::mt19937 random(11);
        const WhisperWindowResult result =
            whisperdecoding::decodeWindow(source, specials, *tokenizer, options, random);
        ASSERT_EQ(result.tokens.size(), 400u);

        // Temperature 0 decodes greedily, so only the likeliest token may appear.
        const std::size_t kept = c.temperature > 0 ? static_cast<std::size_t>(c.topK) : 1;
        double norm = 0;
        for (std::size_t i = 0; i < kept; ++i)
            norm += std::exp(double(graded[i]) / std::max(c.temperature, 1e-3f));
        double expectedSum = 0;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const auto count = std::count(result.tokens.begin(), result.tokens.end(), ids[i]);
            const double expected =
                i < kept ? std::exp(double(graded[i]) / std::max(c.temperature, 1e-3f)) / norm : 0.0;
            if (expected == 0.0) {
                EXPECT_EQ(count, 0) << "token " << i;
            } else {
                // A tolerance of 0.07 on 400 draws allows for sampling noise while still telling
                // the proportions apart.
                EXPECT_NEAR(double(count) / 400.0, expected, 0.07) << "token " << i;
            }
            // The log-probabilities that judge the result are those of the model, not the sampler.
            expectedSum += double(count) * (double(graded[i]) - std::log(total));
        }
        // Summed with model log-probabilities, not the temperature-scaled ones, so at 0.4 the sum
        // still matches graded[i] - ln(total) per token.
        EXPECT_NEAR(result.sumLogProbability, expectedSum, 1e-6 * std::abs(expectedSum) + 1e-6);
    }

    WhisperWindowOptions options;
    options.language = *specials.language("en");
    options.timestamps = false;
    options.temperature = 1.0f;
    options.sampleLength = 50;
    // Each draw gets a fresh source and a generator seeded anew, so only the seed can make two
    // results differ.
    auto sample = [&](std::uint32_t seed) {
        ScriptedWhisperLogits source = makeSource();
        std::mt19937 random(seed);
        return whisperdecoding::decodeWindow(source, specials, *tokenizer, options, random).tokens;
    };
    EXPECT_EQ(sample(5), sample(5));
    EXPECT_NE(sample(5), sample(6));
}

// The 99-language vocabulary of the first multilingual checkpoints and large-v3's, which adds
// Cantonese ("yue") after the last of them and so moves the task, control and time tokens one up.
TEST_F(WhisperDecodingTest, LanguageTokensOfThe99And100LanguageVocabularies) {
    std::ifstream in(tinyFolder() / "tokenizer.json");
    nlohmann::json json = nlohmann::json::parse(in);
    // Every added token after Sundanese moves one id up, which frees the id right after it for
    // Cantonese.
    const int sundanese = *tokenizer->addedToken("<|su|>");
    for (nlohmann::json& added : json.at("added_tokens"))
        if (added.at("id").get<int>() > sundanese)
            added["id"] = added.at("id").get<int>() + 1;
    // The first added token is copied as a template, so the new entry keeps its other fields and
    // changes only its id and content.
    nlohmann::json yue = json.at("added_tokens").at(0);
    yue["id"] = sundanese + 1;
    yue["content"] = "<|yue|>";
    json["added_tokens"].push_back(yue);
    const std::filesystem::path largeV3 =
        std::filesystem::path(qEnvironmentVariable("HOME").toStdString()) / "large-v3-tokenizer.json";
    // The edited tokenizer is written under HOME and read back through the same reader as a real
    // checkpoint.
    std::ofstream(largeV3) << json.dump();
    const WhisperTextTokenizer hundred = WhisperTextTokenizer::read(largeV3);

    struct Case {
        const char* name;
        const WhisperTextTokenizer& tokenizer;
        int languages;
        const char* last;
    } cases[] = {
        {"99 languages", *tokenizer, 99, "su"},
        {"100 languages", hundred, 100, "yue"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int vocabSize = *c.tokenizer.addedToken("<|30.00|>") + 1;
        const WhisperSpecialTokens s = WhisperSpecialTokens::of(c.tokenizer, vocabSize);
        const int sot = s.startOfTranscript;
        const int n = c.languages;
        ASSERT_TRUE(s.multilingual);
        ASSERT_EQ(static_cast<int>(s.languages.size()), n);
        // Language ids run from the start of transcript + 1: with 99 languages English is sot + 1
        // and Sundanese sot + 99; with 100, Cantonese takes sot + 100.
        EXPECT_EQ(s.languages.front(), (std::pair<std::string, int>{"en", sot + 1}));
        EXPECT_EQ(s.languages.back(), (std::pair<std::string, int>{c.last, sot + n}));
        EXPECT_EQ(s.language("yue").has_value(), n == 100);
        EXPECT_EQ(s.translate, sot + n + 1);
        EXPECT_EQ(s.transcribe, sot + n + 2);
        // sot + n + 3 lies between transcribe and startOfPrevious and is not checked here.
        EXPECT_EQ(s.startOfPrevious, sot + n + 4);
        EXPECT_EQ(s.noSpeech, sot + n + 5);
        EXPECT_EQ(s.noTimestamps, sot + n + 6);
        EXPECT_EQ(s.timestampBegin, sot + n + 7);
        EXPECT_EQ(vocabSize, s.timestampBegin + 1501);

        WhisperWindowOptions options;
        options.language = s.languages.back().second;
        // By default the task is transcribe and timestamps are on, so no noTimestamps token
        // follows the three.
        EXPECT_EQ(whisperdecoding::initialTokens(s, options, 448, nullptr),
                  (std::vector<int>{sot, sot + n, sot + n + 2}));
        // No language token may be sampled as text.
        std::vector<float> logits(static_cast<std::size_t>(vocabSize), 0.0f);
        // After one time token text may follow, yet every language token must stay masked.
        whisperdecoding::applyRules(logits, std::vector<int>{s.timestampBegin}, s, options, {});
        for (const auto& [code, id] : s.languages)
            ASSERT_FALSE(std::isfinite(logits[static_cast<std::size_t>(id)])) << code;
        EXPECT_TRUE(std::isfinite(logits[static_cast<std::size_t>(text("a"))]));

        // The last language is detected when it is the likeliest.
        ScriptedWhisperLogits source([&](const std::vector<int>&) {
            std::vector<float> row(static_cast<std::size_t>(vocabSize), 0.0f);
            row[static_cast<std::size_t>(sot + n)] = 2.0f;
            // sot + n + 1 is the translate token; at 9 it beats every language, so detection must
            // look at language ids only.
            row[static_cast<std::size_t>(sot + n + 1)] = 9.0f; // the task after it does not count
            return row;
        });
        EXPECT_EQ(s.languageCode(whisperdecoding::detectLanguage(source, s)), c.last);
    }

    // Asking the 99-language model for Cantonese says so before anything is decoded.
    WhisperTranscribeOptions options;
    options.language = "yue";
    // The opener fails the test if it is ever called, which shows that the language is checked
    // before any window opens.
    const WhisperWindowOpener never = [](std::span<const float>, int, WhisperTimings*) {
        ADD_FAILURE() << "no window is decoded";
        return std::unique_ptr<WhisperLogitSource>();
    };
    try {
        // One second of silence at 16000 samples; the call is expected to throw before decoding.
        whisperTranscribe(*tokenizer, vocab, never, std::vector<float>(16000, 0.0f), options);
        ADD_FAILURE() << "no error";
    } catch (const SpeechError& e) {
        EXPECT_STREQ(e.what(), "This Whisper model does not know the language \"yue\".");
    }
}

TEST_F(WhisperDecodingTest, SegmentsFollowTheTimestampPairs) {
    const std::vector<int> hello = tokenizer->encode(" hello");
    const std::vector<int> world = tokenizer->encode(" world");
    auto join = [](std::initializer_list<std::vector<int>> parts) {
        std::vector<int> out;
        for (const auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        const char* name;
        std::vector<int> tokens;
        std::vector<whisperdecoding::Segment> expected;
        int consumed;
        int windowFrames = 3000;
    } cases[] = {
        {"two closed segments use the window",
         join({{ts(0)}, hello, {ts(50), ts(50)}, world, {ts(100), specials.endOfText}}),
         {{10.0, 11.0, " hello"}, {11.0, 12.0, " world"}},
         3000},
        {"an open segment is decoded again from the last closed one",
         join({{ts(0)}, hello, {ts(40), ts(40)}, world, {specials.endOfText}}),
         {{10.0, 10.8, " hello"}},
         80},
        {"without pairs one segment ends at the last time",
         join({{ts(0)}, hello, world, {ts(75), specials.endOfText}}),
         {{10.0, 11.5, " hello world"}},
         3000},
        {"times past the audio end with it",
         join({{ts(0)}, hello, {ts(900), ts(900)}, world, {ts(1400), specials.endOfText}}),
         {{10.0, 12.5, " hello"}, {12.5, 12.5, " world"}},
         250,
         250},
        {"without times the segment spans the window",
         join({hello, {specials.endOfText}}),
         {{10.0, 40.0, " hello"}},
         3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Preset to -1 so a call that does not set the count fails the comparison.
        int consumed = -1;
        const auto segments =
            whisperdecoding::segments(c.tokens, specials, *tokenizer, 10.0, c.windowFrames, &consumed);
        ASSERT_EQ(segments.size(), c.expected.size());
        for (std::size_t i = 0; i < segments.size(); ++i) {
            EXPECT_NEAR(segments[i].start, c.expected[i].start, 1e-9);
            EXPECT_NEAR(segments[i].end, c.expected[i].end, 1e-9);
            EXPECT_EQ(segments[i].text, c.expected[i].text);
        }
        EXPECT_EQ(consumed, c.consumed);
    }
}

TEST_F(WhisperDecodingTest, CompressionRatioMeasuresRepetition) {
    EXPECT_GT(whisperdecoding::compressionRatio(std::string(200, 'a')), 2.4);
    EXPECT_LT(whisperdecoding::compressionRatio("The quick brown fox jumps over the lazy dog."), 2.4);
    // Empty text gives a ratio of 0 rather than a division by zero.
    EXPECT_EQ(whisperdecoding::compressionRatio(""), 0.0);
}

// A damaged checkpoint is refused with a sentence that says what is wrong, never a crash.
TEST_F(WhisperDecodingTest, DamagedCheckpointsAreRefusedWithAReason) {
    // Each case gets its own copy, named by its index, so one damage never reaches another case.
    const auto copyTiny = [&](const std::string& name) {
        const std::filesystem::path target =
            std::filesystem::path(qEnvironmentVariable("HOME").toStdString()) / name;
        std::filesystem::copy(tinyFolder(), target);
        return target;
    };
    const auto readText = [](const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto writeText = [](const std::filesystem::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    };
    // The intact tensors are read once so a case can write them back with one left out.
    const TensorStore original = readSafetensors(tinyFolder() / "model.safetensors");
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> damage;
        std::string expected;
    } cases[] = {
        {"truncated weights",
         [](const auto& f) { std::filesystem::resize_file(f / "model.safetensors", 100'000); },
         "The weights file model.safetensors is damaged"},
        {"a header that is not JSON",
         [&](const auto& f) {
             std::string bytes = readText(f / "model.safetensors");
             // Byte 10 lies in the JSON header that follows the 8-byte length of a safetensors
             // file, and a control byte there makes the header unparsable.
             bytes[10] = '\x01';
             writeText(f / "model.safetensors", bytes);
         },
         "The weights file model.safetensors is damaged (unreadable header)."},
        {"a missing tensor",
         [&](const auto& f) {
             auto tensors = original.tensors();
             tensors.erase("model.decoder.layers.1.fc2.weight");
             writeSafetensors(f / "model.safetensors", tensors, "F32");
         },
         "The model is missing the tensor model.decoder.layers.1.fc2.weight."},
        {"a tensor of the wrong shape",
         [&](const auto& f) {
             std::string config = readText(f / "config.json");
             // The assertion confirms the key is present; 21 is the length of that literal, and
             // saying 64 makes the stored [96, 48] tensor disagree with the config.
             const auto at = config.find("\"encoder_ffn_dim\": 96");
             ASSERT_NE(at, std::string::npos);
             config.replace(at, 21, "\"encoder_ffn_dim\": 64");
             writeText(f / "config.json", config);
         },
         "The model's tensor model.encoder.layers.0.fc1.weight has the shape [96, 48] where [64, 48] was "
         "expected."},
        {"no weights", [](const auto& f) { std::filesystem::remove(f / "model.safetensors"); },
         "The model folder has no model.safetensors."},
        {"a config without dimensions",
         [&](const auto& f) { writeText(f / "config.json", "{\"model_type\": \"whisper\"}"); },
         "The model's config.json has no vocab_size."},
        {"a tokenizer that is not JSON", [&](const auto& f) { writeText(f / "tokenizer.json", "{"); },
         "The model's tokenizer.json is not readable JSON."},
        {"a tokenizer without its end token",
         [&](const auto& f) {
             std::string json = readText(f / "tokenizer.json");
             const auto at = json.find("<|endoftext|>");
             // 13 is the length of `<|endoftext|>`, so only the last letter changes and the file
             // stays valid JSON.
             json.replace(at, 13, "<|endoftexx|>");
             writeText(f / "tokenizer.json", json);
         },
         "The model's tokenizer.json has no <|endoftext|> token."},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path folder = copyTiny("damaged-" + std::to_string(index++));
        c.damage(folder);
        auto loaded = WhisperModel::load(folder);
        ASSERT_FALSE(loaded.ok());
        // Every kind of damage shares the one error code; only the sentence tells them apart.
        EXPECT_EQ(loaded.error().code, WhisperModel::unreadableModelCode);
        // rfind at position 0 checks that the sentence starts with the expected text, so the
        // truncated case allows any detail after "is damaged".
        EXPECT_EQ(loaded.error().sentence.rfind(c.expected, 0), 0u) << loaded.error().sentence;
    }
}
