#include "UI/CardTray.h"

#include "UI/DS.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

CardTray::CardTray(QWidget* content, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    content->setParent(this);
    layout->addWidget(content);
}

void CardTray::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), radius, radius);
    painter.fillPath(shape, DS::bgSunken.resolve());
    painter.setPen(QPen(DS::line.resolve(), 1));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
}

CardTray* cardTray(QWidget* content, QWidget* parent) {
    return new CardTray(content, parent);
}
