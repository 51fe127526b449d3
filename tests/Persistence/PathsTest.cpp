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

TEST_F(PathsTest, DataRootFollowsAChangeMadeByAnotherProcessToThePreferencesFile) {
    const fs::path elsewhere = home() / "Moved";
    writeText(configHome() / "com.ostrevan.corvalen.json",
              nlohmann::json{{"appFolderDirectory", elsewhere.string()}}.dump());
    EXPECT_EQ(Paths::dataRoot(), elsewhere / "Corvalen");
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
