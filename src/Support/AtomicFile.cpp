#include "Support/AtomicFile.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool writeAll(int fd, std::string_view bytes) {
    const char* data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

std::string randomSuffix() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix(8, 'x');
    for (char& c : suffix)
        c = letters[generator() % (sizeof letters - 1)];
    return suffix;
}

} // namespace

namespace AtomicFile {

Result<void> write(const std::filesystem::path& target, std::string_view bytes, std::optional<mode_t> mode) {
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    // A leading dot keeps the temporary file out of folder listings that skip hidden names.
    std::string pattern;
    int fd = -1;
    // Created with O_EXCL and mode 0666 so the user's umask applies, as for any file they save
    // (mkstemp would force 0600, and changing the umask is not thread-safe).
    for (int attempt = 0; fd < 0; ++attempt) {
        // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict inside std::string's
        // _M_replace for `"." + name` (GCC bug 105329), which warnings-as-errors makes fatal.
        std::string name = ".";
        name += target.filename().string();
        name += '.';
        name += randomSuffix();
        pattern = (folder / name).string();
        fd = ::open(pattern.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt > 100))
            return CorvalenError::fromErrno(errno, "Could not create a file in " + folder.string());
    }

    auto fail = [&](const std::string& what) {
        const int saved = errno;
        ::close(fd);
        ::unlink(pattern.c_str());
        return CorvalenError::fromErrno(saved, what + " " + target.string());
    };
    if (mode && ::fchmod(fd, *mode) != 0)
        return fail("Could not set the permissions of");
    if (!writeAll(fd, bytes))
        return fail("Could not write");
    if (::fsync(fd) != 0)
        return fail("Could not flush");
    if (::close(fd) != 0) {
        const int saved = errno;
        ::unlink(pattern.c_str());
        return CorvalenError::fromErrno(saved, "Could not write " + target.string());
    }
    if (::rename(pattern.c_str(), target.c_str()) != 0) {
        const int saved = errno;
        ::unlink(pattern.c_str());
        return CorvalenError::fromErrno(saved, "Could not replace " + target.string());
    }
    return {};
}

} // namespace AtomicFile
