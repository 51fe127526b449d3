#include "Speech/WhisperTextTokenizer.h"

#include "Speech/SpeechError.h"

#include <algorithm>
#include <array>
#include <climits>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unicode/uchar.h>

namespace {

// Every byte as one printable character: printable Latin-1 bytes stand for themselves, the
// others are moved above U+0100 in order.
struct ByteAlphabet {
    std::array<char32_t, 256> character{};
    std::unordered_map<char32_t, unsigned char> byte;

    ByteAlphabet() {
        auto printable = [](int b) {
            return (b >= '!' && b <= '~') || (b >= 0xa1 && b <= 0xac) || b >= 0xae;
        };
        int extra = 0;
        for (int b = 0; b < 256; ++b) {
            character[static_cast<std::size_t>(b)] =
                printable(b) ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + extra++);
            byte[character[static_cast<std::size_t>(b)]] = static_cast<unsigned char>(b);
        }
    }
};

const ByteAlphabet& alphabet() {
    static const ByteAlphabet instance;
    return instance;
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

// Decodes UTF-8; each maximal invalid stretch becomes U+FFFD, as the reference does.
std::u32string decodeUtf8(std::string_view text) {
    std::u32string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        int length = 0;
        char32_t c = 0, minimum = 0;
        if (lead < 0x80) {
            out += lead;
            ++i;
            continue;
        } else if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2, c = lead & 0x1f, minimum = 0x80;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3, c = lead & 0x0f, minimum = 0x800;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4, c = lead & 0x07, minimum = 0x10000;
        } else {
            out += U'\ufffd';
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool valid = true;
        for (; j < i + static_cast<std::size_t>(length); ++j) {
            if (j >= text.size() || (static_cast<unsigned char>(text[j]) & 0xc0) != 0x80) {
                valid = false;
                break;
            }
            const char32_t next = (c << 6) | (static_cast<unsigned char>(text[j]) & 0x3f);
            // Overlong forms, surrogates and values past U+10FFFF end the sequence early.
            if (j == i + 1) {
                const char32_t top = next << (6 * (length - 2));
                if (top < minimum || (top >= 0xd800 && top <= 0xdfff) || top > 0x10ffff) {
                    valid = false;
                    break;
                }
            }
            c = next;
        }
        if (!valid) {
            out += U'\ufffd';
            i = std::max(j, i + 1);
            continue;
        }
        out += c;
        i = j;
    }
    return out;
}

enum class Kind { letter, number, space, other };

Kind kindOf(char32_t c) {
    if (u_isUWhiteSpace(static_cast<UChar32>(c)))
        return Kind::space;
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
        return Kind::letter;
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
        return Kind::number;
    default:
        return Kind::other;
    }
}

// GPT-2's split: 's 't 're 've 'm 'll 'd, an optional space and a run of letters, of digits or
// of other symbols, and runs of spaces that leave their last space to the word after them.
std::vector<std::u32string> pretokenize(const std::u32string& text) {
    std::vector<std::u32string> pieces;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t end = i;
        if (text[i] == U'\'') {
            for (const std::u32string_view suffix : {U"s", U"t", U"re", U"ve", U"m", U"ll", U"d"}) {
                if (text.compare(i + 1, suffix.size(), suffix) == 0) {
                    end = i + 1 + suffix.size();
                    break;
                }
            }
        }
        if (end == i) {
            const std::size_t start =
                text[i] == U' ' && i + 1 < n && kindOf(text[i + 1]) != Kind::space ? i + 1 : i;
            const Kind kind = kindOf(text[start]);
            if (kind != Kind::space) {
                end = start;
                while (end < n && kindOf(text[end]) == kind)
                    ++end;
            } else {
                end = i;
                while (end < n && kindOf(text[end]) == Kind::space)
                    ++end;
                if (end < n && end - i > 1)
                    --end;
            }
        }
        pieces.push_back(text.substr(i, end - i));
        i = end;
    }
    return pieces;
}

std::string jsonText(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

} // namespace

WhisperTextTokenizer WhisperTextTokenizer::parse(const std::string& json) {
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception&) {
        throw SpeechError("The model's tokenizer.json is not readable JSON.");
    }
    WhisperTextTokenizer t;
    try {
        const nlohmann::json& model = root.at("model");
        if (model.contains("type") && model.at("type") != "BPE")
            throw SpeechError("The model's tokenizer.json does not hold a BPE tokenizer.");
        int highest = -1;
        for (const auto& [token, id] : model.at("vocab").items()) {
            const int value = id.get<int>();
            if (value < 0 || value > (1 << 24))
                throw SpeechError("The model's tokenizer.json has an impossible token id.");
            t.m_vocabulary.emplace(token, value);
            highest = std::max(highest, value);
        }
        int rank = 0;
        for (const auto& merge : model.at("merges")) {
            // Either "left right" or, in newer files, ["left", "right"].
            const std::string key =
                merge.is_array() ? merge.at(0).get<std::string>() + " " + merge.at(1).get<std::string>()
                                 : merge.get<std::string>();
            t.m_ranks.emplace(key, rank++);
        }
        for (const auto& added : root.at("added_tokens")) {
            const int id = added.at("id").get<int>();
            if (id < 0 || id > (1 << 24))
                throw SpeechError("The model's tokenizer.json has an impossible token id.");
            const std::string content = jsonText(added.at("content"));
            t.m_added.emplace_back(content, id);
            t.m_addedIds.emplace(content, id);
            highest = std::max(highest, id);
        }
        t.m_tokens.assign(static_cast<std::size_t>(highest + 1), std::string());
        for (const auto& [token, id] : t.m_vocabulary)
            t.m_tokens[static_cast<std::size_t>(id)] = token;
    } catch (const nlohmann::json::exception&) {
        throw SpeechError("The model's tokenizer.json lacks its vocabulary, merges or special tokens.");
    }
    const auto eot = t.m_addedIds.find("<|endoftext|>");
    if (eot == t.m_addedIds.end())
        throw SpeechError("The model's tokenizer.json has no <|endoftext|> token.");
    t.m_specialBegin = eot->second;
    return t;
}

WhisperTextTokenizer WhisperTextTokenizer::read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw SpeechError("The model folder has no readable tokenizer.json.");
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

std::optional<int> WhisperTextTokenizer::addedToken(std::string_view content) const {
    const auto found = m_addedIds.find(std::string(content));
    if (found == m_addedIds.end())
        return std::nullopt;
    return found->second;
}

std::vector<int> WhisperTextTokenizer::encodePiece(const std::string& mapped) const {
    // The parts as byte ranges of `mapped` (whole UTF-8 characters of the byte alphabet).
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < mapped.size();) {
        const auto lead = static_cast<unsigned char>(mapped[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        parts.push_back(mapped.substr(i, length));
        i += length;
    }
    while (parts.size() > 1) {
        int bestRank = INT_MAX;
        std::size_t best = 0;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const auto found = m_ranks.find(parts[i] + " " + parts[i + 1]);
            if (found != m_ranks.end() && found->second < bestRank) {
                bestRank = found->second;
                best = i;
            }
        }
        if (bestRank == INT_MAX)
            break;
        parts[best] += parts[best + 1];
        parts.erase(parts.begin() + static_cast<long>(best) + 1);
    }
    std::vector<int> ids;
    for (const std::string& part : parts) {
        const auto found = m_vocabulary.find(part);
        if (found != m_vocabulary.end()) {
            ids.push_back(found->second);
            continue;
        }
        // A merge result missing from the vocabulary: fall back to its single characters.
        for (std::size_t i = 0; i < part.size();) {
            const auto lead = static_cast<unsigned char>(part[i]);
            const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
            const auto single = m_vocabulary.find(part.substr(i, length));
            if (single != m_vocabulary.end())
                ids.push_back(single->second);
            i += length;
        }
    }
    return ids;
}

std::vector<int> WhisperTextTokenizer::encode(std::string_view utf8) const {
    std::vector<int> ids;
    const ByteAlphabet& bytes = alphabet();
    for (const std::u32string& piece : pretokenize(decodeUtf8(utf8))) {
        std::string raw;
        for (char32_t c : piece)
            appendUtf8(raw, c);
        std::string mapped;
        for (char b : raw)
            appendUtf8(mapped, bytes.character[static_cast<unsigned char>(b)]);
        const std::vector<int> pieceIds = encodePiece(mapped);
        ids.insert(ids.end(), pieceIds.begin(), pieceIds.end());
    }
    return ids;
}

std::string WhisperTextTokenizer::decode(std::span<const int> ids) const {
    std::string mapped;
    for (int id : ids)
        if (id >= 0 && id < m_specialBegin && static_cast<std::size_t>(id) < m_tokens.size())
            mapped += m_tokens[static_cast<std::size_t>(id)];
    const ByteAlphabet& bytes = alphabet();
    std::string raw;
    for (char32_t c : decodeUtf8(mapped)) {
        const auto found = bytes.byte.find(c);
        if (found != bytes.byte.end())
            raw += static_cast<char>(found->second);
    }
    std::string text;
    for (char32_t c : decodeUtf8(raw))
        appendUtf8(text, c);
    return text;
}
