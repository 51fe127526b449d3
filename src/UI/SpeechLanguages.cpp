#include "UI/SpeechLanguages.h"

#include "Engine/TextProcessor.h"
#include "Support/SharedInstances.h"
#include "Support/UILocale.h"

#include <QHash>
#include <algorithm>
#include <memory>
#include <mutex>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace SpeechLanguages {

namespace {

struct TableRow {
    const char* name;
    const char* code;
};

// The Whisper recogniser's language table: the 100 codes in its order, then the further names of
// codes already listed.
constexpr TableRow sourceTable[] = {
    {"english", "en"},        {"chinese", "zh"},     {"german", "de"},        {"spanish", "es"},
    {"russian", "ru"},        {"korean", "ko"},      {"french", "fr"},        {"japanese", "ja"},
    {"portuguese", "pt"},     {"turkish", "tr"},     {"polish", "pl"},        {"catalan", "ca"},
    {"dutch", "nl"},          {"arabic", "ar"},      {"swedish", "sv"},       {"italian", "it"},
    {"indonesian", "id"},     {"hindi", "hi"},       {"finnish", "fi"},       {"vietnamese", "vi"},
    {"hebrew", "he"},         {"ukrainian", "uk"},   {"greek", "el"},         {"malay", "ms"},
    {"czech", "cs"},          {"romanian", "ro"},    {"danish", "da"},        {"hungarian", "hu"},
    {"tamil", "ta"},          {"norwegian", "no"},   {"thai", "th"},          {"urdu", "ur"},
    {"croatian", "hr"},       {"bulgarian", "bg"},   {"lithuanian", "lt"},    {"latin", "la"},
    {"maori", "mi"},          {"malayalam", "ml"},   {"welsh", "cy"},         {"slovak", "sk"},
    {"telugu", "te"},         {"persian", "fa"},     {"latvian", "lv"},       {"bengali", "bn"},
    {"serbian", "sr"},        {"azerbaijani", "az"}, {"slovenian", "sl"},     {"kannada", "kn"},
    {"estonian", "et"},       {"macedonian", "mk"},  {"breton", "br"},        {"basque", "eu"},
    {"icelandic", "is"},      {"armenian", "hy"},    {"nepali", "ne"},        {"mongolian", "mn"},
    {"bosnian", "bs"},        {"kazakh", "kk"},      {"albanian", "sq"},      {"swahili", "sw"},
    {"galician", "gl"},       {"marathi", "mr"},     {"punjabi", "pa"},       {"sinhala", "si"},
    {"khmer", "km"},          {"shona", "sn"},       {"yoruba", "yo"},        {"somali", "so"},
    {"afrikaans", "af"},      {"occitan", "oc"},     {"georgian", "ka"},      {"belarusian", "be"},
    {"tajik", "tg"},          {"sindhi", "sd"},      {"gujarati", "gu"},      {"amharic", "am"},
    {"yiddish", "yi"},        {"lao", "lo"},         {"uzbek", "uz"},         {"faroese", "fo"},
    {"haitian creole", "ht"}, {"pashto", "ps"},      {"turkmen", "tk"},       {"nynorsk", "nn"},
    {"maltese", "mt"},        {"sanskrit", "sa"},    {"luxembourgish", "lb"}, {"myanmar", "my"},
    {"tibetan", "bo"},        {"tagalog", "tl"},     {"malagasy", "mg"},      {"assamese", "as"},
    {"tatar", "tt"},          {"hawaiian", "haw"},   {"lingala", "ln"},       {"hausa", "ha"},
    {"bashkir", "ba"},        {"javanese", "jw"},    {"sundanese", "su"},     {"cantonese", "yue"},
    {"burmese", "my"},        {"valencian", "ca"},   {"flemish", "nl"},       {"haitian", "ht"},
    {"letzeburgesch", "lb"},  {"pushto", "ps"},      {"panjabi", "pa"},       {"moldavian", "ro"},
    {"moldovan", "ro"},       {"sinhalese", "si"},   {"castilian", "es"},     {"mandarin", "zh"},
};

QString fromIcu(const icu::UnicodeString& text) {
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

icu::UnicodeString toIcu(const QString& text) {
    return icu::UnicodeString(reinterpret_cast<const char16_t*>(text.utf16()), int32_t(text.size()));
}

// ICU answers with the code itself when neither the locale nor its fallbacks name the language.
std::optional<QString> localName(const QString& code, const icu::Locale& display) {
    icu::UnicodeString name;
    icu::Locale(code.toLatin1().constData()).getDisplayLanguage(display, name);
    const QString result = fromIcu(name);
    if (result.isEmpty() || result == code)
        return std::nullopt;
    return result;
}

QString capitalisedWords(const char* tableName) {
    QStringList words = QString::fromLatin1(tableName).split(QLatin1Char(' '));
    for (QString& word : words)
        if (!word.isEmpty())
            word = word.left(1).toUpper() + word.mid(1);
    return words.join(QLatin1Char(' '));
}

bool isTurkic(const QString& localeName) {
    const std::string language = icu::Locale(localeName.toUtf8().constData()).getLanguage();
    return language == "tr" || language == "az";
}

icu::UnicodeString folded(const QString& text, bool turkic) {
    icu::UnicodeString result = toIcu(text);
    result.foldCase(turkic ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT);
    return result;
}

struct Catalogue {
    QString localeName;
    QList<Entry> entries;
};

std::mutex catalogueLock;
std::unique_ptr<Catalogue> catalogue;

const Catalogue& sharedCatalogue() {
    const std::lock_guard lock(catalogueLock);
    if (!catalogue) {
        const QString locale = UILocale::name();
        catalogue = std::make_unique<Catalogue>(Catalogue{locale, build(locale)});
        // Tests build it again in the locale they set; the application never drops it.
        SharedInstances::registerReset([] {
            const std::lock_guard dropLock(catalogueLock);
            catalogue.reset();
        });
    }
    return *catalogue;
}

bool isNonBreakingSpace(QChar c) {
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

} // namespace

QList<Entry> build(const QString& localeName) {
    const icu::Locale display(localeName.toUtf8().constData());
    QHash<QString, QString> names;
    QStringList order; // first appearance, so ties below keep one order from run to run
    for (const TableRow& row : sourceTable) {
        const QString code = QString::fromLatin1(row.code);
        const QString candidate = localName(code, display).value_or(capitalisedWords(row.name));
        const auto stored = names.constFind(code);
        if (stored == names.cend()) {
            names.insert(code, candidate);
            order.append(code);
        } else if (TextProcessor::characterCount(candidate) < TextProcessor::characterCount(*stored)) {
            names.insert(code, candidate);
        }
    }

    QList<Entry> entries;
    entries.reserve(order.size() + 1);
    for (const QString& code : std::as_const(order))
        entries.append(Entry{code, names.value(code)});

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(display, status));
    if (U_SUCCESS(status) && collator) {
        collator->setStrength(icu::Collator::SECONDARY);
        std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
            UErrorCode compareStatus = U_ZERO_ERROR;
            return collator->compare(toIcu(a.name), toIcu(b.name), compareStatus) == UCOL_LESS;
        });
    } else {
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
        });
    }
    entries.prepend(Entry{QString(), QStringLiteral("Auto-detect")});
    return entries;
}

const QList<Entry>& all() {
    return sharedCatalogue().entries;
}

QString name(const QString& code) {
    for (const Entry& entry : all())
        if (entry.code == code)
            return entry.name;
    return code.isEmpty() ? QStringLiteral("Auto-detect") : code.toUpper();
}

QList<Entry> offered(const CodeSet& supported) {
    if (!supported)
        return all();
    QList<Entry> result;
    for (const Entry& entry : all())
        if (supported->contains(entry.code))
            result.append(entry);
    return result;
}

QString trimmedQuery(const QString& query) {
    qsizetype start = 0;
    qsizetype end = query.size();
    while (start < end && isNonBreakingSpace(query[start]))
        ++start;
    while (end > start && isNonBreakingSpace(query[end - 1]))
        --end;
    return query.mid(start, end - start);
}

bool matches(const Entry& entry, const QString& trimmed, const QString& localeName) {
    if (entry.code.compare(trimmed, Qt::CaseInsensitive) == 0)
        return true;
    const bool turkic = isTurkic(localeName);
    return folded(entry.name, turkic).indexOf(folded(trimmed, turkic)) >= 0;
}

bool matches(const Entry& entry, const QString& trimmed) {
    return matches(entry, trimmed, sharedCatalogue().localeName);
}

std::optional<Entry> unsupportedMatch(const QString& query, const CodeSet& supported) {
    if (!supported)
        return std::nullopt;
    const QString trimmed = trimmedQuery(query);
    if (trimmed.isEmpty())
        return std::nullopt;
    for (const Entry& entry : offered(supported))
        if (matches(entry, trimmed))
            return std::nullopt;

    QList<Entry> unsupported;
    for (const Entry& entry : all())
        if (!entry.code.isEmpty() && !supported->contains(entry.code))
            unsupported.append(entry);
    for (const Entry& entry : std::as_const(unsupported))
        if (entry.code.compare(trimmed, Qt::CaseInsensitive) == 0)
            return entry;
    for (const Entry& entry : std::as_const(unsupported))
        if (matches(entry, trimmed))
            return entry;
    return std::nullopt;
}

} // namespace SpeechLanguages
