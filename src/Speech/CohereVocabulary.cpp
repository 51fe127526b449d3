/*
 * Builds the token tables of a model folder's tokenizer and turns id sequences back into text.
 * read() prefers tokenizer.model: it lists that tokenizer's pieces and keeps it for decoding.
 * Otherwise it parses tokenizer.json into a piece list. fromPieces() fills a piece-to-id map and a
 * special flag for each id. decode() drops special and out-of-range ids, then either hands the
 * rest to the SentencePiece tokenizer or joins the pieces itself, turning byte pieces into raw
 * bytes and word marks into spaces.
 */
#include "Speech/CohereVocabulary.h"

#include "Speech/SpeechError.h"
#include "Speech/Tokenizer.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace fs = std::filesystem;

namespace {

const std::string wordStart = "\xe2\x96\x81"; // ▁, SentencePiece's mark of a space before a word

// Any piece of at least four characters wrapped in "<|" and "|>" counts as special, as do the four
// fixed control names.
bool looksSpecial(const std::string& piece) {
    if (piece.size() >= 4 && piece.starts_with("<|") && piece.ends_with("|>"))
        return true;
    return piece == "<unk>" || piece == "<pad>" || piece == "<s>" || piece == "</s>";
}

// Parses the two hex digits of a byte piece, for example "<0x0A>" gives 10; any other shape, or
// digits stoi rejects, gives nullopt.
std::optional<int> byteOf(const std::string& piece) {
    // SentencePiece's byte fallback: "<0x41>".
    if (piece.size() != 6 || !piece.starts_with("<0x") || piece.back() != '>')
        return std::nullopt;
    try {
        return std::stoi(piece.substr(3, 2), nullptr, 16);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Reads the whole file as bytes; throws SpeechError when it cannot be opened.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw SpeechError("The model's " + path.filename().string() + " could not be read.");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> piecesOfTokenizerJson(const std::string& text) {
    std::vector<std::string> pieces;
    try {
        const nlohmann::json json = nlohmann::json::parse(text);
        const nlohmann::json& vocab = json.at("model").at("vocab");
        // Ids may be sparse: the list grows to the largest id, and ids with no piece keep empty
        // strings. A later entry for the same id replaces the earlier one, so added tokens
        // override the vocabulary.
        auto place = [&](std::size_t id, std::string piece) {
            // Bounds the resize below, so a huge id in a damaged file cannot request an enormous
            // allocation.
            if (id > (1u << 24))
                throw SpeechError("The model's tokenizer.json has an impossible token id.");
            if (pieces.size() <= id)
                pieces.resize(id + 1);
            pieces[id] = std::move(piece);
        };
        // In the array form, the position is the id; in the object form, each key is a piece and
        // its value the id.
        if (vocab.is_array()) { // a unigram model: [piece, score] in id order
            for (std::size_t i = 0; i < vocab.size(); ++i)
                place(i, vocab[i].at(0).get<std::string>());
        } else {
            for (const auto& [piece, id] : vocab.items())
                place(id.get<std::size_t>(), piece);
        }
        if (const auto added = json.find("added_tokens"); added != json.end())
            for (const auto& token : *added)
                place(token.at("id").get<std::size_t>(), token.at("content").get<std::string>());
    } catch (const nlohmann::json::exception&) {
        throw SpeechError("The model's tokenizer.json is damaged.");
    }
    if (pieces.empty())
        throw SpeechError("The model's tokenizer.json holds no vocabulary.");
    return pieces;
}

} // namespace

CohereVocabulary::CohereVocabulary() = default;
CohereVocabulary::CohereVocabulary(CohereVocabulary&&) noexcept = default;
CohereVocabulary& CohereVocabulary::operator=(CohereVocabulary&&) noexcept = default;
CohereVocabulary::~CohereVocabulary() = default;

// When a piece appears more than once, emplace keeps the first id, so id() returns the lowest.
CohereVocabulary CohereVocabulary::fromPieces(std::vector<std::string> pieces) {
    CohereVocabulary vocabulary;
    vocabulary.m_pieces = std::move(pieces);
    for (std::size_t i = 0; i < vocabulary.m_pieces.size(); ++i) {
        vocabulary.m_special.push_back(looksSpecial(vocabulary.m_pieces[i]));
        vocabulary.m_ids.emplace(vocabulary.m_pieces[i], static_cast<int>(i));
    }
    return vocabulary;
}

CohereVocabulary CohereVocabulary::read(const fs::path& folder) {
    std::error_code error;
    // The error_code overload returns false on a filesystem error instead of throwing, so such a
    // folder falls through to the next check.
    if (fs::exists(folder / "tokenizer.model", error)) {
        auto tokenizer = std::make_unique<Tokenizer>(readFile(folder / "tokenizer.model"));
        std::vector<std::string> pieces;
        for (int i = 0; i < tokenizer->size(); ++i)
            pieces.push_back(tokenizer->piece(i));
        CohereVocabulary vocabulary = fromPieces(std::move(pieces));
        // The tokenizer is kept after its pieces are copied, and decode() then defers to it.
        vocabulary.m_sentencePiece = std::move(tokenizer);
        return vocabulary;
    }
    if (fs::exists(folder / "tokenizer.json", error))
        return fromPieces(piecesOfTokenizerJson(readFile(folder / "tokenizer.json")));
    throw SpeechError("The model folder has no tokenizer (tokenizer.model or tokenizer.json).");
}

std::optional<int> CohereVocabulary::id(const std::string& piece) const {
    const auto found = m_ids.find(piece);
    return found == m_ids.end() ? std::nullopt : std::optional<int>(found->second);
}

const std::string& CohereVocabulary::piece(int id) const {
    // Out-of-range ids get a reference to this shared empty string rather than an exception.
    static const std::string none;
    return id >= 0 && id < size() ? m_pieces[static_cast<std::size_t>(id)] : none;
}

bool CohereVocabulary::isSpecial(int id) const {
    return id >= 0 && id < size() && m_special[static_cast<std::size_t>(id)];
}

// Without SentencePiece, pieces "▁Hel" and "lo" join to " Hello", and the leading space is then
// dropped, giving "Hello".
std::string CohereVocabulary::decode(std::span<const int> ids) const {
    std::vector<int> kept;
    for (int id : ids)
        if (id >= 0 && id < size() && !isSpecial(id))
            kept.push_back(id);
    if (m_sentencePiece)
        return m_sentencePiece->decode(kept);
    std::string text;
    for (int id : kept) {
        const std::string& p = m_pieces[static_cast<std::size_t>(id)];
        // A byte piece adds exactly one raw byte, so multi-byte characters are rebuilt from
        // consecutive byte pieces.
        if (const auto byte = byteOf(p)) {
            text.push_back(static_cast<char>(*byte));
            continue;
        }
        for (std::size_t at = 0; at < p.size();) {
            if (p.compare(at, wordStart.size(), wordStart) == 0) {
                text.push_back(' ');
                at += wordStart.size();
            } else {
                text.push_back(p[at++]);
            }
        }
    }
    // As SentencePiece does: the space that marks the first word is no text.
    if (!text.empty() && text.front() == ' ')
        text.erase(0, 1);
    return text;
}
