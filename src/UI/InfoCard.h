#pragma once

#include "UI/DS.h"

#include <QWidget>

class DSText;

// One card of text: an icon in a 26 × 26 frame, then the title with a pill after it and the
// wrapping text below; padded 14 on `fill` in a 14-point rounded rectangle with a DS.line border.
class InfoCard : public QWidget {
    Q_OBJECT

public:
    InfoCard(const QString& title, const QString& text, DS::Color fill, DS::Color textColor, QWidget* icon,
             QWidget* pill, QWidget* parent = nullptr);

    DS::Color fill() const { return m_fill; }
    DSText* titleText() const { return m_title; }
    DSText* bodyText() const { return m_text; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    DS::Color m_fill;
    DSText* m_title;
    DSText* m_text;
};
