#include "UI/LogoMark.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

LogoMark::LogoMark(double size, bool flat, DS::Color tint, QWidget* parent)
    : QWidget(parent), m_size(size), m_flat(flat), m_tint(tint) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleName(QStringLiteral("Corvalen"));
    const int side = static_cast<int>(std::ceil(size));
    setFixedSize(side, side);
}

QSize LogoMark::sizeHint() const {
    const int side = static_cast<int>(std::ceil(m_size));
    return {side, side};
}

QRectF LogoMark::barRect(double size, int i) {
    const double width = size * 0.135;
    const double gap = size * 0.09;
    const double rowWidth = 5 * width + 4 * gap;
    const double left = (size - rowWidth) / 2 + i * (width + gap);
    const double height = size * heights[static_cast<size_t>(i)];
    return {left, (size - height) / 2, width, height};
}

void LogoMark::paint(QPainter& painter, const QRectF& frame, bool flat, const QColor& tint) {
    const double size = std::min(frame.width(), frame.height());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < 5; ++i) {
        const QRectF bar = barRect(size, i).translated(frame.topLeft());
        QPainterPath capsule;
        capsule.addRoundedRect(bar, bar.width() / 2, bar.width() / 2);
        if (i == 2 && !flat) {
            QLinearGradient gradient(bar.topLeft(), bar.bottomRight());
            gradient.setColorAt(0, DS::signalA.resolve());
            gradient.setColorAt(1, DS::signalB.resolve());
            painter.fillPath(capsule, gradient);
        } else {
            QColor color = tint;
            color.setAlphaF(color.alphaF() * static_cast<float>(opacities[static_cast<size_t>(i)]));
            painter.fillPath(capsule, color);
        }
    }
    painter.restore();
}

void LogoMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(0, 0, m_size, m_size), m_flat, m_tint.resolve());
}
