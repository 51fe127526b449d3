#include "UI/Panel.h"

#include "UI/DS.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

Panel::Panel(QWidget* content, int padding, QWidget* parent)
    : QWidget(parent), m_content(content), m_padding(padding) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(0);
    content->setParent(this);
    layout->addWidget(content);
}

void Panel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), radius, radius);
    painter.fillPath(shape, DS::bgRaised.resolve());
    // The faint shadow one point below the card: a widget cannot paint outside itself, and a
    // graphics effect would render every panel through an off-screen picture, so the shadow is
    // folded into the card's lowest point.
    painter.save();
    painter.setClipRect(QRectF(0, height() - 1, width(), 1));
    painter.fillPath(shape, QColor(0, 0, 0, 10));
    painter.restore();
    painter.setPen(QPen(DS::line.resolve(), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
}

Panel* panel(QWidget* content, int padding, QWidget* parent) {
    return new Panel(content, padding, parent);
}
