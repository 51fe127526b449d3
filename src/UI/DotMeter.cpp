#include "UI/DotMeter.h"

#include "UI/DS.h"

#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace {
QFont labelFont() {
    QFont font = DS::Text::label.font();
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    return font;
}
} // namespace

DotMeter::DotMeter(const QString& label, int value, QWidget* parent)
    : QWidget(parent), m_label(label), m_value(value) {
    setAccessibleName(label);
    setAccessibleDescription(QStringLiteral("%1 of 10").arg(value));
    setFixedSize(sizeHint());
}

int DotMeter::filledBars() const {
    return std::clamp(m_value, 0, 10);
}

double DotMeter::barsLeft() const {
    return std::ceil(QFontMetricsF(labelFont()).horizontalAdvance(m_label.toUpper())) + 6;
}

QSize DotMeter::sizeHint() const {
    const QFontMetricsF metrics(labelFont());
    return {static_cast<int>(barsLeft() + 9 * 8 + 6), static_cast<int>(std::ceil(metrics.height()))};
}

void DotMeter::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setFont(labelFont());
    painter.setPen(DS::ink3.resolve());
    painter.drawText(QRectF(0, 0, barsLeft(), height()), Qt::AlignLeft | Qt::AlignVCenter, m_label.toUpper());
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < 10; ++i) {
        painter.setBrush(i < m_value ? DS::ink2.resolve() : DS::lineStrong.resolve());
        painter.drawRoundedRect(placedBarRect(i), 2, 2);
    }
}
