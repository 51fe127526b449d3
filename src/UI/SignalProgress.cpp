#include "UI/SignalProgress.h"

#include "UI/DS.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <cmath>

namespace {

constexpr double sweepFrom = -0.4;
constexpr double sweepTo = 0.75;

double targetWidth(std::optional<double> fraction, double width) {
    return std::max(fraction.value_or(0) * width, 4.0);
}

} // namespace

SignalProgress::SignalProgress(QWidget* parent)
    : QWidget(parent), m_grow(new QVariantAnimation(this)), m_sweep(new QVariantAnimation(this)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedHeight(3);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_grow->setDuration(DS::Motion::reveal().durationMs);
    m_grow->setEasingCurve(DS::Motion::reveal().curve);
    connect(m_grow, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_shownWidth = value.toDouble();
        update();
    });
    m_sweep->setDuration(1400);
    m_sweep->setEasingCurve(QEasingCurve::InOutSine);
    m_sweep->setStartValue(sweepFrom);
    m_sweep->setEndValue(sweepTo);
    m_sweep->setLoopCount(-1);
    connect(m_sweep, &QVariantAnimation::valueChanged, this, [this] { update(); });
    m_shownWidth = targetWidth(std::nullopt, width());
}

void SignalProgress::setFraction(std::optional<double> fraction) {
    if (fraction && !std::isfinite(*fraction))
        fraction = 0.0;
    const bool wasDeterminate = m_fraction.has_value();
    m_fraction = fraction;
    if (m_fraction) {
        const double target = targetWidth(m_fraction, width());
        if (wasDeterminate && isVisible()) {
            m_grow->stop();
            m_grow->setStartValue(m_shownWidth);
            m_grow->setEndValue(target);
            m_grow->start();
        } else {
            m_grow->stop();
            m_shownWidth = target;
        }
    }
    updateSweep();
    update();
}

bool SignalProgress::isSweeping() const {
    return m_sweep->state() == QAbstractAnimation::Running;
}

QRectF SignalProgress::barRect() const {
    const double w = width();
    if (m_fraction) {
        const double shown =
            m_grow->state() == QAbstractAnimation::Running ? m_shownWidth : targetWidth(m_fraction, w);
        return {0, 0, shown, 3};
    }
    const double offset = isSweeping() ? m_sweep->currentValue().toDouble() : sweepFrom;
    return {w * offset, 0, w * 0.35, 3};
}

void SignalProgress::updateSweep() {
    const bool want = !m_fraction && isVisible();
    if (want && !isSweeping())
        m_sweep->start();
    else if (!want && isSweeping())
        m_sweep->stop();
}

void SignalProgress::showEvent(QShowEvent*) {
    updateSweep();
}
void SignalProgress::hideEvent(QHideEvent*) {
    updateSweep();
}

void SignalProgress::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath track;
    track.addRoundedRect(QRectF(rect()), 1.5, 1.5);
    painter.setClipPath(track);
    painter.fillPath(track, DS::line.resolve());
    const QRectF bar = barRect();
    QLinearGradient gradient(bar.topLeft(), bar.topRight());
    gradient.setColorAt(0, DS::signalA.resolve());
    gradient.setColorAt(1, DS::signalB.resolve());
    QPainterPath capsule;
    capsule.addRoundedRect(bar, 1.5, 1.5);
    painter.fillPath(capsule, gradient);
}
