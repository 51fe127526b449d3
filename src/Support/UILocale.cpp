#include "Support/UILocale.h"

#include <QHash>
#include <cstdlib>
#include <memory>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace UILocale {

QString name() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (!value || !*value)
            continue;
        QString locale = QString::fromLocal8Bit(value);
        locale = locale.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0);
        if (locale.isEmpty() || locale == QLatin1String("C") || locale == QLatin1String("POSIX"))
            return QStringLiteral("en_US");
        return locale;
    }
    return QStringLiteral("en_US");
}

QLocale locale() {
    return QLocale(name());
}

QString groupedNumber(qint64 value, const QString& localeName) {
    QLocale locale(localeName);
    locale.setNumberOptions(QLocale::DefaultNumberOptions);
    return locale.toString(value);
}

QString groupedNumber(qint64 value) {
    return groupedNumber(value, name());
}

QString relativeDate(const QDateTime& date, const QDateTime& now, const QString& localeName) {
    const qint64 seconds = date.secsTo(now); // positive: in the past
    const qint64 span = seconds < 0 ? -seconds : seconds;
    struct Unit {
        qint64 seconds;
        URelativeDateTimeUnit unit;
    };
    // Largest first; months and years by their average length, as a relative phrase is coarse.
    static constexpr Unit units[] = {
        {365 * 86400, UDAT_REL_UNIT_YEAR}, {30 * 86400, UDAT_REL_UNIT_MONTH}, {7 * 86400, UDAT_REL_UNIT_WEEK},
        {86400, UDAT_REL_UNIT_DAY},        {3600, UDAT_REL_UNIT_HOUR},        {60, UDAT_REL_UNIT_MINUTE},
    };
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    qint64 count = span;
    for (const Unit& candidate : units) {
        if (span >= candidate.seconds) {
            unit = candidate.unit;
            count = span / candidate.seconds;
            break;
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale icuLocale(localeName.toUtf8().constData());
    icu::RelativeDateTimeFormatter formatter(icuLocale, nullptr, UDAT_STYLE_LONG,
                                             UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_FAILURE(status))
        return {};
    icu::UnicodeString out;
    const double offset = seconds < 0 ? static_cast<double>(count) : -static_cast<double>(count);
    formatter.format(offset, unit, out, status);
    if (U_FAILURE(status))
        return {};
    return QString(reinterpret_cast<const QChar*>(out.getBuffer()), out.length());
}

QString relativeDate(const QDateTime& date, const QDateTime& now) {
    return relativeDate(date, now, name());
}

QString formatDate(const QDateTime& date, const char* skeleton, const QString& localeName) {
    // Making a pattern generator takes milliseconds and rows are painted by the hundred: one
    // formatter per locale and skeleton, kept.
    static QHash<QString, std::shared_ptr<icu::SimpleDateFormat>> formatters;
    const QString key = localeName + QLatin1Char('|') + QLatin1String(skeleton);
    std::shared_ptr<icu::SimpleDateFormat>& formatter = formatters[key];
    if (!formatter) {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Locale icuLocale(localeName.toUtf8().constData());
        std::unique_ptr<icu::DateTimePatternGenerator> generator(
            icu::DateTimePatternGenerator::createInstance(icuLocale, status));
        if (U_FAILURE(status))
            return {};
        const icu::UnicodeString pattern =
            generator->getBestPattern(icu::UnicodeString::fromUTF8(skeleton), status);
        if (U_FAILURE(status))
            return {};
        auto made = std::make_shared<icu::SimpleDateFormat>(pattern, icuLocale, status);
        if (U_FAILURE(status))
            return {};
        formatter = std::move(made);
    }
    icu::UnicodeString out;
    formatter->format(static_cast<UDate>(date.toMSecsSinceEpoch()), out);
    return QString(reinterpret_cast<const QChar*>(out.getBuffer()), out.length());
}

QString formatDate(const QDateTime& date, const char* skeleton) {
    return formatDate(date, skeleton, name());
}

QString foldCase(const QString& text, const QString& localeName) {
    const QString language = localeName.section(QLatin1Char('_'), 0, 0).section(QLatin1Char('-'), 0, 0);
    const uint32_t options = (language == QLatin1String("tr") || language == QLatin1String("az"))
                                 ? U_FOLD_CASE_EXCLUDE_SPECIAL_I
                                 : U_FOLD_CASE_DEFAULT;
    const auto* source = reinterpret_cast<const UChar*>(text.utf16());
    // Full folding can lengthen a text (ß to ss); three times is the most any character grows.
    QString out(text.size() * 3 + 1, Qt::Uninitialized);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_strFoldCase(reinterpret_cast<UChar*>(out.data()), int32_t(out.size()), source,
                                         int32_t(text.size()), options, &status);
    if (U_FAILURE(status))
        return text.toCaseFolded();
    out.truncate(length);
    return out;
}

} // namespace UILocale
