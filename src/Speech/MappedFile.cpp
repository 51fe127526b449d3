#include "Speech/MappedFile.h"

#include "Speech/SpeechError.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

std::shared_ptr<const MappedFile> MappedFile::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw SpeechError("The model file " + path.string() + " could not be opened (" +
                          std::strerror(errno) + ").");
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw SpeechError("The model file " + path.string() + " is not a regular file.");
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    if (size == 0) {
        ::close(fd);
        throw SpeechError("The model file " + path.string() + " is empty.");
    }
    void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (data == MAP_FAILED) {
        throw SpeechError("The model file " + path.string() + " could not be mapped (" +
                          std::strerror(errno) + ").");
    }
    return std::shared_ptr<const MappedFile>(new MappedFile(static_cast<const std::byte*>(data), size));
}

MappedFile::~MappedFile() {
    munmap(const_cast<std::byte*>(m_data), m_size);
}

void MappedFile::dropPages(std::span<const std::byte> range) const {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(range.data());
    const auto end = begin + range.size();
    const auto mapBegin = reinterpret_cast<std::uintptr_t>(m_data);
    if (begin < mapBegin || end > mapBegin + m_size)
        return;
    const std::uintptr_t first = (begin + page - 1) / page * page, last = end / page * page;
    if (last > first)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}
