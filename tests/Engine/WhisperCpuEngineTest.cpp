#include "Engine/WhisperEngine.h"
#include "Harness/RunTask.h"
#include "Harness/TestEnvironment.h"
#include "Platform/CpuWhisperRuntime.h"
#include "Speech/Kernels.h"
#include "Speech/WavFile.h"
#include "Speech/WhisperModel.h"
#include "Speech/WhisperTextTokenizer.h"
#include "Speech/WhisperTranscriber.h"

#include <fstream>
#include <gtest/gtest.h>

namespace {

// The Whisper engine over our CPU runtime, on a random-weight checkpoint in the hub's layout:
// what the engine returns must be what the runtime decodes with the options the engine means.
class WhisperCpuEngineTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        // One thread, so that the engine's run and the direct one decode alike: a team's size
        // follows the machine's load when each run starts, and the fixture's random model has
        // near ties that a different summation order tips (with the vocabulary's prompt, one and
        // three threads give one text, two and eight another).
        kernels::setThreadCount(1);
        folder = std::filesystem::path(qEnvironmentVariable("HOME").toStdString()) / "my-whisper";
        std::filesystem::copy(std::filesystem::path(CORVALEN_SPEECH_FIXTURES) / "whisper" / "whisper-tiny",
                              folder);
        take = readWavAs16kMono(std::filesystem::path(CORVALEN_SPEECH_FIXTURES) / "take.wav");
    }

    static void expectSameSegments(const QList<RecordingMeta::Segment>& ours,
                                   const std::vector<WhisperChunkTranscript>& chunks) {
        std::vector<whisperdecoding::Segment> expected;
        for (const WhisperChunkTranscript& chunk : chunks)
            expected.insert(expected.end(), chunk.segments.begin(), chunk.segments.end());
        ASSERT_EQ(ours.size(), static_cast<qsizetype>(expected.size()));
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // The recogniser's times are single precision.
            EXPECT_NEAR(ours[static_cast<qsizetype>(i)].start, expected[i].start, 1e-5);
            EXPECT_NEAR(ours[static_cast<qsizetype>(i)].end, expected[i].end, 1e-5);
            EXPECT_EQ(ours[static_cast<qsizetype>(i)].text, QString::fromStdString(expected[i].text));
        }
    }

    std::filesystem::path folder;
    std::vector<float> take;
};

TEST_F(WhisperCpuEngineTest, TranscribesAFolderWithTheEnginesOptions) {
    WhisperEngine engine(std::make_shared<CpuWhisperRuntime>());
    std::vector<LoadStage> stages;
    ASSERT_TRUE(runTask(engine.ensureLoaded(ModelRef::localFolder(folder), [&](LoadStage stage) {
                    stages.push_back(stage);
                })).ok());
    EXPECT_EQ(stages, std::vector<LoadStage>{LoadStage::optimizing()});
    auto model = WhisperModel::load(folder);
    ASSERT_TRUE(model.ok());

    struct Case {
        const char* name;
        QString language;
        bool translate;
        QStringList vocabulary;
    } cases[] = {
        {"English with a vocabulary",
         QStringLiteral("en"),
         false,
         {QStringLiteral("Corvalen"), QStringLiteral("dictation")}},
        {"detected and translated", {}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WhisperTranscribeOptions options;
        options.language = c.language.toStdString();
        options.translate = c.translate;
        if (!c.vocabulary.isEmpty())
            // The space joined as a QString: `" " + std::string` makes g++ 12 at -O3 report a false
            // -Wrestrict inside std::string's _M_replace (GCC bug 105329).
            options.prompt = model.value()->tokenizer().encode(
                (QStringLiteral(" ") + c.vocabulary.join(QStringLiteral(", "))).toStdString());
        const auto expected = whisperTranscribe(*model.value(), take, options);
        ASSERT_EQ(expected.size(), 1u);
        ASSERT_FALSE(expected[0].segments.empty());

        Result<TranscriptionOutput> output =
            runTask(engine.transcribe(take, c.language, c.translate, c.vocabulary));
        ASSERT_TRUE(output.ok()) << output.error().sentence;
        EXPECT_EQ(output.value().text, QString::fromStdString(expected[0].text));
        expectSameSegments(output.value().segments, expected);
        for (const RecordingMeta::Segment& segment : output.value().segments) {
            EXPECT_GE(segment.start, 0.0);
            EXPECT_LE(segment.start, segment.end);
            EXPECT_LE(segment.end, 30.0);
        }
    }
}

TEST_F(WhisperCpuEngineTest, ALanguageTheModelLacksAndADamagedFolderSayWhy) {
    WhisperEngine engine(std::make_shared<CpuWhisperRuntime>());
    ASSERT_TRUE(runTask(engine.ensureLoaded(ModelRef::localFolder(folder), {})).ok());
    Result<TranscriptionOutput> output = runTask(engine.transcribe(take, QStringLiteral("xx"), false, {}));
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error().sentence, "This Whisper model does not know the language \"xx\".");

    std::filesystem::resize_file(folder / "model.safetensors", 4000);
    WhisperEngine broken(std::make_shared<CpuWhisperRuntime>());
    Result<void> loaded = runTask(broken.ensureLoaded(ModelRef::localFolder(folder), {}));
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().code, WhisperModel::unreadableModelCode);
    EXPECT_NE(loaded.error().sentence.find("model.safetensors is damaged"), std::string::npos)
        << loaded.error().sentence;
    EXPECT_FALSE(broken.isLoaded());
}

} // namespace
