#include "UI/DS.h"

#include "Support/PreferenceKeys.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <atomic>
#include <cmath>

namespace DS {

namespace {

std::atomic<bool> s_systemDark{false};

constexpr double settleFraction = 0.001;

// Both springs of the look, as plain functions because QEasingCurve takes a function pointer.
qreal pressCurve(qreal progress) {
    const double seconds = Motion::springSettleMs(0.12, 0.7) / 1000.0;
    return progress >= 1 ? 1 : Motion::springValue(0.12, 0.7, progress * seconds);
}

qreal stateCurve(qreal progress) {
    const double seconds = Motion::springSettleMs(0.24, 0.8) / 1000.0;
    return progress >= 1 ? 1 : Motion::springValue(0.24, 0.8, progress * seconds);
}

Motion springMotion(double response, double damping, QEasingCurve::EasingFunction function) {
    QEasingCurve curve;
    curve.setCustomType(function);
    return Motion{Motion::springSettleMs(response, damping), curve};
}

} // namespace

Appearance currentAppearance() {
    const QString stored = PreferenceKeys::appearance();
    if (stored == QLatin1String("light"))
        return Appearance::light;
    if (stored == QLatin1String("dark"))
        return Appearance::dark;
    return s_systemDark.load() ? Appearance::dark : Appearance::light;
}

void setSystemPrefersDark(bool dark) {
    s_systemDark.store(dark);
}
bool systemPrefersDark() {
    return s_systemDark.load();
}

double Motion::springValue(double response, double damping, double t) {
    if (t <= 0)
        return 0;
    const double omega = 2 * M_PI / response;
    const double decay = damping * omega;
    const double omegaD = omega * std::sqrt(1 - damping * damping);
    return 1 - std::exp(-decay * t) * (std::cos(omegaD * t) + decay / omegaD * std::sin(omegaD * t));
}

int Motion::springSettleMs(double response, double damping) {
    // The oscillation's envelope starts at 1 / sqrt(1 - damping²), not at 1.
    const double omega = 2 * M_PI / response;
    const double envelope = 1 / std::sqrt(1 - damping * damping);
    return static_cast<int>(std::ceil(std::log(envelope / settleFraction) / (damping * omega) * 1000));
}

const Motion& Motion::press() {
    static const Motion motion = springMotion(0.12, 0.7, pressCurve);
    return motion;
}

const Motion& Motion::reveal() {
    static const Motion motion{180, QEasingCurve(QEasingCurve::OutCubic)};
    return motion;
}

const Motion& Motion::state() {
    static const Motion motion = springMotion(0.24, 0.8, stateCurve);
    return motion;
}

QFont TextStyle::font() const {
    QFont font;
    switch (design) {
    case FontDesign::standard:
        font = QGuiApplication::font();
        break;
    case FontDesign::serif:
        font = QFont(QStringLiteral("serif"));
        font.setStyleHint(QFont::Serif);
        break;
    case FontDesign::monospaced:
        font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setFamilies({QStringLiteral("monospace")});
        font.setStyleHint(QFont::Monospace);
        break;
    }
    font.setPixelSize(static_cast<int>(std::lround(size)));
    font.setWeight(weight);
    return font;
}

} // namespace DS
