/*
 * Runs the transcription tool as a separate process and checks its exit status, standard output
 * and standard error against reference files that sit beside the test models. runTool starts the
 * executable named by CORVALEN_TRANSCRIBE_TOOL, waits for it and returns its status and both
 * captured streams as a ToolRun. writeFloatWav builds a 32-bit float WAV file for the test that
 * feeds the tool a converted recording. The SpeechTest fixture supplies folder() for the shared
 * models and recordings, home() for files a test writes, and nemo() for model paths.
 */
#include "Harness/TestEnvironment.h"
#include "SpeechFixtures.h"

#include <QProcess>
#include <QStringList>
#include <cstring>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace speechfixtures;
namespace fs = std::filesystem;

namespace {

// What one run of the tool left behind: its exit status and everything it wrote to each stream,
// read after it finished.
struct ToolRun {
    int exitCode = -1;
    std::string out, err;
};

// Puts "--threads 2" in front of the arguments unless the caller passes --threads itself, so the
// bad-threads case reaches the tool with only its own value.
ToolRun runTool(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral(CORVALEN_TRANSCRIBE_TOOL),
                  arguments.contains(QStringLiteral("--threads"))
                      ? arguments
                      : QStringList{QStringLiteral("--threads"), QStringLiteral("2")} + arguments);
    // Waits at most sixty seconds; both streams are read in full only after this returns.
    process.waitForFinished(60000);
    return {process.exitCode(), process.readAllStandardOutput().toStdString(),
            process.readAllStandardError().toStdString()};
}

QString q(const fs::path& path) {
    return QString::fromStdString(path.string());
}

// Writes a 44-byte RIFF header followed by the raw samples, interleaved by channel, as the data
// chunk.
void writeFloatWav(const fs::path& path, const std::vector<float>& interleaved, int rate, int channels) {
    std::string data(interleaved.size() * 4, '\0');
    std::memcpy(data.data(), interleaved.data(), data.size());
    auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    // Format code 3 marks float samples; the byte rate is rate × channels × 4, for example 44100 ×
    // 2 × 4 = 352800, and each frame takes channels × 4 = 8 bytes.
    const std::string fmt = u16(3) + u16(std::uint16_t(channels)) + u32(std::uint32_t(rate)) +
                            u32(std::uint32_t(rate * channels * 4)) + u16(std::uint16_t(channels * 4)) +
                            u16(32);
    // The RIFF size counts everything after its own field: "WAVE" (4), the fmt chunk header and
    // body (8 + 16) and the data chunk header (8) make the 36, plus the samples.
    writeText(path, "RIFF" + u32(std::uint32_t(36 + data.size())) + "WAVE" + "fmt " + u32(16) + fmt + "data" +
                        u32(std::uint32_t(data.size())) + data);
}

} // namespace

class TranscribeToolTest : public SpeechTest {};

TEST_F(TranscribeToolTest, PrintsTheTextOfA16kMonoWav) {
    const ToolRun run = runTool({QStringLiteral("--model"), q(nemo("tiny-v3")), QStringLiteral("--threads"),
                                 QStringLiteral("2"), q(folder() / "take.wav")});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The plain output is the reference text followed by exactly one newline.
    EXPECT_EQ(run.out, readText(folder() / "tiny-v3-text.txt") + "\n");
}

TEST_F(TranscribeToolTest, JsonHasTextTokenIdsAndTimedSegments) {
    const ToolRun run = runTool(
        {QStringLiteral("--json"), QStringLiteral("--model"), q(nemo("tiny-v2")), q(folder() / "take.wav")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto json = nlohmann::json::parse(run.out);
    EXPECT_EQ(json.at("text").get<std::string>(), readText(folder() / "tiny-v2-text.txt"));
    // The token ids must match the reference decode of the same model exactly, not just give the
    // same text.
    EXPECT_EQ(json.at("tokens").get<std::vector<int>>(), Reference("tiny-v2").integers("tokens"));
    ASSERT_FALSE(json.at("segments").empty());
    const auto& first = json.at("segments").front();
    EXPECT_LE(first.at("start").get<double>(), first.at("end").get<double>());
    EXPECT_FALSE(first.at("text").get<std::string>().empty());
}

TEST_F(TranscribeToolTest, StereoAt44100IsConvertedBeforeTranscribing) {
    // A 44.1 kHz stereo file of the take resampled back to 16 kHz: the tool must accept it and
    // hear about the same take.
    std::vector<float> interleaved;
    const std::vector<float> take = Reference("tiny-v2").floats("audio");
    // One input sample per 0.3628 output frames, so each second of the 16 kHz take becomes about
    // 44100 frames.
    const double step = 16000.0 / 44100.0;
    // Linear interpolation between neighbouring samples: at = 2.5 gives take[2] + 0.5 × (take[3] −
    // take[2]). The loop stops before the last sample so that take[i + 1] always exists.
    for (double at = 0; at < double(take.size() - 1); at += step) {
        const auto i = static_cast<std::size_t>(at);
        const float v = take[i] + float(at - double(i)) * (take[i + 1] - take[i]);
        // The same value goes to both channels, so however the tool mixes them down it gets this
        // signal back.
        interleaved.push_back(v);
        interleaved.push_back(v);
    }
    writeFloatWav(home() / "stereo.wav", interleaved, 44100, 2);
    const ToolRun run = runTool(
        {QStringLiteral("--json"), QStringLiteral("--model"), q(nemo("tiny-v2")), q(home() / "stereo.wav")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_FALSE(nlohmann::json::parse(run.out).at("tokens").empty());
}

// Each bad input must end with status 1, nothing on standard output and a single line on standard
// error that contains the expected phrase.
TEST_F(TranscribeToolTest, BadInputGivesOneLineAndStatusOne) {
    writeText(home() / "noise.wav", "this is not audio");
    writeText(home() / "broken.nemo", "broken");
    struct Case {
        const char* name;
        QStringList arguments;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no model or file", {}, "usage: corvalen-transcribe"},
        {"not a WAV",
         {QStringLiteral("--model"), q(nemo("tiny-v2")), q(home() / "noise.wav")},
         "is not a WAV file"},
        {"missing WAV",
         {QStringLiteral("--model"), q(nemo("tiny-v2")), q(home() / "absent.wav")},
         "could not be opened"},
        {"broken model",
         {QStringLiteral("--model"), q(home() / "broken.nemo"), q(folder() / "take.wav")},
         "truncated"},
        {"bad threads",
         {QStringLiteral("--threads"), QStringLiteral("many"), QStringLiteral("--model"), q(nemo("tiny-v2")),
          q(folder() / "take.wav")},
         "--threads needs a whole number"},
    };
    for (const auto& c : cases) {
        const ToolRun run = runTool(c.arguments);
        EXPECT_EQ(run.exitCode, 1) << c.name;
        EXPECT_TRUE(run.out.empty()) << c.name;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << c.name << ": " << run.err;
        // Exactly one newline: one line of error, with no trace or usage text after it.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name;
    }
}

// A Whisper folder: the tool prints what the runtime decodes with the language, task and prompt.
TEST_F(TranscribeToolTest, WhisperFoldersTakeLanguageTranslationAndPrompt) {
    const fs::path whisper = folder() / "whisper" / "whisper-tiny";
    const ToolRun plain =
        runTool({QStringLiteral("--json"), QStringLiteral("--language"), QStringLiteral("en"),
                 QStringLiteral("--model"), q(whisper), q(folder() / "take.wav")});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    const nlohmann::json english = nlohmann::json::parse(plain.out);
    EXPECT_EQ(english.at("language"), "en");
    EXPECT_FALSE(english.at("text").get<std::string>().empty());
    ASSERT_FALSE(english.at("segments").empty());

    // No --language here, so the language in the JSON must come from the tool's own detection.
    const ToolRun translated = runTool({QStringLiteral("--json"), QStringLiteral("--translate"),
                                        QStringLiteral("--prompt"), QStringLiteral(" Corvalen, dictation"),
                                        QStringLiteral("--model"), q(whisper), q(folder() / "take.wav")});
    ASSERT_EQ(translated.exitCode, 0) << translated.err;
    const nlohmann::json detected = nlohmann::json::parse(translated.out);
    EXPECT_FALSE(detected.at("language").get<std::string>().empty()) << "detected when not given";
    EXPECT_NE(detected.at("text"), english.at("text")) << "another task and prompt decode otherwise";

    const ToolRun unknown = runTool({QStringLiteral("--language"), QStringLiteral("xx"),
                                     QStringLiteral("--model"), q(whisper), q(folder() / "take.wav")});
    EXPECT_EQ(unknown.exitCode, 1);
    // The whole error line is compared, including the tool's name prefix and the trailing newline.
    EXPECT_EQ(unknown.err, "corvalen-transcribe: This Whisper model does not know the language \"xx\".\n");
    const ToolRun parakeet = runTool({QStringLiteral("--translate"), QStringLiteral("--model"),
                                      q(nemo("tiny-v2")), q(folder() / "take.wav")});
    EXPECT_EQ(parakeet.exitCode, 1);
    // A model from nemo() takes neither option, and the tool refuses it rather than ignoring them.
    EXPECT_EQ(parakeet.err, "corvalen-transcribe: --translate and --prompt need a Whisper model.\n");
}

// A Cohere Transcribe folder is told by config.json's "model_type", even with a tokenizer.json
// beside it as the hub's folder has; the language is English unless given.
TEST_F(TranscribeToolTest, CohereFoldersAreToldByTheirModelTypeAndTakeALanguage) {
    const fs::path cohere = home() / "cohere-transcribe";
    // The model is copied into home() so that adding tokenizer.json never changes the shared
    // folder that other tests read.
    fs::copy(folder() / "cohere" / "cohere-tiny", cohere);
    // An empty JSON object is enough: the test only needs the file to exist, while config.json
    // still says which kind of model this is.
    writeText(cohere / "tokenizer.json", "{}");
    const std::string expected = readText(folder() / "cohere" / "cohere-tiny-text.txt");
    const ToolRun plain = runTool({QStringLiteral("--model"), q(cohere), q(folder() / "take.wav")});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_EQ(plain.out, expected + "\n");

    // With --language given, the JSON reports that language back instead of the English default.
    const ToolRun japanese =
        runTool({QStringLiteral("--json"), QStringLiteral("--language"), QStringLiteral("ja"),
                 QStringLiteral("--model"), q(cohere), q(folder() / "take.wav")});
    ASSERT_EQ(japanese.exitCode, 0) << japanese.err;
    EXPECT_EQ(nlohmann::json::parse(japanese.out).at("language"), "ja");

    const ToolRun unknown = runTool({QStringLiteral("--language"), QStringLiteral("he"),
                                     QStringLiteral("--model"), q(cohere), q(folder() / "take.wav")});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_EQ(unknown.err,
              "corvalen-transcribe: This Cohere Transcribe model does not know the language \"he\".\n");
}
