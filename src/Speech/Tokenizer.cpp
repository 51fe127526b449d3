#include "Speech/Tokenizer.h"

#include "Speech/SpeechError.h"

#include <sentencepiece_processor.h>
#include <vector>

Tokenizer::Tokenizer(std::string_view serializedModel)
    : m_processor(std::make_unique<sentencepiece::SentencePieceProcessor>()) {
    const auto status = m_processor->LoadFromSerializedProto(serializedModel);
    if (!status.ok())
        throw SpeechError("The model's tokenizer could not be read.");
}

Tokenizer::~Tokenizer() = default;

int Tokenizer::size() const {
    return m_processor->GetPieceSize();
}

std::string Tokenizer::piece(int id) const {
    return id >= 0 && id < size() ? m_processor->IdToPiece(id) : std::string();
}

std::string Tokenizer::decode(std::span<const int> ids) const {
    std::vector<int> known;
    for (int id : ids) {
        if (id >= 0 && id < size())
            known.push_back(id);
    }
    std::string text;
    if (!m_processor->Decode(known, &text).ok())
        return {};
    return text;
}
