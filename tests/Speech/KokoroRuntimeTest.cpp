/*
 * Checks the CPU Kokoro voice end to end: a phoneme folder whose manifest names espeak-ng is
 * paired with the tiny fixture weights, and synthesize() must give finite samples in whole frames,
 * shorter output at a higher speed, a too-long failure that isKokoroRuntime::isTooLong recognises,
 * and early refusal of a phoneme folder made for another phonemizer.
 */
#include "SpeechFixtures.h"

#include "Platform/CpuKokoroRuntime.h"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>

using namespace speechfixtures;
namespace fs = std::filesystem;

namespace {

// The CPU voice as read-aloud calls it: text through the system's espeak-ng into the tiny
// random-weight voice.
class KokoroRuntimeTest : public SpeechTest {
protected:
    // Each test starts with an espeak-ng manifest, and a test may overwrite it with writeManifest
    // before calling load().
    void SetUp() override {
        SpeechTest::SetUp();
        phonemes = home() / "kokoro-phonemes";
        fs::create_directories(phonemes);
        writeManifest(R"({"language": "en-us", "phonemizer": "espeak-ng"})");
    }
    void writeManifest(const char* text) const { std::ofstream(phonemes / "manifest.json") << text; }
    // Weights come from the shared fixture folder and phonemes from this test's own folder, on the
    // CPU only.
    Result<std::shared_ptr<const KokoroVoice>> load() {
        return runtime.load(folder() / "kokoro" / "tiny", phonemes, ComputeUnits::cpuOnly);
    }

    CpuKokoroRuntime runtime;
    fs::path phonemes;
};

TEST_F(KokoroRuntimeTest, ReadsTextIntoFiniteSamplesFasterAtAHigherSpeed) {
    auto voice = load();
    ASSERT_TRUE(voice.ok()) << voice.error().sentence;
    auto normal = voice.value()->synthesize("Hello there, how are you?", 1.0, nullptr);
    ASSERT_TRUE(normal.ok()) << normal.error().sentence;
    ASSERT_FALSE(normal.value().empty());
    // 600 samples per 25 ms frame means 24000 samples a second, so any whole number of frames
    // divides by 600.
    EXPECT_EQ(normal.value().size() % 600, 0u) << "whole frames of 25 ms";
    for (float sample : normal.value())
        ASSERT_TRUE(std::isfinite(sample));
    auto quick = voice.value()->synthesize("Hello there, how are you?", 3.0, nullptr);
    ASSERT_TRUE(quick.ok()) << quick.error().sentence;
    EXPECT_LT(quick.value().size(), normal.value().size());

    // Text of a space and an ellipsis must still succeed; its length is not checked, so an empty
    // result passes too.
    auto nothing = voice.value()->synthesize(" … ", 1.0, nullptr);
    ASSERT_TRUE(nothing.ok()) << nothing.error().sentence;
}

// Read-aloud splits a text only when the voice calls it too long; any other failure must not
// look like that.
TEST_F(KokoroRuntimeTest, ATextTooLongForOnePassIsToldApartFromOtherFailures) {
    auto voice = load();
    ASSERT_TRUE(voice.ok()) << voice.error().sentence;
    std::string text;
    // 120 sentences of 19 characters give 2280 characters, meant to exceed what one pass accepts.
    for (int i = 0; i < 120; ++i)
        text += "Wonderful weather. ";
    auto tooLong = voice.value()->synthesize(text, 1.0, nullptr);
    ASSERT_FALSE(tooLong.ok());
    EXPECT_TRUE(KokoroRuntime::isTooLong(tooLong.error())) << tooLong.error().code;
    EXPECT_EQ(tooLong.error().sentence.find("Wonderful"), std::string::npos) << "the text is never quoted";

    // The flag is already set before the call, so synthesis is stopped at once; that failure must
    // not be classed as too long.
    const std::atomic<bool> stopped{true};
    auto stop = voice.value()->synthesize("Hello there.", 1.0, &stopped);
    ASSERT_FALSE(stop.ok());
    EXPECT_FALSE(KokoroRuntime::isTooLong(stop.error()));
}

TEST_F(KokoroRuntimeTest, APhonemeFolderForAnotherPhonemizerIsRefusedBeforeTheWeightsAreRead) {
    writeManifest(R"({"language": "en-us", "phonemizer": "misaki"})");
    // The weights path does not exist, so the expected message can only come from checking the
    // manifest first.
    auto voice = runtime.load(home() / "no-such-voice", phonemes, ComputeUnits::cpuOnly);
    ASSERT_FALSE(voice.ok());
    EXPECT_NE(voice.error().sentence.find("install Kokoro again under Models"), std::string::npos)
        << voice.error().sentence;
}

} // namespace
