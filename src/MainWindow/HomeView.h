#pragma once

#include "UI/DSPage.h"

#include <QDateTime>
#include <QStringList>

class HistoryRecordLoader;
class HistoryStore;
class QVBoxLayout;
class ShortcutHint;
class StatGrid;

// The Home page: a greeting by the time of day, how to dictate with the current shortcut as
// keycaps, four statistics of the saved takes and the five newest takes with a copy button each.
// It follows the shared history store and refreshes it each time it comes on screen; the folder is
// listed and the rows' records are read off the main thread. Main thread.
class HomeView : public DSPage {
    Q_OBJECT

public:
    explicit HomeView(QWidget* parent = nullptr);

    // "Good morning." from 5 to 11, "Good afternoon." from 12 to 17, "Good evening." otherwise.
    static QString greeting(int hour);
    // The toggle shortcut's keys as the recorder writes them, split at "+"; Ctrl, Alt, Space
    // when none is set.
    static QStringList hotkeyKeys();

    ShortcutHint* hint() const { return m_hint; }
    StatGrid* stats() const { return m_stats; }
    // The rows of the recent list (none while the empty state shows).
    QList<QWidget*> recentRows() const { return m_rows; }
    int dividerCount() const { return m_dividers; }
    bool showsEmptyState() const { return m_emptyState; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuildStats();
    void rebuildRecent();
    void fillRecentRecords();

    HistoryStore& m_history;
    HistoryRecordLoader* m_records;
    class DSText* m_greeting;
    ShortcutHint* m_hint;
    StatGrid* m_stats;
    QVBoxLayout* m_recentHolder;
    QWidget* m_recent = nullptr;
    QList<QWidget*> m_rows;
    int m_dividers = 0;
    bool m_emptyState = false;
};

// The hint "Hold [Alt] and talk — or press [keys] to go hands-free." on one row when it fits,
// else on two.
class ShortcutHint : public QWidget {
    Q_OBJECT

public:
    explicit ShortcutHint(const QStringList& keys, QWidget* parent = nullptr);
    bool isTwoRows() const { return m_twoRows; }
    QStringList keycaps() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* m_oneRow;
    QWidget* m_twoRow;
    bool m_twoRows = false;
};

// One statistic: the value large with an optional smaller unit, and its label.
struct StatCardValue {
    QString value;
    QString unit; // empty: none
    QString label;
    // The number the value writes, and whether it is written with the locale's grouping, so a
    // change can count to it.
    qint64 number = 0;
    bool grouped = false;

    static StatCardValue count(qint64 number, bool grouped, const QString& unit, const QString& label);
    static QString format(qint64 number, bool grouped);
};

// The four statistics in as many columns of at least 150 as fit, 12 apart. A number that changes
// while the grid is on screen counts to its new value.
class StatGrid : public QWidget {
    Q_OBJECT

public:
    explicit StatGrid(QWidget* parent = nullptr);
    void setCards(const QList<StatCardValue>& cards);
    QList<StatCardValue> cards() const { return m_values; }
    // Each card's value and unit as drawn at this moment (mid-count included).
    QStringList shownTexts() const;
    // The count running on a card, for tests that sample it.
    class CountingNumber* counter(int card) const;
    // One card's number and unit; private to the page's source.
    class Value;
    int columns() const { return columnsFor(width()); }
    static int columnsFor(int width);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {150, 0}; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void place(int width);
    QList<QWidget*> m_cards;
    QList<Value*> m_numbers;
    QList<class DSText*> m_labels;
    QList<StatCardValue> m_values;
};
