#include "UI/AppIconTile.h"

#include "UI/LogoMark.h"

#include <QLinearGradient>
#include <QPainter>
#include <cmath>

AppIconTile::AppIconTile(double size, QWidget* parent) : QWidget(parent), m_size(size) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(sizeHint());
}

double AppIconTile::shadowMargin() const {
    // The shadow's blur (0.08 of the edge) plus its downward offset (0.03).
    return std::ceil(0.11 * m_size);
}

QSize AppIconTile::sizeHint() const {
    const int side = static_cast<int>(std::ceil(m_size + 2 * shadowMargin()));
    return {side, side};
}

QRectF AppIconTile::tileRect() const {
    const double m = shadowMargin();
    return {m, m, m_size, m_size};
}

QPainterPath AppIconTile::iconGrid(QSizeF size, double step) {
    QPainterPath path;
    if (step <= 0)
        return path;
    for (double x = step; x < size.width(); x += step) {
        path.moveTo(x, 0);
        path.lineTo(x, size.height());
    }
    for (double y = step; y < size.height(); y += step) {
        path.moveTo(0, y);
        path.lineTo(size.width(), y);
    }
    return path;
}

void AppIconTile::paintTile(QPainter& painter, const QRectF& tile) {
    const double s = tile.width();
    const double radius = 0.225 * s;
    QPainterPath shape;
    shape.addRoundedRect(tile, radius, radius);

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // A soft shadow: a few widening rings of faint black, offset downwards.
    const double blur = 0.08 * s;
    const QPointF offset(0, 0.03 * s);
    for (int i = 3; i >= 1; --i) {
        const double grow = blur * i / 3;
        QPainterPath ring;
        ring.addRoundedRect(tile.translated(offset).adjusted(-grow, -grow, grow, grow), radius + grow,
                            radius + grow);
        painter.fillPath(ring, QColor(0, 0, 0, static_cast<int>(255 * 0.3 / 4)));
    }

    // Fixed colours: the icon is the same in both appearances.
    QLinearGradient fill(tile.topLeft(), tile.bottomLeft());
    fill.setColorAt(0, QColor(0x17, 0x19, 0x1D));
    fill.setColorAt(1, QColor(0x0B, 0x0C, 0x0E));
    painter.fillPath(shape, fill);

    painter.setClipPath(shape);
    painter.translate(tile.topLeft());
    painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.035f), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(iconGrid(tile.size(), 0.125 * s));
    painter.restore();

    const double mark = 0.56 * s;
    LogoMark::paint(painter, QRectF(tile.center().x() - mark / 2, tile.center().y() - mark / 2, mark, mark),
                    false, QColor(0xE9, 0xEA, 0xEC));
}

void AppIconTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintTile(painter, tileRect());
}
