#include "Agent/QuestionCard.h"

#include "Agent/AgentBridge.h"
#include "Agent/AgentScrollBlock.h"
#include "Agent/AgentVoiceHint.h"
#include "UI/DS.h"
#include "UI/DSButton.h"
#include "UI/DSText.h"

#include <QAbstractButton>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <functional>

namespace {

// One clickable option: its label (and detail) on a rounded fill, accented while picked.
class OptionRow : public QAbstractButton {
public:
    OptionRow(const AgentRequest::Option& option, std::function<bool()> picked, QWidget* parent = nullptr)
        : QAbstractButton(parent), m_picked(std::move(picked)), m_label(new DSText), m_detail(nullptr) {
        setFocusPolicy(Qt::NoFocus);
        setAccessibleName(option.label);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(12, 8, 12, 8);
        column->setSpacing(2);
        m_label->setText(option.label);
        m_label->setStyle(DS::TextStyle{13, QFont::DemiBold, DS::FontDesign::standard});
        m_label->setAttribute(Qt::WA_TransparentForMouseEvents);
        column->addWidget(m_label);
        if (!option.detail.isEmpty()) {
            m_detail = new DSText;
            m_detail->setText(option.detail);
            m_detail->setStyle(DS::Text::caption);
            m_detail->setColor({DS::ink3, 1});
            m_detail->setAttribute(Qt::WA_TransparentForMouseEvents);
            column->addWidget(m_detail);
        }
        restyle();
    }

    void restyle() {
        m_label->setColor({m_picked() ? DS::signalInk : DS::ink, 1});
        update();
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return layout()->totalHeightForWidth(width); }
    QSize sizeHint() const override { return layout()->totalSizeHint(); }
    QSize minimumSizeHint() const override { return layout()->totalMinimumSize(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool picked = m_picked();
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 10, 10);
        painter.fillPath(shape, picked ? DS::signalDim.resolve() : DS::bg.resolve());
        if (!picked) {
            painter.setPen(QPen(DS::line.resolve(), 1));
            painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 9.5, 9.5);
        }
    }

private:
    std::function<bool()> m_picked;
    DSText* m_label;
    DSText* m_detail;
};

} // namespace

QuestionCard::QuestionCard(const AgentRequest& request, std::map<QString, QString>& picked,
                           AgentBridge& bridge, QWidget* parent)
    : QWidget(parent), m_request(request), m_picked(picked), m_bridge(bridge) {
    const std::vector<AgentRequest::Question>& questions = m_request.kind.questions;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    // One flat column: 8 between the parts of a question, 16 between questions. (Nested box
    // layouts share their height-for-width badly: a wrapped title lost its second line.)
    auto* groups = new QWidget;
    auto* groupColumn = new QVBoxLayout(groups);
    groupColumn->setContentsMargins(0, 0, 0, 0);
    groupColumn->setSpacing(8);
    for (size_t index = 0; index < questions.size(); ++index) {
        const AgentRequest::Question& question = questions[index];
        if (index > 0)
            groupColumn->addSpacing(8);
        auto* title = new DSText;
        title->setText(questions.size() == 1 ? question.text
                                             : QStringLiteral("%1. %2").arg(index + 1).arg(question.text));
        title->setStyle(DS::Text::headline);
        groupColumn->addWidget(title);
        for (const AgentRequest::Option& option : question.options) {
            const QString questionText = question.text;
            const QString label = option.label;
            auto* row = new OptionRow(option, [this, questionText, label] {
                const auto it = m_picked.find(questionText);
                return it != m_picked.end() && it->second == label;
            });
            connect(row, &QAbstractButton::clicked, this,
                    [this, index, option] { pick(m_request.kind.questions[index], option); });
            m_rows.push_back(row);
            groupColumn->addWidget(row);
        }
    }
    column->addWidget(new AgentScrollBlock(250, groups));

    const bool answersAtOnce = questions.size() == 1 && !questions.front().multiSelect;
    if (!answersAtOnce) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        m_send = new DSButton(QStringLiteral("Send"), PrimaryButtonStyle{.small = true});
        m_send->setFocusPolicy(Qt::NoFocus);
        m_send->setGraphicsEffect(new QGraphicsOpacityEffect(m_send));
        connect(m_send, &QAbstractButton::clicked, this, [this] {
            if (complete())
                m_bridge.answer(AgentDecision::makeAnswers(m_picked), m_request);
        });
        row->addWidget(m_send);
        m_progress = new DSText;
        m_progress->setStyle(DS::Text::caption);
        row->addWidget(m_progress);
        row->addStretch(1);
        column->addLayout(row);
    }
    column->addWidget(new AgentVoiceHint(QStringLiteral("hold to answer out loud")));
    updateState();
}

bool QuestionCard::complete() const {
    for (const AgentRequest::Question& question : m_request.kind.questions)
        if (!m_picked.contains(question.text))
            return false;
    return true;
}

void QuestionCard::pick(const AgentRequest::Question& question, const AgentRequest::Option& option) {
    m_picked[question.text] = option.label;
    updateState();
    const auto& questions = m_request.kind.questions;
    if (questions.size() == 1 && !questions.front().multiSelect)
        m_bridge.answer(AgentDecision::makeAnswers(m_picked), m_request);
}

void QuestionCard::updateState() {
    for (QWidget* row : m_rows)
        static_cast<OptionRow*>(row)->restyle();
    if (!m_send)
        return;
    const bool done = complete();
    m_send->setEnabled(done);
    static_cast<QGraphicsOpacityEffect*>(m_send->graphicsEffect())->setOpacity(done ? 1.0 : 0.4);
    // Only the questions asked count: a choice kept for a question text is one per question.
    int answered = 0;
    for (const AgentRequest::Question& question : m_request.kind.questions)
        answered += m_picked.contains(question.text) ? 1 : 0;
    m_progress->setText(
        QStringLiteral("%1 of %2 answered").arg(answered).arg(m_request.kind.questions.size()));
    m_progress->setColor({done ? DS::signalInk : DS::ink3, 1});
}
