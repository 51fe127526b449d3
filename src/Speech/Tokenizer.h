#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace sentencepiece {
class SentencePieceProcessor;
}

// The model's SentencePiece tokenizer, used to turn token ids back into text.
class Tokenizer {
public:
    // Throws SpeechError when the bytes are not a SentencePiece model.
    explicit Tokenizer(std::string_view serializedModel);
    ~Tokenizer();

    int size() const;
    std::string piece(int id) const;
    // Ids outside the vocabulary are left out.
    std::string decode(std::span<const int> ids) const;

private:
    std::unique_ptr<sentencepiece::SentencePieceProcessor> m_processor;
};
