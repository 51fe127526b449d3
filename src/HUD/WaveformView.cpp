#include "HUD/WaveformView.h"

#include "Engine/LevelBuffer.h"

#include <QDateTime>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace {

const LevelBuffer* s_levels = nullptr;

// 1 January 2001 00:00 UTC in seconds since 1970: the phase of the ripple counts from there.
constexpr double referenceEpoch = 978307200.0;

} // namespace

double WaveformView::LevelSmoother::step(float recentMax) {
    float reading = std::isfinite(recentMax) ? std::clamp(recentMax, 0.0f, 1.0f) : 0.0f;
    const float target = std::min(reading * 1.15f, 1.0f);
    const double k = level < target ? 0.45 : 0.1;
    level = level + (target - level) * k;
    return level;
}

WaveformView::WaveformView(DS::Tint tint, std::optional<DS::Color> tintEnd, int barCount, bool slow,
                           QWidget* parent)
    : QWidget(parent), m_tint(tint), m_tintEnd(tintEnd), m_barCount(barCount), m_slow(slow) {
    setAttribute(Qt::WA_TranslucentBackground);
    m_frames.setInterval(16);
    m_frames.setTimerType(Qt::PreciseTimer);
    connect(&m_frames, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

void WaveformView::setLevelSource(const LevelBuffer* levels) {
    s_levels = levels;
}
const LevelBuffer* WaveformView::levelSource() {
    return s_levels;
}

double WaveformView::referenceSeconds() {
    return QDateTime::currentMSecsSinceEpoch() / 1000.0 - referenceEpoch;
}

QColor WaveformView::blend(const QColor& a, const QColor& b, double x) {
    const QColor from = a.toRgb();
    const QColor to = b.toRgb();
    return QColor::fromRgbF(static_cast<float>(from.redF() + x * (to.redF() - from.redF())),
                            static_cast<float>(from.greenF() + x * (to.greenF() - from.greenF())),
                            static_cast<float>(from.blueF() + x * (to.blueF() - from.blueF())), 1.0f);
}

std::vector<QColor> WaveformView::barColors(const DS::Tint& tint, const std::optional<DS::Color>& tintEnd,
                                            int barCount, DS::Appearance appearance) {
    if (barCount <= 0)
        return {};
    if (!tintEnd)
        return {tint.resolve(appearance)};
    const QColor a = tint.resolve(appearance);
    const QColor b = tintEnd->resolve(appearance);
    std::vector<QColor> colors;
    colors.reserve(static_cast<size_t>(barCount));
    for (int i = 0; i < barCount; ++i)
        colors.push_back(blend(a, b, static_cast<double>(i) / std::max(barCount - 1, 1)));
    return colors;
}

std::vector<QRectF> WaveformView::barRects(double width, double height, int barCount, double t,
                                           double level) {
    std::vector<QRectF> bars;
    if (barCount <= 0)
        return bars;
    const double n = barCount;
    const double step = width / n;
    const double w = std::max(step * 0.5, 2.0);
    const double inset = (step - w) * 0.5;
    const double phase = t * 2.2;
    bars.reserve(static_cast<size_t>(barCount));
    for (int index = 0; index < barCount; ++index) {
        const double i = index;
        const double a1 = std::sin(phase + 1.71 * i);
        const double rate = std::fmod(0.83 * i, 1.9) + 2.6;
        const double a2 = std::sin(1.71 * i + t * rate);
        const double envelope = std::sin((i + 0.5) * M_PI / n);
        const double rest = 0.02 * a1 + 0.06;
        const double live = level * (0.35 + 0.65 * envelope) * (0.3 + 0.7 * std::fabs(a2));
        const double h = std::max(height * std::max(rest, live), w);
        bars.emplace_back(inset + step * i, (height - h) * 0.5, w, h);
    }
    return bars;
}

void WaveformView::paintEvent(QPaintEvent*) {
    ++m_paints;
    if (m_barCount <= 0)
        return;
    double level = 0;
    if (!m_slow)
        level = m_smoother.step(s_levels ? s_levels->recentMax(3) : 0.0f);
    const DS::Appearance appearance = DS::currentAppearance();
    if (m_colorsFor != appearance) {
        m_colors = barColors(m_tint, m_tintEnd, m_barCount, appearance);
        m_colorsFor = appearance;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const std::vector<QRectF> bars = barRects(width(), height(), m_barCount, referenceSeconds(), level);
    for (size_t i = 0; i < bars.size(); ++i) {
        const double radius = bars[i].width() * 0.5;
        painter.setBrush(m_colors[std::min(i, m_colors.size() - 1)]);
        painter.drawRoundedRect(bars[i], radius, radius);
    }
}

void WaveformView::showEvent(QShowEvent*) {
    if (!m_slow && m_barCount > 0)
        m_frames.start();
}

void WaveformView::hideEvent(QHideEvent*) {
    m_frames.stop();
}
