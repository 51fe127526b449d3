#include "Updates/UpdateArchive.h"

#include "Support/CVLog.h"
#include "Updates/UpdateSignature.h"

#include <archive.h>
#include <archive_entry.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace {

constexpr char unreadable[] = "The download couldn’t be opened as an archive.";
constexpr char refused[] = "The download holds files Corvalen won’t install.";
constexpr std::size_t readBlock = 1 << 20;

struct ReaderFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

CorvalenError failure(const char* sentence, const std::string& detail) {
    CVLog::emit("update archive: " + detail, true);
    return CorvalenError{UpdateSignature::errorCode, sentence};
}

// Whether the entry's name is "Corvalen" or a path inside it, made only of plain names.
bool isInsideTopFolder(std::string_view name) {
    if (name.empty() || name.front() == '/')
        return false;
    if (name.back() == '/')
        name.remove_suffix(1);
    bool first = true;
    while (true) {
        const std::size_t slash = name.find('/');
        const std::string_view piece = name.substr(0, slash);
        if (piece.empty() || piece == "." || piece == "..")
            return false;
        if (first && piece != UpdateArchive::topFolder)
            return false;
        first = false;
        if (slash == std::string_view::npos)
            return true;
        name.remove_prefix(slash + 1);
    }
}

std::uint64_t freeBytes(const std::filesystem::path& folder) {
    struct statvfs volume {};
    if (statvfs(folder.c_str(), &volume) != 0)
        return 0;
    return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
}

} // namespace

namespace UpdateArchive {

Result<std::filesystem::path> unpack(const std::filesystem::path& archivePath,
                                     const std::filesystem::path& into) {
    std::unique_ptr<archive, ReaderFree> reader(archive_read_new());
    std::unique_ptr<archive, WriterFree> writer(archive_write_disk_new());
    if (!reader || !writer)
        return failure(unreadable, "libarchive could not start");
    // Only what scripts/release writes: a tar stream, xz-compressed (or not compressed at all).
    archive_read_support_filter_xz(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_gnutar(reader.get());
    // Names are checked below as well; these flags are libarchive's own guard against the same.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_PERM |
                                                     ARCHIVE_EXTRACT_TIME);
    if (archive_read_open_filename(reader.get(), archivePath.c_str(), readBlock) != ARCHIVE_OK)
        return failure(unreadable,
                       archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "open");

    const std::uint64_t budget = std::min(maxUnpackedBytes, freeBytes(into));
    std::uint64_t total = 0;
    std::size_t entries = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK) {
            const char* detail = archive_error_string(reader.get());
            return failure(unreadable, detail ? detail : "bad header");
        }
        ++entries;
        const char* rawName = archive_entry_pathname(entry);
        const std::string name = rawName ? rawName : "";
        const mode_t type = archive_entry_filetype(entry);
        const mode_t mode = archive_entry_mode(entry);
        if (!isInsideTopFolder(name))
            return failure(refused, "entry outside " + std::string(topFolder) + ": " + name);
        if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) ||
            archive_entry_symlink(entry))
            return failure(refused, "entry not a plain file or folder: " + name);
        if (mode & (S_ISUID | S_ISGID))
            return failure(refused, "setuid or setgid entry: " + name);
        const la_int64_t size = archive_entry_size(entry);
        if (size < 0 || static_cast<std::uint64_t>(size) > budget - total)
            return failure(refused, "unpacked size over " + std::to_string(budget) + " bytes at " + name);
        total += static_cast<std::uint64_t>(size);

        // Written under `into` by full path: the process's working directory is never changed.
        archive_entry_set_pathname(entry, (into / name).c_str());
        archive_entry_set_perm(entry, type == AE_IFDIR || (mode & S_IXUSR) ? 0755 : 0644);
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            return failure(unreadable,
                           archive_error_string(writer.get()) ? archive_error_string(writer.get()) : name);
        if (type == AE_IFREG && size > 0) {
            const void* block = nullptr;
            size_t length = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int read = archive_read_data_block(reader.get(), &block, &length, &offset);
                if (read == ARCHIVE_EOF)
                    break;
                if (read != ARCHIVE_OK) {
                    const char* detail = archive_error_string(reader.get());
                    return failure(unreadable, detail ? detail : "bad data");
                }
                if (archive_write_data_block(writer.get(), block, length, offset) != ARCHIVE_OK) {
                    const char* detail = archive_error_string(writer.get());
                    return failure(unreadable, detail ? detail : "write failed");
                }
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            return failure(unreadable,
                           archive_error_string(writer.get()) ? archive_error_string(writer.get()) : name);
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        return failure(unreadable, "closing the unpacked files failed");
    if (entries == 0)
        return failure(unreadable, "no entries");

    const std::filesystem::path top = into / topFolder;
    struct stat program {};
    const std::filesystem::path binary = top / "bin" / "corvalen";
    if (lstat(binary.c_str(), &program) != 0 || !S_ISREG(program.st_mode) || !(program.st_mode & S_IXUSR))
        return failure(refused, "no executable bin/corvalen");
    return top;
}

} // namespace UpdateArchive
