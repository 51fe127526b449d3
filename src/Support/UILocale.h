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

} // namespace UILocale
