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

TEST_F(KokoroRuntimeTest, UntilTheVoiceIsBuiltInEveryLoadSaysSo) {
    const std::shared_ptr<KokoroRuntime> runtime = SpeechRuntimes::kokoro();
    EXPECT_FALSE(runtime->isAvailable());
    const auto loaded = runtime->load(home() / "voice", home() / "phonemes", ComputeUnits::cpuOnly);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().sentence, "The Kokoro voice can’t run on this computer yet.");
    EXPECT_FALSE(KokoroRuntime::isTooLong(loaded.error()));
}
