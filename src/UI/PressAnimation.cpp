#include "UI/PressAnimation.h"

#include "UI/DS.h"

#include <QVariantAnimation>
#include <QWidget>

PressAnimation::PressAnimation(QWidget* button)
    : QObject(button), m_button(button), m_animation(new QVariantAnimation(this)) {
    m_animation->setDuration(DS::Motion::press().durationMs);
    m_animation->setEasingCurve(DS::Motion::press().curve);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_value = value.toDouble();
        m_button->update();
    });
}

void PressAnimation::setPressed(bool pressed) {
    m_animation->stop();
    m_animation->setStartValue(m_value);
    m_animation->setEndValue(pressed ? 1.0 : 0.0);
    m_animation->start();
}
