#pragma once

#include "Support/Result.h"

#include <filesystem>
#include <optional>
#include <string>

// Files the user owns (preferences, settings, the list of added models) are never replaced once
// they could not be understood: reading tells a missing file from one that exists but cannot be
// read, and a file that does not parse is moved aside before anything new takes its name. Plain
// C++; safe from any thread.
namespace UserFile {

// What reading a file gave: its bytes; or, when it exists but could not be read (permissions, a
// read error, a folder or a looping link in its place), the errno. A missing file gives neither.
struct Contents {
    std::optional<std::string> bytes;
    int error = 0;
};

Contents read(const std::filesystem::path& file);

// Renames the file to "<name>.unreadable-<seconds since 1970>", or with "-2", "-3"… appended when
// that name is taken: a copy kept a moment ago is never replaced. Gives the new path, or the
// failure with the errno as its code (ENOENT when the file is already gone).
Result<std::filesystem::path> keepAside(const std::filesystem::path& file);

} // namespace UserFile
