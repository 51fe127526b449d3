#include "Agent/AgentCardView.h"

#include "Agent/AgentBridge.h"
#include "Agent/AgentScrollBlock.h"
#include "Agent/AgentVoiceHint.h"
#include "Agent/QuestionCard.h"
#include "UI/DS.h"
#include "UI/DSButton.h"
#include "UI/DSText.h"
#include "UI/IconButton.h"

#include <QAbstractTextDocumentLayout>
#include <QHBoxLayout>
#include <QHash>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextEdit>
#include <QVBoxLayout>
#include <cmath>

namespace {

// Text from the agent that the user may want to copy: selectable with the mouse (which fills the
// PRIMARY selection; the context menu offers Copy), never focused, wrapped anywhere a long path
// or command needs it, and as high as its text so the well around it does the scrolling.
class SelectableText : public QTextEdit {
public:
    SelectableText(const QString& text, const DS::TextStyle& style, const DS::Color& color) : m_color(color) {
        setReadOnly(true);
        setFocusPolicy(Qt::NoFocus);
        setTextInteractionFlags(Qt::TextSelectableByMouse);
        setFrameShape(QFrame::NoFrame);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        setLineWrapMode(QTextEdit::FixedPixelWidth);
        setLineWrapColumnOrWidth(0);
        setAttribute(Qt::WA_TranslucentBackground);
        viewport()->setAutoFillBackground(false);
        QPalette colours = palette();
        colours.setColor(QPalette::Base, Qt::transparent);
        colours.setColor(QPalette::Text, color.resolve());
        setPalette(colours);
        document()->setDocumentMargin(0);
        document()->setDefaultFont(style.font());
        // Plain: markup in an agent's plan is shown as it was written.
        setPlainText(text);
        setAccessibleName(text.left(200));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }

    bool hasHeightForWidth() const override { return true; }
    // Laying out a long plan takes a while: each width's height is measured once. Neither the
    // text nor its font ever changes.
    int heightForWidth(int width) const override {
        if (const auto known = m_heights.constFind(width); known != m_heights.constEnd())
            return *known;
        QTextDocument* doc = document();
        doc->setTextWidth(width);
        const int height = static_cast<int>(std::ceil(doc->size().height()));
        m_heights.insert(width, height);
        // Measuring must not change what is shown.
        if (const int shown = lineWrapColumnOrWidth(); shown > 0 && shown != width)
            doc->setTextWidth(shown);
        return height;
    }
    // The layouts ask heightForWidth() at the width they give; a hint of its own would lay out
    // the whole text once more at a width nobody uses.
    QSize sizeHint() const override { return {200, 16}; }

protected:
    // The text is laid out at the widths the layouts ask about, not at each width the widget
    // passes through while the card is built (a long plan takes tens of milliseconds each).
    void paintEvent(QPaintEvent* event) override {
        // The colour follows the appearance, as every other text on the card does.
        const QColor wanted = m_color.resolve();
        if (palette().color(QPalette::Text) != wanted) {
            QPalette colours = palette();
            colours.setColor(QPalette::Text, wanted);
            setPalette(colours);
        }
        QTextEdit::paintEvent(event);
    }
    void resizeEvent(QResizeEvent* event) override {
        if (viewport()->width() > 0 && lineWrapColumnOrWidth() != viewport()->width())
            setLineWrapColumnOrWidth(viewport()->width());
        QTextEdit::resizeEvent(event);
    }
    QSize minimumSizeHint() const override { return {40, 16}; }

private:
    DS::Color m_color;
    mutable QHash<int, int> m_heights;
};

// The project and branch, cut in the middle when too long: both ends say which work it is.
class MiddleElidedText : public QWidget {
public:
    explicit MiddleElidedText(const QString& text) : m_text(text) {
        setAccessibleName(text);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setFixedHeight(QFontMetrics(DS::Text::label.font()).height());
    }
    QSize sizeHint() const override {
        return {QFontMetrics(DS::Text::label.font()).horizontalAdvance(m_text) + 1, height()};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setFont(DS::Text::label.font());
        painter.setPen(DS::ink3.resolve());
        const QString shown = painter.fontMetrics().elidedText(m_text, Qt::ElideMiddle, width());
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shown);
    }

private:
    QString m_text;
};

// The 7-point dot in the accent gradient that opens the header.
class SignalDot : public QWidget {
public:
    SignalDot() { setFixedSize(7, 7); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QLinearGradient gradient(0, 0, width(), height());
        gradient.setColorAt(0, DS::signalA.resolve());
        gradient.setColorAt(1, DS::signalB.resolve());
        painter.setPen(Qt::NoPen);
        painter.setBrush(gradient);
        painter.drawEllipse(QRectF(rect()));
    }
};

DSText* text(const QString& words, const DS::TextStyle& style, const DS::Color& color = DS::ink) {
    auto* label = new DSText;
    label->setText(words);
    label->setStyle(style);
    label->setColor({color, 1});
    return label;
}

DSButton* button(const QString& title, TextButtonStyle style) {
    auto* made = new DSButton(title, style);
    made->setFocusPolicy(Qt::NoFocus);
    return made;
}

QWidget* column(std::initializer_list<QWidget*> parts) {
    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    for (QWidget* part : parts)
        if (part)
            layout->addWidget(part);
    return body;
}

QWidget* buttonRow(std::initializer_list<QWidget*> leading, std::initializer_list<QWidget*> trailing = {}) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    for (QWidget* part : leading)
        if (part)
            layout->addWidget(part);
    layout->addStretch(1);
    for (QWidget* part : trailing)
        layout->addWidget(part);
    return row;
}

} // namespace

AgentCardView::AgentCardView(const AgentRequest& request, int stepsBack, int total, AgentBridge& bridge,
                             std::map<QString, QString>& picked, QWidget* parent)
    : HUDCard(14, {0.22, 16, 6}, parent), m_request(request), m_bridge(bridge), m_picked(picked),
      m_stepsBack(stepsBack), m_total(total) {
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(QStringLiteral("Agent card"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    layout->addWidget(makeHeader());
    layout->addWidget(makeBody());
    // A text's natural width is its one-line width; as a minimum it would keep a layout from
    // wrapping it, and a long title or caption would lose its second line.
    for (DSText* each : findChildren<DSText*>())
        each->setMinimumWidth(1);
    for (QAbstractButton* each : findChildren<QAbstractButton*>()) {
        each->setFocusPolicy(Qt::NoFocus);
        // Stepping answers nothing, so quick steps through the queue are not held back.
        if (each != m_older && each != m_newer)
            each->installEventFilter(this);
    }
    setPosition(stepsBack, total);
    m_shown.start();
}

QWidget* AgentCardView::makeHeader() {
    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(new SignalDot, 0, Qt::AlignVCenter);
    QString project = m_request.projectName();
    if (!m_request.branch.isEmpty())
        project += QStringLiteral(" \u00B7 ") + m_request.branch;
    row->addWidget(new MiddleElidedText(project), 1, Qt::AlignVCenter);
    row->addSpacing(8);

    m_stepper = new QWidget;
    auto* stepper = new QHBoxLayout(m_stepper);
    stepper->setContentsMargins(0, 0, 0, 0);
    stepper->setSpacing(2);
    m_older = new IconButton(QStringLiteral("chevron.left"), IconButtonStyle{.tint = DS::ink2});
    m_older->setAccessibleName(QStringLiteral("Older request"));
    m_position = text(QString(), DS::Text::label, DS::ink3);
    m_newer = new IconButton(QStringLiteral("chevron.right"), IconButtonStyle{.tint = DS::ink2});
    m_newer->setAccessibleName(QStringLiteral("Newer request"));
    stepper->addWidget(m_older);
    stepper->addWidget(m_position, 0, Qt::AlignVCenter);
    stepper->addWidget(m_newer);
    connect(m_older, &QAbstractButton::clicked, this,
            [this] { Q_EMIT stepRequested(std::min(m_stepsBack + 1, m_total - 1)); });
    connect(m_newer, &QAbstractButton::clicked, this,
            [this] { Q_EMIT stepRequested(std::max(m_stepsBack - 1, 0)); });
    row->addWidget(m_stepper, 0, Qt::AlignVCenter);
    return header;
}

QWidget* AgentCardView::makeBody() {
    const AgentRequest::Kind& kind = m_request.kind;
    switch (kind.is) {
    case AgentRequest::Kind::plan: {
        auto* approve = button(QStringLiteral("Approve"), PrimaryButtonStyle{.small = true});
        auto* reject = button(QStringLiteral("Reject"), GhostButtonStyle{.small = true, .tint = DS::ink});
        connect(approve, &QAbstractButton::clicked, this, [this] { answer(AgentDecision::makeAllow()); });
        connect(reject, &QAbstractButton::clicked, this,
                [this] { answer(AgentDecision::makeDeny(QStringLiteral("Rejected in Corvalen."))); });
        return column({text(QStringLiteral("Approve this plan?"), DS::Text::headline),
                       new AgentScrollBlock(190, new SelectableText(kind.text, DS::Text::bodyS, DS::ink2)),
                       buttonRow({approve, reject}),
                       new AgentVoiceHint(QStringLiteral("hold to answer out loud"))});
    }
    case AgentRequest::Kind::permission: {
        const std::optional<QString> rule = m_request.offeredAlwaysRule();
        const bool bash = kind.tool == QStringLiteral("Bash");
        auto* allow = button(QStringLiteral("Allow once"), PrimaryButtonStyle{.small = true});
        connect(allow, &QAbstractButton::clicked, this, [this] { answer(AgentDecision::makeAllow()); });
        DSButton* always = nullptr;
        DSText* caption = nullptr;
        if (rule) {
            always = button(QStringLiteral("Always"), GhostButtonStyle{.small = true, .tint = DS::ink});
            always->setToolTip(
                QStringLiteral("Adds %1 to this project's .claude/settings.local.json").arg(*rule));
            connect(always, &QAbstractButton::clicked, this,
                    [this, rule] { m_bridge.allowAlways(*rule, m_request); });
            caption = text(
                bash
                    ? QStringLiteral("Always allows exactly this command in %1.").arg(m_request.projectName())
                    : QStringLiteral("Always allows %1 on this file in %2.")
                          .arg(kind.tool, m_request.projectName()),
                DS::Text::caption, DS::ink3);
        }
        auto* deny = button(QStringLiteral("Deny"), GhostButtonStyle{.small = true, .tint = DS::danger});
        connect(deny, &QAbstractButton::clicked, this,
                [this] { answer(AgentDecision::makeDeny(QStringLiteral("Denied in Corvalen."))); });
        AgentScrollBlock* well = nullptr;
        if (!kind.detail.isEmpty())
            well = new AgentScrollBlock(120, new SelectableText(kind.detail, DS::Text::data, DS::ink));
        return column({text(bash ? QStringLiteral("Claude wants to run a command")
                                 : QStringLiteral("Claude wants to use %1").arg(kind.tool),
                            DS::Text::headline),
                       well, buttonRow({allow, always}, {deny}), caption});
    }
    case AgentRequest::Kind::finished: {
        QWidget* message = nullptr;
        if (kind.text.isEmpty())
            message = text(QStringLiteral("No closing message."), DS::Text::bodyS, DS::ink3);
        else
            message = new AgentScrollBlock(190, new SelectableText(kind.text, DS::Text::bodyS, DS::ink2));
        auto* dismiss = button(QStringLiteral("Dismiss"), GhostButtonStyle{.small = true, .tint = DS::ink});
        connect(dismiss, &QAbstractButton::clicked, this, [this] { answer(AgentDecision::makeYield()); });
        return column({text(QStringLiteral("Claude finished"), DS::Text::headline), message,
                       buttonRow({dismiss}),
                       new AgentVoiceHint(QStringLiteral("hold to reply and keep it going"))});
    }
    case AgentRequest::Kind::question:
        break;
    }
    return new QuestionCard(m_request, m_picked, m_bridge);
}

void AgentCardView::answer(const AgentDecision& decision) {
    m_bridge.answer(decision, m_request);
}

void AgentCardView::setPosition(int stepsBack, int total) {
    m_stepsBack = stepsBack;
    m_total = total;
    m_stepper->setVisible(total >= 2);
    m_position->setText(QStringLiteral("%1 of %2").arg(total - stepsBack).arg(total));
    const bool olderEnabled = stepsBack < total - 1;
    const bool newerEnabled = stepsBack >= 1;
    m_older->setEnabled(olderEnabled);
    m_older->setOpacity(olderEnabled ? 1.0 : 0.35);
    m_newer->setEnabled(newerEnabled);
    m_newer->setOpacity(newerEnabled ? 1.0 : 0.35);
}

QString AgentCardView::positionText() const {
    return m_stepper->isVisibleTo(this) ? m_position->text() : QString();
}

int AgentCardView::heightForWidth(int width) const {
    return layout()->totalHeightForWidth(width);
}

void AgentCardView::paintEvent(QPaintEvent* event) {
    if (!HUDCard::shadowsEnabled()) {
        // No compositor: the window cannot be translucent, so the card is opaque.
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), cornerRadius(), cornerRadius());
        painter.fillPath(shape, DS::bgRaised.resolve());
    }
    HUDCard::paintEvent(event);
}

bool AgentCardView::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if ((type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) &&
        m_shown.elapsed() < pressDelayMs) {
        // Too soon after the card appeared to be meant for it: the user was aiming at the card
        // before. The press is swallowed, so its release clicks nothing.
        (void)watched;
        return true;
    }
    return HUDCard::eventFilter(watched, event);
}
