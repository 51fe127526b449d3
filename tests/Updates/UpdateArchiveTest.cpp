/*
 * Tests unpacking release tarballs built by the fixture script, and the version check on the
 * unpacked release.json. Each test unpacks into the "unpacked" folder under home. The hostile
 * tarballs aim their entries at a sibling "outside" folder that holds a canary file. Snapshots of
 * "outside" taken with treeOf before and after each unpack show that nothing escaped. unpack
 * reduces each outcome to a string, so the table rows can be compared directly.
 */
#include "Updates/UpdateArchive.h"
#include "Harness/TestEnvironment.h"
#include "Updates/ReleaseManifest.h"
#include "Updates/UpdateFixtures.h"

#include <gtest/gtest.h>

using namespace UpdateFixtures;

namespace {

// The expected sentences are compared exactly, including the typographic apostrophe.
constexpr char unreadable[] = "The download couldn’t be opened as an archive.";
constexpr char refused[] = "The download holds files Corvalen won’t install.";

class UpdateArchiveTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        outside = home() / "outside";
        std::filesystem::create_directories(outside);
        writeText(outside / "canary", "still here\n");
        into = home() / "unpacked";
        std::filesystem::create_directories(into);
    }
    // Returns "unpacked", the error's sentence, or "tarball not made" when the script fails. No
    // row expects "tarball not made", so a broken fixture shows up as a mismatch.
    std::string unpack(const std::string& kind) {
        const std::filesystem::path tarball = home() / (kind + ".tar.xz");
        if (!makeTarball(kind, tarball, "2.0", outside))
            return "tarball not made";
        const Result<std::filesystem::path> result = UpdateArchive::unpack(tarball, into);
        return result ? "unpacked" : result.error().sentence;
    }

    std::filesystem::path outside;
    std::filesystem::path into;
};

TEST_F(UpdateArchiveTest, unpacksAReleaseWithItsModes) {
    ASSERT_EQ(unpack("good"), "unpacked");
    const std::filesystem::path top = into / "Corvalen";
    // The owner's execute bit must survive unpacking on the program.
    EXPECT_EQ(std::filesystem::status(top / "bin/corvalen").permissions() &
                  std::filesystem::perms::owner_exec,
              std::filesystem::perms::owner_exec);
    // The first 13 characters are exactly "Corvalen 2.0\n": 8 letters, a blank, "2.0" and the
    // newline.
    EXPECT_EQ(readText(top / "share/corvalen/notes.txt").substr(0, 13), "Corvalen 2.0\n");
    EXPECT_TRUE(ReleaseManifest::checkVersion(top, "2.0"));
}

// Each hostile archive is refused, and nothing lands outside the unpack folder.
TEST_F(UpdateArchiveTest, refusesWhatScriptsReleaseNeverWrites) {
    const std::vector<std::pair<std::string, const char*>> rows{
        {"dotdot", refused},
        {"absolute", refused},
        {"symlink", refused},
        {"hardlink", refused},
        {"device", refused},
        {"fifo", refused},
        {"setuid", refused},
        {"setgid", refused},
        {"bomb", refused},
        {"other-top", refused},
        {"no-binary", refused},
        {"binary-not-executable", refused},
        {"not-an-archive", unreadable},
        {"truncated", unreadable},
    };
    // The snapshot is taken once. Every row must leave "outside" exactly as it was, whatever an
    // earlier row tried.
    const auto before = treeOf(outside);
    for (const auto& [kind, expected] : rows) {
        // Each row gets an empty unpack folder, so what one row left behind cannot affect the
        // next.
        std::filesystem::remove_all(into);
        std::filesystem::create_directories(into);
        EXPECT_EQ(unpack(kind), expected) << kind;
        EXPECT_EQ(treeOf(outside), before) << kind;
        EXPECT_FALSE(std::filesystem::exists(home() / "x")) << kind;
    }
}

TEST_F(UpdateArchiveTest, versionMustBeTheAnnouncedOne) {
    ASSERT_EQ(unpack("good"), "unpacked");
    const std::filesystem::path top = into / "Corvalen";
    struct Row {
        const char* expected;
        const char* verdict;
    };
    // The version must match exactly. "2.0" is not "2.0.0", and an empty announced version also
    // fails, giving the sentence that ends in "announced .".
    for (const Row& row : {Row{"2.0", "ok"}, Row{"2.0.0", "The download is 2.0, not the announced 2.0.0."},
                           Row{"", "The download is 2.0, not the announced ."}}) {
        const Result<void> result = ReleaseManifest::checkVersion(top, row.expected);
        EXPECT_EQ(result ? std::string("ok") : result.error().sentence, row.verdict) << row.expected;
    }
    // release.json is overwritten with an empty file, a number as the version, an array, and text
    // that is not JSON. All four count as having no version.
    for (const char* manifest : {"", "{\"version\": 2}", "[\"2.0\"]", "not json"}) {
        writeText(top / "release.json", manifest);
        const Result<void> result = ReleaseManifest::checkVersion(top, "2.0");
        ASSERT_FALSE(result) << manifest;
        EXPECT_EQ(result.error().sentence, "The download has no version number.") << manifest;
    }
}

} // namespace
