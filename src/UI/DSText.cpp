#include "UI/DSText.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>
#include <cmath>

DSText::DSText(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void DSText::setText(const QString& text) {
    if (text == m_text)
        return;
    m_text = text;
    setAccessibleName(displayText());
    updateGeometry();
    update();
}

void DSText::setStyle(const DS::TextStyle& style) {
    m_style = style;
    updateGeometry();
    update();
}

void DSText::setColor(const DS::Tint& color) {
    m_color = color;
    update();
}

void DSText::setMaxLines(int lines) {
    m_maxLines = std::max(0, lines);
    updateGeometry();
}

void DSText::setMaxWidth(int width) {
    m_maxWidth = std::max(0, width);
    updateGeometry();
}

void DSText::setAlignment(Qt::Alignment alignment) {
    m_alignment = alignment;
    update();
}

void DSText::setLabelLook(const DS::Color& color) {
    m_label = true;
    m_style = DS::Text::label;
    m_color = DS::Tint{color, 1};
    setAccessibleName(displayText());
    updateGeometry();
    update();
}

QFont DSText::displayFont() const {
    QFont font = m_style.font();
    if (m_label)
        font.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    return font;
}

QString DSText::displayText() const {
    return m_label ? m_text.toUpper() : m_text;
}

QStringList DSText::layoutLines(int width) const {
    QStringList lines;
    const QString text = displayText();
    const QFont font = displayFont();
    const QFontMetricsF metrics(font);
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        if (m_maxLines > 0 && lines.size() == m_maxLines - 1) {
            // The last allowed line takes the rest of the text, cut to the width.
            const QString rest = text.mid(line.textStart());
            lines << metrics.elidedText(rest.simplified(), Qt::ElideRight, width);
            break;
        }
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    if (lines.isEmpty())
        lines << QString();
    return lines;
}

QSize DSText::sizeHint() const {
    const QFontMetricsF metrics(displayFont());
    int natural = static_cast<int>(std::ceil(metrics.horizontalAdvance(displayText()))) + 1;
    if (m_maxWidth > 0)
        natural = std::min(natural, m_maxWidth);
    return {natural, heightForWidth(natural)};
}

int DSText::heightForWidth(int width) const {
    // A layout may offer more than the text may take (an aligned item is asked at the column's
    // width); the text wraps at its own limit, so its height is measured there.
    if (m_maxWidth > 0)
        width = std::min(width, m_maxWidth);
    const QFontMetricsF metrics(displayFont());
    // A layout that centres the text asks for the width it has, then shows the text at its own,
    // never wider than the limit: the height must be that of the narrower width's lines.
    if (m_maxWidth > 0)
        width = std::min(width, m_maxWidth);
    const int lines = static_cast<int>(layoutLines(std::max(width, 1)).size());
    return static_cast<int>(std::ceil(metrics.lineSpacing() * lines));
}

void DSText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(displayFont());
    painter.setPen(m_color.resolve());
    const QFontMetricsF metrics(displayFont());
    const QStringList lines = layoutLines(width());
    const qreal blockHeight = metrics.lineSpacing() * lines.size();
    qreal y = (m_alignment & Qt::AlignTop) ? 0 : (height() - blockHeight) / 2;
    for (const QString& line : lines) {
        const QRectF box(0, y, width(), metrics.lineSpacing());
        painter.drawText(box, static_cast<int>((m_alignment & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter),
                         line);
        y += metrics.lineSpacing();
    }
}
