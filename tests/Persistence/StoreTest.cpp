#include "Persistence/Store.h"
#include "Engine/WAVWriter.h"
#include "Harness/FileSizeLimit.h"
#include "Harness/TestEnvironment.h"
#include "Persistence/Paths.h"
#include "Persistence/RecordingNotifications.h"
#include "Support/CVLog.h"
#include "Support/JsonRecord.h"
#include "Support/Preferences.h"

#include <QDateTime>
#include <QSignalSpy>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <unistd.h>

namespace fs = std::filesystem;
using JsonRecord::Json;

class StoreTest : public TestEnvironment {
protected:
    fs::path modes() const { return defaultDataRoot() / "modes"; }
    fs::path settingsFile() const { return defaultDataRoot() / "settings" / "settings.json"; }
    Json settingsOnDisk() const { return Json::parse(readText(settingsFile())); }
    std::vector<std::string> modeKeysOnDisk() const {
        return settingsOnDisk()["modeKeys"].get<std::vector<std::string>>();
    }

    static Mode customMode(const char* key) {
        Mode m = Mode::defaultVoice();
        m.key = QString::fromUtf8(key);
        m.name = QStringLiteral("Custom ") + m.key;
        return m;
    }
    void writeMode(const fs::path& file, const Mode& m) {
        writeText(file, JsonRecord::encodePretty(m.toJson()).value().toStdString());
    }
    static QStringList keysOf(const QList<Mode>& list) {
        QStringList keys;
        for (const Mode& m : list)
            keys.append(m.key);
        return keys;
    }
};

TEST_F(StoreTest, FirstLaunchWritesTheTreeTheBuiltInModesAndTheSettings) {
    Store& store = Store::shared();
    for (const char* folder :
         {"modes", "settings", "recordings", "models", "Logs", "agent/inbox", "agent/responses"})
        EXPECT_TRUE(fs::is_directory(defaultDataRoot() / folder)) << folder;

    EXPECT_EQ(readText(modes() / "default.json"),
              JsonRecord::encodePretty(Mode::defaultVoice().toJson()).value().toStdString());
    EXPECT_EQ(readText(modes() / "cleanup.json"),
              JsonRecord::encodePretty(Mode::cleanUp().toJson()).value().toStdString());
    EXPECT_EQ(readText(settingsFile()),
              JsonRecord::encodePretty(AppSettingsFile{}.toJson()).value().toStdString());
    EXPECT_NE(readText(modes() / "cleanup.json").find("\"prompt\": \"You clean up dictated text."),
              std::string::npos);
    EXPECT_EQ(keysOf(store.orderedModes()),
              (QStringList{QStringLiteral("default"), QStringLiteral("cleanup")}));
}

TEST_F(StoreTest, ASecondLaunchReadsBackWhatTheFirstWrote) {
    Store::shared().settings.vocabulary = {QStringLiteral("Corvalen")};
    ASSERT_TRUE(Store::shared().saveSettings());
    ASSERT_TRUE(Store::shared().save(customMode("mode-1")));
    Store reloaded;
    EXPECT_EQ(reloaded.settings.vocabulary, QStringList{QStringLiteral("Corvalen")});
    EXPECT_EQ(keysOf(reloaded.orderedModes()),
              (QStringList{QStringLiteral("default"), QStringLiteral("cleanup"), QStringLiteral("mode-1")}));
    EXPECT_EQ(*reloaded.mode(QStringLiteral("mode-1")), customMode("mode-1"));
}

TEST_F(StoreTest, ModesFolderHousekeeping) {
    writeText(modes() / "selfcheck-1.json", "{}");
    writeText(modes() / "notes.txt", "keep me");
    writeText(modes() / "upper.JSON",
              JsonRecord::encodePretty(customMode("upper").toJson()).value().toStdString());
    writeText(modes() / "broken.json", "{ nope");
    Store store;
    EXPECT_FALSE(fs::exists(modes() / "selfcheck-1.json"));
    EXPECT_TRUE(fs::exists(modes() / "notes.txt"));
    EXPECT_TRUE(fs::exists(modes() / "upper.JSON"));
    EXPECT_TRUE(fs::exists(modes() / "broken.json")) << "unreadable modes are skipped, not deleted";
    EXPECT_EQ(keysOf(store.modes), (QStringList{QStringLiteral("default"), QStringLiteral("cleanup")}))
        << "with no loadable mode the built-in ones are used";
}

TEST_F(StoreTest, AModeFileNamedOtherThanItsKeyIsWrittenUnderItsKey) {
    writeMode(modes() / "renamed.json", customMode("mode-7"));
    Store store;
    EXPECT_TRUE(fs::exists(modes() / "mode-7.json"));
    EXPECT_EQ(keysOf(store.orderedModes()), QStringList{QStringLiteral("mode-7")});
    Store again;
    EXPECT_EQ(again.modes.size(), 2) << "now stored in two files, loaded twice";
    EXPECT_EQ(keysOf(again.orderedModes()), QStringList{QStringLiteral("mode-7")});
}

TEST_F(StoreTest, ModeKeysAreRepairedAgainstTheLoadedModes) {
    writeMode(modes() / "default.json", Mode::defaultVoice());
    writeMode(modes() / "cleanup.json", Mode::cleanUp());
    writeMode(modes() / "mode-9.json", customMode("mode-9"));
    AppSettingsFile s;
    s.modeKeys = {QStringLiteral("cleanup"), QStringLiteral("ghost"), QStringLiteral("default")};
    writeText(settingsFile(), JsonRecord::encodePretty(s.toJson()).value().toStdString());
    Store store;
    EXPECT_EQ(store.settings.modeKeys,
              (QStringList{QStringLiteral("cleanup"), QStringLiteral("default"), QStringLiteral("mode-9")}));
    EXPECT_EQ(modeKeysOnDisk(), (std::vector<std::string>{"cleanup", "default", "mode-9"}));
}

TEST_F(StoreTest, OrderedModesFollowsTheListIncludingDuplicates) {
    Store& store = Store::shared();
    store.settings.modeKeys = {QStringLiteral("cleanup"), QStringLiteral("nobody"),
                               QStringLiteral("cleanup")};
    EXPECT_EQ(keysOf(store.orderedModes()),
              (QStringList{QStringLiteral("cleanup"), QStringLiteral("cleanup")}));
}

// One bad key must not cost the user their whole dictionary: the file is kept under a new name.
TEST_F(StoreTest, AnUnreadableSettingsFileIsKeptAsideAndReplaced) {
    const std::string unreadable =
        R"({"modeKeys":["default"],"replacements":[{"id":"1","original":"a","with":"b"}],"vocabulary":["keep"]})";
    writeText(settingsFile(), unreadable);
    Store store;
    CVLog::flush();
    EXPECT_EQ(store.settings, AppSettingsFile{});
    EXPECT_EQ(readText(settingsFile()),
              JsonRecord::encodePretty(AppSettingsFile{}.toJson()).value().toStdString());

    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(settingsFile().parent_path()))
        if (e.path().filename().string().starts_with("settings.json.unreadable-"))
            kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readText(kept[0]), unreadable);
    const std::string log = readText(defaultDataRoot() / "Logs" / "corvalen.log");
    EXPECT_NE(log.find(" ERROR settings: settings.json was unreadable; kept as settings.json.unreadable-"),
              std::string::npos)
        << log;
}

TEST_F(StoreTest, AMissingSettingsFileIsSimplyCreated) {
    Store store;
    for (const auto& e : fs::directory_iterator(settingsFile().parent_path()))
        EXPECT_EQ(e.path().filename(), "settings.json");
}

TEST_F(StoreTest, SaveAppendsNewModesAndRewritesOnlyTheirFileAfterwards) {
    Store& store = Store::shared();
    Mode m = customMode("mode-2");
    ASSERT_TRUE(store.save(m));
    EXPECT_EQ(keysOf(store.orderedModes()).last(), QStringLiteral("mode-2"));
    EXPECT_EQ(modeKeysOnDisk().back(), "mode-2");

    fs::remove(settingsFile());
    m.name = QStringLiteral("Renamed");
    ASSERT_TRUE(store.save(m));
    EXPECT_FALSE(fs::exists(settingsFile())) << "saving an existing mode leaves the settings alone";
    EXPECT_EQ(store.mode(QStringLiteral("mode-2"))->name, QStringLiteral("Renamed"));
    EXPECT_NE(readText(modes() / "mode-2.json").find("\"name\": \"Renamed\""), std::string::npos);
}

TEST_F(StoreTest, SaveExistingWritesOnlyWhenSomethingChanged) {
    Store& store = Store::shared();
    fs::remove(modes() / "default.json");
    const Result<bool> unchanged = store.saveExisting(Mode::defaultVoice());
    ASSERT_TRUE(unchanged);
    EXPECT_FALSE(unchanged.value());
    EXPECT_FALSE(fs::exists(modes() / "default.json")) << "not even a missing file is written";

    Mode changed = Mode::defaultVoice();
    changed.language = QStringLiteral("fr");
    const Result<bool> wrote = store.saveExisting(changed);
    ASSERT_TRUE(wrote);
    EXPECT_TRUE(wrote.value());
    EXPECT_TRUE(fs::exists(modes() / "default.json"));
}

// An editor open on a mode saves it when it goes away; if the mode was deleted meanwhile, that
// save must not append it again.
TEST_F(StoreTest, SaveExistingNeverRevivesADeletedMode) {
    Store& store = Store::shared();
    Mode edited = customMode("mode-9");
    ASSERT_TRUE(store.save(edited));
    ASSERT_TRUE(store.deleteMode(QStringLiteral("mode-9")));
    const std::string settingsBefore = readText(settingsFile());

    edited.name = QStringLiteral("Edited after the delete");
    const Result<bool> saved = store.saveExisting(edited);
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved.value());
    EXPECT_FALSE(store.mode(QStringLiteral("mode-9")));
    EXPECT_FALSE(keysOf(store.orderedModes()).contains(QStringLiteral("mode-9")));
    EXPECT_FALSE(fs::exists(modes() / "mode-9.json"));
    EXPECT_EQ(readText(settingsFile()), settingsBefore);
    Store reloaded;
    EXPECT_FALSE(reloaded.mode(QStringLiteral("mode-9")));
}

TEST_F(StoreTest, DeleteRules) {
    Store& store = Store::shared();
    ASSERT_TRUE(store.deleteMode(QStringLiteral("default")));
    EXPECT_TRUE(store.mode(QStringLiteral("default")));
    EXPECT_TRUE(fs::exists(modes() / "default.json"));

    ASSERT_TRUE(store.deleteMode(QStringLiteral("cleanup")));
    EXPECT_FALSE(store.mode(QStringLiteral("cleanup")));
    EXPECT_FALSE(fs::exists(modes() / "cleanup.json"));
    EXPECT_EQ(modeKeysOnDisk(), std::vector<std::string>{"default"});
    Store reloaded;
    EXPECT_FALSE(reloaded.mode(QStringLiteral("cleanup"))) << "the built-in clean-up mode is gone for good";

    fs::remove(settingsFile());
    ASSERT_TRUE(store.deleteMode(QStringLiteral("nobody")));
    EXPECT_TRUE(fs::exists(settingsFile())) << "an unknown key still rewrites the settings";
}

// Keys come from files the user can edit and are used as file names.
TEST_F(StoreTest, UnsafeModeKeysNeverReachTheFileSystem) {
    writeText(defaultDataRoot() / "settings" / "victim.json", "precious");
    writeMode(modes() / "evil.json", customMode("../settings/victim"));
    Store store;
    EXPECT_FALSE(store.mode(QStringLiteral("../settings/victim"))) << "skipped at load";
    EXPECT_EQ(readText(defaultDataRoot() / "settings" / "victim.json"), "precious");

    for (const char* key : {"../settings/victim", "a/b", "", ".hidden"}) {
        const Result<void> saved = store.save(customMode(key));
        EXPECT_FALSE(saved) << key;
        const Result<void> deleted = store.deleteMode(QString::fromUtf8(key));
        EXPECT_FALSE(deleted) << key;
    }
    EXPECT_EQ(readText(defaultDataRoot() / "settings" / "victim.json"), "precious");
    EXPECT_FALSE(fs::exists(defaultDataRoot() / "a"));
}

TEST_F(StoreTest, SaveFailuresAreReturnedAndKeepEarlierChanges) {
    Store& store = Store::shared();
    fs::remove_all(defaultDataRoot() / "settings");
    writeText(defaultDataRoot() / "settings", "a file where the folder was");
    const Result<void> deleted = store.deleteMode(QStringLiteral("cleanup"));
    ASSERT_FALSE(deleted);
    EXPECT_FALSE(deleted.error().sentence.empty());
    EXPECT_FALSE(store.mode(QStringLiteral("cleanup"))) << "the change made before the failing write stays";
    EXPECT_FALSE(fs::exists(modes() / "cleanup.json"));
}

TEST_F(StoreTest, SaveRecordingWritesAFolderAndAnnouncesIt) {
    QSignalSpy spy(&RecordingNotifications::shared(), &RecordingNotifications::recordingSaved);
    RecordingMeta meta;
    meta.duration = 1500;
    meta.modeName = QStringLiteral("Voice to Text");
    const std::vector<float> samples(16000, 0.25f);
    const QByteArray wav = WAVWriter::data(samples, 16000);

    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const Result<fs::path> folder = Store::saveRecording(meta, wav);
    ASSERT_TRUE(folder) << folder.error().sentence;
    EXPECT_EQ(folder.value().parent_path(), defaultDataRoot() / "recordings");
    const qint64 name = std::stoll(folder.value().filename().string());
    EXPECT_GE(name, before);
    EXPECT_LE(name, QDateTime::currentSecsSinceEpoch());

    EXPECT_EQ(readText(folder.value() / "meta.json"),
              JsonRecord::encodePretty(meta.toJson()).value().toStdString());
    const auto back =
        JsonRecord::decode<RecordingMeta>(QByteArray::fromStdString(readText(folder.value() / "meta.json")));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, meta);
    EXPECT_EQ(QByteArray::fromStdString(readText(folder.value() / "output.wav")), wav);
    EXPECT_EQ(fs::file_size(folder.value() / "output.wav"), 44u + 32000u);
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(StoreTest, TakesSavedInOneSecondGetAscendingNamesAndSkipAPlainFile) {
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Occupy the next few seconds' names, so the clock ticking over cannot change the outcome.
    fs::create_directories(defaultDataRoot() / "recordings");
    for (qint64 n = now; n < now + 3; ++n)
        writeText(defaultDataRoot() / "recordings" / std::to_string(n), "plain file");
    std::vector<qint64> names;
    for (int i = 0; i < 3; ++i) {
        const Result<fs::path> folder = Store::saveRecording(RecordingMeta{}, WAVWriter::data({}, 16000));
        ASSERT_TRUE(folder);
        names.push_back(std::stoll(folder.value().filename().string()));
    }
    EXPECT_GE(names[0], now + 3);
    EXPECT_EQ(names[1], names[0] + 1);
    EXPECT_EQ(names[2], names[0] + 2);
}

TEST_F(StoreTest, SaveRecordingFromManyThreadsGivesDistinctFolders) {
    QList<QFuture<Result<fs::path>>> saves;
    for (int i = 0; i < 8; ++i)
        saves.append(
            QtConcurrent::run([] { return Store::saveRecording(RecordingMeta{}, QByteArray("RIFF")); }));
    std::set<fs::path> folders;
    for (auto& f : saves) {
        const Result<fs::path> r = f.result();
        ASSERT_TRUE(r);
        folders.insert(r.value());
    }
    EXPECT_EQ(folders.size(), 8u);
}

// A record that cannot be encoded must fail loudly, not write "null" into a file that could
// then never be read back.
TEST_F(StoreTest, MetadataThatCannotBeEncodedFailsAndIsLogged) {
    RecordingMeta meta;
    meta.segments = {{std::nan(""), 0.0, QStringLiteral("x")}};
    const Result<fs::path> folder = Store::saveRecording(meta, QByteArray("RIFF"));
    ASSERT_FALSE(folder);
    CVLog::flush();
    EXPECT_NE(readText(defaultDataRoot() / "Logs" / "corvalen.log")
                  .find(" ERROR failed to encode recording metadata: "),
              std::string::npos);
    // Not even an empty take folder: a later save of the same take would be listed beside it.
    EXPECT_TRUE(!fs::exists(defaultDataRoot() / "recordings") ||
                fs::is_empty(defaultDataRoot() / "recordings"));
}

namespace {

std::vector<fs::path> keptSettingsFiles(const fs::path& folder) {
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().starts_with("settings.json.unreadable-"))
            kept.push_back(e.path());
    std::sort(kept.begin(), kept.end());
    return kept;
}

} // namespace

// A file that exists but cannot be read may be perfectly good: it is neither kept aside as if it
// were damaged nor replaced, not at launch and not by a later save.
TEST_F(StoreTest, ASettingsFileThatCannotBeReadIsLeftAsItIs) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::function<bool(const fs::path&)> unchanged;
    };
    std::vector<Case> cases = {
        {"a link that points at itself", [](const fs::path& p) { fs::create_symlink(p.filename(), p); },
         [](const fs::path& p) { return fs::is_symlink(p) && fs::read_symlink(p) == p.filename(); }},
        {"a folder in its place", [](const fs::path& p) { writeText(p / "inside", "x"); },
         [](const fs::path& p) { return fs::is_directory(p) && readText(p / "inside") == "x"; }},
    };
    if (::geteuid() != 0) // root reads any file whatever its permissions
        cases.push_back({"a file without read permission",
                         [](const fs::path& p) {
                             writeText(p, R"({"vocabulary":["mine"]})");
                             fs::permissions(p, fs::perms::none);
                         },
                         [](const fs::path& p) {
                             fs::permissions(p, fs::perms::owner_read);
                             return readText(p) == R"({"vocabulary":["mine"]})";
                         }});

    fs::create_directories(settingsFile().parent_path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(settingsFile());
        fs::remove(modes() / "later.json"); // left by the case before
        c.make(settingsFile());
        Store store;
        EXPECT_EQ(store.settings.modeKeys,
                  (QStringList{QStringLiteral("default"), QStringLiteral("cleanup")}));
        EXPECT_FALSE(store.saveSettings());
        EXPECT_FALSE(store.save(customMode("later")))
            << "adding a mode rewrites the settings, which must fail";
        EXPECT_TRUE(keptSettingsFiles(settingsFile().parent_path()).empty());
        EXPECT_TRUE(c.unchanged(settingsFile()));
    }
    CVLog::flush();
    const std::string log = readText(defaultDataRoot() / "Logs" / "corvalen.log");
    EXPECT_NE(log.find(" ERROR settings: could not read settings.json ("), std::string::npos) << log;
}

// Two damaged files found in the same second each keep their own copy; an earlier copy with the
// name the clock would give is never replaced.
TEST_F(StoreTest, SettingsFilesKeptAsideInOneSecondDoNotReplaceEachOther) {
    { Store first; } // creates the tree
    const fs::path folder = settingsFile().parent_path();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (qint64 second : {now, now + 1})
        writeText(folder / ("settings.json.unreadable-" + std::to_string(second)),
                  "earlier " + std::to_string(second));

    for (const char* damaged : {R"({"vocabulary":"first"})", R"({"vocabulary":"second"})"}) {
        writeText(settingsFile(), damaged);
        Store store;
        EXPECT_EQ(store.settings, AppSettingsFile{});
    }

    std::set<std::string> contents;
    for (const fs::path& kept : keptSettingsFiles(folder))
        contents.insert(readText(kept));
    EXPECT_EQ(contents,
              (std::set<std::string>{"earlier " + std::to_string(now), "earlier " + std::to_string(now + 1),
                                     R"({"vocabulary":"first"})", R"({"vocabulary":"second"})"}));
}

// When the damaged file cannot be moved aside it stays where it is: writing the new record over it
// would lose the user's dictionary after all. The data root is placed so deep that only the move
// fails.
TEST_F(StoreTest, ADamagedSettingsFileThatCannotBeMovedAsideIsNotReplaced) {
    // A save's temporary name is 10 characters longer than the file's, the kept-aside name 22.
    const std::string parent = deepFolder(home() / "deep", "/Corvalen/settings/settings.json", 4080).string();
    Preferences::standard().set(QStringLiteral("appFolderDirectory"), parent);
    const fs::path file = fs::path(parent) / "Corvalen" / "settings" / "settings.json";
    const std::string damaged = R"({"modeKeys":["default"],"vocabulary":["keep me"]})";
    writeText(file, damaged);

    Store store;
    EXPECT_EQ(store.settings, AppSettingsFile{});
    EXPECT_EQ(readText(file), damaged);
    EXPECT_TRUE(keptSettingsFiles(file.parent_path()).empty());
    EXPECT_FALSE(store.saveSettings());
    EXPECT_EQ(readText(file), damaged);
    CVLog::flush();
    const std::string log = readText(fs::path(parent) / "Corvalen" / "Logs" / "corvalen.log");
    EXPECT_NE(
        log.find(" ERROR settings: settings.json was unreadable and could not be kept under another name"),
        std::string::npos)
        << log;
}

// A save that fails after making its folder takes the folder away again, whichever file failed:
// left behind, empty or with "meta.json" only, it would be listed beside the complete folder a
// later save of the same take makes.
TEST_F(StoreTest, ASaveThatFailsPartWayLeavesNoFolderBehind) {
    const QByteArray smallWav = WAVWriter::data(std::vector<float>(100, 0.25f), 16000);
    const QByteArray largeWav = WAVWriter::data(std::vector<float>(16000, 0.25f), 16000); // 32 kB
    RecordingMeta largeMeta;
    largeMeta.prompt = QString(40000, QLatin1Char('p'));
    const struct {
        const char* name;
        RecordingMeta meta;
        QByteArray wav;
    } rows[] = {
        {"meta.json cannot be written", largeMeta, smallWav},
        {"output.wav cannot be written after meta.json", RecordingMeta{}, largeWav},
    };
    const fs::path recordings = defaultDataRoot() / "recordings";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QSignalSpy spy(&RecordingNotifications::shared(), &RecordingNotifications::recordingSaved);
        {
            FileSizeLimit limit(16 * 1024);
            ASSERT_TRUE(limit.isApplied());
            const Result<fs::path> folder = Store::saveRecording(row.meta, row.wav);
            ASSERT_FALSE(folder);
            EXPECT_FALSE(folder.error().sentence.empty());
        }
        EXPECT_TRUE(!fs::exists(recordings) || fs::is_empty(recordings));
        EXPECT_EQ(spy.count(), 0);
        // The same take saved again, now that it fits, is the one folder.
        const Result<fs::path> again = Store::saveRecording(row.meta, row.wav);
        ASSERT_TRUE(again) << again.error().sentence;
        EXPECT_EQ(fs::file_size(again.value() / "output.wav"), static_cast<std::uintmax_t>(row.wav.size()));
        std::size_t folders = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(recordings))
            ++folders;
        EXPECT_EQ(folders, 1u);
        fs::remove_all(again.value());
    }
}
