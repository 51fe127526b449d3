#include "Agent/AgentFiles.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <random>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void fillRandom(unsigned char* bytes, size_t count) {
    size_t filled = 0;
    while (filled < count) {
        const ssize_t n = ::getrandom(bytes + filled, count - filled, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        filled += static_cast<size_t>(n);
    }
    // getrandom only fails on kernels older than 3.17; the ID must still be unique per event.
    if (filled < count) {
        std::random_device device;
        for (size_t i = filled; i < count; ++i)
            bytes[i] = static_cast<unsigned char>(device());
    }
}

void makePrivateFolder(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::create_directories(folder.parent_path(), ignored);
    if (::mkdir(folder.c_str(), 0700) == 0)
        return;
    // Already there (perhaps made by the folder tree's general set-up with the umask's mode): a
    // real folder of ours loses group and other access; a link or somebody else's is left alone.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
        (info.st_mode & 077) != 0)
        ::chmod(folder.c_str(), info.st_mode & 0700);
}

} // namespace

namespace AgentFiles {

std::string newRequestId() {
    unsigned char bytes[16];
    fillRandom(bytes, sizeof bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string id;
    id.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            id.push_back('-');
        id.push_back(digits[bytes[i] >> 4]);
        id.push_back(digits[bytes[i] & 0x0F]);
    }
    return id;
}

bool isRequestFileName(std::string_view name) {
    static constexpr std::string_view extension = ".json";
    if (name.size() != 36 + extension.size() || name.substr(36) != extension)
        return false;
    for (size_t i = 0; i < 36; ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? name[i] != '-' : !isHexDigit(name[i]))
            return false;
    }
    return true;
}

std::string requestIdOf(std::string_view name) {
    return std::string(name.substr(0, name.size() - 5));
}

bool nestsDeeperThan(std::string_view json, size_t limit) {
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            if (c == '\\')
                ++i; // the escaped character, a quote included, belongs to the string
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

std::filesystem::path requestFile(const std::filesystem::path& agentFolder, const std::string& id) {
    return agentFolder / "inbox" / (id + ".json");
}

std::filesystem::path responseFile(const std::filesystem::path& agentFolder, const std::string& id) {
    return agentFolder / "responses" / (id + ".json");
}

void ensurePrivateFolders(const std::filesystem::path& agentFolder) {
    makePrivateFolder(agentFolder);
    makePrivateFolder(agentFolder / "inbox");
    makePrivateFolder(agentFolder / "responses");
}

} // namespace AgentFiles
