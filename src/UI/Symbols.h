#pragma once

#include <QColor>
#include <QImage>
#include <QRectF>
#include <QString>

class QPainter;

// The application's own monochrome symbols (24 × 24 artwork), tinted when painted. Names follow
// the ones the views use ("checkmark.circle.fill", "mic", ...).
namespace Symbols {

bool exists(const QString& name);
// The symbol drawn in `color`, fitted into `rect`; an unknown name paints nothing.
void paint(QPainter& painter, const QRectF& rect, const QString& name, const QColor& color);
// The symbol as an image of `side` × `side` pixels at `devicePixelRatio`.
QImage image(const QString& name, int side, const QColor& color, qreal devicePixelRatio = 1);

} // namespace Symbols
