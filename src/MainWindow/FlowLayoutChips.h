#pragma once

#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <functional>

class DSChip;
class QAbstractScrollArea;

// Removable words in as many columns of at least 120 as fit the width (8 apart, rows 8 apart),
// each chip at the leading edge of its cell. The grid's height follows from the count alone, and
// chips are made only for the rows that come into view of the enclosing scroll area, so a long
// vocabulary costs only what is on screen.
class FlowLayoutChips : public QWidget {
    Q_OBJECT

public:
    static constexpr int minimumColumnWidth = 120;
    static constexpr int spacing = 8;

    FlowLayoutChips(QStringList words, std::function<void(const QString&)> onDelete,
                    QWidget* parent = nullptr);

    QStringList words() const { return m_words; }
    static int columnsFor(int width);
    int columns() const { return columnsFor(width()); }
    // The chip of the word at this index once it has been made, else null.
    DSChip* chip(int index) const;
    int madeChipCount() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {minimumColumnWidth, rowHeight()}; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    int rowHeight() const;
    // Makes the chips of the rows that intersect the visible part (plus a screen's margin) and
    // places every made chip for the current width.
    void fill();

    QStringList m_words;
    std::function<void(const QString&)> m_onDelete;
    QList<DSChip*> m_chips; // by index; null until made
    QPointer<QAbstractScrollArea> m_scroller;
};
