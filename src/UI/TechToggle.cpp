#include "UI/TechToggle.h"

#include "UI/DS.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

TechToggle::TechToggle(QWidget* parent) : QAbstractButton(parent), m_slide(new QVariantAnimation(this)) {
    setCheckable(true);
    setFixedSize(sizeHint());
    m_slide->setDuration(DS::Motion::state().durationMs);
    m_slide->setEasingCurve(DS::Motion::state().curve);
    connect(m_slide, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_position = value.toDouble();
        update();
    });
    connect(this, &QAbstractButton::toggled, this, [this](bool on) {
        m_slide->stop();
        m_slide->setStartValue(m_position);
        m_slide->setEndValue(on ? 1.0 : 0.0);
        if (isVisible())
            m_slide->start();
        else
            m_position = on ? 1.0 : 0.0;
    });
}

QRectF TechToggle::knobRect() const {
    return {2 + 14 * m_position, 2, 16, 16};
}

void TechToggle::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath track;
    track.addRoundedRect(QRectF(0, 0, 34, 20), 10, 10);
    // The track blends between its two colours as the knob travels.
    const QColor off = DS::lineStrong.resolve();
    const QColor on = DS::ink.resolve();
    const float p = static_cast<float>(std::clamp(m_position, 0.0, 1.0));
    QColor fill = QColor::fromRgbF(
        off.redF() + p * (on.redF() - off.redF()), off.greenF() + p * (on.greenF() - off.greenF()),
        off.blueF() + p * (on.blueF() - off.blueF()), off.alphaF() + p * (on.alphaF() - off.alphaF()));
    painter.fillPath(track, fill);
    const QRectF knob = knobRect();
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 64)); // shadow: black at 0.25, 1 down
    painter.drawEllipse(knob.translated(0, 1).adjusted(-0.75, -0.75, 0.75, 0.75));
    painter.setBrush(DS::bgRaised.resolve());
    painter.drawEllipse(knob);
}
