#include "SpeechFixtures.h"

#include "Engine/CohereEngine.h"
#include "Engine/LoadStage.h"
#include "Harness/FakeHub.h"
#include "Harness/RunTask.h"
#include "Platform/HubModelDownloader.h"
#include "Speech/PackedLinear.h"
#include "Speech/WavFile.h"
#include "State/ModelCatalog.h"

#include <gtest/gtest.h>

using namespace speechfixtures;

namespace {

// The engine of the application on its real runtime, over the fixture checkpoint installed where
// the catalogue's download puts it. The fake hub is there to show that an installed model makes
// no request.
class CohereEngineTest : public SpeechTest {
protected:
    void SetUp() override {
        SpeechTest::SetUp();
        ASSERT_TRUE(hub.isRunning());
        std::filesystem::create_directories(CohereEngine::folder().parent_path());
        std::filesystem::copy(folder() / "cohere" / "cohere-tiny", CohereEngine::folder());
    }

    FakeHub hub;
    HubModelDownloader downloader;
};

TEST_F(CohereEngineTest, InstalledModelTranscribesTheTakeAsTheReferenceDoes) {
    ModelCatalog catalog(ModelCatalog::Services{nullptr, &downloader});
    EXPECT_EQ(catalog.installState(QStringLiteral("cohere-transcribe")), InstallState::installed());
    ASSERT_TRUE(CohereEngine::isInstalled());

    CohereEngine engine(SpeechRuntimes::cohere());
    std::vector<LoadStage> stages;
    const Result<void> loaded =
        runTask(engine.ensureLoaded([&](LoadStage stage) { stages.push_back(stage); }));
    ASSERT_TRUE(loaded.ok()) << loaded.error().sentence;
    EXPECT_EQ(stages, std::vector<LoadStage>{LoadStage::optimizing()});
    EXPECT_NE(appLog().find("cohere ready in "), std::string::npos);
    // The log says how the weights are held: fp32 needs twice the memory of bf16.
    const std::string held =
        cpuHasNativeBf16() ? "cohere weights: bf16, " : "cohere weights: fp32 (no native bf16 here), ";
    EXPECT_NE(appLog().find(held), std::string::npos) << appLog();

    const std::vector<float> take = readWavAs16kMono(folder() / "take.wav");
    const QString expected =
        QString::fromStdString(readText(folder() / "cohere" / "cohere-tiny-text.txt")).trimmed();
    ASSERT_FALSE(expected.isEmpty());
    const Result<TranscriptionOutput> output =
        runTask(engine.transcribe(take, CohereEngine::languageFor(QStringLiteral("EN"))));
    ASSERT_TRUE(output.ok()) << output.error().sentence;
    EXPECT_EQ(output.value().text, expected);
    EXPECT_EQ(output.value().segments,
              (QList<RecordingMeta::Segment>{{static_cast<double>(take.size()) / 16'000.0, 0.0, expected}}));

    // A Japanese mode runs the same model with its own prompt and says so in the log.
    const Result<TranscriptionOutput> japanese =
        runTask(engine.transcribe(take, CohereEngine::languageFor(QStringLiteral("ja"))));
    ASSERT_TRUE(japanese.ok()) << japanese.error().sentence;
    const std::string log = appLog();
    const std::size_t line = log.find("cohere ja: encoder ");
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_NE(log.find("ms, decoder ", line), std::string::npos);

    const Result<TranscriptionOutput> silent =
        runTask(engine.transcribe(std::vector<float>(16'000 * 2), QStringLiteral("en")));
    ASSERT_TRUE(silent.ok());
    EXPECT_TRUE(silent.value().text.isEmpty());
    EXPECT_TRUE(silent.value().segments.isEmpty());
    EXPECT_TRUE(hub.requests().empty());
}

// A checkpoint damaged under its final names fails the load with the library's sentence and
// leaves the engine empty; nothing is fetched again.
TEST_F(CohereEngineTest, DamagedCheckpointFailsTheLoadWithASentence) {
    writeText(CohereEngine::folder() / "config.json", "{\"model_type\": \"cohere_asr\"}");
    CohereEngine engine(SpeechRuntimes::cohere());
    const Result<void> loaded = runTask(engine.ensureLoaded({}));
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().code, 22);
    EXPECT_TRUE(loaded.error().sentence.ends_with(".")) << loaded.error().sentence;
    EXPECT_FALSE(engine.isLoaded());
    EXPECT_TRUE(hub.requests().empty());
}

} // namespace
