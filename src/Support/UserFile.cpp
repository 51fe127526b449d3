#include "Support/UserFile.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace UserFile {

Contents read(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        // A missing folder on the way (or a plain file standing for one) means no file either.
        return {std::nullopt, errno == ENOENT || errno == ENOTDIR ? 0 : errno};
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int saved = errno;
            ::close(fd);
            return {std::nullopt, saved};
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return {std::move(bytes), 0};
}

Result<fs::path> keepAside(const fs::path& file) {
    const long long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string stem = file.string() + ".unreadable-" + std::to_string(seconds);
    for (int n = 1; n <= 100; ++n) {
        const std::string aside = n == 1 ? stem : stem + "-" + std::to_string(n);
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
            return fs::path(aside);
        if (errno == EEXIST)
            continue;
        if (errno != EINVAL && errno != ENOSYS)
            return CorvalenError::fromErrno(errno, "Could not keep " + file.string() + " aside");
        // The file system cannot refuse to replace; look first instead.
        std::error_code ignored;
        if (fs::exists(fs::symlink_status(aside, ignored)))
            continue;
        if (::rename(file.c_str(), aside.c_str()) == 0)
            return fs::path(aside);
        return CorvalenError::fromErrno(errno, "Could not keep " + file.string() + " aside");
    }
    return CorvalenError::fromErrno(EEXIST, "Could not keep " + file.string() + " aside");
}

} // namespace UserFile
