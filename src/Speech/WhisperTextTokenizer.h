#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Whisper's byte-level BPE tokenizer as the hub's "tokenizer.json" describes it: the vocabulary,
// the merges in rank order and the added (special) tokens. Text is split the way GPT-2 splits it
// (contractions, letters, digits, other symbols, spaces), each piece's UTF-8 bytes are mapped to
// printable characters and merged by rank. Immutable after parse(); safe on several threads.
class WhisperTextTokenizer {
public:
    // Throws SpeechError when the text is not a byte-level BPE tokenizer.
    static WhisperTextTokenizer parse(const std::string& json);
    static WhisperTextTokenizer read(const std::filesystem::path& file);

    // Token ids of the text. Special tokens' texts inside it are encoded as plain text, so that
    // nothing typed by the user becomes a control token.
    std::vector<int> encode(std::string_view utf8) const;
    // The text of the ids below specialBegin(); invalid UTF-8 becomes U+FFFD.
    std::string decode(std::span<const int> ids) const;

    // The first special token ("<|endoftext|>"): every id at or above it is special.
    int specialBegin() const { return m_specialBegin; }
    // The id of an added token by its text, such as "<|en|>".
    std::optional<int> addedToken(std::string_view content) const;
    const std::vector<std::pair<std::string, int>>& addedTokens() const { return m_added; }

private:
    std::vector<int> encodePiece(const std::string& mapped) const;

    std::unordered_map<std::string, int> m_vocabulary;
    std::unordered_map<std::string, int> m_ranks; // "left right" -> rank
    std::vector<std::string> m_tokens;            // id -> mapped text ("" when unknown)
    std::vector<std::pair<std::string, int>> m_added;
    std::unordered_map<std::string, int> m_addedIds;
    int m_specialBegin = 0;
};
