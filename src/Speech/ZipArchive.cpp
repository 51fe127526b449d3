#include "Speech/ZipArchive.h"

#include "Speech/SpeechError.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

class Reader {
public:
    explicit Reader(std::span<const std::byte> bytes) : m_bytes(bytes) {}

    std::uint64_t read(std::size_t offset, int width) const {
        if (offset > m_bytes.size() || static_cast<std::size_t>(width) > m_bytes.size() - offset)
            throw SpeechError("The model's weights file is truncated.");
        std::uint64_t value = 0;
        for (int i = width - 1; i >= 0; --i)
            value = (value << 8) | static_cast<std::uint8_t>(m_bytes[offset + static_cast<std::size_t>(i)]);
        return value;
    }
    std::uint16_t u16(std::size_t offset) const { return static_cast<std::uint16_t>(read(offset, 2)); }
    std::uint32_t u32(std::size_t offset) const { return static_cast<std::uint32_t>(read(offset, 4)); }
    std::uint64_t u64(std::size_t offset) const { return read(offset, 8); }

    std::span<const std::byte> slice(std::uint64_t offset, std::uint64_t length) const {
        if (offset > m_bytes.size() || length > m_bytes.size() - offset)
            throw SpeechError("The model's weights file is truncated.");
        return m_bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    }
    std::size_t size() const { return m_bytes.size(); }

private:
    std::span<const std::byte> m_bytes;
};

constexpr std::uint32_t endSignature = 0x06054b50;
constexpr std::uint32_t end64Signature = 0x06064b50;
constexpr std::uint32_t end64LocatorSignature = 0x07064b50;
constexpr std::uint32_t centralSignature = 0x02014b50;
constexpr std::uint32_t localSignature = 0x04034b50;

} // namespace

std::map<std::string, std::span<const std::byte>> readStoredZipMembers(std::span<const std::byte> archive) {
    const Reader in(archive);
    if (in.size() < 22)
        throw SpeechError("The model's weights file is not a PyTorch checkpoint.");
    // The end record sits in the last 64 KiB + 22 bytes (its comment is at most 65535 bytes).
    std::size_t end = in.size() - 22;
    const std::size_t lowest = in.size() > 65557 ? in.size() - 65557 : 0;
    while (in.u32(end) != endSignature) {
        if (end == lowest)
            throw SpeechError("The model's weights file is truncated or not a PyTorch checkpoint.");
        --end;
    }
    std::uint64_t count = in.u16(end + 10);
    std::uint64_t directorySize = in.u32(end + 12);
    std::uint64_t directoryOffset = in.u32(end + 16);
    if (end >= 20 && in.u32(end - 20) == end64LocatorSignature) {
        const std::uint64_t end64 = in.u64(end - 20 + 8);
        if (in.u32(static_cast<std::size_t>(std::min<std::uint64_t>(end64, in.size()))) != end64Signature)
            throw SpeechError("The model's weights file is damaged (zip64 record missing).");
        count = in.u64(static_cast<std::size_t>(end64) + 32);
        directorySize = in.u64(static_cast<std::size_t>(end64) + 40);
        directoryOffset = in.u64(static_cast<std::size_t>(end64) + 48);
    }
    in.slice(directoryOffset, directorySize);

    std::map<std::string, std::span<const std::byte>> members;
    std::size_t at = static_cast<std::size_t>(directoryOffset);
    for (std::uint64_t i = 0; i < count; ++i) {
        if (in.u32(at) != centralSignature)
            throw SpeechError("The model's weights file is damaged (bad directory entry).");
        const std::uint16_t method = in.u16(at + 10);
        std::uint64_t compressed = in.u32(at + 20);
        std::uint64_t uncompressed = in.u32(at + 24);
        const std::uint16_t nameLength = in.u16(at + 28);
        const std::uint16_t extraLength = in.u16(at + 30);
        const std::uint16_t commentLength = in.u16(at + 32);
        std::uint64_t localOffset = in.u32(at + 42);
        const auto nameBytes = in.slice(at + 46, nameLength);
        std::string name(reinterpret_cast<const char*>(nameBytes.data()), nameBytes.size());

        // The zip64 extra field holds, in this order, only those values whose 32-bit field is full.
        std::size_t extra = at + 46 + nameLength;
        const std::size_t extraEnd = extra + extraLength;
        while (extra + 4 <= extraEnd) {
            const std::uint16_t id = in.u16(extra);
            const std::uint16_t length = in.u16(extra + 2);
            if (id == 0x0001) {
                std::size_t value = extra + 4;
                if (uncompressed == 0xffffffffu) {
                    uncompressed = in.u64(value);
                    value += 8;
                }
                if (compressed == 0xffffffffu) {
                    compressed = in.u64(value);
                    value += 8;
                }
                if (localOffset == 0xffffffffu)
                    localOffset = in.u64(value);
            }
            extra += 4u + length;
        }
        if (method != 0 || compressed != uncompressed)
            throw SpeechError("The model's weights file uses compression, which is not supported.");
        if (in.u32(static_cast<std::size_t>(std::min<std::uint64_t>(localOffset, in.size()))) !=
            localSignature)
            throw SpeechError("The model's weights file is damaged (bad member header).");
        const std::uint64_t dataOffset = localOffset + 30 +
                                         in.u16(static_cast<std::size_t>(localOffset) + 26) +
                                         in.u16(static_cast<std::size_t>(localOffset) + 28);
        members[name] = in.slice(dataOffset, uncompressed);
        at += 46u + nameLength + extraLength + commentLength;
    }
    return members;
}
