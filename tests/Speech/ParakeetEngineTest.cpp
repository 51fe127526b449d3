#include "SpeechFixtures.h"

#include "Engine/LoadStage.h"
#include "Engine/ParakeetEngine.h"
#include "Harness/FakeHub.h"
#include "Harness/RunTask.h"
#include "Platform/HubModelDownloader.h"
#include "Speech/WavFile.h"
#include "State/ModelCatalog.h"

#include <gtest/gtest.h>

using namespace speechfixtures;

namespace {

// The engine of the application on its real runtime, over the fixture models installed where
// the catalogue's download puts them. The fake hub is there to show that an installed model
// makes no request.
class ParakeetEngineTest : public SpeechTest {
protected:
    void SetUp() override {
        SpeechTest::SetUp();
        ASSERT_TRUE(hub.isRunning());
    }

    // The fixture archive under the hub's file name, in the folder the catalogue downloads to.
    static std::filesystem::path install(const std::string& fixture, ParakeetVersion version) {
        const std::filesystem::path folder = ModelCatalog::parakeetFolder(version);
        std::filesystem::create_directories(folder);
        const std::filesystem::path archive = folder / ParakeetEngine::archiveName(version).toStdString();
        std::filesystem::copy_file(nemo(fixture), archive);
        return archive;
    }

    FakeHub hub;
    HubModelDownloader downloader;
};

struct Version {
    const char* fixture;
    ParakeetVersion version;
    const char* rowID;
    friend void PrintTo(const Version& v, std::ostream* out) { *out << v.fixture; }
};

class ParakeetEngineVersionTest : public ParakeetEngineTest, public ::testing::WithParamInterface<Version> {};

TEST_P(ParakeetEngineVersionTest, InstalledModelTranscribesTheTakeAsTheReferenceDoes) {
    const Version v = GetParam();
    install(v.fixture, v.version);

    ModelCatalog catalog(ModelCatalog::Services{nullptr, &downloader});
    ASSERT_EQ(catalog.installState(QString::fromLatin1(v.rowID)), InstallState::installed());
    const ModelRef ref = catalog.resolve(QString::fromLatin1(v.rowID));
    ASSERT_TRUE(catalog.isInstalled(ref));

    ParakeetEngine engine(SpeechRuntimes::parakeet(), &downloader);
    std::vector<LoadStage> stages;
    const Result<void> loaded = runTask(engine.ensureLoaded(
        v.version, catalog.folder(ref), [&](LoadStage stage) { stages.push_back(stage); }));
    ASSERT_TRUE(loaded.ok()) << loaded.error().sentence;
    EXPECT_EQ(stages, (std::vector<LoadStage>{LoadStage::optimizing(), LoadStage::optimizing()}));
    EXPECT_EQ(engine.loadedVersion(), v.version);

    const std::vector<float> take = readWavAs16kMono(folder() / "take.wav");
    const QString expected =
        QString::fromStdString(readText(folder() / (std::string(v.fixture) + "-text.txt")));
    ASSERT_FALSE(expected.isEmpty());
    // The network has no language input: with a hint or without, the same text.
    for (const char* language : {"", "DE"}) {
        const Result<TranscriptionOutput> output =
            runTask(engine.transcribe(take, QString::fromLatin1(language)));
        ASSERT_TRUE(output.ok()) << language << ": " << output.error().sentence;
        EXPECT_EQ(output.value().text, expected) << language;
        EXPECT_EQ(output.value().segments, (QList<RecordingMeta::Segment>{
                                               {static_cast<double>(take.size()) / 16'000.0, 0.0, expected}}))
            << language;
    }
    EXPECT_TRUE(hub.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ParakeetEngineVersionTest,
                         ::testing::Values(Version{"tiny-v2", ParakeetVersion::v2, "parakeet-v2"},
                                           Version{"tiny-v3", ParakeetVersion::v3, "parakeet-v3"}),
                         [](const auto& info) {
                             return info.param.version == ParakeetVersion::v2 ? "V2" : "V3";
                         });

// A damaged archive, as a crash or a full disk could leave it under its final name, fails the
// load with the library's sentence and leaves the engine empty; nothing is fetched again.
TEST_F(ParakeetEngineTest, DamagedArchiveFailsTheLoadWithASentenceAndLoadsNothing) {
    const std::string whole = readText(nemo("tiny-v3"));
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The checkpoint's pickled index follows its entry name; scrambling it keeps the archive whole.
    std::string scrambled = whole;
    const std::size_t index = scrambled.find("data.pkl");
    ASSERT_NE(index, std::string::npos);
    scrambled.replace(index + 64, 512, std::string(512, 'x'));
    const Case cases[] = {
        {"empty", ""},
        {"not an archive", "this is not a model"},
        {"cut in the weights", whole.substr(0, whole.size() / 2)},
        {"cut in the header", whole.substr(0, 300)},
        {"checkpoint index scrambled", scrambled},
    };
    for (const Case& c : cases) {
        const std::filesystem::path archive = install("tiny-v3", ParakeetVersion::v3);
        writeText(archive, c.bytes);
        ParakeetEngine engine(SpeechRuntimes::parakeet(), &downloader);
        const Result<void> loaded =
            runTask(engine.ensureLoaded(ParakeetVersion::v3, archive.parent_path(), {}));
        ASSERT_FALSE(loaded.ok()) << c.name;
        EXPECT_EQ(loaded.error().code, 20) << c.name;
        EXPECT_FALSE(loaded.error().sentence.empty()) << c.name;
        EXPECT_TRUE(loaded.error().sentence.ends_with(".")) << c.name << ": " << loaded.error().sentence;
        EXPECT_FALSE(engine.isLoaded()) << c.name;
        const Result<TranscriptionOutput> output = runTask(engine.transcribe(std::vector<float>(16'000), {}));
        ASSERT_FALSE(output.ok()) << c.name;
        EXPECT_EQ(output.error().code, 4) << c.name;
        std::filesystem::remove_all(archive.parent_path());
    }
    EXPECT_TRUE(hub.requests().empty());
}

} // namespace
