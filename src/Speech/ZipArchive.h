#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>

// The members of a zip archive whose members are stored without compression (as PyTorch writes
// its checkpoints), zip64 included, as views into the archive's bytes. Throws SpeechError on a
// damaged archive or a compressed member.
std::map<std::string, std::span<const std::byte>> readStoredZipMembers(std::span<const std::byte> archive);
