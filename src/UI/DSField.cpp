#include "UI/DSField.h"

#include "UI/DS.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

DSField::DSField(QWidget* parent) : QLineEdit(parent) {
    setFrame(false);
    setFont(DS::Text::bodyS.font());
    setTextMargins(10, 6, 10, 6);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    applyPalette();
}

void DSField::applyPalette() {
    QPalette look = palette();
    look.setColor(QPalette::Base, Qt::transparent);
    look.setColor(QPalette::Text, DS::ink.resolve());
    QColor placeholder = DS::ink3.resolve();
    look.setColor(QPalette::PlaceholderText, placeholder);
    setPalette(look);
}

void DSField::changeEvent(QEvent* event) {
    // An appearance change arrives as a palette change of the application.
    if (event->type() == QEvent::ApplicationPaletteChange)
        applyPalette();
    QLineEdit::changeEvent(event);
}

void DSField::paintEvent(QPaintEvent* event) {
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 10, 10);
        painter.fillPath(shape, DS::bgSunken.resolve());
        painter.setPen(QPen(DS::line.resolve(), 1));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 9.5, 9.5);
    }
    QLineEdit::paintEvent(event);
}
