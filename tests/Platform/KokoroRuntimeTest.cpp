#include "Platform/KokoroRuntime.h"
#include "Harness/TestEnvironment.h"
#include "Platform/SpeechRuntimes.h"

#include <gtest/gtest.h>

using KokoroRuntimeTest = TestEnvironment;

// The phoneme folder decides which phonemes the voice is given: a manifest for anything other
// than this build's espeak-ng English would feed the voice symbols it was never trained on.
TEST_F(KokoroRuntimeTest, OnlyTheEspeakEnglishManifestLoads) {
    const std::string again = "install Kokoro again under Models.";
    const struct {
        const char* name;
        const char* manifest; // none: no file
        bool loads;
        std::string sentence;
    } rows[] = {
        {"as written by the install", R"({"language": "en-us", "phonemizer": "espeak-ng"})", true, ""},
        {"missing", nullptr, false, "The voice’s phoneme settings are missing — " + again},
        {"not JSON", "{language", false, "The voice’s phoneme settings are missing — " + again},
        {"British English", R"({"language": "en-gb", "phonemizer": "espeak-ng"})", false,
         "The voice’s phoneme settings are for another phonemizer — " + again},
        {"another phonemizer", R"({"language": "en-us", "phonemizer": "misaki"})", false,
         "The voice’s phoneme settings are for another phonemizer — " + again},
        {"a language that is not text", R"({"language": 1, "phonemizer": "espeak-ng"})", false,
         "The voice’s phoneme settings are for another phonemizer — " + again},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::filesystem::path folder = home() / row.name;
        std::filesystem::create_directories(folder);
        if (row.manifest)
            writeText(folder / "manifest.json", row.manifest);
        const Result<void> checked = KokoroRuntime::checkPhonemes(folder);
        EXPECT_EQ(checked.ok(), row.loads);
        if (!checked) {
            EXPECT_EQ(checked.error().sentence, row.sentence);
        }
    }
}

// The voice runs on the CPU everywhere; a folder without its weights is a sentence naming the
// folder, never a refusal read-aloud would take for a text too long.
TEST_F(KokoroRuntimeTest, TheVoiceRunsOnTheCpuAndAMissingVoiceIsASentence) {
    const std::shared_ptr<KokoroRuntime> runtime = SpeechRuntimes::kokoro();
    EXPECT_TRUE(runtime->isAvailable());
    writeText(home() / "phonemes" / "manifest.json", R"({"language": "en-us", "phonemizer": "espeak-ng"})");
    const auto loaded = runtime->load(home() / "voice", home() / "phonemes", ComputeUnits::cpuOnly);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().sentence.find((home() / "voice").string()), std::string::npos)
        << loaded.error().sentence;
    EXPECT_FALSE(KokoroRuntime::isTooLong(loaded.error()));
}
