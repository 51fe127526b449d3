#include "HUD/AppearEffect.h"

#include <QPainter>
#include <QWidget>
#include <algorithm>

AppearEffect::AppearEffect(double fromScale, QObject* parent)
    : QGraphicsEffect(parent), m_fromScale(fromScale) {}

void AppearEffect::setProgress(double progress) {
    if (progress == m_progress)
        return;
    m_progress = progress;
    update();
}

double AppearEffect::opacity() const {
    return std::clamp(m_progress, 0.0, 1.0);
}

double AppearEffect::scale() const {
    return m_fromScale + (1 - m_fromScale) * m_progress;
}

AppearEffect* AppearEffect::of(const QWidget* widget) {
    return widget ? qobject_cast<AppearEffect*>(widget->graphicsEffect()) : nullptr;
}

void AppearEffect::draw(QPainter* painter) {
    if (opacity() <= 0)
        return;
    if (m_progress == 1) {
        drawSource(painter);
        return;
    }
    QPoint offset;
    const QPixmap pixmap = sourcePixmap(Qt::LogicalCoordinates, &offset);
    if (pixmap.isNull())
        return;
    const QRectF box(QPointF(offset), QSizeF(pixmap.size()) / pixmap.devicePixelRatio());
    painter->save();
    painter->setOpacity(painter->opacity() * opacity());
    painter->translate(box.center());
    painter->scale(scale(), scale());
    painter->translate(-box.center());
    painter->drawPixmap(offset, pixmap);
    painter->restore();
}
