#pragma once

#include <QString>
#include <map>

// The user's answer to one agent request. `yield` gives no answer: the prompt goes back to the
// agent's own window.
struct AgentDecision {
    enum Case { allow, deny, answers, reply, yield };

    Case is = yield;
    QString text;                            // the reason of deny, the text of reply
    std::map<QString, QString> chosenLabels; // answers: question text to chosen option label

    static AgentDecision makeAllow() { return {allow, {}, {}}; }
    static AgentDecision makeDeny(QString reason) { return {deny, std::move(reason), {}}; }
    static AgentDecision makeAnswers(std::map<QString, QString> labels) {
        return {answers, {}, std::move(labels)};
    }
    static AgentDecision makeReply(QString text) { return {reply, std::move(text), {}}; }
    static AgentDecision makeYield() { return {yield, {}, {}}; }

    bool operator==(const AgentDecision&) const = default;
};
