#include "Support/Preferences.h"
#include "Harness/TestEnvironment.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <thread>

using Json = nlohmann::json;

class PreferencesTest : public TestEnvironment {
protected:
    std::filesystem::path file() const { return configHome() / "com.ostrevan.corvalen.json"; }
    QString k(const char* key) { return QString::fromLatin1(key); }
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

TEST_F(PreferencesTest, UnreadableFileReadsAsAnEmptyDomain) {
    writeText(file(), "{ not json");
    Preferences p(file());
    EXPECT_FALSE(p.contains(k("anything")));
    p.set(k("key"), 1);
    EXPECT_EQ(Json::parse(readText(file())), (Json{{"key", 1}}));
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
