#pragma once

#include <QScrollArea>

// A main-window page: its content padded 32 at the top and bottom and 36 at the sides, in a
// column at most 760 wide centred in the page, scrolling vertically, on DS.bg.
class DSPage : public QScrollArea {
    Q_OBJECT

public:
    static constexpr int maxColumnWidth = 760;

    explicit DSPage(QWidget* content, QWidget* parent = nullptr);

    // The padded, width-limited column that holds the content.
    QWidget* column() const { return m_column; }
    QWidget* content() const { return m_content; }

private:
    QWidget* m_column;
    QWidget* m_content;
};

// Frames a page's content (the modifier form used by the pages).
DSPage* dsPage(QWidget* content, QWidget* parent = nullptr);
