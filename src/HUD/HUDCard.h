#pragma once

#include <QWidget>

class QPainter;

// The surface the HUD styles draw on: a translucent fill of the page colour over DS.bgRaised at
// 0.55 (there is no blur on X11), a 1-point DS.lineStrong border inside the edge, and a soft drop
// shadow when a compositor can show it. A capsule, or a rounded rectangle of a radius.
class HUDCard : public QWidget {
    Q_OBJECT

public:
    struct Shadow {
        double opacity = 0;
        double radius = 0;
        double offsetY = 0;
    };

    HUDCard(double cornerRadius, Shadow shadow, QWidget* parent = nullptr); // radius < 0: capsule

    // Without a compositor the window is masked to its visible shape and shows no shadow.
    static void setShadowsEnabled(bool enabled);
    static bool shadowsEnabled();

    double cornerRadius() const;
    // The corner radius of this card's shape at a height (a capsule's grows with it).
    double radiusFor(double height) const;
    // The translucent fill and the border, in any box: the card's own, or the box a changing
    // card passes through on its way from one size to the next.
    static void paintSurface(QPainter& painter, const QRectF& box, double radius);
    Shadow shadow() const { return m_shadow; }
    // Off while the card's content leaves over the card that replaces it: only the content shows.
    void setSurfaceVisible(bool visible);
    bool surfaceVisible() const { return m_surfaceVisible; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_cornerRadius;
    Shadow m_shadow;
    bool m_surfaceVisible = true;
};
