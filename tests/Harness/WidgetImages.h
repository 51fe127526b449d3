#pragma once

#include <QColor>
#include <QImage>
#include <QWidget>
#include <cstdlib>

// Pictures of widgets for the tests that check what is drawn: the widget (and by default its
// children, without a window background) painted onto a transparent image of its size.
inline QImage renderWidget(QWidget& widget,
                           QWidget::RenderFlags flags = QWidget::RenderFlags(QWidget::DrawChildren)) {
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), flags);
    return image;
}

// Two colours the same within `tolerance` steps of 255 on every channel, alpha included.
inline bool colorsNear(const QColor& a, const QColor& b, int tolerance = 3) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}
