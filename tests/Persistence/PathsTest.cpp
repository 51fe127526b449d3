#include "Persistence/Paths.h"
#include "Harness/TestEnvironment.h"
#include "Support/Preferences.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

class PathsTest : public TestEnvironment {
protected:
    void storeAppFolderDirectory(const nlohmann::json& value) {
        Preferences::standard().set(QStringLiteral("appFolderDirectory"), value);
    }
    // Another process replaces the file the way an atomic writer does.
    void replacePreferencesFile(std::string_view bytes) {
        const fs::path temporary = configHome() / "other-writer.tmp";
        writeText(temporary, bytes);
        fs::rename(temporary, Paths::preferencesFile());
    }
};

TEST_F(PathsTest, DataRootIsCorvalenInsideTheDataHomeWhenNothingIsStored) {
    EXPECT_EQ(Paths::dataRoot(), defaultDataRoot());
    EXPECT_FALSE(fs::exists(Paths::dataRoot())) << "reading the location creates nothing";
}

TEST_F(PathsTest, StoredAbsoluteFolderMovesTheDataRoot) {
    const fs::path elsewhere = home() / "Elsewhere";
    storeAppFolderDirectory(elsewhere.string());
    EXPECT_EQ(Paths::dataRoot(), elsewhere / "Corvalen");
    EXPECT_EQ(Paths::inboxFolder(), elsewhere / "Corvalen" / "agent" / "inbox");
}

// An empty or relative stored path would resolve against the working folder, so the helper and
// the application could disagree; both count as not stored.
TEST_F(PathsTest, EmptyRelativeOrNonStringStoredValuesCountAsNotStored) {
    for (const nlohmann::json& value : {nlohmann::json(""), nlohmann::json("relative/folder"),
                                        nlohmann::json("Corvalen"), nlohmann::json(42)}) {
        storeAppFolderDirectory(value);
        EXPECT_EQ(Paths::dataRoot(), defaultDataRoot()) << value.dump();
    }
}

// Every log line asks for the root: it is read from the file once, not parsed again on each call.
// Without the application's watch (the hook helper's case) a later change is not seen.
TEST_F(PathsTest, TheRootIsReadOnceNotOnEveryCall) {
    const fs::path first = home() / "First";
    replacePreferencesFile(nlohmann::json{{"appFolderDirectory", first.string()}}.dump());
    EXPECT_EQ(Paths::dataRoot(), first / "Corvalen");
    replacePreferencesFile(nlohmann::json{{"appFolderDirectory", (home() / "Second").string()}}.dump());
    EXPECT_EQ(Paths::dataRoot(), first / "Corvalen");
    EXPECT_EQ(Paths::logsFolder(), first / "Corvalen" / "Logs");
}

// With the application's watch the root follows a change made by another process, and a file that
// can no longer be read or parsed keeps the root read before: a moment's bad read must not send the
// log, a take or a download elsewhere.
TEST_F(PathsTest, AWatchedChangeMovesTheRootAndAFailedReadKeepsIt) {
    const fs::path first = home() / "First";
    replacePreferencesFile(nlohmann::json{{"appFolderDirectory", first.string()}}.dump());
    Preferences::standard();
    EXPECT_EQ(Paths::dataRoot(), first / "Corvalen");

    replacePreferencesFile(R"({"appFolderDirectory": ")");
    ASSERT_TRUE(waitFor([] { return appLog().find(" does not parse;") != std::string::npos; }));
    EXPECT_EQ(Paths::dataRoot(), first / "Corvalen");

    const fs::path second = home() / "Second";
    replacePreferencesFile(nlohmann::json{{"appFolderDirectory", second.string()}}.dump());
    EXPECT_TRUE(waitFor([&] { return Paths::dataRoot() == second / "Corvalen"; }))
        << Paths::dataRoot().string();

    fs::remove(Paths::preferencesFile());
    EXPECT_TRUE(waitFor([&] { return Paths::dataRoot() == defaultDataRoot(); }))
        << "a file taken away is no failed read: nothing is stored any more";
}

// As a user would try it: with the data moved elsewhere, the preferences file is broken by hand while
// the application runs. The data stays where it was, and at the next change of a preference the
// broken file is kept aside and the new file still names the data folder, so the next start (and
// the hook helper) finds the data too.
TEST_F(PathsTest, APreferencesFileBrokenByHandIsKeptAsideAndTheDataStaysWhereItWas) {
    const fs::path elsewhere = home() / "Elsewhere";
    storeAppFolderDirectory(elsewhere.string());
    Paths::ensureAll();
    writeText(Paths::recordingsFolder() / "take" / "meta.json", "{}");

    const std::string broken =
        "{\n  \"appFolderDirectory\": \"" + elsewhere.string() + "\"\n  \"incognitoMode\": true\n}\n";
    writeText(Paths::preferencesFile(), broken); // in place, as an editor saves
    ASSERT_TRUE(waitFor([] { return appLog().find(" does not parse;") != std::string::npos; }));
    EXPECT_EQ(Paths::recordingsFolder(), elsewhere / "Corvalen" / "recordings");

    Preferences::standard().set(QStringLiteral("activeModeKey"), "cleanup");
    EXPECT_EQ(Paths::dataRoot(), elsewhere / "Corvalen");
    const nlohmann::json written = nlohmann::json::parse(readText(Paths::preferencesFile()));
    EXPECT_EQ(written.value("appFolderDirectory", ""), elsewhere.string());

    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(configHome()))
        if (entry.path().filename().string().starts_with("com.ostrevan.corvalen.json.unreadable-"))
            kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readText(kept[0]), broken);
    EXPECT_TRUE(fs::exists(elsewhere / "Corvalen" / "recordings" / "take" / "meta.json"));
    EXPECT_FALSE(fs::exists(defaultDataRoot() / "recordings"));
}

TEST_F(PathsTest, XdgFoldersThatAreNotAbsoluteFallBackToTheHomeFolder) {
    setenv("XDG_DATA_HOME", "relative", 1);
    setenv("XDG_CONFIG_HOME", "", 1);
    EXPECT_EQ(Paths::dataRoot(), home() / ".local/share/Corvalen");
    EXPECT_EQ(Paths::preferencesFile(), home() / ".config/com.ostrevan.corvalen.json");
}

TEST_F(PathsTest, EnsureAllCreatesTheWholeTreeAndIsIdempotent) {
    Paths::ensureAll();
    Paths::ensureAll();
    for (const char* folder :
         {"modes", "settings", "recordings", "models", "Logs", "agent", "agent/inbox", "agent/responses"})
        EXPECT_TRUE(fs::is_directory(defaultDataRoot() / folder)) << folder;
}

TEST_F(PathsTest, EnsureAllGoesOnPastAFolderItCannotCreate) {
    writeText(defaultDataRoot() / "models", "a plain file where a folder should be");
    Paths::ensureAll();
    EXPECT_TRUE(fs::is_regular_file(defaultDataRoot() / "models"));
    for (const char* folder : {"Logs", "agent", "agent/inbox", "agent/responses"})
        EXPECT_TRUE(fs::is_directory(defaultDataRoot() / folder)) << folder;
}
