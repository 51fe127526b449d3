#include "UI/IconButton.h"

#include "UI/PressAnimation.h"
#include "UI/Symbols.h"

#include <QPainter>
#include <QPainterPath>

IconButton::IconButton(const QString& symbol, IconButtonStyle style, QWidget* parent)
    : QAbstractButton(parent), m_symbol(symbol), m_style(style), m_press(new PressAnimation(this)) {
    setFixedSize(sizeHint());
    setAttribute(Qt::WA_Hover);
    connect(this, &QAbstractButton::pressed, this, [this] { m_press->setPressed(true); });
    connect(this, &QAbstractButton::released, this, [this] { m_press->setPressed(false); });
}

void IconButton::enterEvent(QEnterEvent*) {
    m_hovering = true;
    update();
}

void IconButton::leaveEvent(QEvent*) {
    m_hovering = false;
    update();
}

void IconButton::setOpacity(double opacity) {
    m_opacity = opacity;
    update();
}

void IconButton::paintEvent(QPaintEvent*) {
    if (m_opacity <= 0)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(m_opacity);
    const double scale = 1 - 0.08 * m_press->value();
    painter.translate(width() / 2.0, height() / 2.0);
    painter.scale(scale, scale);
    painter.translate(-width() / 2.0, -height() / 2.0);
    if (m_hovering) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 7, 7);
        painter.fillPath(shape, DS::bgSunken.resolve());
    }
    const QColor color = m_hovering ? DS::ink.resolve() : m_style.tint.resolve();
    Symbols::paint(painter, QRectF(rect()).adjusted(6, 6, -6, -6), m_symbol, color);
}

void IconButton::setSymbol(const QString& symbol) {
    if (symbol == m_symbol)
        return;
    m_symbol = symbol;
    update();
}
