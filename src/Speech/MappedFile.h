#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>

// A read-only memory map of a whole file. Model weights are used straight from the map, so the
// object is held by shared_ptr for as long as any tensor view into it lives.
class MappedFile {
public:
    // Throws SpeechError when the file cannot be opened or mapped.
    static std::shared_ptr<const MappedFile> open(const std::filesystem::path& path);

    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::span<const std::byte> bytes() const { return {m_data, m_size}; }

    // Drops the whole pages inside `range` from the process's memory; the content is unchanged
    // (the map is private and read-only, so a later read fetches the pages again).
    void dropPages(std::span<const std::byte> range) const;

private:
    MappedFile(const std::byte* data, std::size_t size) : m_data(data), m_size(size) {}

    const std::byte* m_data = nullptr;
    std::size_t m_size = 0;
};
