#include "Harness/TestEnvironment.h"
#include "SpeechFixtures.h"

#include "Speech/TdtDecoding.h"

#include <gtest/gtest.h>

namespace {

constexpr int blank = 5;
const std::vector<int> durations = {0, 1, 2, 3, 4};

// Plays back scripted joint decisions and records which frame each step looked at.
class ScriptedScorer : public TdtScorer {
public:
    explicit ScriptedScorer(std::vector<std::pair<int, int>> script) : m_script(std::move(script)) {}

    std::pair<int, int> best(int frame) override {
        framesAsked.push_back(frame);
        if (m_next < m_script.size())
            return m_script[m_next++];
        return {blank, 1};
    }
    void emit(int token) override { emitted.push_back(token); }

    std::vector<int> framesAsked;
    std::vector<int> emitted;

private:
    std::vector<std::pair<int, int>> m_script;
    std::size_t m_next = 0;
};

} // namespace

class TdtDecodingTest : public SpeechTest {};

TEST_F(TdtDecodingTest, ScriptedJointDecisionsGiveTheseTokensAndSteps) {
    struct Case {
        const char* name;
        int frames;
        int maxSymbols;
        std::vector<std::pair<int, int>> script; // (token, duration index)
        std::vector<TimedToken> tokens;
        std::vector<int> framesAsked;
    };
    const std::vector<Case> cases = {
        {"blanks move on by their duration", 6, 10, {{blank, 1}, {blank, 2}, {blank, 3}}, {}, {0, 1, 3}},
        {"a blank with duration zero still moves on by one",
         3,
         10,
         {{blank, 0}, {blank, 0}, {blank, 0}},
         {},
         {0, 1, 2}},
        {"a token with duration zero stays on its frame",
         2,
         10,
         {{1, 0}, {2, 0}, {blank, 1}, {3, 1}},
         {{1, 0, 0}, {2, 0, 0}, {3, 1, 1}},
         {0, 0, 0, 1}},
        {"each duration moves that far",
         12,
         10,
         {{1, 1}, {2, 2}, {3, 3}, {4, 4}},
         {{1, 0, 1}, {2, 1, 2}, {3, 3, 3}, {4, 6, 4}},
         {0, 1, 3, 6, 10, 11}},
        {"the symbol limit moves on by one frame",
         2,
         3,
         {{1, 0}, {1, 0}, {1, 0}, {2, 1}},
         {{1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {2, 1, 1}},
         {0, 0, 0, 1}},
        {"a limit reached by a moving token adds nothing",
         4,
         2,
         {{1, 0}, {2, 2}, {3, 1}},
         {{1, 0, 0}, {2, 0, 2}, {3, 2, 1}},
         {0, 0, 2, 3}},
        {"a duration past the end ends decoding", 3, 10, {{1, 4}}, {{1, 0, 4}}, {0}},
        {"no frames, no steps", 0, 10, {{1, 1}}, {}, {}},
    };
    for (const auto& c : cases) {
        ScriptedScorer scorer(c.script);
        const auto tokens = greedyTdtDecode(scorer, c.frames, blank, durations, c.maxSymbols);
        EXPECT_EQ(tokens, c.tokens) << c.name;
        EXPECT_EQ(scorer.framesAsked, c.framesAsked) << c.name;
        std::vector<int> ids;
        for (const auto& t : c.tokens)
            ids.push_back(t.id);
        EXPECT_EQ(scorer.emitted, ids) << c.name;
    }
}
