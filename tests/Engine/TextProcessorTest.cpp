#include "Engine/TextProcessor.h"
#include "Harness/TestEnvironment.h"

#include <cctype>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Switches {
    bool autocapitalize = false;
    bool removeFillers = false;
    bool filterProfanity = false;
};

constexpr Switches allOff{};
constexpr Switches fillers{false, true, false};
constexpr Switches fillersAndCaps{true, true, false};
constexpr Switches profanity{false, false, true};
constexpr Switches caps{true, false, false};
constexpr Switches allOn{true, true, true};

struct CleanUpCase {
    const char* name;
    const char* transcript;
    Switches switches;
    std::vector<std::pair<const char*, const char*>> dictionary; // original, with; in dictionary order
    const char* expected;
};

void PrintTo(const CleanUpCase& c, std::ostream* os) {
    *os << c.name;
}

QList<Replacement> replacementsOf(const std::vector<std::pair<const char*, const char*>>& dictionary) {
    QList<Replacement> replacements;
    for (const auto& [original, with] : dictionary)
        replacements << Replacement::make(QString::fromUtf8(original), QString::fromUtf8(with));
    return replacements;
}

QString run(const char* transcript, Switches s, const QList<Replacement>& replacements = {}) {
    return TextProcessor::process(QString::fromUtf8(transcript), replacements, s.autocapitalize,
                                  s.removeFillers, s.filterProfanity);
}

class CleanUpTest : public TestEnvironment, public ::testing::WithParamInterface<CleanUpCase> {};

TEST_P(CleanUpTest, DeliversTheExpectedText) {
    const CleanUpCase& c = GetParam();
    EXPECT_EQ(run(c.transcript, c.switches, replacementsOf(c.dictionary)).toStdString(),
              std::string(c.expected))
        << "transcript: " << c.transcript;
}

// Real dictated sentences, one behaviour per row.
const CleanUpCase cleanUpCases[] = {
    {"EmptyTranscriptStaysEmpty", "", allOn, {}, ""},
    {"WhiteSpaceOnlyBecomesEmpty", " \n\t\u2028 ", allOn, {{"x", "y"}}, ""},
    {"TrimsEvenWithEverySwitchOff", "  hello there \n", allOff, {}, "hello there"},

    // Fillers at the start, after punctuation and at the end.
    {"FillerAtStartCapitalised", "Um, so I went", fillersAndCaps, {}, "So I went"},
    {"FillerAtStartLeftLowerCaseWithoutCapitalisation", "Um, so I went", fillers, {}, "so I went"},
    {"FillerTakesTheFullStopRightAfterIt", "I went um. Then we left", fillers, {}, "I went Then we left"},
    {"FillerBetweenCommas", "I was, um, thinking", fillers, {}, "I was thinking"},
    {"FillerAtEndTakesItsCommaAndFullStop", "That's all for today, uh.", fillers, {}, "That's all for today"},
    {"FillersMatchWholeWordsOnly", "umbrella and hummus, ahem", fillers, {}, "umbrella and hummus, ahem"},
    {"FillersIgnoreCase", "UM I think Uhm yes", fillers, {}, "I think yes"},
    {"HyphenatedFiller", "mm-hmm, that works for me", fillers, {}, "that works for me"},
    {"SeveralFillersInARow", "so, uh, um, hmm, we ship it", fillers, {}, "so we ship it"},
    {"FillerAfterQuestionMark", "Ready? Uh, yes.", fillersAndCaps, {}, "Ready? Yes."},

    // Filler phrases: only where punctuation or the ends of the text set them off.
    {"PhraseBetweenCommas", "It was, you know, great", fillers, {}, "It was, great"},
    {"PhraseNotSetOffStays", "I mean it", fillers, {}, "I mean it"},
    {"PhraseAtStartBeforeFullStop", "You know. Fine", fillers, {}, "Fine"},
    {"PhraseBeforeSentenceEndKeepsTheFullStop", "It was great, you know.", fillers, {}, "It was great."},
    {"PhraseAfterExclamation", "Stop! I mean, wait", fillersAndCaps, {}, "Stop! Wait"},

    {"TidyRulesDoNotRunWithFillersOff", "so  , um ,, well", allOff, {}, "so  , um ,, well"},

    // Profanity keeps its first character and the case of it.
    {"ProfanityMasked", "Shit happens", profanity, {}, "S*** happens"},
    {"LongestProfanityFirst", "what a motherfucker", profanity, {}, "what a m***********"},
    {"CompoundProfanity", "that is bullshit", profanity, {}, "that is b*******"},
    {"ProfanityIgnoresCase", "FUCKING hell", profanity, {}, "F****** hell"},
    {"ProfanityWholeWordsOnly", "shitake and dickens", profanity, {}, "shitake and dickens"},
    {"ProfanityNextToEmoji", "\U0001F389 shit \U0001F389", profanity, {}, "\U0001F389 s*** \U0001F389"},
    {"ProfanityOffLeavesIt", "Shit happens", allOff, {}, "Shit happens"},

    // Dictionary replacements.
    {"LongerOriginalWins",
     "I live in New York City",
     allOff,
     {{"new york", "NY"}, {"new york city", "NYC"}},
     "I live in NYC"},
    {"ReplacementIgnoresCase", "I'm GONNA go", allOff, {{"gonna", "going to"}}, "I'm going to go"},
    {"ReplacementWholeWordsOnly", "gonnabe gonna", allOff, {{"gonna", "going to"}}, "gonnabe going to"},
    {"OriginalBeginningWithPunctuation",
     "use #TAG now, not no#tag",
     allOff,
     {{"#tag", "hashtag"}},
     "use hashtag now, not no#tag"},
    {"OriginalEndingWithPunctuation",
     "I write c++ daily, not c++x",
     allOff,
     {{"c++", "C plus plus"}},
     "I write C plus plus daily, not c++x"},
    {"OriginalIsAllPunctuation", "well ... fine", allOff, {{"...", "ellipsis"}}, "well ellipsis fine"},
    {"MetacharactersMatchLiterally", "axb and a.b", allOff, {{"a.b", "X"}}, "axb and X"},
    {"GroupLikeOriginalMatchesLiterally", "(a|b) or a", allOff, {{"(a|b)", "either"}}, "either or a"},
    {"DollarOneInsertedLiterally", "the price", allOff, {{"price", "$1 and \\0 \\n"}}, "the $1 and \\0 \\n"},
    {"EmptyOriginalSkipped", "nothing changes", allOff, {{"", "X"}}, "nothing changes"},
    {"EmptyReplacementKeepsTheSpacesAround", "the very big dog", allOff, {{"very", ""}}, "the  big dog"},
    {"ReplacementsChainInOrder", "btw", allOff, {{"btw", "by the way"}, {"way", "road"}}, "by the road"},
    {"EqualLengthsKeepDictionaryOrder", "abc", allOff, {{"abc", "xyz"}, {"xyz", "done"}}, "done"},
    {"MaskedWordNotReplaced", "Shit happens", profanity, {{"shit", "stuff"}}, "S*** happens"},
    {"ReplacementRunsBeforeCapitalisation",
     "i think so. btw yes",
     caps,
     {{"btw", "by the way"}},
     "I think so. By the way yes"},
    {"AccentedOriginal",
     "un caf\u00e9 cr\u00e8me",
     allOff,
     {{"CAF\u00c9", "th\u00e9"}},
     "un th\u00e9 cr\u00e8me"},
    {"CjkOriginal",
     "\u6211\u559c\u6b22 \u5317\u4eac",
     allOff,
     {{"\u5317\u4eac", "Beijing"}},
     "\u6211\u559c\u6b22 Beijing"},
    // The family emoji is one character but eight UTF-16 units: ordered by characters, "hi there" (8)
    // goes before "<family> hi" (4), whatever the order in the dictionary.
    {"LengthCountsUserPerceivedCharacters",
     "\U0001F468\u200D\U0001F469\u200D\U0001F467 hi there",
     allOff,
     {{"\U0001F468\u200D\U0001F469\u200D\U0001F467 hi", "FAM"}, {"hi there", "HT"}},
     "\U0001F468\u200D\U0001F469\u200D\U0001F467 HT"},

    // Capitalisation after every sentence end.
    {"CapitalisesEachSentence", "hello. world! how? yes", caps, {}, "Hello. World! How? Yes"},
    {"AbbreviationStillCapitalises", "e.g. this", caps, {}, "E.g. This"},
    {"DecimalNumberIsNoSentenceEnd", "version 3.14 is out", caps, {}, "Version 3.14 is out"},
    {"FirstLetterAfterLeadingDigits", "3 apples", caps, {}, "3 Apples"},
    {"ClosingQuoteBetweenEndAndSpace",
     "he said \"stop.\" then left",
     caps,
     {},
     "He said \"stop.\" Then left"},
    {"NewlineAfterSentenceEnd", "done.\nnext one", caps, {}, "Done.\nNext one"},
    {"NoSpaceAfterFullStopNoCapital", "see example.com now", caps, {}, "See example.com now"},
    {"UpperCaseStaysUpperCase", "NASA said. OK then", caps, {}, "NASA said. OK then"},
    {"AccentedLetters", "\u00e9lan vital. \u00e7a va", caps, {}, "\u00c9lan vital. \u00c7a va"},
    {"DecomposedAccentStaysWithItsLetter", "e\u0301te\u0301. oui", caps, {}, "E\u0301te\u0301. Oui"},
    {"SharpSUpperCasesToTwoLetters", "\u00dfe. ok", caps, {}, "SSe. Ok"},
    {"EmojiBeforeTheFirstLetter",
     "\U0001F389 great. \U0001F44D fine",
     caps,
     {},
     "\U0001F389 Great. \U0001F44D Fine"},
    {"CjkIdeographIsTheFirstLetter", "\u6771\u4eac. tokyo", caps, {}, "\u6771\u4eac. Tokyo"},
    {"GreekAndCyrillic",
     "\u03b1\u03b8\u03ae\u03bd\u03b1. \u043c\u043e\u0441\u043a\u0432\u0430",
     caps,
     {},
     "\u0391\u03b8\u03ae\u03bd\u03b1. \u041c\u043e\u0441\u043a\u0432\u0430"},

    {"EveryStepTogether",
     "um, so this shit is, you know, gonna work. uh yes",
     allOn,
     {{"gonna", "going to"}},
     "So this s*** is, going to work. Yes"},
};

INSTANTIATE_TEST_SUITE_P(Transcripts, CleanUpTest, ::testing::ValuesIn(cleanUpCases),
                         [](const ::testing::TestParamInfo<CleanUpCase>& info) { return info.param.name; });

class TextProcessorTest : public TestEnvironment {};

// Every ASCII punctuation character in an original is literal: none of them may act as a regex
// operator (".", "*", "[", "(", "|", "\", "^", "$", ...) or break the pattern.
TEST_F(TextProcessorTest, EveryAsciiPunctuationInAnOriginalMatchesLiterally) {
    for (char p = 0x21; p < 0x7f; ++p) {
        if (std::isalnum(static_cast<unsigned char>(p)))
            continue;
        const std::string original = std::string("a") + p + "b";
        const QList<Replacement> dictionary = {
            Replacement::make(QString::fromStdString(original), QStringLiteral("X"))};
        EXPECT_EQ(run(original.c_str(), allOff, dictionary), QStringLiteral("X")) << original;
        EXPECT_EQ(run("aqb abb a", allOff, dictionary), QStringLiteral("aqb abb a")) << original;
    }
}

TEST_F(TextProcessorTest, CharacterCountIsUserPerceivedCharacters) {
    EXPECT_EQ(TextProcessor::characterCount(QString()), 0);
    EXPECT_EQ(TextProcessor::characterCount(QStringLiteral("abc")), 3);
    EXPECT_EQ(TextProcessor::characterCount(QString::fromUtf8("e\u0301")), 1);
    EXPECT_EQ(TextProcessor::characterCount(QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467!")),
              2);
    EXPECT_EQ(TextProcessor::characterCount(QString::fromUtf8("\U0001F1EB\U0001F1F7")), 1); // a flag
}

} // namespace
