/*
 * Tests ModelCatalog against a fake model hub and a fake volume. It covers how mode ids resolve to
 * model references, how the user's custom-models.json is read, repaired and rewritten, and how
 * local folders and hub repositories are admitted. It also checks how install states follow
 * downloads that run, fail, are cancelled or are removed. Every catalogue comes from makeCatalog
 * around one shared FakeVolume and one HubModelDownloader, so a ParakeetEngine download handed the
 * same downloader can share the catalogue's transfers. Asynchronous work is driven with runTask or
 * by polling installState through QTest::qWaitFor. Afterwards the hub's request log, the
 * application log and the disk are read to see what was fetched, written or left behind.
 */
#include "State/ModelCatalog.h"
#include "Engine/ParakeetEngine.h"
#include "Engine/WhisperModelFiles.h"
#include "Harness/FakeHub.h"
#include "Harness/RunTask.h"
#include "Harness/TestEnvironment.h"
#include "Persistence/Paths.h"
#include "Platform/HubClient.h"
#include "Platform/HubModelDownloader.h"
#include "Platform/SystemInfo.h"
#include "Platform/VolumeSpace.h"
#include "Support/JsonRecord.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSignalSpy>

namespace {

using Json = nlohmann::json;

// Hands back whatever `available` holds for every path it is asked about, so one assignment sets
// the free space that both the catalogue and the hub client see.
class FakeVolume final : public VolumeSpace {
public:
    // Bytes free as the test sets them; it starts unset (nullopt), and tests assign it just before
    // a download whose room check they want to steer.
    std::optional<std::int64_t> available;
    std::optional<std::int64_t> availableBytes(const std::filesystem::path&) const override {
        return available;
    }
};

class ModelCatalogTest : public TestEnvironment {
protected:
    // The base setup runs first; the test then stops at once if the fake hub did not start, since
    // nearly every case here sends it requests.
    void SetUp() override {
        TestEnvironment::SetUp();
        ASSERT_TRUE(hub.isRunning());
    }
    // Clears the operating system version override that the Cohere test sets, so it cannot carry
    // into later tests; this runs before the base teardown.
    void TearDown() override {
        SystemInfo::setOperatingSystemMajorVersionForTesting(std::nullopt);
        TestEnvironment::TearDown();
    }

    // Every call builds a new catalogue on the same volume and downloader. Tests call it a second
    // time to act as an application restart, so anything that new catalogue reports must come from
    // disk.
    std::unique_ptr<ModelCatalog> makeCatalog() {
        return std::make_unique<ModelCatalog>(ModelCatalog::Services{volume, &downloader});
    }
    static std::filesystem::path customFile() { return Paths::modelsFolder() / "custom-models.json"; }
    // Replaces the whole file with the rows written as JSON indented by two spaces.
    static void writeCustomRows(const Json& rows) { writeText(customFile(), rows.dump(2)); }
    // Builds one stored row in the shape decodeCatalogModels reads: kind "voice", isCustom true,
    // size 0, and the given id used as the display name. The variant key is left out entirely when
    // no variant is given, and speed and accuracy default to 0.
    static Json customRow(const std::string& id, const std::string& repo, std::optional<std::string> variant,
                          int speed = 0, int accuracy = 0) {
        Json row = {{"id", id},        {"kind", "voice"}, {"displayName", id},    {"detail", "d"},
                    {"sizeMB", 0},     {"speed", speed},  {"accuracy", accuracy}, {"repo", repo},
                    {"isCustom", true}};
        if (variant)
            row["variant"] = *variant;
        return row;
    }
    // Writes the three files a local Whisper folder must hold to be accepted, the same three that
    // the refusal message in LocalFoldersAreAdoptedInPlace names; their contents are placeholders.
    static void writeWhisperFolder(const std::filesystem::path& folder) {
        writeText(folder / "config.json", "{}");
        writeText(folder / "tokenizer.json", "{}");
        writeText(folder / "model.safetensors", "weights");
    }
    // The folder where the catalogue keeps the files of a hub Whisper model, laid out by
    // WhisperModelFiles under the models folder.
    static std::filesystem::path whisperFolder(const char* repo, const char* variant) {
        return WhisperModelFiles::folder(Paths::modelsFolder(), QString::fromLatin1(repo),
                                         QString::fromLatin1(variant));
    }
    // Finds a row by id. On a miss it records a non-fatal failure and returns a
    // default-constructed static model, so the caller gets a reference that stays valid and the
    // test can go on to report more.
    static const CatalogModel& row(const std::vector<CatalogModel>& rows, const char* id) {
        static const CatalogModel none;
        for (const CatalogModel& model : rows)
            if (model.id == QLatin1String(id))
                return model;
        ADD_FAILURE() << "no row " << id;
        return none;
    }
    // Polls installState for the id until its kind equals the wanted state or the timeout passes
    // (20 seconds by default). qWaitFor runs the event loop between polls so downloads keep
    // moving, and it returns false on timeout.
    bool waitForState(ModelCatalog& catalog, const char* id, InstallState::Case state,
                      int timeoutMs = 20'000) {
        return QTest::qWaitFor([&] { return catalog.installState(QString::fromLatin1(id)).kind == state; },
                               timeoutMs);
    }
    // Counts logged hub requests whose path contains the text; tests pass "/tree/main" to count
    // listings and "/resolve/main/" to count file fetches.
    int requestsContaining(const std::string& text) {
        int count = 0;
        for (const Json& request : hub.requests())
            count += request["path"].get<std::string>().find(text) != std::string::npos;
        return count;
    }

    // Declared before downloader, so the hub is built before the client that talks to it and
    // outlives it at destruction.
    FakeHub hub;
    // The catalogue and the hub client ask the same volume, as in the application.
    std::shared_ptr<FakeVolume> volume = std::make_shared<FakeVolume>();
    HubModelDownloader downloader{std::make_shared<HubClient>(volume)};
};

// Unknown ids ("kokoro", "Tiny") and the empty id fall back to whisper-small, so "tiny" matches
// only in lower case. Any id containing parakeet-v2 in any case maps to Parakeet v2, and a bare
// "parakeet" maps to v3. A full variant name or an id with a slash is kept as the variant under
// the default repository.
TEST_F(ModelCatalogTest, ResolveMapsModeIdsToModels) {
    auto catalog = makeCatalog();
    const QString repo = QString::fromLatin1(defaultModelRepository);
    auto whisper = [&](const char* variant) {
        return ModelRef::huggingFace(repo, QString::fromLatin1(variant));
    };
    struct Case {
        const char* id;
        ModelRef expected;
    } cases[] = {
        {"", whisper("openai_whisper-small")},
        {"parakeet-v3", ModelRef::parakeet(ParakeetVersion::v3)},
        {"old-PARAKEET-V2", ModelRef::parakeet(ParakeetVersion::v2)},
        {"parakeet", ModelRef::parakeet(ParakeetVersion::v3)},
        {"cohere-transcribe", ModelRef::cohere()},
        {"kokoro", whisper("openai_whisper-small")},
        {"Tiny", whisper("openai_whisper-small")},
        {"tiny", whisper("openai_whisper-tiny")},
        {"ultra", whisper("openai_whisper-large-v3-v20240930")},
        {"large-v3-turbo", whisper("openai_whisper-large-v3-v20240930_turbo")},
        {"openai_whisper-large-v3", whisper("openai_whisper-large-v3")},
        {"someone/else", whisper("someone/else")},
    };
    // resolve is called a second time only to build the failure message, where describe shows the
    // reference that actually came back.
    for (const Case& c : cases)
        EXPECT_EQ(catalog->resolve(QString::fromLatin1(c.id)), c.expected)
            << c.id << " gave " << describe(catalog->resolve(QString::fromLatin1(c.id))).toStdString();
}

// Four stored rows go in. The row naming a Parakeet repository is dropped despite its mixed case,
// and the padded hub URL is reduced to owner/name. custom-a, which has the same speed as custom-b
// but a higher accuracy, has its ratings reset to 0 and 0.
TEST_F(ModelCatalogTest, CreationRepairsStoredRowsAndRewritesTheFile) {
    writeCustomRows(
        Json::array({customRow("custom-a", "o/a", "v", 5, 5), customRow("custom-b", "o/b", "v", 5, 4),
                     customRow("custom-p", "Nvidia/Parakeet-Thing", "v"),
                     customRow("custom-d", " https://huggingface.co/o/d/tree/main ", "v")}));
    auto catalog = makeCatalog();
    const std::vector<CatalogModel>& rows = catalog->customModels();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, QStringLiteral("custom-a"));
    // custom-a's stored 5 and 5 come out as 0 and 0, while custom-b's 5 and 4 are kept.
    EXPECT_EQ(std::make_pair(rows[0].speed, rows[0].accuracy), std::make_pair(0, 0));
    EXPECT_EQ(std::make_pair(rows[1].speed, rows[1].accuracy), std::make_pair(5, 4));
    EXPECT_EQ(rows[2].repo, QStringLiteral("o/d"));
    // Creation alone rewrites the file, so what is stored afterwards decodes to exactly the
    // repaired list held in memory.
    const auto stored = decodeCatalogModels(QByteArray::fromStdString(readText(customFile())));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, rows);
}

// One row that does not decode hides every model the user added; the file is left alone while
// only read, and kept beside the new list, byte for byte, before the list is saved again, so those
// models (and the folders they name) can still be recovered.
TEST_F(ModelCatalogTest, AnUndecodableFileIsKeptAsideBeforeTheListIsSavedAgain) {
    Json rows =
        Json::array({customRow("custom-o_r-v1", "o/r", "v1"), customRow("custom-o_s-v2", "o/s", "v2")});
    // With "kind" taken out of the second row, the whole file fails to decode, not just that row.
    rows[1].erase("kind");
    const std::string broken = rows.dump(2);
    writeText(customFile(), broken);
    clearAppLog();

    auto catalog = makeCatalog();
    // Nothing is listed, the file stays byte for byte as written while only read, and an error
    // line records the failure.
    EXPECT_TRUE(catalog->customModels().empty());
    EXPECT_EQ(readText(customFile()), broken);
    EXPECT_NE(appLog().find(" ERROR models: custom-models.json does not decode;"), std::string::npos)
        << appLog();

    const std::filesystem::path folder = home() / "mine" / "my-whisper";
    writeWhisperFolder(folder);
    // nullopt means the folder was accepted; this is the first save since the bad file was read.
    EXPECT_EQ(catalog->addCustomLocal(folder, {}, ModelKind::voice), std::nullopt);
    const auto stored = decodeCatalogModels(QByteArray::fromStdString(readText(customFile())));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    // The saved list holds only the new row; the two rows that did not decode are not merged back
    // in.
    EXPECT_EQ((*stored)[0].id, QStringLiteral("custom-my-whisper"));

    // The kept copy's name is "custom-models.json.unreadable-" plus a suffix the test does not
    // fix, so it is found by prefix.
    std::vector<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::directory_iterator(Paths::modelsFolder()))
        if (entry.path().filename().string().starts_with("custom-models.json.unreadable-"))
            kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readText(kept[0]), broken);
    EXPECT_NE(appLog().find(" info  models: kept the undecodable custom-models.json as " +
                            kept[0].filename().string()),
              std::string::npos)
        << appLog();

    // A second save (this time emptying the list) must not make another copy or touch the first.
    catalog->removeCustom(catalog->customModels()[0]);
    EXPECT_EQ(decodeCatalogModels(QByteArray::fromStdString(readText(customFile()))),
              std::optional<std::vector<CatalogModel>>(std::vector<CatalogModel>{}));
    EXPECT_EQ(readText(kept[0]), broken) << "kept once; the copy is never touched again";
}

// A file that is there but cannot be read may be perfectly good: it is never replaced during the
// run, and a model added meanwhile is listed until the application ends.
TEST_F(ModelCatalogTest, AFileThatCannotBeReadIsNeverReplaced) {
    // The models folder must exist before a link can be placed in it.
    std::filesystem::create_directories(Paths::modelsFolder());
    // A relative link named custom-models.json that points at itself. Opening it fails because the
    // link loops, not because it is missing, so the file counts as present but unreadable.
    std::filesystem::create_symlink("custom-models.json", customFile()); // a link that loops
    clearAppLog();
    auto catalog = makeCatalog();
    const std::filesystem::path folder = home() / "mine" / "my-whisper";
    writeWhisperFolder(folder);
    // Adding still succeeds, and the row is kept in memory even though it cannot be saved over the
    // link.
    EXPECT_EQ(catalog->addCustomLocal(folder, {}, ModelKind::voice), std::nullopt);
    EXPECT_EQ(catalog->customModels().size(), 1u);
    // The link is still there and still points at itself, so nothing was written in its place.
    EXPECT_TRUE(std::filesystem::is_symlink(customFile()));
    EXPECT_EQ(std::filesystem::read_symlink(customFile()), "custom-models.json");
    EXPECT_NE(appLog().find(" ERROR models: could not read custom-models.json ("), std::string::npos)
        << appLog();
}

// With the retired tiny model's files on disk, its row joins the voice list as the last of seven
// and reports installed.
TEST_F(ModelCatalogTest, RetiredRowsAreListedOnlyWhenOnDisk) {
    writeWhisperFolder(whisperFolder("openai/whisper", "openai_whisper-tiny"));
    auto catalog = makeCatalog();
    const std::vector<CatalogModel> voices = catalog->voiceModels();
    ASSERT_EQ(voices.size(), 7u);
    EXPECT_EQ(voices[6].id, QStringLiteral("tiny"));
    EXPECT_EQ(catalog->installState(QStringLiteral("tiny")), InstallState::installed());
}

TEST_F(ModelCatalogTest, InstallStatesFollowTheDisk) {
    // The finished Parakeet archive alone makes v3 installed, while v2 has only a .part file.
    writeText(ModelCatalog::parakeetFolder(ParakeetVersion::v3) / "parakeet-tdt-0.6b-v3.nemo", "archive");
    writeText(ModelCatalog::parakeetFolder(ParakeetVersion::v2) / "parakeet-tdt-0.6b-v2.nemo.part",
              "partial");
    writeWhisperFolder(whisperFolder("o/r", "v1"));
    writeCustomRows(Json::array({customRow("custom-o_r-v1", "o/r", "v1")}));
    auto catalog = makeCatalog();
    EXPECT_EQ(catalog->installState(QStringLiteral("parakeet-v3")), InstallState::installed());
    EXPECT_EQ(catalog->installState(QStringLiteral("parakeet-v2")), InstallState::notInstalled())
        << "a partial file never counts";
    EXPECT_EQ(catalog->installState(QStringLiteral("custom-o_r-v1")), InstallState::installed());
    EXPECT_TRUE(catalog->isInstalled(ModelRef::parakeet(ParakeetVersion::v3)));
    // Cohere's folder is a fixed name under the models folder, whether or not anything is in it.
    EXPECT_EQ(catalog->folder(ModelRef::cohere()), Paths::modelsFolder() / "cohere-transcribe");

    // Deleting the folder changes nothing until refreshInstallStates reads the disk again.
    std::filesystem::remove_all(whisperFolder("o/r", "v1"));
    // The spy is attached after the deletion, so it counts only what the refresh emits: exactly
    // one signal for the one row that changed.
    QSignalSpy changed(catalog.get(), &ModelCatalog::installStatesChanged);
    catalog->refreshInstallStates();
    EXPECT_EQ(catalog->installState(QStringLiteral("custom-o_r-v1")), InstallState::notInstalled());
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(ModelCatalogTest, LocalFoldersAreAdoptedInPlace) {
    auto catalog = makeCatalog();
    const std::filesystem::path folder = home() / "mine" / "my-whisper";
    // A folder with config.json alone is refused, and the message names all three required files.
    writeText(folder / "config.json", "{}");
    EXPECT_EQ(catalog->addCustomLocal(folder, {}, ModelKind::voice),
              QStringLiteral(
                  "That folder is missing required model files — it needs config.json, tokenizer.json and "
                  "model.safetensors."));
    writeText(folder / "tokenizer.json", "{}");
    // 2,500,000 bytes of weights plus two 2-byte files are recorded as 2 MB in sizeMB.
    writeText(folder / "model.safetensors", std::string(2'500'000, 'w'));
    EXPECT_EQ(catalog->addCustomLocal(folder, {}, ModelKind::voice), std::nullopt);
    // The id is "custom-" followed by the folder's name, and the display name defaults to that
    // name.
    const CatalogModel& added = row(catalog->customModels(), "custom-my-whisper");
    EXPECT_EQ(added.displayName, QStringLiteral("my-whisper"));
    EXPECT_EQ(added.sizeMB, 2);
    // The row points at the user's folder itself; nothing is copied into the models folder.
    EXPECT_EQ(added.ref(), ModelRef::localFolder(folder));
    EXPECT_EQ(catalog->installState(added.id), InstallState::installed());

    // A second folder with the same name is refused even with a different display name, because
    // its id would be the same.
    const std::filesystem::path elsewhere = home() / "other" / "my-whisper";
    writeWhisperFolder(elsewhere);
    EXPECT_EQ(catalog->addCustomLocal(elsewhere, QStringLiteral("Other"), ModelKind::voice),
              QStringLiteral("A model with this folder name is already added."));

    // Removing a local row drops it from the list but leaves the user's folder and its files.
    catalog->removeCustom(added);
    EXPECT_TRUE(catalog->customModels().empty());
    EXPECT_TRUE(WhisperModelFiles::isComplete(folder)) << "the user's folder stays";
}

TEST_F(ModelCatalogTest, HubAdmissionMessages) {
    // Six checkpoint folders named a to f; the refusal message lists only the first four, followed
    // by an ellipsis.
    for (const char* name : {"a", "b", "c", "d", "e", "f"})
        hub.addWhisperCheckpoint("o/six", std::string(name) + "/");
    // Exactly four folders, which are all listed with no ellipsis.
    for (const char* name : {"a", "b", "c", "d"})
        hub.addWhisperCheckpoint("o/four", std::string(name) + "/");
    // A repository holding only a README, so the listing finds no Whisper model folders at all.
    hub.addFile("o/none", "README.md", "nothing here");
    auto catalog = makeCatalog();
    struct Case {
        const char* name;
        const char* repo;
        const char* variant;
        const char* expected;
    } cases[] = {
        {"not a repository", "whisper", "v", "Repository must look like owner/name — e.g. openai/whisper."},
        {"unsafe owner", "../x", "v", "Repository must look like owner/name — e.g. openai/whisper."},
        {"unsafe variant", "o/r", " .v", "Model name can't contain slashes or dots at the start."},
        {"parakeet", "nvidia/parakeet-tdt", "v",
         "Parakeet models are built in — pick them from the catalog above."},
        {"built-in model again", "https://huggingface.co/openai/whisper", "openai_whisper-small",
         "That model is already in your catalog."},
        {"six folders", "o/six", "zz",
         "No model folder named “zz” in o/six — it has: a, b, c, d, …. The repo must be laid out like "
         "openai/whisper."},
        {"four folders", "o/four", "zz",
         "No model folder named “zz” in o/four — it has: a, b, c, d. The repo must be laid out like "
         "openai/whisper."},
        {"no folders", "o/none", "zz",
         "No model folder named “zz” in o/none — no Whisper model folders found. The repo must be laid out "
         "like "
         "openai/whisper."},
    };
    // runTask drives each admission to its answer. The first five are refused before any listing,
    // and the last three after the hub's listing shows no folder named zz.
    for (const Case& c : cases) {
        const std::optional<QString> message = runTask(catalog->addCustomHuggingFace(
            QString::fromUtf8(c.repo), QString::fromUtf8(c.variant), {}, ModelKind::voice));
        EXPECT_EQ(message, QString::fromUtf8(c.expected)) << c.name;
    }
    // No refusal saves a row, and the file is never even created.
    EXPECT_TRUE(catalog->customModels().empty());
    EXPECT_FALSE(std::filesystem::exists(customFile()));
}

TEST_F(ModelCatalogTest, AdmittedHubModelDownloadsAndRecordsItsSize) {
    // A 2,600,000-byte checkpoint whose folder v1 exists in the listing.
    hub.addWhisperCheckpoint("o/good", "v1/", 2'600'000);
    auto catalog = makeCatalog();
    // The spaces around the repository and the tab after the variant are trimmed. A nullopt answer
    // also starts the download, which the test only waits on without starting it itself.
    ASSERT_EQ(runTask(catalog->addCustomHuggingFace(QStringLiteral(" o/good "), QStringLiteral("v1\t"), {},
                                                    ModelKind::voice)),
              std::nullopt);
    // The id joins owner, name and variant with underscores in place of the slash.
    const CatalogModel& added = row(catalog->customModels(), "custom-o_good-v1");
    EXPECT_EQ(added.detail, QStringLiteral("o/good · v1"));
    // The size is unknown at admission and stays 0 until the files arrive.
    EXPECT_EQ(added.sizeMB, 0);
    ASSERT_TRUE(waitForState(*catalog, "custom-o_good-v1", InstallState::Case::installed));
    // After the download, the real 2,600,000 bytes are recorded as 2 MB and saved to the file.
    EXPECT_EQ(row(catalog->customModels(), "custom-o_good-v1").sizeMB, 2);
    const auto stored = decodeCatalogModels(QByteArray::fromStdString(readText(customFile())));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->front().sizeMB, 2);
    EXPECT_TRUE(catalog->isInstalled(ModelRef::huggingFace(QStringLiteral("o/good"), QStringLiteral("v1"))));

    // Admitting the same repository and variant again is refused as a duplicate.
    EXPECT_EQ(runTask(catalog->addCustomHuggingFace(QStringLiteral("o/good"), QStringLiteral("v1"), {},
                                                    ModelKind::voice)),
              QStringLiteral("That model is already in your catalog."));
}

// Both admissions pass the first look and wait for the hub's listing; the one that comes back
// second finds the other's row.
TEST_F(ModelCatalogTest, ConcurrentAdmissionsOfOneModelAddOneRow) {
    hub.addWhisperCheckpoint("o/good", "v1/");
    auto catalog = makeCatalog();
    std::vector<std::optional<QString>> answers;
    auto admit = [&]() -> QCoro::Task<> {
        answers.push_back(co_await catalog->addCustomHuggingFace(QStringLiteral("o/good"),
                                                                 QStringLiteral("v1"), {}, ModelKind::voice));
    };
    // Each coroutine runs until its first suspension. Since no answer has been pushed yet, both
    // have passed the duplicate check and are waiting on the hub's listing.
    auto first = admit();
    auto second = admit();
    ASSERT_TRUE(answers.empty()) << "both admissions passed the first look and wait for the hub";
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers.size() == 2; }, 20'000));
    // Exactly one admission wins and the other gets the duplicate message, because the second to
    // resume checks the rows again.
    EXPECT_EQ(std::count(answers.begin(), answers.end(), std::nullopt), 1);
    EXPECT_EQ(std::count(answers.begin(), answers.end(),
                         std::optional(QStringLiteral("That model is already in your catalog."))),
              1);
    EXPECT_EQ(catalog->customModels().size(), 1u);
    const auto stored = decodeCatalogModels(QByteArray::fromStdString(readText(customFile())));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 1u);
    // The single row's download is left to finish before the fixture is torn down.
    ASSERT_TRUE(waitForState(*catalog, "custom-o_good-v1", InstallState::Case::installed));
}

TEST_F(ModelCatalogTest, FailedListingStillAdmitsAndTheDownloadReportsTheProblem) {
    auto catalog = makeCatalog();
    // The hub has no such repository. The listing failure is only logged, the admission still
    // answers nullopt, and the download it starts fails.
    ASSERT_EQ(runTask(catalog->addCustomHuggingFace(QStringLiteral("nobody/nothing"), QStringLiteral("v"), {},
                                                    ModelKind::voice)),
              std::nullopt);
    ASSERT_TRUE(waitForState(*catalog, "custom-nobody_nothing-v", InstallState::Case::failed));
    // The download's failure is turned into a sentence that names the repository.
    EXPECT_EQ(catalog->installState(QStringLiteral("custom-nobody_nothing-v")).message,
              QStringLiteral("The model hub has no repository nobody/nothing."));
    EXPECT_NE(appLog().find("could not list nobody/nothing before import: The model hub has no repository"),
              std::string::npos);
    EXPECT_NE(appLog().find("model download failed: "), std::string::npos);
}

TEST_F(ModelCatalogTest, FreeSpaceIsCheckedBeforeAnyRequest) {
    auto catalog = makeCatalog();
    // Cohere's row gives 4140 MB; the copy named empty keeps the same id but claims 0 MB.
    CatalogModel cohere = row(catalog->voiceModels(), "cohere-transcribe");
    CatalogModel empty = cohere;
    empty.sizeMB = 0;
    struct Case {
        const char* name;
        CatalogModel model;
        std::optional<std::int64_t> free;
        std::optional<QString> failure;
    } cases[] = {
        {"4140 MB with 4.2 GB free", cohere, 4'200'000'000,
         QStringLiteral("Needs about 5 GB free — 4 GB available.")},
        {"0 MB just under the margin", empty, 499'999'999,
         QStringLiteral("Needs about 1 GB free — 0 GB available.")},
    };
    for (const Case& c : cases) {
        // Sets the free space before each download; there is no wait, so the failure must come
        // from the check made inside download itself.
        volume->available = c.free;
        catalog->download(c.model);
        EXPECT_EQ(catalog->installState(c.model.id), InstallState::failed(*c.failure)) << c.name;
    }
    // Neither refusal reached the hub.
    EXPECT_TRUE(hub.requests().empty());

    struct Need {
        qint64 sizeMB;
        qint64 bytes;
    } needs[] = {{-5, 500'000'000},
                 {0, 500'000'000},
                 {2190, 2'690'000'000},
                 {std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::max()},
                 {9'223'372'037'000, std::numeric_limits<qint64>::max()}};
    // bytesNeeded adds a 500,000,000-byte margin to the size taken as whole millions of bytes. A
    // size of zero or below counts as 0, for example 2190 MB gives 2,690,000,000, and a product
    // that would pass the qint64 maximum stops at the maximum.
    for (const Need& n : needs)
        EXPECT_EQ(ModelCatalog::bytesNeeded(n.sizeMB), n.bytes) << n.sizeMB;
}

// A catalogue size is an estimate; once the listing gives the real bytes the room is asked again,
// before any file is fetched, so a row that understates its files cannot fill the volume.
TEST_F(ModelCatalogTest, ListedSizesAreCheckedForRoomBeforeAnyFileIsFetched) {
    // The file is 3,000,000 bytes, while the test gives the row only 1 MB.
    hub.addPatternFile("nvidia/parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3.nemo", 3'000'000);
    hub.addWhisperCheckpoint("o/r", "v1/", 3'000'000);
    writeCustomRows(Json::array({customRow("custom-o_r-v1", "o/r", "v1")}));
    auto catalog = makeCatalog();
    CatalogModel parakeet = row(catalog->voiceModels(), "parakeet-v3");
    // With a 1 MB estimate the first check needs 501,000,000 bytes, so 502,999,999 free passes it.
    // The listed 3,000,000 bytes then need 503,000,000, one byte more than is free.
    parakeet.sizeMB = 1;
    const CatalogModel whisper = row(catalog->customModels(), "custom-o_r-v1");
    struct Case {
        const char* name;
        CatalogModel model;
        std::int64_t free;
        std::filesystem::path folder;
    } cases[] = {
        {"3 MB listed for a 1 MB row, one byte short", parakeet, 502'999'999,
         ModelCatalog::parakeetFolder(ParakeetVersion::v3)},
        {"the small files count too", whisper, 503'000'000, whisperFolder("o/r", "v1")},
    };
    for (const Case& c : cases) {
        // The request log is cleared so each case counts only its own listings and fetches.
        hub.clearRequests();
        volume->available = c.free;
        catalog->download(c.model);
        ASSERT_TRUE(waitForState(*catalog, c.model.id.toUtf8().constData(), InstallState::Case::failed))
            << c.name;
        EXPECT_EQ(catalog->installState(c.model.id).message,
                  QStringLiteral("Needs about 1 GB free — 0 GB available."))
            << c.name;
        // Exactly one listing ran and no file was fetched, no folder was left behind, and the
        // download is no longer running.
        EXPECT_EQ(requestsContaining("/tree/main"), 1) << c.name << ": the first check let it through";
        EXPECT_EQ(requestsContaining("/resolve/main/"), 0) << c.name;
        EXPECT_FALSE(std::filesystem::exists(c.folder)) << c.name;
        EXPECT_FALSE(catalog->isDownloadRunning(c.model.id)) << c.name;
    }

    // With exactly 503,000,000 bytes free, the listed 3,000,000 plus the margin just fits and the
    // install completes.
    volume->available = 503'000'000;
    catalog->download(parakeet);
    ASSERT_TRUE(waitForState(*catalog, "parakeet-v3", InstallState::Case::installed));
}

TEST_F(ModelCatalogTest, UnknownWhisperVariantFailsAndLeavesNoFolder) {
    hub.addWhisperCheckpoint("o/r", "v1/");
    // The stored row names a variant the repository does not have; only v1 exists there.
    writeCustomRows(Json::array({customRow("custom-o_r-nope", "o/r", "nope")}));
    auto catalog = makeCatalog();
    catalog->download(row(catalog->customModels(), "custom-o_r-nope"));
    ASSERT_TRUE(waitForState(*catalog, "custom-o_r-nope", InstallState::Case::failed));
    // The user sees a sentence explaining the likely cause, while the log below keeps the
    // underlying error text.
    EXPECT_EQ(
        catalog->installState(QStringLiteral("custom-o_r-nope")).message,
        QStringLiteral("No Whisper model named \"nope\" in o/r — this repo may not contain Whisper models in "
                       "safetensors form."));
    // The failed download leaves no folder for that variant.
    EXPECT_FALSE(std::filesystem::exists(whisperFolder("o/r", "nope")));
    EXPECT_NE(appLog().find("model download failed: No models found matching \"nope\" in o/r."),
              std::string::npos);
}

TEST_F(ModelCatalogTest, CancelledWhisperDownloadLeavesNoFiles) {
    // The built-in small row fetches from the openai/whisper-small repository with its files at
    // the root, yet installs into the folder named for openai/whisper and openai_whisper-small.
    hub.addWhisperCheckpoint("openai/whisper-small", "", 3'000'000);
    // The transfer is throttled so that it is still running when the test cancels it.
    hub.configure({{"throttle", 1'000'000}});
    auto catalog = makeCatalog();
    const CatalogModel small = row(catalog->voiceModels(), "small");
    // Cancelling before any download has started changes nothing.
    catalog->cancelDownload(small);
    EXPECT_EQ(catalog->installState(small.id), InstallState::notInstalled()) << "nothing to cancel";

    catalog->download(small);
    // Waits for more than 5% progress, by which point the folder must exist.
    ASSERT_TRUE(QTest::qWaitFor([&] { return catalog->installState(small.id).fraction > 0.05; }, 10'000));
    const std::filesystem::path folder = whisperFolder("openai/whisper", "openai_whisper-small");
    ASSERT_TRUE(std::filesystem::exists(folder));
    // Cancelling is synchronous: by its return the folder is gone, the state is not installed, and
    // no download is running.
    catalog->cancelDownload(small);
    EXPECT_EQ(catalog->installState(small.id), InstallState::notInstalled());
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_FALSE(catalog->isDownloadRunning(small.id));
    // Waits in case the stopped transfer still writes; the folder must stay gone and no failure is
    // logged.
    QTest::qWait(600);
    EXPECT_FALSE(std::filesystem::exists(folder)) << "the stopped transfer wrote nothing afterwards";
    EXPECT_EQ(catalog->installState(small.id), InstallState::notInstalled());
    EXPECT_EQ(appLog().find("download failed"), std::string::npos);
}

TEST_F(ModelCatalogTest, ParakeetDownloadShowsProgressAndSurvivesARestart) {
    hub.addPatternFile("nvidia/parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3.nemo", 3'000'000);
    // Throttled and served through a redirect, so progress is reported in several steps.
    hub.configure({{"throttle", 1'500'000}, {"redirect", true}});
    auto catalog = makeCatalog();
    CatalogModel parakeet = row(catalog->voiceModels(), "parakeet-v3");
    // The row's estimate is set to match the 3,000,000-byte file.
    parakeet.sizeMB = 3;
    std::vector<double> fractions;
    // Records the fraction on every state change while the row is downloading, which captures the
    // whole sequence of reported progress.
    QObject::connect(catalog.get(), &ModelCatalog::installStatesChanged, [&] {
        const InstallState state = catalog->installState(parakeet.id);
        if (state.isDownloading())
            fractions.push_back(state.fraction);
    });
    catalog->download(parakeet);
    // The second start is ignored; the single listing request counted below proves that no second
    // transfer began.
    catalog->download(parakeet); // a second start of a running download does nothing
    ASSERT_TRUE(waitForState(*catalog, "parakeet-v3", InstallState::Case::installed));
    ASSERT_GE(fractions.size(), 2u);
    // Progress starts at exactly 0 and never passes 0.99 while the state is still downloading.
    EXPECT_EQ(fractions.front(), 0.0) << ::testing::PrintToString(fractions);
    EXPECT_GT(*std::max_element(fractions.begin(), fractions.end()), 0.0);
    EXPECT_LE(*std::max_element(fractions.begin(), fractions.end()), 0.99);
    EXPECT_EQ(requestsContaining("/tree/main"), 1);
    EXPECT_TRUE(catalog->isInstalled(ModelRef::parakeet(ParakeetVersion::v3)));

    // The first catalogue is destroyed before the new one is built, so the new one's answers come
    // only from the archive on disk.
    catalog.reset();
    auto restarted = makeCatalog();
    EXPECT_EQ(restarted->installState(QStringLiteral("parakeet-v3")), InstallState::installed());
    EXPECT_EQ(restarted->installState(QStringLiteral("parakeet-v2")), InstallState::notInstalled());
}

TEST_F(ModelCatalogTest, CatalogueAndEngineShareOneTransferPerFolder) {
    hub.addPatternFile("nvidia/parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3.nemo", 1'000'000);
    hub.configure({{"throttle", 2'000'000}});
    auto catalog = makeCatalog();
    // The catalogue's transfer starts first; the engine's download into the same folder, through
    // the same downloader, is then run to its end.
    catalog->download(row(catalog->voiceModels(), "parakeet-v3"));
    const Result<void> engine = runTask(ParakeetEngine::download(
        ParakeetVersion::v3, ModelCatalog::parakeetFolder(ParakeetVersion::v3), {}, &downloader));
    ASSERT_TRUE(engine.ok()) << engine.error().sentence;
    ASSERT_TRUE(waitForState(*catalog, "parakeet-v3", InstallState::Case::installed));
    // Only one file fetch reached the hub, so both callers were served by a single transfer.
    EXPECT_EQ(requestsContaining("/resolve/main/"), 1);
}

// Cancelling a row stops every transfer into its folder, a model load's as well, and deletes the
// folder only once none of them can write there: nothing comes back afterwards, and no transfer
// fails for want of its folder.
TEST_F(ModelCatalogTest, CancelStopsEveryTransferIntoTheRowsFolder) {
    hub.addPatternFile("nvidia/parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3.nemo", 1'500'000);
    hub.configure({{"throttle", 1'000'000}});
    const std::filesystem::path folder = ModelCatalog::parakeetFolder(ParakeetVersion::v3);
    const std::filesystem::path part = folder / "parakeet-tdt-0.6b-v3.nemo.part";
    // True once the .part file exists with some bytes in it, showing that the running transfer is
    // writing into the folder.
    auto partStarted = [&part] {
        return QTest::qWaitFor(
            [&part] {
                std::error_code error;
                return std::filesystem::file_size(part, error) > 0 && !error;
            },
            10'000);
    };
    struct Case {
        const char* name;
        bool loadStartsFirst;
    } cases[] = {
        {"the catalogue's transfer runs, a model load waits behind it", false},
        {"a model load's transfer runs, the catalogue's waits behind it", true},
    };
    // Each order starts one transfer that writes and a second that waits behind it for the same
    // folder, then cancels from the catalogue.
    for (const Case& c : cases) {
        clearAppLog();
        auto catalog = makeCatalog();
        const CatalogModel parakeet = row(catalog->voiceModels(), "parakeet-v3");
        std::optional<Result<void>> load;
        // The load gets a default CancelToken, so only the catalogue's cancel can stop it.
        auto startLoad = [&]() -> QCoro::Task<> {
            auto downloading =
                ParakeetEngine::download(ParakeetVersion::v3, folder, CancelToken{}, &downloader);
            load = co_await std::move(downloading);
        };
        std::optional<QCoro::Task<>> loadTask;
        if (c.loadStartsFirst) {
            loadTask.emplace(startLoad());
            ASSERT_TRUE(partStarted()) << c.name;
            catalog->download(parakeet);
        } else {
            catalog->download(parakeet);
            ASSERT_TRUE(partStarted()) << c.name;
            loadTask.emplace(startLoad());
        }
        ASSERT_TRUE(catalog->installState(parakeet.id).isDownloading()) << c.name;
        catalog->cancelDownload(parakeet);
        // By the time cancelDownload returns, the folder is already gone, in both orders.
        EXPECT_FALSE(std::filesystem::exists(folder)) << c.name;
        EXPECT_EQ(catalog->installState(parakeet.id), InstallState::notInstalled()) << c.name;
        ASSERT_TRUE(QTest::qWaitFor([&] { return load.has_value(); }, 20'000)) << c.name;
        // The load hears why, rather than a cancel nobody there asked for (a take waiting for
        // the load shows the sentence and ends).
        ASSERT_FALSE(load->ok()) << c.name << ": the load's transfer went on to the end";
        // The load ends with the stoppedByRemoval error rather than an ordinary cancel or a
        // missing-folder failure.
        EXPECT_EQ(load->error().sentence, HubClient::stoppedByRemoval().sentence) << c.name;
        EXPECT_FALSE(std::filesystem::exists(folder)) << c.name << ": the folder came back";
        EXPECT_EQ(catalog->installState(parakeet.id), InstallState::notInstalled()) << c.name;
        // Neither stopped transfer is logged as a failed download.
        EXPECT_EQ(appLog().find("download failed"), std::string::npos) << c.name;
    }
}

// A row removed while its download runs: the download stops first, so the deleted folder is not
// filled again and a row that is gone never shows as installed (nor as failed).
TEST_F(ModelCatalogTest, RemovingARowStopsItsRunningDownloadFirst) {
    hub.addWhisperCheckpoint("o/r", "v1/", 400'000);
    hub.addPatternFile("nvidia/parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3.nemo", 400'000);
    hub.configure({{"throttle", 400'000}});
    writeCustomRows(Json::array({customRow("custom-o_r-v1", "o/r", "v1")}));
    const std::filesystem::path parakeetFolder = ModelCatalog::parakeetFolder(ParakeetVersion::v3);
    struct Case {
        const char* name;
        const char* id;
        // A user row is removed with removeCustom; a built-in row goes through removeFromDisk.
        bool userRow; // removed with removeCustom, else with removeFromDisk
        bool midFile; // removed once the weights are arriving, else while the listing runs
        std::filesystem::path folder;
    } cases[] = {
        {"a user-added row removed while its listing runs", "custom-o_r-v1", true, false,
         whisperFolder("o/r", "v1")},
        {"a user-added row removed mid-file", "custom-o_r-v1", true, true, whisperFolder("o/r", "v1")},
        {"a built-in row deleted while its listing runs", "parakeet-v3", false, false, parakeetFolder},
        {"a built-in row deleted mid-file", "parakeet-v3", false, true, parakeetFolder},
    };
    for (const Case& c : cases) {
        clearAppLog();
        // The rows are written again for every case, because an earlier case's removeCustom
        // dropped this row from the file.
        writeCustomRows(Json::array({customRow("custom-o_r-v1", "o/r", "v1")}));
        auto catalog = makeCatalog();
        const CatalogModel model = row(c.userRow ? catalog->customModels() : catalog->voiceModels(), c.id);
        catalog->download(model);
        // Mid-file cases wait until more than 100,000 bytes are in the folder; the others remove
        // the row right after download returns, while the listing is still outstanding.
        if (c.midFile) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return ModelCatalog::folderSize(c.folder) > 100'000; }, 10'000))
                << c.name;
        }
        if (c.userRow) {
            catalog->removeCustom(model);
        } else {
            catalog->removeFromDisk(model);
            // A built-in row stays in the catalogue, so its state is refreshed from the disk after
            // the deletion.
            catalog->refreshInstallStates();
        }
        // The download is stopped by the time the removal returns, and the folder is already gone.
        EXPECT_FALSE(catalog->isDownloadRunning(model.id)) << c.name;
        EXPECT_FALSE(std::filesystem::exists(c.folder)) << c.name;
        // Long enough for the whole download, had it gone on, to have ended.
        QTest::qWait(2'000);
        EXPECT_FALSE(std::filesystem::exists(c.folder)) << c.name << ": the folder came back";
        EXPECT_EQ(catalog->installState(model.id), InstallState::notInstalled()) << c.name;
        EXPECT_EQ(appLog().find("download failed"), std::string::npos) << c.name;
    }
}

TEST_F(ModelCatalogTest, FailedParakeetDownloadCleansUp) {
    hub.addPatternFile("nvidia/parakeet-tdt-0.6b-v2", "parakeet-tdt-0.6b-v2.nemo", 10'000);
    // The hub answers HTTP 500 for this one file, so the transfer fails after the listing.
    hub.configure({{"fail500", {{"nvidia/parakeet-tdt-0.6b-v2/parakeet-tdt-0.6b-v2.nemo", 1}}}});
    auto catalog = makeCatalog();
    catalog->download(row(catalog->voiceModels(), "parakeet-v2"));
    ASSERT_TRUE(waitForState(*catalog, "parakeet-v2", InstallState::Case::failed));
    // The status code and file name reach the user's message.
    EXPECT_EQ(
        catalog->installState(QStringLiteral("parakeet-v2")).message,
        QStringLiteral("The model hub answered HTTP 500 for parakeet-tdt-0.6b-v2.nemo. Try again later."));
    // The failed download's folder is removed, not left half-filled.
    EXPECT_FALSE(std::filesystem::exists(ModelCatalog::parakeetFolder(ParakeetVersion::v2)));
    EXPECT_NE(appLog().find("parakeet download failed: The model hub answered HTTP 500"), std::string::npos);
}

TEST_F(ModelCatalogTest, GatedCohereNeedsTheUsersToken) {
    const std::string repo = "CohereLabs/cohere-transcribe-03-2026";
    hub.addFile(repo, "config.json", "{}");
    hub.addFile(repo, "tokenizer.model", "spm");
    hub.addPatternFile(repo, "model.safetensors", 100'000);
    // The repository is gated behind a user token and serves its files through a redirect to
    // another host.
    hub.configure({{"gated", {{repo, "hf_secret"}}}, {"redirect", true}});
    auto catalog = makeCatalog();
    const CatalogModel cohere = row(catalog->voiceModels(), "cohere-transcribe");
    catalog->download(cohere);
    ASSERT_TRUE(waitForState(*catalog, "cohere-transcribe", InstallState::Case::failed));
    // Without the token, the failure tells the user to accept the model's terms, and no folder is
    // left.
    EXPECT_TRUE(catalog->installState(cohere.id).message.contains(QStringLiteral("accept the model’s terms")))
        << catalog->installState(cohere.id).message.toStdString();
    EXPECT_FALSE(std::filesystem::exists(Paths::modelsFolder() / "cohere-transcribe"));

    // The token is placed in the Hugging Face cache file in the test home, with a trailing
    // newline.
    writeText(home() / ".cache/huggingface/token", "hf_secret\n");
    catalog->download(cohere);
    ASSERT_TRUE(waitForState(*catalog, "cohere-transcribe", InstallState::Case::installed));
    // Requests that went to the redirect's "store" host carry no authorization, so the token is
    // sent only to the hub itself.
    for (const Json& request : hub.requests()) {
        if (request["host"] == "store") {
            EXPECT_TRUE(request["auth"].is_null());
        }
    }
    EXPECT_EQ(appLog().find("hf_secret"), std::string::npos) << "the token is never logged";

    // With the system reported as major version 14, the download is refused at once, before any
    // request.
    SystemInfo::setOperatingSystemMajorVersionForTesting(14);
    catalog->download(cohere);
    EXPECT_EQ(catalog->installState(cohere.id),
              InstallState::failed(QStringLiteral("Cohere Transcribe needs Linux 15 or later.")));
}

TEST_F(ModelCatalogTest, KokoroVoiceInstallsAndRemovalKeepsThePhonemeFolder) {
    const std::string repo = "hexgrad/Kokoro-82M";
    hub.addFile(repo, "config.json", "{}");
    hub.addPatternFile(repo, "kokoro-v1_0.pth", 50'000);
    hub.addPatternFile(repo, "voices/af_heart.pt", 5'000);
    hub.addPatternFile(repo, "voices/bf_other.pt", 5'000);
    auto catalog = makeCatalog();
    // The first built-in speech model is Kokoro's.
    const CatalogModel kokoro = catalog->builtinSpeechModels().front();
    catalog->download(kokoro);
    ASSERT_TRUE(waitForState(*catalog, "kokoro", InstallState::Case::installed));
    EXPECT_TRUE(ModelCatalog::isKokoroOnDisk());
    const auto dirs = ModelCatalog::kokoroDirs();
    // Of the two voices in the repository, bf_other is not fetched into the model folder.
    EXPECT_FALSE(std::filesystem::exists(dirs[0] / "voices/bf_other.pt"));
    // The disk size of the row is the sum of both of Kokoro's folders.
    EXPECT_EQ(catalog->diskSize(kokoro),
              ModelCatalog::folderSize(dirs[0]) + ModelCatalog::folderSize(dirs[1]));

    // Removal deletes the first folder and keeps the second, so Kokoro no longer counts as on
    // disk.
    catalog->removeFromDisk(kokoro);
    EXPECT_FALSE(std::filesystem::exists(dirs[0]));
    EXPECT_TRUE(std::filesystem::exists(dirs[1]));
    EXPECT_FALSE(ModelCatalog::isKokoroOnDisk());

    // A failing download removes only the folder it created.
    std::filesystem::remove(hub.root() / "repos" / repo / "voices/af_heart.pt");
    catalog->download(kokoro);
    ASSERT_TRUE(waitForState(*catalog, "kokoro", InstallState::Case::failed));
    // The failure removes the model folder it created and leaves the second folder that was
    // already there.
    EXPECT_FALSE(std::filesystem::exists(dirs[0]));
    EXPECT_TRUE(std::filesystem::exists(dirs[1]));
    EXPECT_NE(appLog().find("kokoro download failed: "), std::string::npos);
}

// espeak-ng without its data phonemises nothing, silently: the voice must not count as installed.
// The download runs in a process of its own whose espeak-ng looks for its data in an empty folder.
TEST_F(ModelCatalogTest, KokoroInstallFailsWithoutEspeakData) {
    // The parent run starts this same test again in a child process, marked by the environment
    // variable. The child's espeak-ng looks for its data in the parent's home, where none exists.
    // The parent then passes or fails on the child's exit code, printing its output on failure.
    if (!qEnvironmentVariableIsSet("CORVALEN_NO_ESPEAK_CHILD")) {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("CORVALEN_NO_ESPEAK_CHILD"), QStringLiteral("1"));
        environment.insert(QStringLiteral("ESPEAK_DATA_PATH"), QString::fromStdString(home().string()));
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=ModelCatalogTest.KokoroInstallFailsWithoutEspeakData")});
        // Waits up to 60 seconds for the child; a timeout fails the test.
        ASSERT_TRUE(child.waitForFinished(60000));
        EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardOutput().toStdString();
        return;
    }
    // From here on the code runs only inside the child.
    const std::string repo = "hexgrad/Kokoro-82M";
    hub.addFile(repo, "config.json", "{}");
    hub.addPatternFile(repo, "kokoro-v1_0.pth", 50'000);
    hub.addPatternFile(repo, "voices/af_heart.pt", 5'000);
    auto catalog = makeCatalog();
    const CatalogModel kokoro = catalog->builtinSpeechModels().front();
    catalog->download(kokoro);
    ASSERT_TRUE(waitForState(*catalog, "kokoro", InstallState::Case::failed));
    // With no phoneme data the download is failed with a sentence naming the missing package,
    // rather than reported as installed.
    EXPECT_EQ(catalog->installState(kokoro.id),
              InstallState::failed(
                  QStringLiteral("Read-aloud needs espeak-ng’s English voice — install espeak-ng-data.")));
    EXPECT_FALSE(ModelCatalog::isKokoroOnDisk());
    // No manifest.json is written into the second Kokoro folder.
    EXPECT_FALSE(std::filesystem::exists(ModelCatalog::kokoroDirs()[1] / "manifest.json"));
}

TEST_F(ModelCatalogTest, RemovingADuplicateRowKeepsTheFilesOfTheRowItDuplicates) {
    writeWhisperFolder(whisperFolder("openai/whisper", "openai_whisper-small"));
    // A user row that names the same repository and variant as the built-in small model, and so
    // points at the same folder.
    writeCustomRows(Json::array(
        {customRow("custom-openai_whisper-openai_whisper-small", "openai/whisper", "openai_whisper-small")}));
    auto catalog = makeCatalog();
    const CatalogModel duplicate = catalog->customModels().front();
    catalog->removeCustom(duplicate);
    EXPECT_TRUE(catalog->customModels().empty());
    // Removing the duplicate keeps the files, because the built-in small row still uses them and
    // still reports installed.
    EXPECT_TRUE(WhisperModelFiles::isComplete(whisperFolder("openai/whisper", "openai_whisper-small")));
    EXPECT_EQ(catalog->installState(QStringLiteral("small")), InstallState::installed());
}

TEST_F(ModelCatalogTest, PrefetchReadsRegularFilesOnly) {
    const std::filesystem::path folder = home() / "model";
    // Only a.bin (3,000,000 bytes) and sub/b.bin (10 bytes) count. The link to the 5,000-byte file
    // outside and the directory link back to home are both skipped, giving 3,000,010.
    writeText(folder / "a.bin", std::string(3'000'000, 'a'));
    writeText(folder / "sub" / "b.bin", std::string(10, 'b'));
    writeText(home() / "outside.bin", std::string(5'000, 'o'));
    std::filesystem::create_symlink(home() / "outside.bin", folder / "link.bin");
    std::filesystem::create_directory_symlink(home(), folder / "loop");
    EXPECT_EQ(ModelCatalog::prefetch(folder), 3'000'010);
    EXPECT_EQ(ModelCatalog::folderSize(folder), 3'000'010);
    // A folder that does not exist reads and sizes as 0.
    EXPECT_EQ(ModelCatalog::prefetch(home() / "missing"), 0);
    EXPECT_EQ(ModelCatalog::folderSize(home() / "missing"), 0);
    // A stop flag that is already set makes prefetch read nothing and return 0.
    const std::atomic<bool> stopped{true};
    EXPECT_EQ(ModelCatalog::prefetch(folder, &stopped), 0) << "a stopped prefetch reads nothing more";
}

} // namespace
