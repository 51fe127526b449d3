#include "MainWindow/HistoryListModel.h"

#include <QSet>
#include <algorithm>

void HistoryListModel::setEntries(const QList<HistoryEntry>& entries) {
    QSet<QString> kept;
    for (const HistoryEntry& entry : entries)
        kept.insert(entry.id);

    // Removals first, as runs from the bottom up so the rows above keep their numbers.
    for (int end = int(m_entries.size()); end > 0;) {
        if (kept.contains(m_entries[end - 1].id)) {
            --end;
            continue;
        }
        int first = end - 1;
        while (first > 0 && !kept.contains(m_entries[first - 1].id))
            --first;
        beginRemoveRows({}, first, end - 1);
        m_entries.remove(first, end - first);
        endRemoveRows();
        end = first;
    }

    // What is left is in the new list's order: walk both and insert each run that is missing.
    int row = 0;
    for (int i = 0; i < entries.size();) {
        if (row < m_entries.size() && m_entries[row].id == entries[i].id) {
            m_entries[row] = entries[i]; // the same take, its folder perhaps moved with the data root
            ++row;
            ++i;
            continue;
        }
        int last = i;
        while (last + 1 < entries.size() &&
               (row >= m_entries.size() || m_entries[row].id != entries[last + 1].id))
            ++last;
        beginInsertRows({}, row, row + (last - i));
        for (int j = i; j <= last; ++j)
            m_entries.insert(row + (j - i), entries[j]);
        endInsertRows();
        row += last - i + 1;
        i = last + 1;
    }
}

void HistoryListModel::replaceEntries(const QList<HistoryEntry>& entries) {
    // An unchanged result (a keystroke that keeps every take) keeps the list as it is.
    if (std::equal(entries.begin(), entries.end(), m_entries.begin(), m_entries.end()))
        return;
    beginResetModel();
    m_entries = entries;
    endResetModel();
}

int HistoryListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_entries.size());
}

QVariant HistoryListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_entries.size() || role != Qt::DisplayRole)
        return {};
    return m_entries[index.row()].id;
}
