#pragma once

#include "Support/Result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// minisign signatures of the release tarball, checked with libsodium. Only the pre-hashed form
// ("ED": Ed25519 over the file's BLAKE2b-512) is accepted, and both signatures must hold: the one
// over the file and the global one over that signature and its trusted comment, so neither the
// file nor the comment can be changed or swapped. Plain C++; any thread.
namespace UpdateSignature {

struct PublicKey {
    std::array<std::uint8_t, 8> keyId{};
    std::array<std::uint8_t, 32> key{};
};

// The key from a minisign ".pub" file's text or from its base64 line alone; none when it is not
// an Ed25519 minisign key.
std::optional<PublicKey> parsePublicKey(std::string_view text);

// The key id as minisign prints it (upper-case hex, most significant byte first).
std::string keyIdText(const PublicKey& key);

// Checks the file against the signature file's text. Fails with a sentence for the user:
// "The download isn’t signed." (unreadable signature, or not the pre-hashed form),
// "Verification isn’t available on this computer." (libsodium unusable),
// "The download isn’t signed by Corvalen." (another key, or a signature that does not hold).
Result<void> verify(const std::filesystem::path& file, std::string_view signature, const PublicKey& key);

inline constexpr int errorCode = 40;

} // namespace UpdateSignature
