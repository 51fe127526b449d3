/*
 * Parses minisign signature and public key texts and checks a downloaded file against them with
 * libsodium. verify() parses the signature text into key id, file signature, trusted comment and
 * global signature, refuses a key id other than the public key's, hashes the file in chunks, then
 * checks the file signature over that hash and the global signature over the file signature
 * followed by the comment. Every failure carries UpdateSignature::errorCode with a sentence meant
 * for the user. Both public parsers that need libsodium call sodium_init first and turn its
 * failure into a refusal or none.
 */
#include "Updates/UpdateSignature.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sodium.h>
#include <vector>

namespace {

constexpr char notSigned[] = "The download isn’t signed.";
constexpr char notAvailable[] = "Verification isn’t available on this computer.";
constexpr char notOurs[] = "The download isn’t signed by Corvalen.";
constexpr char trustedPrefix[] = "trusted comment: ";
// Read size for hashing, 1 MiB, so memory use stays the same whatever the download's size.
constexpr std::size_t fileChunk = 1 << 20;

CorvalenError refusal(const char* sentence) {
    return CorvalenError{UpdateSignature::errorCode, sentence};
}

// Decodes standard base64 with padding; no characters are ignored, so embedded spaces or line
// breaks make it fail.
std::optional<std::vector<std::uint8_t>> fromBase64(std::string_view text) {
    // Decoded data is always shorter than its base64 text, so the text's length is enough room.
    std::vector<std::uint8_t> bytes(text.size());
    std::size_t length = 0;
    const char* end = nullptr;
    // The end check refuses text with anything after the base64 that the decoder stopped at,
    // instead of accepting a valid prefix.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

// Strips spaces and tabs at both ends and a carriage return at the end, so files with CRLF line
// endings parse like LF ones.
std::string_view trimmed(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove_prefix(1);
    return line;
}

// The lines of a text file, line feeds removed (a last line without one counts).
std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    // An empty text gives no lines; "a\nb" and "a\nb\n" both give two, since the loop ends when
    // nothing is left after a final line feed.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The four parts of a minisign signature file, binary fields already decoded.
struct ParsedSignature {
    std::array<std::uint8_t, 8> keyId{};
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    std::string trustedComment;
    std::array<std::uint8_t, crypto_sign_BYTES> globalSignature{};
};

std::optional<ParsedSignature> parseSignature(std::string_view text) {
    const std::vector<std::string_view> lines = linesOf(text);
    if (lines.size() < 4 || !trimmed(lines[0]).starts_with("untrusted comment:"))
        return std::nullopt;
    // The decoded signature line is 2 algorithm bytes, 8 key id bytes and a crypto_sign_BYTES
    // signature, the layout the memcpy offsets below rely on.
    const auto main = fromBase64(trimmed(lines[1]));
    // Only the pre-hashed form: the legacy "Ed" form signs the whole file in memory.
    if (!main || main->size() != 2 + 8 + crypto_sign_BYTES || (*main)[0] != 'E' || (*main)[1] != 'D')
        return std::nullopt;
    // The trusted comment is not trimmed, only its line ending removed: its exact bytes are
    // covered by the global signature, so a dropped space would make a valid signature fail.
    std::string_view comment = lines[2];
    if (!comment.empty() && comment.back() == '\r')
        comment.remove_suffix(1);
    if (!comment.starts_with(trustedPrefix))
        return std::nullopt;
    const auto global = fromBase64(trimmed(lines[3]));
    if (!global || global->size() != crypto_sign_BYTES)
        return std::nullopt;
    ParsedSignature parsed;
    std::memcpy(parsed.keyId.data(), main->data() + 2, 8);
    std::memcpy(parsed.signature.data(), main->data() + 10, crypto_sign_BYTES);
    // Keeps the comment text after the prefix; the global signature is checked over these bytes.
    parsed.trustedComment.assign(comment.substr(std::strlen(trustedPrefix)));
    std::memcpy(parsed.globalSignature.data(), global->data(), crypto_sign_BYTES);
    return parsed;
}

// Closes the file when the unique_ptr goes out of scope, on every return path of hashFile.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// BLAKE2b-512 of the file, read in chunks so a large download is never held in memory.
std::optional<std::array<std::uint8_t, crypto_generichash_BYTES_MAX>>
hashFile(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return std::nullopt;
    crypto_generichash_state state;
    // Unkeyed BLAKE2b with the largest output, 64 bytes, which is the digest the pre-hashed
    // signature form signs.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> buffer(fileChunk);
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (got > 0)
            crypto_generichash_update(&state, buffer.data(), got);
        // A short read means end of file or an error; ferror tells them apart, and only an error
        // gives none. An empty file ends on the first pass and hashes to the digest of no bytes.
        if (got < buffer.size()) {
            if (std::ferror(file.get()))
                return std::nullopt;
            break;
        }
    }
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    return digest;
}

} // namespace

namespace UpdateSignature {

// Keeps the last non-empty line that is not an untrusted comment, so both a whole .pub file and
// its bare base64 line give the key line.
std::optional<PublicKey> parsePublicKey(std::string_view text) {
    std::string_view keyLine;
    for (std::string_view line : linesOf(text)) {
        line = trimmed(line);
        if (!line.empty() && !line.starts_with("untrusted comment:"))
            keyLine = line;
    }
    if (keyLine.empty() || sodium_init() < 0)
        return std::nullopt;
    const auto bytes = fromBase64(keyLine);
    // A public key is "Ed", then the 8-byte key id, then the 32-byte Ed25519 key; the lower-case
    // "d" here differs from the "ED" of a pre-hashed signature.
    if (!bytes || bytes->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || (*bytes)[0] != 'E' ||
        (*bytes)[1] != 'd')
        return std::nullopt;
    PublicKey key;
    std::memcpy(key.keyId.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, crypto_sign_PUBLICKEYBYTES);
    return key;
}

std::string keyIdText(const PublicKey& key) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    // Stored little-endian; minisign shows it as one 64-bit number without leading zeros, and
    // users compare this text with the line minisign printed for them.
    for (auto byte = key.keyId.rbegin(); byte != key.keyId.rend(); ++byte) {
        text += digits[*byte >> 4];
        text += digits[*byte & 0xf];
    }
    // Leading zeros are dropped but at least one digit stays: id bytes 34 12 00 00 00 00 00 00
    // read back to front give "0000000000001234" and so "1234", while an all-zero id gives "0".
    const std::size_t firstDigit = std::min(text.find_first_not_of('0'), text.size() - 1);
    return text.substr(firstDigit);
}

Result<void> verify(const std::filesystem::path& file, std::string_view signature, const PublicKey& key) {
    if (sodium_init() < 0)
        return refusal(notAvailable);
    const std::optional<ParsedSignature> parsed = parseSignature(signature);
    if (!parsed)
        return refusal(notSigned);
    // The key id is compared before the file is read, so a signature from another key is refused
    // without hashing the download.
    if (parsed->keyId != key.keyId)
        return refusal(notOurs);
    // The message text uses errno as left by the failed open or read.
    const auto digest = hashFile(file);
    if (!digest)
        return CorvalenError{errorCode,
                             "The download couldn’t be read: " + std::string(std::strerror(errno)) + "."};
    // The file signature is checked over the 64-byte digest, not over the file's bytes.
    if (crypto_sign_verify_detached(parsed->signature.data(), digest->data(), digest->size(),
                                    key.key.data()) != 0)
        return refusal(notOurs);
    // The global signature covers the file's signature and the trusted comment together.
    std::vector<std::uint8_t> signedComment(parsed->signature.begin(), parsed->signature.end());
    signedComment.insert(signedComment.end(), parsed->trustedComment.begin(), parsed->trustedComment.end());
    if (crypto_sign_verify_detached(parsed->globalSignature.data(), signedComment.data(),
                                    signedComment.size(), key.key.data()) != 0)
        return refusal(notOurs);
    return {};
}

} // namespace UpdateSignature
