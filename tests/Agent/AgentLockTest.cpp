#include "Agent/AgentLock.h"
#include "Agent/AgentFiles.h"
#include "Harness/TestEnvironment.h"
#include "Persistence/Paths.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

class AgentLockTest : public TestEnvironment {};

TEST_F(AgentLockTest, AcquireHoldsTheLockUntilReleasedAndRefusesASecondHolder) {
    EXPECT_FALSE(AgentLock::isHeld());
    EXPECT_FALSE(fs::exists(Paths::agentFolder())) << "probing creates nothing";

    const std::optional<int> lock = AgentLock::acquire();
    ASSERT_TRUE(lock);
    EXPECT_TRUE(AgentLock::isHeld());
    EXPECT_TRUE(::fcntl(*lock, F_GETFD) & FD_CLOEXEC) << "a child process must not inherit the lock";
    EXPECT_EQ(fs::file_size(Paths::agentFolder() / "enabled"), 0u);
    EXPECT_FALSE(AgentLock::acquire()) << "another instance";

    AgentLock::release(*lock);
    EXPECT_FALSE(AgentLock::isHeld());
}

TEST_F(AgentLockTest, AgentFoldersArePrivateToTheUser) {
    fs::create_directories(Paths::inboxFolder());
    ::chmod(Paths::agentFolder().c_str(), 0755);
    ::chmod(Paths::inboxFolder().c_str(), 0775);
    const std::optional<int> lock = AgentLock::acquire();
    ASSERT_TRUE(lock);
    for (const fs::path& folder : {Paths::agentFolder(), Paths::inboxFolder(), Paths::responsesFolder()}) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
    AgentLock::release(*lock);
}

// A helper's probe holds a shared lock for an instant; starting then must not count as another
// instance holding the bridge.
TEST_F(AgentLockTest, AcquireWaitsOutAShortSharedProbeButNotALongOne) {
    AgentFiles::ensurePrivateFolders(Paths::agentFolder());
    const fs::path lockFile = Paths::agentFolder() / "enabled";
    const auto holdShared = [&](std::chrono::milliseconds howLong) {
        const int fd = ::open(lockFile.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        ::flock(fd, LOCK_SH);
        return std::thread([fd, howLong] {
            std::this_thread::sleep_for(howLong);
            ::close(fd);
        });
    };

    std::thread probe = holdShared(std::chrono::milliseconds(60));
    const std::optional<int> lock = AgentLock::acquire();
    probe.join();
    ASSERT_TRUE(lock);
    AgentLock::release(*lock);

    std::thread longHolder = holdShared(std::chrono::milliseconds(1500));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(AgentLock::acquire());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
    longHolder.join();
}

TEST_F(AgentLockTest, RequestIdsAndTheNamesEitherSideReads) {
    const std::string id = AgentFiles::newRequestId();
    EXPECT_TRUE(AgentFiles::isRequestFileName(id + ".json")) << id;
    EXPECT_EQ(id[14], '4') << "version 4";
    EXPECT_NE(id, AgentFiles::newRequestId());
    for (char c : id)
        EXPECT_TRUE(c == '-' || std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << id;

    EXPECT_TRUE(AgentFiles::isRequestFileName("0d6b5c1e-2f4a-4b8c-9d3e-7a1b2c3d4e5f.json"));
    for (const char* name :
         {"0D6B5C1E-2F4A-4B8C-9D3E-7A1B2C3D4E5F.json.tmp", ".0D6B5C1E-2F4A-4B8C-9D3E-7A1B2C3D4E5F.json.x1",
          "0D6B5C1E2F4A4B8C9D3E7A1B2C3D4E5F0000.json", "notes.json", "../../etc/passwd.json",
          "0D6B5C1E-2F4A-4B8C-9D3E-7A1B2C3D4E5G.json"})
        EXPECT_FALSE(AgentFiles::isRequestFileName(name)) << name;
}
