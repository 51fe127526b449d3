#include "HUD/RecordingDot.h"

#include "UI/DS.h"

#include <QEasingCurve>
#include <QLinearGradient>
#include <QPainter>
#include <cmath>

RecordingDot::RecordingDot(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(7, 7);
    m_frames.setInterval(33);
    connect(&m_frames, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

double RecordingDot::dimAmount(qint64 elapsedMs) {
    const qint64 period = 800;
    const qint64 cycle = elapsedMs % (2 * period);
    const double progress = cycle < period ? cycle / double(period) : (2 * period - cycle) / double(period);
    return QEasingCurve(QEasingCurve::InOutSine).valueForProgress(progress);
}

void RecordingDot::showEvent(QShowEvent*) {
    m_clock.start();
    m_frames.start();
}

void RecordingDot::hideEvent(QHideEvent*) {
    m_frames.stop();
}

void RecordingDot::paintEvent(QPaintEvent*) {
    const double dim = m_clock.isValid() ? dimAmount(m_clock.elapsed()) : 0;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(1 - 0.55 * dim);
    const double scale = 1 - 0.2 * dim;
    const double side = 7 * scale;
    const QRectF circle((width() - side) / 2, (height() - side) / 2, side, side);
    QLinearGradient gradient(circle.topLeft(), circle.bottomRight());
    gradient.setColorAt(0, DS::signalA.resolve());
    gradient.setColorAt(1, DS::signalB.resolve());
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawEllipse(circle);
}
