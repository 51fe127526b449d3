#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>

// The language the windows format numbers and dates in: the first set of LC_ALL, LC_MESSAGES and
// LANG, without its encoding and modifier; "C", "POSIX" or nothing means en_US.
namespace UILocale {

QString name();
QLocale locale();
// The count with the locale's grouping separators ("12,345"; "12.345" in de_DE).
QString groupedNumber(qint64 value, const QString& localeName);
QString groupedNumber(qint64 value);
// How long ago `date` was, in the largest unit that is not zero, units written out, a named phrase
// where the language has one ("yesterday", "now"); a date after `now` counts forwards.
QString relativeDate(const QDateTime& date, const QDateTime& now, const QString& localeName);
QString relativeDate(const QDateTime& date, const QDateTime& now);

// The date in the local time zone, written by the locale's best pattern for an ICU skeleton
// ("dMMMjmm": day, short month, hour in the locale's clock, minutes). Main thread.
QString formatDate(const QDateTime& date, const char* skeleton, const QString& localeName);
QString formatDate(const QDateTime& date, const char* skeleton);
// Full case folding, with the Turkic i rules for Turkish and Azerbaijani: texts that differ only
// in case fold to the same text ("Straße" and "STRASSE"; in tr "İ" and "i"). Any thread.
QString foldCase(const QString& text, const QString& localeName);

} // namespace UILocale
