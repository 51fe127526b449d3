#pragma once

#include "UI/DS.h"

#include <QTimer>
#include <QWidget>
#include <optional>
#include <vector>

class LevelBuffer;

// The live microphone level as a row of centred, rounded bars that ripple at rest and jump with
// the voice. It reads the recorder's recent level on every frame (at most 60 a second), smooths
// it (fast attack, slow release) and spreads it with a centre-weighted envelope and a per-bar
// flutter. A slow view is the quiet indicator: drawn at rest once, no timer, no microphone.
class WaveformView : public QWidget {
    Q_OBJECT

public:
    // Per-view smoothing of the input level; starts at 0 for every new view.
    struct LevelSmoother {
        double level = 0;
        // One frame: moves towards min(recentMax × 1.15, 1); a level that is not a finite number
        // reads as 0. Returns the new level.
        double step(float recentMax);
    };

    WaveformView(DS::Tint tint, std::optional<DS::Color> tintEnd, int barCount, bool slow,
                 QWidget* parent = nullptr);

    // The recorder's level ring the views read; none reads as silence. Main thread.
    static void setLevelSource(const LevelBuffer* levels);
    static const LevelBuffer* levelSource();

    // The bar colours: one entry (the tint with its opacity) without an end colour, else one
    // opaque colour per bar blended from tint to end; none for a count of 0 or less.
    static std::vector<QColor> barColors(const DS::Tint& tint, const std::optional<DS::Color>& tintEnd,
                                         int barCount, DS::Appearance appearance);
    static QColor blend(const QColor& a, const QColor& b, double x);
    // The bars for a W × H canvas at t seconds (since 1 January 2001 UTC) and level L.
    static std::vector<QRectF> barRects(double width, double height, int barCount, double t, double level);
    static double referenceSeconds();

    double smoothedLevel() const { return m_smoother.level; }
    bool isAnimating() const { return m_frames.isActive(); }
    int paintCount() const { return m_paints; }
    bool isSlow() const { return m_slow; }
    int barCount() const { return m_barCount; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    DS::Tint m_tint;
    std::optional<DS::Color> m_tintEnd;
    int m_barCount;
    bool m_slow;
    LevelSmoother m_smoother;
    QTimer m_frames;
    int m_paints = 0;
    std::optional<DS::Appearance> m_colorsFor;
    std::vector<QColor> m_colors;
};
