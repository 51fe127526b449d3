#pragma once

#include "Support/Result.h"

#include <cstdint>
#include <filesystem>

// Unpacks a release tarball (.tar.xz) with libarchive, refusing anything but what scripts/release
// makes: folders and plain files under one top folder "Corvalen", with no ".." or absolute names,
// no links, devices or pipes, no setuid or setgid bits, at most 4 GB in all and no more than the
// target's volume has free, and an executable "bin/corvalen". Plain C++; any thread (never
// changes the working directory).
namespace UpdateArchive {

inline constexpr char topFolder[] = "Corvalen";
inline constexpr std::uint64_t maxUnpackedBytes = 4ull * 1000 * 1000 * 1000;

// Unpacks the archive into `into` (an existing, empty, private folder) and returns the unpacked
// top folder (`into`/Corvalen). Fails with "The download couldn’t be opened as an archive." when it
// cannot be read, or "The download holds files Corvalen won’t install." for anything refused; what
// was written by then stays in `into` for the caller to remove.
Result<std::filesystem::path> unpack(const std::filesystem::path& archive, const std::filesystem::path& into);

} // namespace UpdateArchive
