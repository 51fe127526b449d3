#include "UI/Keycap.h"

#include "UI/DS.h"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

namespace {
QFont keyFont() {
    return DS::TextStyle{12, QFont::DemiBold, DS::FontDesign::monospaced}.font();
}
} // namespace

Keycap::Keycap(const QString& text, QWidget* parent) : QWidget(parent), m_text(text) {
    setAccessibleName(text);
    setFixedSize(sizeHint());
}

QSize Keycap::sizeHint() const {
    const QFontMetricsF metrics(keyFont());
    const int content = std::max(24, static_cast<int>(std::ceil(metrics.horizontalAdvance(m_text))));
    // The lower edge hangs 1 below the face.
    return {content + 10, 24 + 1};
}

void Keycap::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF face(0, 0, width(), 24);
    painter.setPen(Qt::NoPen);
    painter.setBrush(DS::lineStrong.resolve());
    painter.drawRoundedRect(face.translated(0, 1), 7, 7);
    painter.setBrush(DS::bgRaised.resolve());
    painter.drawRoundedRect(face, 7, 7);
    painter.setPen(QPen(DS::lineStrong.resolve(), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(face.adjusted(0.5, 0.5, -0.5, -0.5), 6.5, 6.5);
    painter.setPen(DS::ink.resolve());
    painter.setFont(keyFont());
    painter.drawText(face, Qt::AlignCenter, m_text);
}
