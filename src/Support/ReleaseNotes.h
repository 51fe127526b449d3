#pragma once

#include <QList>
#include <QString>
#include <optional>

// The application's own release history, newest first: per version a headline and a few items,
// each new or fixed. What's New reads it. Main thread or any: the table never changes.
namespace ReleaseNotes {

struct Item {
    enum class Badge { new_, fixed };
    QString icon;  // a symbol name
    QString title; // unique within its release
    QString text;
    Badge badge;
};

struct Release {
    QString version; // three dot-separated numbers
    QString headline;
    QList<Item> items;
    std::optional<QString> note; // "Never published" for a version built but never released
};

const QList<Release>& all();
// The index of the release whose version is exactly `version`, or 0 (the newest) when none is.
int indexFor(const QString& version);
// The release of the running version, else the newest; and its index.
const Release& current();
int currentIndex();

} // namespace ReleaseNotes
