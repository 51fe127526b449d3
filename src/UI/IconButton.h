#pragma once

#include "UI/ButtonStyles.h"

#include <QAbstractButton>

class PressAnimation;

// A borderless symbol button: the symbol in its tint, DS.ink on a sunken 7-point rounded
// background while the pointer is over it, shrinking to 92 % while pressed.
class IconButton : public QAbstractButton {
    Q_OBJECT

public:
    IconButton(const QString& symbol, IconButtonStyle style, QWidget* parent = nullptr);

    // Another symbol in the same place (play and pause).
    void setSymbol(const QString& symbol);
    QString symbol() const { return m_symbol; }
    bool isHovering() const { return m_hovering; }
    QSize sizeHint() const override { return {24, 24}; }
    // The whole button drawn at this opacity (a dimmed or hidden-in-place button); it keeps its
    // place and its clicks.
    void setOpacity(double opacity);
    double opacity() const { return m_opacity; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QString m_symbol;
    IconButtonStyle m_style;
    bool m_hovering = false;
    double m_opacity = 1;
    PressAnimation* m_press;
};
