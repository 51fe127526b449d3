#pragma once

#include "UI/DS.h"

#include <QWidget>
#include <array>

// The product's mark: five capsules like a level meter, the middle one in the accent gradient
// (or in the tint when flat). Drawn from shapes at any size.
class LogoMark : public QWidget {
    Q_OBJECT

public:
    static constexpr std::array<double, 5> heights{0.28, 0.55, 0.82, 0.45, 0.20};
    static constexpr std::array<double, 5> opacities{0.55, 0.8, 1.0, 0.8, 0.55};

    LogoMark(double size, bool flat, DS::Color tint, QWidget* parent = nullptr);

    // Bar i inside a square of `size` at the origin; the row overhangs each side by 1.75 %.
    static QRectF barRect(double size, int i);
    // Paints the mark into the square `frame`.
    static void paint(QPainter& painter, const QRectF& frame, bool flat, const QColor& tint);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_size;
    bool m_flat;
    DS::Color m_tint;
};
