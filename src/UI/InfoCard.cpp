#include "UI/InfoCard.h"

#include "UI/DSText.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

InfoCard::InfoCard(const QString& title, const QString& text, DS::Color fill, DS::Color textColor,
                   QWidget* icon, QWidget* pill, QWidget* parent)
    : QWidget(parent), m_fill(fill), m_title(new DSText(this)), m_text(new DSText(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 14, 14, 14);
    row->setSpacing(12);
    auto* iconFrame = new QWidget(this);
    iconFrame->setFixedSize(26, 26);
    if (icon) {
        auto* centre = new QHBoxLayout(iconFrame);
        centre->setContentsMargins(0, 0, 0, 0);
        icon->setParent(iconFrame);
        centre->addWidget(icon, 0, Qt::AlignCenter);
    }
    row->addWidget(iconFrame, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout();
    column->setSpacing(3);
    auto* heading = new QHBoxLayout();
    heading->setSpacing(8);
    m_title->setStyle(DS::Text::headline);
    m_title->setColor({DS::ink, 1});
    m_title->setText(title);
    heading->addWidget(m_title, 0, Qt::AlignVCenter);
    if (pill) {
        pill->setParent(this);
        heading->addWidget(pill, 0, Qt::AlignVCenter);
    }
    heading->addStretch(1);
    column->addLayout(heading);
    m_text->setStyle(DS::Text::caption);
    m_text->setColor({textColor, 1});
    m_text->setText(text);
    // Both texts wrap to the card's width instead of widening it.
    m_text->setMinimumWidth(1);
    m_title->setMinimumWidth(1);
    column->addWidget(m_text);
    row->addLayout(column, 1);
}

void InfoCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 14, 14);
    painter.fillPath(shape, m_fill.resolve());
    painter.setPen(QPen(DS::line.resolve(), 1));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 13.5, 13.5);
}
