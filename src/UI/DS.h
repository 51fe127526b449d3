#pragma once

#include <QColor>
#include <QEasingCurve>
#include <QFont>

// The shared look: every colour, motion and font of the application's windows is named here and
// nowhere else. A colour pair picks its light or dark value each time it is resolved, so a view
// that resolves while painting follows an appearance change on its next paint without rebuilding.
namespace DS {

enum class Appearance { light, dark };

// The appearance colours resolve against now: the "appearance" preference ("light", "dark"), or
// for "system" (and anything else) the desktop's colour scheme as last reported to
// setSystemPrefersDark (light until something reports dark).
Appearance currentAppearance();
// Reported by the desktop colour-scheme watcher; any thread.
void setSystemPrefersDark(bool dark);
bool systemPrefersDark();

struct Rgba {
    unsigned char r = 0, g = 0, b = 0;
    float alpha = 1;
    QColor toQColor() const { return QColor::fromRgbF(r / 255.0f, g / 255.0f, b / 255.0f, alpha); }
};

// A light/dark pair (or a fixed colour, where both halves are equal).
class Color {
public:
    constexpr Color(Rgba light, Rgba dark) : m_light(light), m_dark(dark) {}
    constexpr explicit Color(Rgba fixed) : m_light(fixed), m_dark(fixed) {}

    QColor resolve(Appearance appearance) const {
        return (appearance == Appearance::dark ? m_dark : m_light).toQColor();
    }
    QColor resolve() const { return resolve(currentAppearance()); }
    QColor light() const { return m_light.toQColor(); }
    QColor dark() const { return m_dark.toQColor(); }

    constexpr bool operator==(const Color& other) const {
        return same(m_light, other.m_light) && same(m_dark, other.m_dark);
    }

private:
    static constexpr bool same(Rgba a, Rgba b) {
        return a.r == b.r && a.g == b.g && a.b == b.b && a.alpha == b.alpha;
    }
    Rgba m_light;
    Rgba m_dark;
};

// A colour used at a reduced opacity (the quiet waveform's DS.ink3 at 0.45), resolved the same way.
struct Tint {
    Color color;
    float opacity = 1;
    QColor resolve(Appearance appearance) const {
        QColor c = color.resolve(appearance);
        c.setAlphaF(c.alphaF() * opacity);
        return c;
    }
    QColor resolve() const { return resolve(currentAppearance()); }
    bool operator==(const Tint& other) const { return color == other.color && opacity == other.opacity; }
};

inline constexpr Color bg{{0xF7, 0xF5, 0xF1}, {0x12, 0x11, 0x10}};
inline constexpr Color bgRaised{{0xFF, 0xFF, 0xFF}, {0x1A, 0x19, 0x17}};
inline constexpr Color bgSunken{{0xEF, 0xEC, 0xE6}, {0x0B, 0x0A, 0x09}};
inline constexpr Color ink{{0x1D, 0x1B, 0x18}, {0xEA, 0xE8, 0xE4}};
inline constexpr Color ink2{{0x4E, 0x4B, 0x44}, {0xB0, 0xAA, 0xA0}};
inline constexpr Color ink3{{0x6A, 0x66, 0x5E}, {0x96, 0x8F, 0x86}};
inline constexpr Color line{{0x14, 0x12, 0x10, 0.08f}, {0xFF, 0xFF, 0xFF, 0.07f}};
inline constexpr Color lineStrong{{0x14, 0x12, 0x10, 0.18f}, {0xFF, 0xFF, 0xFF, 0.16f}};
inline constexpr Color onInk{{0xF7, 0xF5, 0xF1}, {0x12, 0x11, 0x10}};
inline constexpr Color signalA{{0x5C, 0xA8, 0x0E}, {0xA8, 0xE8, 0x2C}};
inline constexpr Color signalB{{0x1F, 0x9D, 0x62}, {0x4C, 0xC3, 0x8A}};
inline constexpr Color signalInk{{0x47, 0x82, 0x0B}, {0xA8, 0xE8, 0x2C}};
inline constexpr Color signalDim{{0x5C, 0xA8, 0x0E, 0.12f}, {0xA8, 0xE8, 0x2C, 0.13f}};
inline constexpr Color signalBarNS{Rgba{0xA8, 0xE8, 0x2C}};
inline constexpr Color signalBarPeakNS{Rgba{0x7A, 0xD5, 0x5B}};
inline constexpr Color onSignal{Rgba{0x0D, 0x0E, 0x10}};
inline constexpr Color ok{{0x1F, 0x9D, 0x62}, {0x4C, 0xC3, 0x8A}};
inline constexpr Color okDim{{0x1F, 0x9D, 0x62, 0.12f}, {0x4C, 0xC3, 0x8A, 0.13f}};
inline constexpr Color danger{{0xD9, 0x38, 0x43}, {0xF2, 0x55, 0x5A}};
inline constexpr Color dangerDim{{0xD9, 0x38, 0x43, 0.10f}, {0xF2, 0x55, 0x5A, 0.12f}};

// A motion: how long a change takes and the curve it follows. Springs are sampled from the damped
// spring of the given response and damping, and last until they settle within 0.1 %.
struct Motion {
    int durationMs = 0;
    QEasingCurve curve;

    static const Motion& press();  // spring, response 0.12 s, damping 0.7
    static const Motion& reveal(); // ease-out, 0.18 s
    static const Motion& state();  // spring, response 0.24 s, damping 0.8

    // The underdamped spring's position (0 at rest before, 1 at the target) t seconds after it
    // was released. Public so its samples can be checked.
    static double springValue(double response, double damping, double t);
    static int springSettleMs(double response, double damping);
};

enum class FontDesign { standard, serif, monospaced };

// A font of the shared look. Sizes are device-independent pixels; the family is the desktop's
// general font, or fontconfig's "serif" or "monospace" for those designs.
struct TextStyle {
    double size = 13;
    QFont::Weight weight = QFont::Normal;
    FontDesign design = FontDesign::standard;

    QFont font() const;
};

namespace Text {
inline constexpr TextStyle display{32, QFont::DemiBold, FontDesign::serif};
inline constexpr TextStyle title{24, QFont::DemiBold, FontDesign::serif};
inline constexpr TextStyle titleS{17, QFont::Bold, FontDesign::standard};
inline constexpr TextStyle headline{15, QFont::DemiBold, FontDesign::standard};
inline constexpr TextStyle body{14, QFont::Normal, FontDesign::standard};
inline constexpr TextStyle bodyS{13, QFont::Normal, FontDesign::standard};
inline constexpr TextStyle caption{13, QFont::Normal, FontDesign::standard};
inline constexpr TextStyle label{11, QFont::DemiBold, FontDesign::monospaced};
inline constexpr TextStyle data{12, QFont::DemiBold, FontDesign::monospaced};
inline constexpr TextStyle stat{28, QFont::DemiBold, FontDesign::monospaced};
} // namespace Text

} // namespace DS
