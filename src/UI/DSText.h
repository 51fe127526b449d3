#pragma once

#include "UI/DS.h"

#include <QWidget>

// A run of text in a shared font and colour, resolved while painting. It can be limited to a
// number of lines (the last one cut with an ellipsis) and to a width. Text is always plain.
class DSText : public QWidget {
    Q_OBJECT

public:
    explicit DSText(QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const { return m_text; }
    void setStyle(const DS::TextStyle& style);
    void setColor(const DS::Tint& color);
    DS::Tint color() const { return m_color; }
    void setMaxLines(int lines); // 0: unlimited
    void setMaxWidth(int width); // 0: unlimited
    void setAlignment(Qt::Alignment alignment);
    // The label look: the label font, letter spacing 0.8, shown upper case.
    void setLabelLook(const DS::Color& color);

    QFont displayFont() const;
    QString displayText() const;
    // The lines as drawn for a width (the last one elided when cut).
    QStringList layoutLines(int width) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    DS::TextStyle m_style = DS::Text::body;
    DS::Tint m_color{DS::ink, 1};
    int m_maxLines = 0;
    int m_maxWidth = 0;
    bool m_label = false;
    Qt::Alignment m_alignment = Qt::AlignLeft | Qt::AlignVCenter;
};
