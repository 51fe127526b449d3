#include "Agent/AgentScrollBlock.h"

#include "UI/DS.h"

#include <QEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextEdit>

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

// Holds the content at the well's padding. Placed by hand: a layout would have the scroll area
// measure a long text at each width it passes through while the card is built.
class Padding : public QWidget {
public:
    explicit Padding(QWidget* content) : m_content(content) {
        content->setParent(this);
        setAutoFillBackground(false);
    }
    int heightForWidth(int width) const override {
        const int natural = m_content->heightForWidth(std::max(width - 3 * padding, 1));
        return (natural >= 0 ? natural : m_content->sizeHint().height()) + 2 * padding;
    }
    QSize sizeHint() const override { return {100, 2 * padding + 16}; }
    QSize minimumSizeHint() const override { return {3 * padding + 1, 2 * padding}; }

protected:
    void resizeEvent(QResizeEvent*) override {
        m_content->setGeometry(padding, padding, std::max(width() - 3 * padding, 1),
                               std::max(height() - 2 * padding, 1));
    }

private:
    QWidget* m_content;
};

} // namespace

AgentScrollBlock::AgentScrollBlock(int maxHeight, QWidget* content, QWidget* parent)
    : QScrollArea(parent), m_maxHeight(maxHeight), m_content(content) {
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    verticalScrollBar()->setFocusPolicy(Qt::NoFocus);
    // Sized here, at the width the card gives, rather than by the scroll area, which would have
    // a long text laid out at every width it passes through while the card is built.
    setWidgetResizable(false);
    setAttribute(Qt::WA_TranslucentBackground);
    viewport()->setAutoFillBackground(false);

    // The content padded 8 on every side and 8 more on the trailing side, by the scroll bar.
    auto* padded = new Padding(content);
    // A size of its own keeps setWidget() from measuring the text at a guessed width.
    padded->resize(1, 1);
    setWidget(padded);
    // setWidget() gives the content the window's fill; the well's own fill shows through instead.
    padded->setAutoFillBackground(false);

    m_fade = new FadeBand(this);
    m_fade->raise();
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

int AgentScrollBlock::heightForWidth(int width) const {
    // A text of more paragraphs than the well has room for overflows it at any width: no need to
    // lay it out to know the well's height (a long plan takes tens of milliseconds per width).
    if (const auto* text = qobject_cast<const QTextEdit*>(m_content)) {
        const int lines = text->document()->blockCount();
        if (lines * QFontMetrics(text->document()->defaultFont()).lineSpacing() + 2 * padding >= m_maxHeight)
            return m_maxHeight;
    }
    const int inner = std::max(width - verticalScrollBar()->sizeHint().width(), 1);
    const int natural = widget()->heightForWidth(inner);
    const int contentHeight = natural >= 0 ? natural : widget()->sizeHint().height();
    return std::min(contentHeight, m_maxHeight);
}

QSize AgentScrollBlock::sizeHint() const {
    // The height comes from heightForWidth() at the width the card gives; measuring here, at
    // whatever width the well has before it is placed, would lay a long text out for nothing.
    return {100, m_maxHeight};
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
    const int inner = viewport()->width();
    if (inner > 0) {
        const int natural = widget()->heightForWidth(inner);
        widget()->resize(inner, natural >= 0 ? natural : widget()->sizeHint().height());
    }
    const QRect area = viewport()->geometry();
    m_fade->setGeometry(area.x(), area.y() + area.height() - fadeHeight, area.width(), fadeHeight);
    m_fade->raise();
}
