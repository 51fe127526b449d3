#include "Agent/AgentLock.h"

#include "Agent/AgentFiles.h"
#include "Persistence/Paths.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr auto probeRetryWindow = std::chrono::milliseconds(250);
constexpr auto probeRetryPause = std::chrono::milliseconds(5);

std::filesystem::path lockFile(const std::filesystem::path& agentFolder) {
    return agentFolder / "enabled";
}

} // namespace

namespace AgentLock {

std::optional<int> acquire(const std::filesystem::path& agentFolder) {
    AgentFiles::ensurePrivateFolders(agentFolder);
    const int fd = ::open(lockFile(agentFolder).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::nullopt;
    const auto giveUp = std::chrono::steady_clock::now() + probeRetryWindow;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= giveUp) {
            ::close(fd);
            return std::nullopt;
        }
        std::this_thread::sleep_for(probeRetryPause);
    }
    return fd;
}

std::optional<int> acquire() {
    return acquire(Paths::agentFolder());
}

void release(int descriptor) {
    ::flock(descriptor, LOCK_UN);
    ::close(descriptor);
}

bool isHeld(const std::filesystem::path& agentFolder) {
    const int fd = ::open(lockFile(agentFolder).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
        ::close(fd);
        return false;
    }
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

bool isHeld() {
    return isHeld(Paths::agentFolder());
}

} // namespace AgentLock
