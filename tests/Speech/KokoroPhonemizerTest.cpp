/*
 * Checks how the phonemizer turns English text into the voice's symbols and then into token ids. A
 * shared table of sentences with their expected phoneme strings drives three tests: whole-text
 * phonemizing, a check that every output character belongs to the voice's symbol set, and the same
 * phonemizing from several threads at once. Other tests call the espeak-to-Kokoro rewriting and
 * the id lookup directly with hand-made inputs. The last test runs this same binary again as a
 * child process with espeak-ng's data path pointed at an empty folder, and expects both the probe
 * and phonemizing to fail there.
 */
#include "Harness/TestEnvironment.h"

#include "Speech/KokoroPhonemizer.h"

#include <QCoreApplication>
#include <QProcess>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <thread>

namespace {

// One row of the sentence table: a label shown by SCOPED_TRACE, the input text, and the exact
// UTF-8 string expected back.
struct Sentence {
    const char* name;
    const char* text;
    const char* phonemes;
};

// What Debian's espeak-ng 1.51 with its "en-us" voice gives, in Kokoro's symbols. A change here
// is a change of what the voice is asked to say: listen before renewing a row.
const std::vector<Sentence> sentences = {
    {"empty", "", ""},
    {"only whitespace", "   ", ""},
    {"one word", "Hello", "həlˈO"},
    {"a greeting with a comma", "Hello, world.", "həlˈO, wˈɜɹld."},
    {"a question", "Is it raining?", "ɪz ɪt ɹˈAnɪŋ?"},
    {"an exclamation", "Watch out!", "wˈɑʧ ˈWt!"},
    {"numbers are read as words", "I counted 42 apples and 1,000 pears.",
     "I kˈWntᵻd fˈɔɹTi tˈu ˈæpᵊlz ænd wˈʌn θˈWzənd pˈɛɹz."},
    {"a decimal point is no sentence end", "Pi is about 3.14159.",
     "pˈI ɪz əbˌWt θɹˈi pYnt wˈʌn fˈɔɹ wˈʌn fˈIv nˈIn."},
    {"a year and a percentage", "In 1999, prices rose by 12%.",
     "ɪn nˈIntinhˈʌndɹɪd nˈInti nˈIn, pɹˈIsᵻz ɹˈOz bI twˈɛlv pəɹsˈɛnt."},
    {"money", "It costs $3.50 today.", "ɪt kˈɔsts dˈɑləɹ θɹˈi pYnt fˈIv zˈiəɹO tədˈA."},
    {"a time of day", "We meet at 10:30 tomorrow.", "wi mˈit æt tˈɛn θˈɜɹTi təmˈɑɹO."},
    {"a date written with slashes", "Born on 12/25/2024.",
     "bˈɔɹn ˌɔn twˈɛlv slˈæʃ twˈɛnti fˈIv slˈæʃ tˈu θˈWzənd twˈɛnti fˈɔɹ."},
    {"abbreviations with full stops", "Dr. Smith met Mr. Jones.", "dˈɑktəɹ. smˈɪθ mˈɛt mˈɪstəɹ. ʤˈOnz."},
    {"an abbreviation in capitals", "The U.S.A. is large.", "ðə jˌuˌɛsˈA. ɪz lˈɑɹʤ."},
    {"straight quotes", "She said \"yes\" twice.", "ʃi sˈɛd \"jˈɛs\" twˈIs."},
    {"curly quotes", "She said “no” once.", "ʃi sˈɛd “nˈO” wˈʌns."},
    {"apostrophes stay inside words", "It's the dog's bone, isn't it?", "ɪts ðə dˈɑɡz bˈOn, ˈɪzənt ɪt?"},
    {"three dots become an ellipsis", "Wait... what?", "wˈAt… wˌʌt?"},
    {"an ellipsis character", "Well… maybe.", "wˈɛl… mˈAbi."},
    {"an em dash", "Yes — no — maybe.", "jˈɛs — nˈO — mˈAbi."},
    {"an en dash reads as an em dash", "Yes – no.", "jˈɛs — nˈO."},
    {"parentheses", "The cat (a tabby) slept.", "ðə kˈæt (ə tˈæbi) slˈɛpt."},
    {"semicolon and colon", "First; second: third.", "fˈɜɹst; sˈɛkənd: θˈɜɹd."},
    {"accented words", "The café served a naïve crème brûlée.", "ðə kæfˈA sˈɜɹvd ə nIˈiv kɹˈɛm bɹulˈA."},
    {"a foreign name", "Zürich and São Paulo.", "zˈuɹɪʧ ænd sˈW pˈɔlO."},
    {"emoji", "Great job 😀 again.", "ɡɹˈAt ʤˈɑb ɡɹˈɪnɪŋ fˈAs əɡˈɛn."},
    {"only an emoji", "😀", "ɡɹˈɪnɪŋ fˈAs"},
    {"line breaks are spaces", "First line\nsecond line.", "fˈɜɹst lˈIn sˈɛkənd lˈIn."},
    {"diphthongs and affricates", "Judge the church boy in my town.", "ʤˈʌʤ ðə ʧˈɜɹʧ bˈY ɪn mI tˈWn."},
    {"flapped t and r-coloured vowels", "Butter and water for her brother.",
     "bˈʌTəɹ ænd wˈɔTəɹ fɔɹ hɜɹ bɹˈʌðəɹ."},
    {"a long vowel before r", "The four doors of the car.", "ðə fˈɔɹ dˈɔɹz ʌvðə kˈɑɹ."},
    {"a hyphenated word", "A well-known rock-and-roll band.", "ə wˈɛlnˈOn ɹˈɑkændɹˈOl bˈænd."},
    {"mixed case and digits in a word", "Version 2B of the iPhone.", "vˈɜɹʒən tˈu bˈi ʌvðɪ ˈI fˈOn."},
};

} // namespace

class KokoroPhonemizerTest : public TestEnvironment {};

// ASSERT_TRUE stops the whole test at the first row whose call fails and prints its error
// sentence, because there would be no value to compare. EXPECT_EQ only records a mismatch and goes
// on to the next row.
TEST_F(KokoroPhonemizerTest, SentencesBecomeTheseKokoroPhonemes) {
    for (const Sentence& row : sentences) {
        SCOPED_TRACE(row.name);
        const Result<std::string> phonemes = KokoroPhonemizer::phonemize(row.text);
        ASSERT_TRUE(phonemes) << phonemes.error().sentence;
        EXPECT_EQ(phonemes.value(), row.phonemes);
    }
}

// Kokoro was trained on these symbols only; anything else espeak-ng writes must have been mapped
// or dropped before it reaches the voice.
TEST_F(KokoroPhonemizerTest, EverySentenceUsesOnlyKokorosEnglishSymbols) {
    // Each entry is one UTF-8 character, some of them several bytes long, so the set's elements
    // can be compared with the character slices cut out below.
    const std::set<std::string> kokoro = {
        "ˈ", "ˌ", "b", "d", "f", "h", "j", "k", "l", "m", "n", "p", "s", "t",  "v", "w", "z", "ɡ", "ŋ", "ɹ",
        "ʃ", "ʒ", "ð", "θ", "ʤ", "ʧ", "ə", "i", "u", "ɑ", "ɔ", "ɛ", "ɜ", "ɪ",  "ʊ", "ʌ", "A", "I", "W", "Y",
        "ᵊ", "æ", "O", "ᵻ", "T", ";", ":", ",", ".", "!", "?", "—", "…", "\"", "(", ")", "“", "”", " "};
    // Ids are numbered from 1 in the set's byte order. Every character in the set gets one, so no
    // character of a valid row should be dropped by tokenIds.
    std::map<std::string, int> vocabulary;
    for (const std::string& symbol : kokoro)
        vocabulary.emplace(symbol, int(vocabulary.size()) + 1);
    for (const Sentence& row : sentences) {
        SCOPED_TRACE(row.name);
        const std::string phonemes = row.phonemes;
        std::size_t symbols = 0;
        // Walks the string one UTF-8 character at a time. The loop counts characters in symbols,
        // while i advances by bytes.
        for (std::size_t i = 0; i < phonemes.size(); ++symbols) {
            std::size_t length = 1;
            // A byte whose top two bits are 10 continues the current character. For example "ə" is
            // 0xC9 0x99, and 0x99 & 0xC0 == 0x80, so length becomes 2; a curly quote or "…" spans
            // 3 bytes.
            while (i + length < phonemes.size() &&
                   (static_cast<unsigned char>(phonemes[i + length]) & 0xC0) == 0x80)
                ++length;
            EXPECT_TRUE(kokoro.count(phonemes.substr(i, length))) << "symbol " << phonemes.substr(i, length);
            i += length;
        }
        // Every character is in the vocabulary, so tokenIds should return exactly one id per
        // character. A merged, split or dropped character would change the count.
        EXPECT_EQ(KokoroPhonemizer::tokenIds(phonemes, vocabulary).size(), symbols);
    }
}

// These inputs are raw espeak-ng notation, with U+0361 tie bars, U+0329 syllabic marks, length
// marks and U+0303 tildes, fed straight to the rewriting step without phonemizing.
TEST_F(KokoroPhonemizerTest, EspeakSymbolsAreRewrittenIntoKokoros) {
    const struct {
        const char* name;
        const char* espeak;
        const char* kokoro;
    } rows[] = {
        {"eɪ is A", "dˈe\u0361ɪ", "dˈA"},
        {"oʊ is O", "ɡˈo\u0361ʊ", "ɡˈO"},
        {"aɪ is I, aʊ is W, ɔɪ is Y", "ma\u0361ɪ kˈa\u0361ʊ bˈɔ\u0361ɪ", "mI kˈW bˈY"},
        {"dʒ and tʃ are one letter each", "d\u0361ʒˈʌd\u0361ʒ t\u0361ʃˈɜːt\u0361ʃ", "ʤˈʌʤ ʧˈɜɹʧ"},
        {"the same letters untied stay two", "dʒ", "dʒ"},
        {"ɚ is əɹ, its linking r said once", "bˈʌɾɚ bˈʌɾɚɹ", "bˈʌTəɹ bˈʌTəɹ"},
        {"the flap is T", "wˈɔːɾɚ", "wˈɔTəɹ"},
        {"a glottal stop is t", "bˈʌʔn\u0329", "bˈʌtn"},
        {"a syllabic consonant gets a schwa before it", "bˈɑːtl\u0329", "bˈɑtᵊl"},
        {"ɜː is ɜɹ", "bˈɜːd", "bˈɜɹd"},
        {"a long o before r is ɔ", "fˈoː\u0361ɹ", "fˈɔɹ"},
        {"r, x, ç, ɐ and ɬ are English sounds", "rˈɐx ç ɬ", "ɹˈək k l"},
        {"length marks go", "sˈiː", "sˈi"},
        {"nasal vowels lose their tilde", "ɑ\u0303", "ɑ"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(KokoroPhonemizer::kokoroSymbols(row.espeak), row.kokoro);
    }
}

// The ids here are arbitrary and only show that tokenIds returns the vocabulary's values in input
// order. A repeated symbol would map to the same id each time.
TEST_F(KokoroPhonemizerTest, TokenIdsFollowTheVocabularyAndDropUnknownSymbols) {
    const std::map<std::string, int> vocabulary = {{"h", 50}, {"ə", 83}, {"l", 54}, {"ˈ", 156},
                                                   {"O", 31}, {",", 3},  {" ", 16}, {"ʤ", 82}};
    EXPECT_EQ(KokoroPhonemizer::tokenIds("həlˈO, ʤ", vocabulary),
              (std::vector<int>{50, 83, 54, 156, 31, 3, 16, 82}));
    // "ɫ" and "☃" have no token; a stray byte that is no UTF-8 character is dropped as well.
    EXPECT_EQ(KokoroPhonemizer::tokenIds("hɫ☃\xB0l", vocabulary), (std::vector<int>{50, 54}));
    EXPECT_TRUE(KokoroPhonemizer::tokenIds("", vocabulary).empty());
}

// espeak-ng keeps one global state: readers on several threads must each get their own answer.
TEST_F(KokoroPhonemizerTest, ThreadsPhonemisingAtOnceEachGetTheirOwnSentence) {
    // Each of six threads phonemizes a different row, rows 3 to 8, all non-empty and distinct,
    // twenty times over. Answers leaking between threads would show up as another row's phonemes.
    std::vector<std::string> results(6);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&results, t] {
            const Sentence& row = sentences[3 + t];
            for (int round = 0; round < 20; ++round) {
                const Result<std::string> phonemes = KokoroPhonemizer::phonemize(row.text);
                // On the first wrong or failed answer the thread records what it got and stops.
                // The final EXPECT_EQ then shows that output against the expected string.
                if (!phonemes || phonemes.value() != row.phonemes) {
                    results[t] = phonemes ? phonemes.value() : phonemes.error().sentence;
                    return;
                }
            }
            // Storing the expected string marks all twenty rounds as correct. Results are read
            // only after every thread has been joined.
            results[t] = row.phonemes;
        });
    for (std::thread& thread : threads)
        thread.join();
    for (std::size_t t = 0; t < results.size(); ++t)
        EXPECT_EQ(results[t], sentences[3 + t].phonemes);
}

TEST_F(KokoroPhonemizerTest, TheProbeFindsTheEnglishVoice) {
    EXPECT_TRUE(KokoroPhonemizer::probe());
}

// Without its data espeak-ng would phonemise nothing, and read-aloud would play silence. This
// runs in a process of its own, whose espeak-ng looks for its data in an empty folder.
TEST_F(KokoroPhonemizerTest, WithoutEspeakDataTheProbeAndPhonemesNameThePackage) {
    // The variable is set only in the child's environment, so this branch runs in the child and
    // the code below runs in the parent.
    if (qEnvironmentVariableIsSet("CORVALEN_PHONEMIZER_CHILD")) {
        const Result<void> probed = KokoroPhonemizer::probe();
        ASSERT_FALSE(probed);
        // The exact sentence is compared, curly apostrophe and em dash included, so any change to
        // its wording must be made here as well.
        EXPECT_EQ(probed.error().sentence,
                  "Read-aloud needs espeak-ng’s English voice — install espeak-ng-data.");
        const Result<std::string> phonemes = KokoroPhonemizer::phonemize("Hello");
        ASSERT_FALSE(phonemes);
        EXPECT_EQ(phonemes.error().code, KokoroPhonemizer::missingVoiceCode);
        return;
    }
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("CORVALEN_PHONEMIZER_CHILD"), QStringLiteral("1"));
    // The test's home serves as the empty data folder, so espeak-ng in the child finds no English
    // voice.
    environment.insert(QStringLiteral("ESPEAK_DATA_PATH"), QString::fromStdString(home().string()));
    child.setProcessEnvironment(environment);
    // The child reruns this binary filtered to this single test, so only the branch above executes
    // there.
    child.start(
        QCoreApplication::applicationFilePath(),
        {QStringLiteral(
            "--gtest_filter=KokoroPhonemizerTest.WithoutEspeakDataTheProbeAndPhonemesNameThePackage")});
    // If the child has not finished within 30 seconds, waitForFinished returns false and the test
    // stops.
    ASSERT_TRUE(child.waitForFinished(30000));
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    // Exit code 0 means every assertion in the child passed. Otherwise the child's gtest output is
    // printed to show which one failed.
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardOutput().toStdString();
}
