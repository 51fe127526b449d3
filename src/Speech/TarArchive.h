#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>

// The regular files of an uncompressed tar archive (ustar, GNU long names, pax paths), as views
// into the archive's bytes. Names lose a leading "./". Throws SpeechError on a damaged archive.
std::map<std::string, std::span<const std::byte>> readTarMembers(std::span<const std::byte> archive);
