#include "Support/Preferences.h"
#include "Harness/TestEnvironment.h"

#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

using Json = nlohmann::json;

class PreferencesTest : public TestEnvironment {
protected:
    std::filesystem::path file() const { return configHome() / "com.ostrevan.corvalen.json"; }
    QString k(const char* key) { return QString::fromLatin1(key); }
    // Copies kept beside the domain's file, oldest name first.
    std::vector<std::filesystem::path> keptFiles() const {
        std::vector<std::filesystem::path> kept;
        std::error_code error;
        for (std::filesystem::directory_iterator it(configHome(), error), end; !error && it != end;
             it.increment(error))
            if (it->path().filename().string().starts_with("com.ostrevan.corvalen.json.unreadable-"))
                kept.push_back(it->path());
        std::sort(kept.begin(), kept.end());
        return kept;
    }
};

TEST_F(PreferencesTest, AbsentAndStoredAreToldApartAndTypesAreKept) {
    Preferences& p = Preferences::standard();
    EXPECT_FALSE(p.contains(k("flag")));
    p.set(k("flag"), false);
    p.set(k("count"), 3);
    p.set(k("level"), 0.25);
    p.set(k("name"), "pill");
    EXPECT_TRUE(p.contains(k("flag")));
    EXPECT_TRUE(p.value(k("flag"))->is_boolean());
    EXPECT_TRUE(p.value(k("count"))->is_number_integer());
    EXPECT_TRUE(p.value(k("level"))->is_number_float());
    EXPECT_TRUE(p.value(k("name"))->is_string());

    const Json onDisk = Json::parse(readText(file()));
    EXPECT_EQ(onDisk, (Json{{"flag", false}, {"count", 3}, {"level", 0.25}, {"name", "pill"}}));

    p.remove(k("flag"));
    EXPECT_FALSE(p.contains(k("flag")));
    EXPECT_FALSE(Json::parse(readText(file())).contains("flag"));
}

TEST_F(PreferencesTest, ValuesSurviveANewInstance) {
    Preferences::standard().set(k("activeModeKey"), "cleanup");
    Preferences fresh(file());
    EXPECT_EQ(fresh.stringValue(k("activeModeKey")), QStringLiteral("cleanup"));
}

TEST_F(PreferencesTest, ConversionsOfTheDomain) {
    writeText(file(),
              R"({"t":true,"one":1,"zero":0,"half":"0.5","word":"YES","junk":"abc","list":[1],"n":2.75})");
    Preferences p(file());
    struct Row {
        const char* key;
        bool asBool;
        double asDouble;
        qint64 asInt;
    };
    const Row rows[] = {
        {"t", true, 1.0, 1},     {"one", true, 1.0, 1},  {"zero", false, 0.0, 0},
        {"half", false, 0.5, 0}, {"word", true, 0.0, 0}, {"junk", false, 0.0, 0},
        {"list", false, 0.0, 0}, {"n", true, 2.75, 2},   {"absent", false, 0.0, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(p.boolValue(k(r.key)), r.asBool) << r.key;
        EXPECT_EQ(p.doubleValue(k(r.key)), r.asDouble) << r.key;
        EXPECT_EQ(p.intValue(k(r.key)), r.asInt) << r.key;
    }
    EXPECT_EQ(p.stringValue(k("one")), QStringLiteral("1"));
    EXPECT_EQ(p.stringValue(k("list")), std::nullopt);
    EXPECT_EQ(p.stringValue(k("absent")), std::nullopt);
}

// A preferences file edited by hand into something that is not one JSON object holds the user's
// settings all the same: it is left alone while only read, and kept beside the new file, byte for
// byte, before the first write.
TEST_F(PreferencesTest, AFileThatDoesNotParseIsKeptAsideBeforeTheFirstWrite) {
    const struct {
        const char* what;
        std::string bytes;
    } rows[] = {
        {"cut short", R"({"incognitoMode": true, "activeModeKey": )"},
        {"a list", R"([{"incognitoMode": true}])"},
        {"a bare string", R"("incognitoMode")"},
        {"two objects", R"({"a": 1} {"b": 2})"},
        {"not UTF-8", "{\"activeModeKey\": \"caf\xe9\"}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        for (const std::filesystem::path& kept : keptFiles())
            std::filesystem::remove(kept);
        clearAppLog();
        writeText(file(), row.bytes);

        Preferences p(file());
        EXPECT_FALSE(p.contains(k("incognitoMode")));
        EXPECT_EQ(readText(file()), row.bytes) << "reading changes nothing";
        EXPECT_TRUE(keptFiles().empty());

        p.set(k("key"), 1);
        p.set(k("other"), 2);
        EXPECT_EQ(Json::parse(readText(file())), (Json{{"key", 1}, {"other", 2}}));
        const std::vector<std::filesystem::path> kept = keptFiles();
        ASSERT_EQ(kept.size(), 1u) << "kept once, before the first write only";
        EXPECT_EQ(readText(kept[0]), row.bytes);

        const std::string log = appLog();
        EXPECT_NE(log.find(" ERROR preferences: " + file().string() + " does not parse;"), std::string::npos)
            << log;
        EXPECT_NE(log.find(" info  preferences: kept the unreadable com.ostrevan.corvalen.json as " +
                           kept[0].filename().string()),
                  std::string::npos)
            << log;
    }

    // An empty file holds nothing worth keeping (an editor saving in place leaves one for a moment).
    writeText(file(), "");
    clearAppLog();
    Preferences p(file());
    p.set(k("key"), 3);
    EXPECT_EQ(Json::parse(readText(file())), (Json{{"key", 3}}));
    EXPECT_EQ(keptFiles().size(), 1u) << "only the copy of the last row";
    EXPECT_EQ(appLog().find("ERROR"), std::string::npos);
}

// A file that is there but cannot be read may be perfectly good: it is never replaced, and changes
// live in memory until it can be read again.
TEST_F(PreferencesTest, AFileThatCannotBeReadIsNeverReplaced) {
    const struct {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
        std::function<bool(const std::filesystem::path&)> unchanged;
    } rows[] = {
        {"a link that points at itself",
         [](const std::filesystem::path& p) { std::filesystem::create_symlink(p.filename(), p); },
         [](const std::filesystem::path& p) {
             return std::filesystem::is_symlink(p) && std::filesystem::read_symlink(p) == p.filename();
         }},
        {"a folder in its place", [](const std::filesystem::path& p) { writeText(p / "inside", "x"); },
         [](const std::filesystem::path& p) {
             return std::filesystem::is_directory(p) && readText(p / "inside") == "x";
         }},
    };
    std::filesystem::create_directories(configHome());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove_all(file());
        clearAppLog();
        row.make(file());
        Preferences p(file());
        p.set(k("key"), 1);
        EXPECT_EQ(p.intValue(k("key")), 1);
        EXPECT_TRUE(row.unchanged(file()));
        EXPECT_TRUE(keptFiles().empty());
        const std::string log = appLog();
        EXPECT_NE(log.find(" ERROR preferences: could not read " + file().string() + " ("), std::string::npos)
            << log;
    }
}

// The user breaks the file by hand while the application runs: the values read before stay (no key
// reads as changed), and the next change keeps the broken file aside and writes those values.
TEST_F(PreferencesTest, AFileBrokenWhileRunningKeepsTheValuesReadBefore) {
    Preferences& p = Preferences::standard();
    p.set(k("activeModeKey"), "cleanup");
    QSignalSpy spy(&p, &Preferences::changed);
    clearAppLog();

    const std::string broken = R"({"activeModeKey": "cleanup",})";
    writeText(file(), broken); // in place, as an editor saves
    EXPECT_TRUE(waitFor([] { return appLog().find(" does not parse;") != std::string::npos; }));
    EXPECT_EQ(p.stringValue(k("activeModeKey")), QStringLiteral("cleanup"));
    EXPECT_EQ(spy.count(), 0);

    p.set(k("incognitoMode"), true);
    EXPECT_EQ(Json::parse(readText(file())), (Json{{"activeModeKey", "cleanup"}, {"incognitoMode", true}}));
    const std::vector<std::filesystem::path> kept = keptFiles();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readText(kept[0]), broken);
    EXPECT_EQ(spy.count(), 1) << "only the key that was set";
}

TEST_F(PreferencesTest, ChangedFiresOnlyForKeysWhoseValueChanged) {
    Preferences& p = Preferences::standard();
    QSignalSpy spy(&p, &Preferences::changed);
    p.set(k("a"), 1);
    p.set(k("a"), 1);
    p.set(k("a"), 2);
    p.remove(k("missing"));
    p.remove(k("a"));
    ASSERT_EQ(spy.count(), 3);
    for (const auto& call : spy)
        EXPECT_EQ(call.at(0).toString(), k("a"));
}

TEST_F(PreferencesTest, PicksUpAnotherProcessesAtomicWrite) {
    Preferences& p = Preferences::standard();
    p.set(k("stay"), true);
    p.set(k("gone"), 1);
    QSignalSpy spy(&p, &Preferences::changed);

    // Another writer replaces the file by rename, as an atomic writer does.
    const auto temporary = configHome() / "other.tmp";
    writeText(temporary, R"({"stay":true,"incognitoMode":true})");
    std::filesystem::rename(temporary, file());

    auto seenKeys = [&] {
        QStringList keys;
        for (const auto& call : spy)
            keys.append(call.at(0).toString());
        keys.sort();
        return keys;
    };
    EXPECT_TRUE(waitFor([&] {
        return seenKeys() == QStringList{k("gone"), k("incognitoMode")};
    })) << seenKeys().join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(p.boolValue(k("incognitoMode")));
    EXPECT_FALSE(p.contains(k("gone")));

    // The watch survives the rename: a second outside write is seen too.
    spy.clear();
    writeText(temporary, R"({"stay":false,"incognitoMode":true})");
    std::filesystem::rename(temporary, file());
    EXPECT_TRUE(waitFor([&] { return spy.count() == 1; }));
    EXPECT_FALSE(p.boolValue(k("stay")));
}

TEST_F(PreferencesTest, FirstUseFromAPoolThreadStillBelongsToTheMainThread) {
    Preferences* created = nullptr;
    std::thread worker([&] { created = &Preferences::standard(); });
    worker.join();
    EXPECT_EQ(created->thread(), QCoreApplication::instance()->thread());
    QSignalSpy spy(created, &Preferences::changed);
    created->set(k("fromMain"), true);
    EXPECT_EQ(spy.count(), 1);
}

// Changes handed to the writer thread read back and are announced at once; the file follows, in
// order with the ordinary writes, and ends up holding the newest values whichever write lands last.
TEST_F(PreferencesTest, BackgroundChangesReadBackAtOnceAndReachTheFile) {
    Preferences& p = Preferences::standard();
    p.set(k("gone"), 1);
    QSignalSpy spy(&p, &Preferences::changed);
    p.applyInBackground({{k("volume"), Json(0.8)},
                         {k("device"), Json("speakers")},
                         {k("gone"), std::nullopt},
                         {k("never"), std::nullopt}});
    EXPECT_EQ(p.value(k("volume")), std::optional<Json>(0.8));
    EXPECT_EQ(p.stringValue(k("device")), QStringLiteral("speakers"));
    EXPECT_FALSE(p.contains(k("gone")));
    QStringList keys;
    for (const auto& call : spy)
        keys << call.at(0).toString();
    EXPECT_EQ(keys, (QStringList{k("volume"), k("device"), k("gone")})) << "only keys whose value changed";

    // An ordinary write right after, and the watch's look at the file before the writer is done:
    // nothing that is only in memory yet is taken back.
    // A queue of writes, each synced to disk, is still going when the look comes.
    p.set(k("after"), true);
    p.reload();
    for (int i = 0; i < 20; ++i)
        p.applyInBackground({{k("count"), Json(i)}});
    p.applyInBackground({{k("device"), Json("headphones")}});
    p.reload();
    EXPECT_EQ(p.intValue(k("count")), 19);
    p.waitForWrites();
    const Json expected{{"volume", 0.8}, {"device", "headphones"}, {"after", true}, {"count", 19}};
    EXPECT_EQ(Json::parse(readText(file())), expected);
    QTest::qWait(200); // the writes' reports and the watch's reloads
    EXPECT_EQ(p.stringValue(k("device")), QStringLiteral("headphones"));
    EXPECT_EQ(p.intValue(k("count")), 19);
    EXPECT_TRUE(p.boolValue(k("after")));
    EXPECT_EQ(Preferences(file()).value(k("volume")), std::optional<Json>(0.8)) << "a new reader sees it";

    // A hand edit after the writes is still picked up.
    spy.clear();
    const auto temporary = configHome() / "other.tmp";
    writeText(temporary, R"({"volume":0.5})");
    std::filesystem::rename(temporary, file());
    EXPECT_TRUE(waitFor([&] { return p.value(k("volume")) == std::optional<Json>(0.5); }));
    EXPECT_FALSE(p.contains(k("device")));
}

// The writer thread treats a file that does not parse as the ordinary writes do: kept aside once,
// then replaced.
TEST_F(PreferencesTest, ABackgroundWriteKeepsAnUnparsableFileAside) {
    writeText(file(), R"({"cut short": )");
    Preferences p(file());
    p.applyInBackground({{k("key"), Json(1)}});
    p.waitForWrites();
    EXPECT_EQ(Json::parse(readText(file())), (Json{{"key", 1}}));
    ASSERT_EQ(keptFiles().size(), 1u);
    EXPECT_EQ(readText(keptFiles()[0]), R"({"cut short": )");
}
