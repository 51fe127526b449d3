#pragma once

#include "State/HistoryEntry.h"

#include <QAbstractListModel>
#include <QList>

// The takes the History list shows, one row each, in the order given. A new list becomes row
// removals and insertions (never a reset), so the view keeps its scroll position and hover.
// Main thread.
class HistoryListModel : public QAbstractListModel {
    Q_OBJECT

public:
    using QAbstractListModel::QAbstractListModel;

    // The rows become `entries`. Rows that stay keep their relative order in both lists (both
    // are subsequences of the store's newest-first order).
    void setEntries(const QList<HistoryEntry>& entries);
    // The rows become `entries` in one reset: a new search result, where rows come and go by the
    // thousand and moving them one run at a time would cost more than laying the list out anew.
    void replaceEntries(const QList<HistoryEntry>& entries);
    const QList<HistoryEntry>& entries() const { return m_entries; }
    const HistoryEntry& entry(int row) const { return m_entries[row]; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    // The take's id as the display text; the row itself is painted from the entry.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    QList<HistoryEntry> m_entries;
};
