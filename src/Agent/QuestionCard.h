#pragma once

#include "Agent/AgentRequest.h"

#include <QWidget>
#include <map>
#include <vector>

class AgentBridge;
class DSButton;
class DSText;

// The body of a question card: one group of options per question. A single question that takes
// one answer is answered by the first click; otherwise "Send" answers once every question has a
// choice. One choice is held per question, in `picked` (question text to option label), which
// the panel keeps per request so that stepping away and back keeps it.
class QuestionCard : public QWidget {
    Q_OBJECT

public:
    QuestionCard(const AgentRequest& request, std::map<QString, QString>& picked, AgentBridge& bridge,
                 QWidget* parent = nullptr);

    bool complete() const;
    // Nothing for a single question that answers at the first click.
    DSButton* sendButton() const { return m_send; }
    DSText* progressText() const { return m_progress; }

private:
    void pick(const AgentRequest::Question& question, const AgentRequest::Option& option);
    void updateState();

    AgentRequest m_request;
    std::map<QString, QString>& m_picked;
    AgentBridge& m_bridge;
    DSButton* m_send = nullptr;
    DSText* m_progress = nullptr;
    std::vector<QWidget*> m_rows;
};
