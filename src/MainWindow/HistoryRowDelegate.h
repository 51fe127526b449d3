#pragma once

#include <QStyledItemDelegate>
#include <functional>

class HistoryStore;
class HistoryListModel;

// Paints one take of the History list: two lines of its transcript (or "Nothing transcribed"),
// its date, a tint while hovered and the selection's tint and gradient bar. The record is read
// through the store as the row is painted, so only rows on screen touch "meta.json"; every row
// has the same height, so laying the list out reads nothing. Main thread.
class HistoryRowDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    // isSelected tells whether a take id is the page's selection.
    HistoryRowDelegate(HistoryStore& history, const HistoryListModel& model,
                       std::function<bool(const QString&)> isSelected, QObject* parent = nullptr);

    // The row's height: padding 8, two transcript lines, 4, the date line, padding 8, and the
    // 2 between rows.
    static int rowHeight();
    // The date line's text for a take saved at `date`.
    static QString dateLine(const QDateTime& date);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    HistoryStore& m_history;
    const HistoryListModel& m_model;
    std::function<bool(const QString&)> m_isSelected;
};
