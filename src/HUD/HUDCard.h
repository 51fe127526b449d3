#pragma once

#include <QWidget>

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
    Shadow shadow() const { return m_shadow; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_cornerRadius;
    Shadow m_shadow;
};
