#pragma once

#include <QScrollArea>

// A well for long texts on a card: it scrolls vertically (the bar always shown) once its content
// is taller than maxHeight, on the sunken fill with 6-point corners. A 16-point band over its
// lower edge fades the text that runs on below; it lets clicks and the wheel through.
class AgentScrollBlock : public QScrollArea {
    Q_OBJECT

public:
    // Takes ownership of content, which wraps to the well's width and is never cut vertically.
    AgentScrollBlock(int maxHeight, QWidget* content, QWidget* parent = nullptr);

    int maxHeight() const { return m_maxHeight; }
    QWidget* content() const { return m_content; }
    QWidget* fadeBand() const { return m_fade; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int m_maxHeight;
    QWidget* m_content;
    QWidget* m_fade;
};
