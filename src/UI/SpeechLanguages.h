#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <optional>

// The speech languages a mode can name: the Whisper recogniser's language table with names a
// person reads, in the interface language. Built once (any thread may be first); everything else
// here is a pure function of the catalogue.
namespace SpeechLanguages {

struct Entry {
    QString code; // as the engines take it; empty: automatic detection
    QString name;
    bool operator==(const Entry&) const = default;
};

using CodeSet = std::optional<QSet<QString>>;

// "Auto-detect" first, then the table's 100 codes sorted by their names in `localeName` (an ICU
// locale name such as "fr_FR"): ICU's name for the language, or the table's name with each word
// capitalised where the locale has none, ordered by the locale's collation at secondary strength.
QList<Entry> build(const QString& localeName);

// build(UILocale::name()), made on first use and kept for the run.
const QList<Entry>& all();

// The name of the entry with exactly this code; an unknown code in upper case.
QString name(const QString& code);

// Every entry when no set is given, else the entries whose code is in the set, in catalogue order.
QList<Entry> offered(const CodeSet& supported);

// The search text trimmed of tabs and spaces (not line breaks) at both ends.
QString trimmedQuery(const QString& query);
// Whether an entry matches a trimmed, non-empty search: its name contains it case-insensitively
// (full case folding, Turkic for tr and az), or its code equals it ignoring case.
bool matches(const Entry& entry, const QString& trimmedQuery, const QString& localeName);
bool matches(const Entry& entry, const QString& trimmedQuery);

// The language the user searches for that the set leaves out, when nothing offered matches.
std::optional<Entry> unsupportedMatch(const QString& query, const CodeSet& supported);

} // namespace SpeechLanguages
