#include "SpeechFixtures.h"

#include "Engine/CohereEngine.h"
#include "Speech/CohereDecoding.h"
#include "Speech/CohereVocabulary.h"
#include "Speech/SpeechError.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <random>

namespace {

// Logits written by the test: `next` sees every token fed so far and returns the logits after it.
class ScriptedCohereLogits final : public CohereLogitSource {
public:
    using Script = std::function<std::vector<float>(const std::vector<int>& fed)>;
    explicit ScriptedCohereLogits(Script script, int context = 1024)
        : m_script(std::move(script)), m_context(context) {}
    int contextSize() const override { return m_context; }
    std::vector<float> feed(std::span<const int> tokens) override {
        fed.insert(fed.end(), tokens.begin(), tokens.end());
        return m_script(fed);
    }
    std::vector<int> fed;

private:
    Script m_script;
    int m_context;
};

const std::string wordStart = "\xe2\x96\x81";

// The model's prompt and end pieces, then words w0 … w79.
CohereVocabulary vocabulary() {
    std::vector<std::string> pieces = {"<unk>",
                                       "<|endoftext|>",
                                       wordStart,
                                       "<|startofcontext|>",
                                       "<|startoftranscript|>",
                                       "<|emo:undefined|>",
                                       "<|en|>",
                                       "<|ja|>",
                                       "<|pnc|>",
                                       "<|noitn|>",
                                       "<|notimestamp|>",
                                       "<|nodiarize|>"};
    for (int i = 0; i < 80; ++i)
        pieces.push_back(wordStart + "w" + std::to_string(i));
    return CohereVocabulary::fromPieces(std::move(pieces));
}
constexpr int endId = 1, firstWord = 12;

std::vector<float> scores(const CohereVocabulary& v, std::initializer_list<std::pair<int, float>> set) {
    std::vector<float> logits(static_cast<std::size_t>(v.size()), -10.0f);
    for (const auto& [id, value] : set)
        logits[static_cast<std::size_t>(id)] = value;
    return logits;
}

} // namespace

class CohereDecodingTest : public SpeechTest {
protected:
    const CohereVocabulary vocab = vocabulary();
    const std::vector<int> prompt = coheredecoding::prompt(vocab, "en");
};

// As the generation library applies them: every token fed, prompt included, is penalised once
// (a positive score divided by the penalty, a negative one multiplied), then each token that
// would repeat a 3-gram already fed is banned.
TEST_F(CohereDecodingTest, PenaltyAndRepeatedTrigramsShapeTheLogits) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<int> fed;
        std::vector<float> logits;
        std::vector<float> expected;
    };
    const std::vector<Case> cases = {
        {"positive divided, negative multiplied, unfed untouched",
         {0, 1},
         {2.2f, -1.0f, 3.0f},
         {2.0f, -1.1f, 3.0f}},
        {"a token fed twice is penalised once", {0, 0}, {1.1f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f}},
        {"the token after an earlier copy of the last two is banned",
         {3, 4, 2, 3, 4},
         {0, 0, 5, 0, 0},
         {0, 0, -inf, 0, 0}},
        {"no ban without an earlier copy of the last two", {3, 4, 1, 4, 3}, {5, 0, 0, 0, 0}, {5, 0, 0, 0, 0}},
        {"a single token cannot start a 3-gram", {4}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> logits = c.logits;
        coheredecoding::processLogits(logits, c.fed, 1.1f, 3);
        for (std::size_t i = 0; i < logits.size(); ++i)
            EXPECT_FLOAT_EQ(logits[i], c.expected[i]) << "token " << i;
    }
}

// Greedy decoding over scripted logits: where each pass stops and what it keeps.
TEST_F(CohereDecodingTest, PassesStopAtTheEndTokenTheCapOrTheContext) {
    const int w0 = firstWord, w1 = firstWord + 1;
    struct Case {
        const char* name;
        ScriptedCohereLogits::Script script;
        CohereDecodeOptions options;
        int context;
        std::vector<int> tokens;
        bool ended;
    };
    // Named rather than braced in the table: GCC 12 takes a braced default for uninitialised.
    const CohereDecodeOptions plain;
    CohereDecodeOptions capped;
    capped.maxNewTokens = 4;
    CohereDecodeOptions noPenalty;
    noPenalty.repetitionPenalty = 1.0f;
    const std::size_t promptLength = prompt.size();
    // Word i after i words, the end after three.
    const auto counting = [&](const std::vector<int>& fed) {
        const int n = static_cast<int>(fed.size() - promptLength);
        return n == 3 ? scores(vocab, {{endId, 5}}) : scores(vocab, {{firstWord + n, 5}});
    };
    // w0 always a little ahead of w1, then the end.
    const auto prefersW0 = [&](const std::vector<int>& fed) {
        return fed.size() - promptLength == 1 ? scores(vocab, {{endId, 5}})
                                              : scores(vocab, {{w0, 1.05f}, {w1, 1.0f}});
    };
    const auto prefersPromptPiece = [&](const std::vector<int>& fed) {
        return fed.size() - promptLength == 1 ? scores(vocab, {{endId, 5}})
                                              : scores(vocab, {{2, 1.05f}, {w1, 1.0f}});
    };
    const std::vector<Case> cases = {
        {"ends at the end token, which is left out", counting, plain, 1024, {w0, w0 + 1, w0 + 2}, true},
        {"the end first: nothing said",
         [&](const std::vector<int>&) {
             return scores(vocab, {{endId, 5}});
         },
         plain,
         1024,
         {},
         true},
        {"the cap stops a pass that never ends",
         [&](const std::vector<int>&) {
             return scores(vocab, {{w0, 5}, {w1, 4}});
         },
         capped,
         1024,
         {w0, w0, w0, w1},
         false},
        {"a full position table ends the pass", counting, plain, int(promptLength) + 2, {w0, w0 + 1}, true},
        {"the penalty turns a prompt token's lead around", prefersPromptPiece, plain, 1024, {w1}, true},
        {"without the penalty the lead holds", prefersPromptPiece, noPenalty, 1024, {2}, true},
        {"an unfed token keeps its lead", prefersW0, plain, 1024, {w0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCohereLogits source(c.script, c.context);
        const coheredecoding::Pass pass = coheredecoding::decode(source, prompt, endId, c.options);
        EXPECT_EQ(pass.tokens, c.tokens);
        EXPECT_EQ(pass.ended, c.ended);
        const std::vector<int> promptFed(source.fed.begin(),
                                         source.fed.begin() + std::ptrdiff_t(promptLength));
        EXPECT_EQ(promptFed, prompt);
    }
}

// A script that always wants to repeat the same two words: the 3-gram ban keeps any three tokens
// from coming twice, so the model is pushed on to other words.
TEST_F(CohereDecodingTest, NoThreeTokensComeTwice) {
    ScriptedCohereLogits source([&](const std::vector<int>& fed) {
        const bool afterFirst = fed.back() == firstWord;
        return scores(vocab, {{firstWord, afterFirst ? 1.0f : 3.0f},
                              {firstWord + 1, afterFirst ? 3.0f : 1.0f},
                              {firstWord + 2, 0.5f}});
    });
    CohereDecodeOptions options;
    options.maxNewTokens = 12;
    const coheredecoding::Pass pass = coheredecoding::decode(source, prompt, endId, options);
    ASSERT_EQ(pass.tokens.size(), 12u);
    for (std::size_t i = 0; i + 3 <= pass.tokens.size(); ++i)
        for (std::size_t j = i + 1; j + 3 <= pass.tokens.size(); ++j)
            EXPECT_FALSE(
                std::equal(pass.tokens.begin() + i, pass.tokens.begin() + i + 3, pass.tokens.begin() + j))
                << "at " << i << " and " << j;
}

// The engine's language rule meets the model's prompt: the mode's code in lower case when the
// model knows it, else English.
TEST_F(CohereDecodingTest, ModeLanguagesBecomeTheirPromptTokens) {
    const int en = *vocab.id("<|en|>"), ja = *vocab.id("<|ja|>");
    const std::vector<std::pair<const char*, int>> cases = {{"en", en}, {"EN", en}, {"en-US", en},
                                                            {"ja", ja}, {"", en},   {"he", en}};
    for (const auto& [mode, token] : cases) {
        SCOPED_TRACE(mode);
        const QString language = CohereEngine::languageFor(QString::fromLatin1(mode));
        const std::vector<int> ids = coheredecoding::prompt(vocab, language.toStdString());
        ASSERT_EQ(ids.size(), 10u);
        EXPECT_EQ(ids[4], token);
        EXPECT_EQ(ids[5], token);
        EXPECT_EQ(vocab.piece(ids[0]), wordStart);
        EXPECT_EQ(vocab.piece(ids[9]), "<|nodiarize|>");
    }
    // A language the vocabulary lacks is a sentence, not a wrong prompt.
    EXPECT_THROW(coheredecoding::prompt(vocab, "fr"), SpeechError);
}

TEST_F(CohereDecodingTest, PassTextsJoinBySpacesOrByNothingForJapaneseAndChinese) {
    struct Case {
        const char* language;
        std::vector<std::string> texts;
        std::string joined;
    };
    const std::vector<Case> cases = {
        {"en", {"Hello there. ", "  How are you?", ""}, "Hello there. How are you?"},
        {"fr", {"", " ", "Bonjour"}, "Bonjour"},
        {"ja", {"こんにちは。", " 元気ですか？ "}, "こんにちは。元気ですか？"},
        {"zh", {"你好", "世界"}, "你好世界"},
        {"en", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.joined);
        EXPECT_EQ(coheredecoding::join(c.texts, c.language), c.joined);
    }
}

namespace {

// A take whose every second the scripted model hears as one word, w<second>: each pass says the
// words of its own stretch of audio, up to the cap, so nothing a pass loses can hide.
struct WordPerSecond {
    const std::vector<float>& take;
    const CohereVocabulary& vocab;
    std::vector<std::pair<double, double>> passes; // seconds

    CoherePassOpener opener() {
        return [this](std::span<const float> audio, CohereTimings*) -> std::unique_ptr<CohereLogitSource> {
            const double start = double(audio.data() - take.data()) / 16000.0;
            const double end = start + double(audio.size()) / 16000.0;
            passes.emplace_back(start, end);
            const int first = int(std::lround(start)), last = int(std::lround(end));
            const auto promptLength = std::size_t(10);
            return std::make_unique<ScriptedCohereLogits>([=, this](const std::vector<int>& fed) {
                const int said = int(fed.size() - promptLength);
                return first + said < last ? scores(vocab, {{firstWord + first + said, 5}})
                                           : scores(vocab, {{endId, 5}});
            });
        };
    }
};

std::vector<float> noiseWithQuietAt(double seconds, const std::vector<std::pair<double, float>>& quiet) {
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    std::vector<float> take(std::size_t(seconds * 16000));
    for (std::size_t i = 0; i < take.size(); ++i) {
        const double t = double(i) / 16000.0;
        float level = 1.0f;
        for (const auto& [at, hushed] : quiet)
            level = std::abs(t - at) < 0.2 ? hushed : level;
        take[i] = level * noise(random);
    }
    return take;
}

std::string words(int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i)
        text += (text.empty() ? "w" : " w") + std::to_string(i);
    return text;
}

} // namespace

// The token limit holds per pass: a pass that reaches it without the end token is cut at its
// quietest moment and both halves are heard again, down to halves of 5 s, so a quick take comes
// back whole instead of losing its end. Passes: one up to 30 s, else chunks of at most 35 s.
TEST_F(CohereDecodingTest, LongOrQuickTakesComeBackWhole) {
    struct Case {
        const char* name;
        double seconds;
        std::vector<std::pair<double, float>> quiet; // second, level
        int cap;
        std::string text;
        int cuts;
        std::vector<std::pair<double, double>> passes;
    };
    const std::vector<Case> cases = {
        {"within the cap: one pass", 6, {}, 108, words(0, 6), 0, {{0, 6}}},
        {"a 20 s pass over the cap is cut, and its halves again",
         20,
         {{10, 0.0003f}, {5, 0.001f}, {15, 0.001f}},
         8,
         words(0, 20),
         3,
         {{0, 20}, {0, 10}, {0, 5}, {5, 10}, {10, 20}, {10, 15}, {15, 20}}},
        {"a pass of 5 s keeps what the cap lets through", 5, {}, 3, words(0, 3), 0, {{0, 5}}},
        {"70 s: chunks of at most 35 s cut where it is quiet",
         70,
         {{33, 0.001f}, {64, 0.001f}},
         108,
         words(0, 70),
         0,
         {{0, 33}, {33, 64}, {64, 70}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> take = noiseWithQuietAt(c.seconds, c.quiet);
        WordPerSecond model{take, vocab, {}};
        CohereDecodeOptions options;
        options.maxNewTokens = c.cap;
        const CohereTranscript transcript = coheredecoding::transcribe(model.opener(), vocab, take, options);
        EXPECT_EQ(transcript.text, c.text);
        EXPECT_EQ(transcript.cutPasses, c.cuts);
        ASSERT_EQ(model.passes.size(), c.passes.size());
        for (std::size_t i = 0; i < c.passes.size(); ++i) {
            EXPECT_NEAR(model.passes[i].first, c.passes[i].first, 0.25) << "pass " << i;
            EXPECT_NEAR(model.passes[i].second, c.passes[i].second, 0.25) << "pass " << i;
        }
    }
}

TEST_F(CohereDecodingTest, NothingToHearGivesNoText) {
    int opened = 0;
    const CoherePassOpener silent = [&](std::span<const float>, CohereTimings*) {
        ++opened;
        return std::unique_ptr<CohereLogitSource>();
    };
    EXPECT_EQ(coheredecoding::transcribe(silent, vocab, std::vector<float>(16000, 0.0f), {}).text, "");
    EXPECT_EQ(coheredecoding::transcribe(silent, vocab, {}, {}).text, "");
    EXPECT_EQ(opened, 1); // an empty take opens no pass
}

// Without tokenizer.model the pieces come from tokenizer.json, as a unigram list or a BPE map,
// with its added tokens; the text is SentencePiece's: "▁" a space, byte pieces their byte, the
// special tokens left out.
TEST_F(CohereDecodingTest, TokenizerJsonGivesThePiecesAndTheirText) {
    const std::string added = R"("added_tokens": [{"id": 5, "content": "<|endoftext|>", "special": true}])";
    const std::vector<std::pair<const char*, std::string>> files = {
        {"unigram",
         R"({"model": {"type": "Unigram", "vocab": [["<unk>", 0], ["\u2581hello", -1], ["\u2581wor", -1],
            ["ld", -1], ["<0x21>", -1]]}, )" +
             added + "}"},
        {"bpe", R"({"model": {"type": "BPE", "vocab": {"<unk>": 0, "\u2581hello": 1, "\u2581wor": 2, "ld": 3,
            "<0x21>": 4}}, )" +
                    added + "}"},
    };
    for (const auto& [name, json] : files) {
        SCOPED_TRACE(name);
        const std::filesystem::path folder = home() / name;
        writeText(folder / "tokenizer.json", json);
        const CohereVocabulary read = CohereVocabulary::read(folder);
        ASSERT_EQ(read.size(), 6);
        EXPECT_EQ(read.id("<|endoftext|>"), 5);
        EXPECT_TRUE(read.isSpecial(5));
        EXPECT_TRUE(read.isSpecial(0));
        EXPECT_FALSE(read.isSpecial(1));
        const std::vector<int> ids = {1, 2, 3, 5, 4, 99};
        EXPECT_EQ(read.decode(ids), "hello world!");
    }
    writeText(home() / "broken" / "tokenizer.json", "{\"model\": 3}");
    EXPECT_THROW(CohereVocabulary::read(home() / "broken"), SpeechError);
    EXPECT_THROW(CohereVocabulary::read(home() / "nothing"), SpeechError);
}
