#pragma once

#include <QStyledItemDelegate>
#include <functional>

class HistoryListModel;
class HistoryRecordLoader;

// Paints one take of the History list: two lines of its transcript (or "Nothing transcribed"),
// its date, a tint while hovered and the selection's tint and gradient bar. A row whose record the
// store has not read yet asks the loader for it and paints a placeholder line meanwhile, so only
// rows on screen have their "meta.json" read, and never while painting; every row has the same
// height, so laying the list out reads nothing. Main thread.
class HistoryRowDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    // isSelected tells whether a take id is the page's selection.
    HistoryRowDelegate(HistoryRecordLoader& records, const HistoryListModel& model,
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
    HistoryRecordLoader& m_records;
    const HistoryListModel& m_model;
    std::function<bool(const QString&)> m_isSelected;
};
