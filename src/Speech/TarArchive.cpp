#include "Speech/TarArchive.h"

#include "Speech/SpeechError.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

namespace {

constexpr std::size_t blockSize = 512;

std::string_view field(std::span<const std::byte> header, std::size_t offset, std::size_t length) {
    const auto* begin = reinterpret_cast<const char*>(header.data()) + offset;
    const std::size_t end = std::string_view(begin, length).find('\0');
    return std::string_view(begin, end == std::string_view::npos ? length : end);
}

std::uint64_t sizeField(std::span<const std::byte> header) {
    const auto* raw = reinterpret_cast<const unsigned char*>(header.data()) + 124;
    if (raw[0] & 0x80) {
        // Base-256 form, used by GNU tar for members of 8 GiB and more.
        std::uint64_t value = 0;
        for (int i = 1; i < 12; ++i) {
            if (value >> 56)
                throw SpeechError("The model archive is damaged (a member size is too large).");
            value = (value << 8) | raw[i];
        }
        return value;
    }
    std::uint64_t value = 0;
    for (int i = 0; i < 12 && raw[i] != 0 && raw[i] != ' '; ++i) {
        if (raw[i] < '0' || raw[i] > '7' || (value >> 60))
            throw SpeechError("The model archive is damaged (a member size is not a number).");
        value = value * 8 + (raw[i] - '0');
    }
    return value;
}

bool checksumMatches(std::span<const std::byte> header) {
    std::uint64_t expected = 0;
    bool digits = false;
    for (int i = 148; i < 156; ++i) {
        const auto c = static_cast<unsigned char>(header[i]);
        if (c >= '0' && c <= '7') {
            expected = expected * 8 + (c - '0');
            digits = true;
        } else if (digits) {
            break;
        }
    }
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < blockSize; ++i)
        sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
    return digits && sum == expected;
}

std::optional<std::string> paxPath(std::span<const std::byte> data) {
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    std::optional<std::string> path;
    while (!text.empty()) {
        const std::size_t space = text.find(' ');
        if (space == std::string_view::npos)
            break;
        std::size_t length = 0;
        for (char c : text.substr(0, space)) {
            if (c < '0' || c > '9')
                return path;
            length = length * 10 + static_cast<std::size_t>(c - '0');
        }
        if (length <= space + 1 || length > text.size())
            return path;
        const std::string_view record = text.substr(space + 1, length - space - 2);
        if (record.starts_with("path="))
            path = std::string(record.substr(5));
        text.remove_prefix(length);
    }
    return path;
}

std::string normalised(std::string name) {
    while (name.starts_with("./"))
        name.erase(0, 2);
    return name;
}

} // namespace

std::map<std::string, std::span<const std::byte>> readTarMembers(std::span<const std::byte> archive) {
    std::map<std::string, std::span<const std::byte>> members;
    std::optional<std::string> longName;
    std::size_t offset = 0;
    while (true) {
        if (offset + blockSize > archive.size())
            throw SpeechError("The model archive is truncated.");
        const auto header = archive.subspan(offset, blockSize);
        if (std::all_of(header.begin(), header.end(), [](std::byte b) { return b == std::byte{0}; }))
            break;
        if (!checksumMatches(header))
            throw SpeechError("The model archive is damaged (a header checksum does not match).");
        const std::uint64_t size = sizeField(header);
        const std::size_t dataOffset = offset + blockSize;
        if (size > archive.size() - dataOffset)
            throw SpeechError("The model archive is truncated.");
        const auto data = archive.subspan(dataOffset, static_cast<std::size_t>(size));
        const char type = static_cast<char>(header[156]);

        if (type == 'L') {
            longName = std::string(field(data, 0, data.size()));
        } else if (type == 'x') {
            if (auto path = paxPath(data))
                longName = *path;
        } else {
            std::string name;
            if (longName) {
                name = *longName;
            } else {
                const std::string_view prefix = field(header, 345, 155);
                name = std::string(field(header, 0, 100));
                if (field(header, 257, 5) == "ustar" && !prefix.empty())
                    name = std::string(prefix) + "/" + name;
            }
            longName.reset();
            if (type == '0' || type == '\0')
                members[normalised(name)] = data;
        }
        const std::uint64_t padded = (size + blockSize - 1) / blockSize * blockSize;
        offset = dataOffset + static_cast<std::size_t>(padded);
    }
    return members;
}
