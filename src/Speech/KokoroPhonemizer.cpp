#include "Speech/KokoroPhonemizer.h"

#include <espeak-ng/speak_lib.h>

#include <array>
#include <mutex>
#include <utility>

namespace KokoroPhonemizer {

namespace {

// IPA output, with U+0361 tying the letters of one phoneme ("d͡ʒ"), so that a two-letter phoneme
// is told apart from two phonemes side by side ("d" "ʒ" across a word boundary).
constexpr int ipaWithTies = 0x02 | 0x80 | (0x0361 << 8);
constexpr std::string_view tie = "\u0361";

std::mutex& espeakLock() {
    static std::mutex lock;
    return lock;
}

// Under the lock. espeak-ng reads its data at the first start; a failed start is tried again at
// the next call, so data installed meanwhile is found without a restart.
bool espeakReady() {
    static bool ready = false;
    if (ready)
        return true;
    // DONT_EXIT: without it a missing data folder ends the whole process.
    if (espeak_Initialize(AUDIO_OUTPUT_RETRIEVAL, 0, nullptr, espeakINITIALIZE_DONT_EXIT) <= 0)
        return false;
    if (espeak_SetVoiceByName("en-us") != EE_OK)
        return false;
    ready = true;
    return true;
}

// Under the lock: every clause espeak-ng finds in the text, joined by spaces.
std::string espeakClauses(const std::string& text) {
    std::string joined;
    const void* position = text.c_str();
    while (position) {
        const char* clause = espeak_TextToPhonemes(&position, espeakCHARS_UTF8, ipaWithTies);
        if (!clause || !*clause)
            continue;
        if (!joined.empty())
            joined += ' ';
        joined += clause;
    }
    return joined;
}

std::size_t utf8Length(unsigned char lead) {
    if (lead < 0x80)
        return 1;
    if ((lead >> 5) == 0x6)
        return 2;
    if ((lead >> 4) == 0xE)
        return 3;
    if ((lead >> 3) == 0x1E)
        return 4;
    return 1; // a stray continuation byte stands alone
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

// espeak-ng's symbols Kokoro has no token for, or writes as one letter of its own; longer
// sequences first, so "e͡ɪ" is taken whole before "e" alone.
constexpr std::array<std::pair<std::string_view, std::string_view>, 23> espeakToKokoro{{
    {"ʔˌn\u0329", "tn"},
    {"ʔn\u0329", "tn"},
    {"a\u0361ɪ", "I"},
    {"a\u0361ʊ", "W"},
    {"d\u0361ʒ", "ʤ"},
    {"e\u0361ɪ", "A"},
    {"t\u0361ʃ", "ʧ"},
    {"ɔ\u0361ɪ", "Y"},
    {"ə\u0361l", "ᵊl"},
    {"ʔn", "tn"},
    {"ʲo", "jo"},
    {"ʲə", "jə"},
    {"ɚɹ", "əɹ"}, // the linking r after "butter" is the r already
                  // said
    {"ʔ", "t"},
    {"e", "A"},
    {"ʲ", ""},
    {"ɚ", "əɹ"},
    {"r", "ɹ"},
    {"x", "k"},
    {"ç", "k"},
    {"ɐ", "ə"},
    {"ɬ", "l"},
    {"\u0303", ""},
}};

// Kokoro's American vowels, the length mark it does not use, and the flapped t of "butter".
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> americanVowels{{
    {"o\u0361ʊ", "O"},
    {"ɜːɹ", "ɜɹ"},
    {"ɜː\u0361ɹ", "ɜɹ"},
    {"ɜː", "ɜɹ"},
    {"ɪ\u0361ə", "iə"},
    {"ɪə", "iə"},
    {"ː", ""},
    {"ɾ", "T"},
}};

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// The punctuation Kokoro has tokens for. The ones that can sit inside a word or a number
// ("3.14", "1,000", "10:30") end a clause only before whitespace, the end or more punctuation.
constexpr std::array<std::string_view, 6> alwaysPunctuation{"…", "—", "\"", "“", "”", "("};
constexpr std::string_view closingParenthesis = ")";
constexpr std::string_view clauseMarks = ".,;:!?";

// The length of the punctuation mark at `at`, or 0.
std::size_t punctuationAt(std::string_view text, std::size_t at) {
    for (std::string_view mark : alwaysPunctuation)
        if (text.substr(at, mark.size()) == mark)
            return mark.size();
    if (text.substr(at, 1) == closingParenthesis)
        return 1;
    if (clauseMarks.find(text[at]) == std::string_view::npos)
        return 0;
    const std::size_t next = at + 1;
    if (next == text.size() || isSpace(text[next]) || punctuationAt(text, next) > 0)
        return 1;
    return 0;
}

// Spellings of the marks Kokoro reads in one form only.
std::string normalised(std::string_view text) {
    std::string result(text);
    replaceAll(result, "...", "…");
    replaceAll(result, "–", "—"); // en dash
    return result;
}

} // namespace

std::string missingVoiceSentence() {
    return "Read-aloud needs espeak-ng’s English voice — install espeak-ng-data.";
}

Result<void> probe() {
    std::lock_guard hold(espeakLock());
    if (!espeakReady() || espeakClauses("hello").empty())
        return CorvalenError{missingVoiceCode, missingVoiceSentence()};
    return {};
}

std::string kokoroSymbols(std::string_view espeakIpa) {
    std::string symbols(espeakIpa);
    for (const auto& [from, to] : espeakToKokoro)
        replaceAll(symbols, from, to);
    // A syllabic consonant ("n̩") is read as a schwa before it.
    std::string syllabic;
    for (std::size_t i = 0; i < symbols.size();) {
        const std::size_t length = utf8Length(static_cast<unsigned char>(symbols[i]));
        const std::string_view letter = std::string_view(symbols).substr(i, length);
        if (symbols.compare(i + length, 2, "\u0329") == 0 && letter != " ") {
            syllabic += "ᵊ";
            syllabic += letter;
            i += length + 2;
            continue;
        }
        syllabic += letter;
        i += length;
    }
    symbols = std::move(syllabic);
    replaceAll(symbols, "\u0329", "");
    for (const auto& [from, to] : americanVowels)
        replaceAll(symbols, from, to);
    // espeak-ng before 1.52 writes the vowel of "thought" as "o".
    replaceAll(symbols, "o", "ɔ");
    replaceAll(symbols, tie, "");
    return symbols;
}

Result<std::string> phonemize(std::string_view input) {
    const std::string text = normalised(input);
    std::lock_guard hold(espeakLock());
    if (!espeakReady())
        return CorvalenError{missingVoiceCode, missingVoiceSentence()};

    std::string phonemes;
    bool spaceBefore = false;
    auto append = [&](const std::string& piece) {
        if (piece.empty())
            return;
        if (spaceBefore && !phonemes.empty())
            phonemes += ' ';
        phonemes += piece;
        spaceBefore = false;
    };
    auto sayWords = [&](std::string_view words) {
        if (words.empty())
            return;
        if (isSpace(words.front()))
            spaceBefore = true;
        const std::string_view inner = trimmed(words);
        if (!inner.empty())
            append(kokoroSymbols(espeakClauses(std::string(inner))));
        if (isSpace(words.back()))
            spaceBefore = true;
    };

    std::size_t wordsStart = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t mark = punctuationAt(text, i);
        if (mark == 0) {
            i += utf8Length(static_cast<unsigned char>(text[i]));
            continue;
        }
        sayWords(std::string_view(text).substr(wordsStart, i - wordsStart));
        append(text.substr(i, mark));
        i += mark;
        wordsStart = i;
    }
    sayWords(std::string_view(text).substr(wordsStart));
    return phonemes;
}

std::vector<int> tokenIds(std::string_view phonemes, const std::map<std::string, int>& vocabulary) {
    std::vector<int> ids;
    for (std::size_t i = 0; i < phonemes.size();) {
        const std::size_t length = utf8Length(static_cast<unsigned char>(phonemes[i]));
        const auto found = vocabulary.find(std::string(phonemes.substr(i, length)));
        if (found != vocabulary.end())
            ids.push_back(found->second);
        i += length;
    }
    return ids;
}

} // namespace KokoroPhonemizer
