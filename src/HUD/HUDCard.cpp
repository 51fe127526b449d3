#include "HUD/HUDCard.h"

#include "UI/DS.h"

#include <QPainter>
#include <QPainterPath>

namespace {
bool s_shadows = true;
constexpr double materialOpacity = 0.72;
} // namespace

HUDCard::HUDCard(double cornerRadius, Shadow shadow, QWidget* parent)
    : QWidget(parent), m_cornerRadius(cornerRadius), m_shadow(shadow) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void HUDCard::setShadowsEnabled(bool enabled) {
    s_shadows = enabled;
}
bool HUDCard::shadowsEnabled() {
    return s_shadows;
}

double HUDCard::cornerRadius() const {
    return radiusFor(height());
}

double HUDCard::radiusFor(double boxHeight) const {
    return m_cornerRadius < 0 ? boxHeight / 2.0 : m_cornerRadius;
}

void HUDCard::setSurfaceVisible(bool visible) {
    m_surfaceVisible = visible;
    update();
}

void HUDCard::paintEvent(QPaintEvent*) {
    if (!m_surfaceVisible)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintSurface(painter, QRectF(rect()), cornerRadius());
}

void HUDCard::paintSurface(QPainter& painter, const QRectF& box, double radius) {
    QPainterPath shape;
    shape.addRoundedRect(box, radius, radius);
    QColor raised = DS::bgRaised.resolve();
    raised.setAlphaF(raised.alphaF() * 0.55f);
    painter.fillPath(shape, raised);
    QColor material = DS::bg.resolve();
    material.setAlphaF(static_cast<float>(materialOpacity));
    painter.fillPath(shape, material);
    painter.save();
    QPen border(DS::lineStrong.resolve(), 1);
    painter.setPen(border);
    painter.setBrush(Qt::NoBrush);
    const QRectF inner = box.adjusted(0.5, 0.5, -0.5, -0.5);
    painter.drawRoundedRect(inner, std::max(radius - 0.5, 0.0), std::max(radius - 0.5, 0.0));
    painter.restore();
}
