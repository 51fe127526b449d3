#include "Agent/AgentScrollBlock.h"

#include "UI/DS.h"

#include <QEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {

constexpr int padding = 8;
constexpr int fadeHeight = 16;
constexpr double radius = 6;

// The band over the well's lower edge: the sunken fill from transparent to opaque.
class FadeBand : public QWidget {
public:
    explicit FadeBand(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_TranslucentBackground);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QColor clear = DS::bgSunken.resolve();
        clear.setAlphaF(0);
        QLinearGradient gradient(0, 0, 0, height());
        gradient.setColorAt(0, clear);
        gradient.setColorAt(1, DS::bgSunken.resolve());
        painter.fillRect(rect(), gradient);
    }
};

} // namespace

AgentScrollBlock::AgentScrollBlock(int maxHeight, QWidget* content, QWidget* parent)
    : QScrollArea(parent), m_maxHeight(maxHeight), m_content(content) {
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    verticalScrollBar()->setFocusPolicy(Qt::NoFocus);
    setWidgetResizable(true);
    setAttribute(Qt::WA_TranslucentBackground);
    viewport()->setAutoFillBackground(false);

    // The content padded 8 on every side and 8 more on the trailing side, by the scroll bar.
    auto* padded = new QWidget;
    padded->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(padded);
    column->setContentsMargins(padding, padding, 2 * padding, padding);
    column->setSpacing(0);
    column->addWidget(content);
    column->addStretch(0);
    setWidget(padded);

    m_fade = new FadeBand(this);
    m_fade->raise();
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

int AgentScrollBlock::heightForWidth(int width) const {
    const int inner = std::max(width - verticalScrollBar()->sizeHint().width(), 1);
    const int natural = widget()->heightForWidth(inner);
    const int contentHeight = natural >= 0 ? natural : widget()->sizeHint().height();
    return std::min(contentHeight, m_maxHeight);
}

QSize AgentScrollBlock::sizeHint() const {
    const int w = width() > 0 ? width() : 300;
    return {w, heightForWidth(w)};
}

QSize AgentScrollBlock::minimumSizeHint() const {
    return {60, std::min(m_maxHeight, 2 * padding + 16)};
}

bool AgentScrollBlock::event(QEvent* event) {
    // The well's own surface, under the viewport and the bar: sunken, with rounded corners.
    if (event->type() == QEvent::Paint) {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), radius, radius);
        painter.fillPath(shape, DS::bgSunken.resolve());
        return true;
    }
    return QScrollArea::event(event);
}

void AgentScrollBlock::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    const QRect area = viewport()->geometry();
    m_fade->setGeometry(area.x(), area.y() + area.height() - fadeHeight, area.width(), fadeHeight);
    m_fade->raise();
}
