#include "UI/DSButton.h"

#include "UI/PressAnimation.h"
#include "UI/Symbols.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

namespace {

constexpr int symbolGap = 5;

QFont buttonFont(int size) {
    QFont font = DS::TextStyle{double(size), QFont::DemiBold, DS::FontDesign::standard}.font();
    return font;
}

} // namespace

DSButton::DSButton(const QString& text, TextButtonStyle style, QWidget* parent)
    : QAbstractButton(parent), m_style(style), m_press(new PressAnimation(this)) {
    setText(text);
    setAccessibleName(text);
    setCursor(Qt::PointingHandCursor);
    connect(this, &QAbstractButton::pressed, this, [this] { m_press->setPressed(true); });
    connect(this, &QAbstractButton::released, this, [this] { m_press->setPressed(false); });
}

void DSButton::setSymbol(const QString& symbol) {
    m_symbol = symbol;
    updateGeometry();
    update();
}

double DSButton::pressProgress() const {
    return m_press->value();
}

DSButton::Look DSButton::look(const TextButtonStyle& style, bool pressed) {
    Look look;
    std::visit(
        [&](const auto& s) {
            look.fontSize = s.small ? 12 : 13;
            look.radius = s.small ? 6 : 10;
            look.padding = s.small ? QMargins(10, 4, 10, 4) : QMargins(14, 8, 14, 8);
        },
        style);
    look.fill = Qt::transparent;
    look.border = Qt::transparent;
    if (std::holds_alternative<PrimaryButtonStyle>(style)) {
        look.foreground = DS::onInk.resolve();
        look.fill = DS::ink.resolve();
        look.pressedOpacity = 0.85;
    } else if (const auto* ghost = std::get_if<GhostButtonStyle>(&style)) {
        look.foreground = ghost->tint.resolve();
        if (pressed)
            look.fill = DS::bgSunken.resolve();
        if (ghost->tint == DS::ink) {
            look.border = DS::lineStrong.resolve();
        } else {
            look.border = ghost->tint.resolve();
            look.border.setAlphaF(look.border.alphaF() * 0.35f);
        }
    } else {
        look.foreground = DS::ink.resolve();
        look.fill = DS::bgSunken.resolve();
        look.pressedOpacity = 0.75;
    }
    return look;
}

QSize DSButton::sizeHint() const {
    const Look l = look(m_style, false);
    const QFontMetrics metrics(buttonFont(l.fontSize));
    const int symbolWidth = m_symbol.isEmpty() ? 0 : l.fontSize + symbolGap;
    return {metrics.horizontalAdvance(text()) + symbolWidth + l.padding.left() + l.padding.right(),
            metrics.height() + l.padding.top() + l.padding.bottom()};
}

void DSButton::setOpacity(double opacity) {
    m_opacity = opacity;
    update();
}

void DSButton::paintEvent(QPaintEvent*) {
    const double progress = m_press->value();
    const Look l = look(m_style, isDown());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Pressed: a little smaller and, for some looks, fainter, both following the press spring.
    const double scale = 1 - 0.03 * progress;
    painter.translate(width() / 2.0, height() / 2.0);
    painter.scale(scale, scale);
    painter.translate(-width() / 2.0, -height() / 2.0);
    painter.setOpacity(m_opacity * (1 - (1 - l.pressedOpacity) * progress));
    const QRectF box(rect());
    QPainterPath shape;
    shape.addRoundedRect(box, l.radius, l.radius);
    if (l.fill.alpha() > 0)
        painter.fillPath(shape, l.fill);
    if (l.border.alpha() > 0) {
        painter.setPen(QPen(l.border, 1));
        painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), l.radius - 0.5, l.radius - 0.5);
    }
    painter.setPen(l.foreground);
    const QFont font = buttonFont(l.fontSize);
    painter.setFont(font);
    if (m_symbol.isEmpty()) {
        painter.drawText(box, Qt::AlignCenter, text());
        return;
    }
    // Symbol and title are centred together as one run.
    const double textWidth = QFontMetricsF(font).horizontalAdvance(text());
    const double runWidth = l.fontSize + symbolGap + textWidth;
    const double left = box.center().x() - runWidth / 2;
    Symbols::paint(painter, QRectF(left, box.center().y() - l.fontSize / 2.0, l.fontSize, l.fontSize),
                   m_symbol, l.foreground);
    painter.drawText(QRectF(left + l.fontSize + symbolGap, box.top(), textWidth + 1, box.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, text());
}
