#include "State/HistoryEntry.h"

std::optional<HistoryEntry> HistoryEntry::fromFolder(const QString& name, const QString& folder) {
    if (name.isEmpty())
        return std::nullopt;
    for (const QChar c : name)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    bool ok = false;
    const qint64 seconds = name.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    const QDateTime date = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
    if (!date.isValid())
        return std::nullopt;
    return HistoryEntry{name, date, folder};
}
