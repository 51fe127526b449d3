#include "UI/CountingNumber.h"

#include "UI/DS.h"

#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

CountingNumber::CountingNumber(qint64 value, QObject* parent)
    : QObject(parent), m_target(value), m_shown(value), m_animation(new QVariantAnimation(this)) {
    const DS::Motion& motion = DS::Motion::state();
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    m_animation->setDuration(motion.durationMs);
    m_animation->setEasingCurve(motion.curve);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& progress) {
        const double step =
            std::round(double(m_from) + (double(m_target) - double(m_from)) * progress.toDouble());
        const double low = double(std::min(m_from, m_target));
        const double high = double(std::max(m_from, m_target));
        show(static_cast<qint64>(std::clamp(step, low, high)));
    });
    // The last frame of a spring lands within 0.1 % of the target, which for a large number is
    // not the number itself.
    connect(m_animation, &QVariantAnimation::finished, this, [this] { show(m_target); });
}

void CountingNumber::setValue(qint64 value, bool animated) {
    if (value == m_target && (m_animation->state() == QAbstractAnimation::Running || m_shown == value))
        return;
    m_animation->stop();
    m_target = value;
    if (!animated || m_shown == value) {
        show(value);
        return;
    }
    m_from = m_shown;
    m_animation->start();
}

void CountingNumber::show(qint64 value) {
    if (value == m_shown)
        return;
    m_shown = value;
    Q_EMIT shownChanged(value);
}
