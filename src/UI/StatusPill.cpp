#include "UI/StatusPill.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

StatusPill::StatusPill(PillKind kind, const QString& text, bool showDot, QWidget* parent)
    : QWidget(parent), m_kind(kind), m_text(text), m_showDot(showDot) {
    setAccessibleName(text);
    setFixedSize(sizeHint());
}

DS::Color StatusPill::foreground(PillKind kind) {
    switch (kind) {
    case PillKind::ok:
        return DS::ok;
    case PillKind::warn:
        return DS::signalInk;
    case PillKind::danger:
        return DS::danger;
    case PillKind::neutral:
        break;
    }
    return DS::ink2;
}

DS::Color StatusPill::fill(PillKind kind) {
    switch (kind) {
    case PillKind::ok:
        return DS::okDim;
    case PillKind::warn:
        return DS::signalDim;
    case PillKind::danger:
        return DS::dangerDim;
    case PillKind::neutral:
        break;
    }
    return DS::bgSunken;
}

QFont StatusPill::font() const {
    QFont f = DS::Text::label.font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    return f;
}

QSize StatusPill::sizeHint() const {
    const QFontMetricsF metrics(font());
    const double text = metrics.horizontalAdvance(m_text.toUpper());
    const double width = 8 + (m_showDot ? 5 + 5 : 0) + text + 8;
    return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(metrics.height() + 6))};
}

void StatusPill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath capsule;
    capsule.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    painter.fillPath(capsule, fill(m_kind).resolve());
    const QColor color = foreground(m_kind).resolve();
    double x = 8;
    if (m_showDot) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(QRectF(x, (height() - 5) / 2.0, 5, 5));
        x += 10;
    }
    painter.setPen(color);
    painter.setFont(font());
    painter.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, m_text.toUpper());
}
