#pragma once

#include "Agent/AgentDecision.h"

#include <QDateTime>
#include <QSet>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

// One blocking hook call of the coding agent, as a card shows it, and the rules that turn the
// user's answer into the body the hook helper prints. Pure computation on values except for the
// Git branch look-up; used on the main thread.
struct AgentRequest {
    using Json = nlohmann::json;

    struct Option {
        QString label;
        QString detail;
        bool operator==(const Option&) const = default;
    };

    struct Question {
        QString text;
        QString header;
        bool multiSelect = false;
        std::vector<Option> options;
        bool operator==(const Question&) const = default;
    };

    struct Kind {
        enum Case { plan, question, permission, finished };
        Case is = plan;
        QString text;                    // the plan, or the finished turn's last message
        std::vector<Question> questions; // question
        QString tool;                    // permission
        QString detail;                  // permission: what the tool would act on
        bool operator==(const Kind&) const = default;
    };

    QString id;
    Kind kind;
    QString sessionID;
    QString cwd;
    QString transcriptPath;
    Json raw; // the event as parsed, plus "requestId"
    QDateTime received;
    QString branch;

    // The event (already holding "requestId") as a request, or nothing when the bridge does not
    // show it.
    static std::optional<AgentRequest> classify(const Json& event, const QDateTime& received);
    static std::optional<Kind> kindOf(const QString& event, const Json& raw);
    static std::vector<Question> questions(const Json& toolInput);
    static QString detail(const QString& tool, const Json* input);
    static QString gitBranch(const QString& path);

    // The response body for the agent, or nothing for no answer.
    static std::optional<Json> body(const AgentDecision& decision, const AgentRequest& request);

    static std::optional<AgentDecision> voiceDecision(const QString& spoken, const AgentRequest& request);
    static std::optional<QString> matchOption(const QString& spoken, const std::vector<Option>& options);
    static QString normalize(const QString& text);
    static QSet<QString> meaningfulTokens(const QString& text);

    // The always-allow rule for a tool call, or nothing when the request offers no "Always".
    static std::optional<QString> alwaysRule(const QString& tool, const Json* input);
    // The rule this request offers: a permission request whose project folder is an absolute
    // existing folder (the rule is written into that folder) and whose input gives a rule.
    std::optional<QString> offeredAlwaysRule() const;

    // "plan", "question", "permission" or "finished", as the log names kinds.
    static QString kindWord(Kind::Case kind);
    // The project folder's own name, as cards and log lines show it.
    QString projectName() const;
};
