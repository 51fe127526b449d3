#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

class Tokenizer;

// The pieces of a Cohere Transcribe vocabulary: "tokenizer.model" (SentencePiece) when the folder
// has it, else the vocabulary of "tokenizer.json". Control pieces ("<|…|>", "<unk>", "<pad>") are
// the model's special tokens; they never reach the text. Immutable after read().
class CohereVocabulary {
public:
    // Throws SpeechError when the folder has neither file or the one it has is damaged.
    static CohereVocabulary read(const std::filesystem::path& folder);
    // A vocabulary of these pieces in id order, decoded as tokenizer.json's is.
    static CohereVocabulary fromPieces(std::vector<std::string> pieces);

    CohereVocabulary(CohereVocabulary&&) noexcept;
    CohereVocabulary& operator=(CohereVocabulary&&) noexcept;
    ~CohereVocabulary();

    int size() const { return static_cast<int>(m_pieces.size()); }
    std::optional<int> id(const std::string& piece) const;
    const std::string& piece(int id) const;
    bool isSpecial(int id) const;
    // The text of `ids`, special tokens and ids outside the vocabulary left out.
    std::string decode(std::span<const int> ids) const;

private:
    CohereVocabulary();

    std::vector<std::string> m_pieces;
    std::vector<bool> m_special;
    std::unordered_map<std::string, int> m_ids;
    std::unique_ptr<Tokenizer> m_sentencePiece;
};
