#include "UI/SegmentedPicker.h"

#include "UI/DS.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

SegmentedPicker::SegmentedPicker(QList<Choice> choices, int width, QWidget* parent)
    : QWidget(parent), m_choices(std::move(choices)), m_width(width) {
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SegmentedPicker::setValue(const QString& value) {
    if (value == m_value)
        return;
    m_value = value;
    update();
}

int SegmentedPicker::selectedIndex() const {
    for (int i = 0; i < m_choices.size(); ++i)
        if (m_choices[i].second == m_value)
            return i;
    return -1;
}

QRect SegmentedPicker::segmentRect(int index) const {
    if (m_choices.isEmpty())
        return {};
    const double segment = double(width() - 4) / double(m_choices.size());
    const int left = 2 + int(segment * index);
    const int right = 2 + int(segment * (index + 1));
    return QRect(left, 2, right - left, height() - 4);
}

QSize SegmentedPicker::sizeHint() const {
    return {m_width, QFontMetrics(DS::Text::caption.font()).height() + 12};
}

void SegmentedPicker::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath track;
    track.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    painter.fillPath(track, DS::bgSunken.resolve());
    painter.setPen(QPen(DS::line.resolve(), 1));
    painter.drawPath(track);
    painter.setFont(DS::Text::caption.font());
    const int selected = selectedIndex();
    for (int i = 0; i < m_choices.size(); ++i) {
        const QRect frame = segmentRect(i);
        if (i == selected) {
            QPainterPath knob;
            knob.addRoundedRect(QRectF(frame), 6, 6);
            painter.fillPath(knob, DS::bgRaised.resolve());
            painter.setPen(QPen(DS::line.resolve(), 1));
            painter.drawPath(knob);
        }
        painter.setPen(i == selected ? DS::ink.resolve() : DS::ink2.resolve());
        painter.drawText(frame, Qt::AlignCenter, m_choices[i].first);
    }
}

void SegmentedPicker::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !isEnabled())
        return;
    for (int i = 0; i < m_choices.size(); ++i) {
        if (segmentRect(i).contains(event->position().toPoint())) {
            m_value = m_choices[i].second;
            update();
            Q_EMIT activated(m_value);
            return;
        }
    }
}
