#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

// One saved take as the history lists it: its folder under "recordings", named by the whole
// seconds since 1970 at saving. Entries are the same take when their ids are equal.
struct HistoryEntry {
    QString id;     // the folder's name
    QDateTime date; // the name read as seconds since 1970-01-01 00:00 UTC
    QString folder; // the folder's absolute path

    // The entry for a take folder, or nothing when the name is not a whole number of seconds
    // (only ASCII digits, within the dates a QDateTime can hold). Anything else in the folder,
    // "nan", "inf", "60.5" or "1e9" included, is not a take.
    static std::optional<HistoryEntry> fromFolder(const QString& name, const QString& folder);

    bool operator==(const HistoryEntry& other) const { return id == other.id; }
};
