#pragma once

#include "UI/DS.h"

#include <QWidget>
#include <vector>

class QVariantAnimation;

// A short burst of confetti from the centre, run once when shown: each piece flies out along its
// angle, spins, falls and fades. Nothing at all when the desktop asks for reduced motion. Ignores
// the mouse.
class ConfettiBurst : public QWidget {
    Q_OBJECT

public:
    struct Piece {
        double angle = 0;    // radians
        double distance = 0; // points
        double spin = 0;     // degrees
        double width = 0;
        double height = 0;
        DS::Color color = DS::ink3;
        double delay = 0; // seconds
    };

    explicit ConfettiBurst(QWidget* parent = nullptr);

    static std::vector<Piece> make(int count);
    const std::vector<Piece>& pieces() const { return m_pieces; }
    // 0 before the burst, 1 once it has run.
    double progress() const { return m_progress; }
    // Whether it draws anything: false under reduced motion.
    bool isActive() const { return m_active; }

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<Piece> m_pieces;
    QVariantAnimation* m_run;
    double m_progress = 0;
    bool m_active;
};
