#include "Engine/TextProcessor.h"

#include <QStringList>
#include <algorithm>
#include <array>
#include <memory>
#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <vector>

namespace {

constexpr std::array<const char16_t*, 15> fillerWords = {u"um",  u"umm", u"ummm", u"uh",     u"uhh",
                                                         u"uhm", u"er",  u"erm",  u"ah",     u"ahh",
                                                         u"hmm", u"hm",  u"mhm",  u"mm-hmm", u"mmhmm"};

constexpr std::array<const char16_t*, 2> fillerPhrases = {u"you know", u"i mean"};

constexpr std::array<const char16_t*, 22> profanity = {
    u"fuck",     u"fucking", u"fucked",   u"fucker",  u"motherfucker", u"motherfucking", u"shit",   u"shitty",
    u"bullshit", u"asshole", u"bitch",    u"bastard", u"goddamn",      u"goddamnit",     u"damnit", u"dammit",
    u"cunt",     u"dick",    u"dickhead", u"prick",   u"pussy",        u"douchebag"};

icu::UnicodeString toIcu(const QString& text) {
    return icu::UnicodeString(reinterpret_cast<const char16_t*>(text.utf16()),
                              static_cast<int32_t>(text.size()));
}

QString fromIcu(const icu::UnicodeString& text) {
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

// Every ASCII character that is not a letter or digit is quoted: ICU takes "\" before any of them
// as the literal character, and none of them then keeps a special meaning (sets, groups, anchors,
// quantifiers, "#" under comments mode). Other characters are never special outside a set.
QString escapedPattern(const QString& text) {
    QString escaped;
    escaped.reserve(text.size() * 2);
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u > 0x20 && u < 0x7f && !c.isLetterOrNumber())
            escaped += QLatin1Char('\\');
        escaped += c;
    }
    return escaped;
}

// In a replacement template only "$" (group reference) and "\" (quote) are special.
QString escapedTemplate(const QString& text) {
    QString escaped;
    escaped.reserve(text.size() * 2);
    for (const QChar c : text) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('$'))
            escaped += QLatin1Char('\\');
        escaped += c;
    }
    return escaped;
}

std::unique_ptr<icu::RegexPattern> compile(const QString& pattern, bool caseInsensitive) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
        toIcu(pattern), caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0, parseError, status));
    if (U_FAILURE(status))
        return nullptr;
    return compiled;
}

// Replaces every match; a pattern that cannot be built, or a run that fails, leaves the text as is.
QString replaceAll(const QString& text, const QString& pattern, const QString& replacement,
                   bool caseInsensitive) {
    const std::unique_ptr<icu::RegexPattern> compiled = compile(pattern, caseInsensitive);
    if (!compiled)
        return text;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = toIcu(text);
    const std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(input, status));
    if (U_FAILURE(status))
        return text;
    const icu::UnicodeString result = matcher->replaceAll(toIcu(replacement), status);
    if (U_FAILURE(status))
        return text;
    return fromIcu(result);
}

std::unique_ptr<icu::BreakIterator> characterBreaks(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status))
        return nullptr;
    breaks->setText(text);
    return breaks;
}

qsizetype clusterCount(const icu::UnicodeString& text) {
    const std::unique_ptr<icu::BreakIterator> breaks = characterBreaks(text);
    if (!breaks)
        return text.countChar32();
    qsizetype count = 0;
    breaks->first();
    while (breaks->next() != icu::BreakIterator::DONE)
        ++count;
    return count;
}

// Stable, longest first, by user-perceived characters.
template <class T, class Length>
void sortLongestFirst(std::vector<T>& items, Length length) {
    std::stable_sort(items.begin(), items.end(),
                     [&](const T& a, const T& b) { return length(a) > length(b); });
}

QString punctuationTidied(const QString& text) {
    QString tidied = replaceAll(text, QStringLiteral("\\s{2,}"), QStringLiteral(" "), false);
    tidied = replaceAll(tidied, QStringLiteral("\\s+([,.!?])"), QStringLiteral("$1"), false);
    tidied = replaceAll(tidied, QStringLiteral(",\\s*,"), QStringLiteral(","), false);
    tidied = replaceAll(tidied, QStringLiteral(",\\s*([.!?])"), QStringLiteral("$1"), false);
    tidied = replaceAll(tidied, QStringLiteral("^[,.\\s]+"), QString(), false);
    return tidied.trimmed();
}

QString maskedWord(const QString& text, const QString& word) {
    const std::unique_ptr<icu::RegexPattern> compiled =
        compile(QStringLiteral("\\b") + escapedPattern(word) + QStringLiteral("\\b"), true);
    if (!compiled)
        return text;
    const icu::UnicodeString input = toIcu(text);
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(input, status));
    if (U_FAILURE(status))
        return text;
    std::vector<std::pair<int32_t, int32_t>> matches;
    while (matcher->find(status) && U_SUCCESS(status)) {
        const int32_t start = matcher->start(status);
        const int32_t end = matcher->end(status);
        if (U_SUCCESS(status) && end > start)
            matches.emplace_back(start, end);
    }
    // From the last match back, so that the earlier ranges stay where they were.
    QString masked = text;
    for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        const auto [start, end] = *it;
        const icu::UnicodeString matched(input, start, end - start);
        const std::unique_ptr<icu::BreakIterator> breaks = characterBreaks(matched);
        if (!breaks)
            continue;
        breaks->first();
        const int32_t firstEnd = breaks->next();
        if (firstEnd == icu::BreakIterator::DONE)
            continue;
        const qsizetype further = clusterCount(matched) - 1;
        const QString replacement =
            fromIcu(icu::UnicodeString(matched, 0, firstEnd)) + QString(further, QLatin1Char('*'));
        masked.replace(start, end - start, replacement);
    }
    return masked;
}

} // namespace

namespace TextProcessor {

qsizetype characterCount(const QString& text) {
    return clusterCount(toIcu(text));
}

QString process(const QString& text, const QList<Replacement>& replacements, bool autocapitalize,
                bool removeFillers, bool filterProfanity) {
    QString result = text.trimmed();
    if (removeFillers)
        result = fillersRemoved(result);
    if (filterProfanity)
        result = profanityMasked(result);

    std::vector<std::pair<qsizetype, const Replacement*>> ordered;
    ordered.reserve(static_cast<size_t>(replacements.size()));
    for (const Replacement& replacement : replacements)
        ordered.emplace_back(characterCount(replacement.original), &replacement);
    sortLongestFirst(ordered, [](const auto& entry) { return entry.first; });
    for (const auto& [length, replacement] : ordered) {
        if (replacement->original.isEmpty())
            continue;
        // Look-arounds instead of \b: an original that begins or ends with punctuation ("#tag",
        // "c++") must still match only as a whole word.
        const QString pattern =
            QStringLiteral("(?<!\\w)") + escapedPattern(replacement->original) + QStringLiteral("(?!\\w)");
        result = replaceAll(result, pattern, escapedTemplate(replacement->with), true);
    }

    if (autocapitalize)
        result = autocapitalized(result);
    return result;
}

QString fillersRemoved(const QString& text) {
    QStringList words;
    for (const char16_t* word : fillerWords)
        words << escapedPattern(QString::fromUtf16(word));
    QString result = replaceAll(
        text, QStringLiteral("(?:,\\s*)?\\b(?:") + words.join(QLatin1Char('|')) + QStringLiteral(")\\b[,.]?"),
        QString(), true);
    for (const char16_t* phrase : fillerPhrases)
        result = replaceAll(result,
                            QStringLiteral("(^|[,.!?])\\s*") + escapedPattern(QString::fromUtf16(phrase)) +
                                QStringLiteral("\\s*(,|(?=[.!?])|$)"),
                            QStringLiteral("$1"), true);
    return punctuationTidied(result);
}

QString profanityMasked(const QString& text) {
    std::vector<QString> words;
    for (const char16_t* word : profanity)
        words.push_back(QString::fromUtf16(word));
    sortLongestFirst(words, [](const QString& word) { return characterCount(word); });
    QString result = text;
    for (const QString& word : words)
        result = maskedWord(result, word);
    return result;
}

QString autocapitalized(const QString& text) {
    if (text.isEmpty())
        return text;
    const icu::UnicodeString input = toIcu(text);
    const std::unique_ptr<icu::BreakIterator> breaks = characterBreaks(input);
    if (!breaks)
        return text;

    icu::UnicodeString output;
    bool capitalizeNext = true;
    bool afterTerminator = false;
    int32_t start = breaks->first();
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
        const icu::UnicodeString character(input, start, end - start);
        // A character's kind is its first scalar's, so "é" written as e + combining accent is a letter.
        const UChar32 scalar = character.char32At(0);
        const bool isLetter = u_hasBinaryProperty(scalar, UCHAR_ALPHABETIC);
        if (capitalizeNext && isLetter) {
            icu::UnicodeString upper = character;
            output += upper.toUpper(icu::Locale::getRoot());
            capitalizeNext = false;
            afterTerminator = false;
            continue;
        }
        output += character;
        if (scalar == u'.' || scalar == u'!' || scalar == u'?') {
            if (character.length() == 1)
                afterTerminator = true;
        } else if (u_hasBinaryProperty(scalar, UCHAR_WHITE_SPACE)) {
            if (afterTerminator)
                capitalizeNext = true;
            afterTerminator = false;
        } else if (isLetter || u_getIntPropertyValue(scalar, UCHAR_NUMERIC_TYPE) != U_NT_NONE) {
            afterTerminator = false;
        }
    }
    return fromIcu(output);
}

} // namespace TextProcessor
