#include "Agent/AgentRequest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace {

using Json = nlohmann::json;

QString qstr(const std::string& text) {
    return QString::fromStdString(text);
}

// The string under key when it is a string, else nothing: a value of another JSON type counts
// as absent.
std::optional<QString> stringAt(const Json& object, const char* key) {
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return qstr(it->get_ref<const std::string&>());
}

QString stringOr(const Json& object, const char* key) {
    return stringAt(object, key).value_or(QString());
}

const Json* valueAt(const Json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const Json& objectOrEmpty(const Json& object, const char* key) {
    static const Json empty = Json::object();
    const Json* value = valueAt(object, key);
    return value && value->is_object() ? *value : empty;
}

bool isListOfObjects(const Json* value) {
    if (!value || !value->is_array())
        return false;
    for (const Json& element : *value)
        if (!element.is_object())
            return false;
    return true;
}

QString trimmedText(const QString& text) {
    return text.trimmed();
}

const QSet<QString>& affirmatives() {
    static const QSet<QString> words = [] {
        QSet<QString> set;
        for (const char* word : {"yes",         "yep",     "yeah",     "yup",        "ok",         "okay",
                                 "sure",        "approve", "approved", "approve it", "go",         "go ahead",
                                 "do it",       "ship it", "send it",  "proceed",    "looks good", "lgtm",
                                 "sounds good", "perfect", "correct",  "confirm",    "confirmed"})
            set.insert(QString::fromLatin1(word));
        return set;
    }();
    return words;
}

const QSet<QString>& filler() {
    static const QSet<QString> words = [] {
        QSet<QString> set;
        for (const char* word :
             {"the",    "a",    "an",  "and", "or",   "use", "using", "pick",  "choose", "select", "option",
              "please", "lets", "let", "go",  "with", "i",   "want",  "would", "like",   "to"})
            set.insert(QString::fromLatin1(word));
        return set;
    }();
    return words;
}

// Characters with a wildcard or escape meaning in the agent's allow rules ("*" in commands, glob
// patterns in paths). A rule holding one would allow more than the one call the user saw.
bool holdsRuleMetacharacter(const QString& text) {
    for (const QChar c : text)
        if (c == u'*' || c == u'?' || c == u'[' || c == u']' || c == u'{' || c == u'}' || c == u'\\')
            return true;
    return false;
}

} // namespace

std::optional<AgentRequest> AgentRequest::classify(const Json& event, const QDateTime& received) {
    const std::optional<QString> id = stringAt(event, "requestId");
    const std::optional<QString> eventName = stringAt(event, "hook_event_name");
    if (!id || id->isEmpty() || !eventName)
        return std::nullopt;
    std::optional<Kind> kind = kindOf(*eventName, event);
    if (!kind)
        return std::nullopt;
    AgentRequest request;
    request.id = *id;
    request.kind = std::move(*kind);
    request.cwd = stringOr(event, "cwd");
    request.sessionID = stringOr(event, "session_id");
    request.transcriptPath = stringOr(event, "transcript_path");
    request.raw = event;
    request.received = received;
    request.branch = gitBranch(request.cwd);
    return request;
}

std::optional<AgentRequest::Kind> AgentRequest::kindOf(const QString& event, const Json& raw) {
    Kind kind;
    if (event == u"PreToolUse") {
        const QString tool = stringOr(raw, "tool_name");
        const Json& input = objectOrEmpty(raw, "tool_input");
        if (tool == u"ExitPlanMode") {
            kind.is = Kind::plan;
            kind.text = stringOr(input, "plan");
            if (kind.text.isEmpty())
                return std::nullopt;
            return kind;
        }
        if (tool == u"AskUserQuestion") {
            kind.is = Kind::question;
            kind.questions = questions(input);
            if (kind.questions.empty())
                return std::nullopt;
            return kind;
        }
        return std::nullopt;
    }
    if (event == u"PermissionRequest") {
        const QString tool = stringOr(raw, "tool_name");
        if (tool.isEmpty())
            return std::nullopt;
        kind.is = Kind::permission;
        kind.tool = tool;
        kind.detail = detail(tool, valueAt(raw, "tool_input"));
        return kind;
    }
    if (event == u"Stop") {
        const Json* active = valueAt(raw, "stop_hook_active");
        if (active && active->is_boolean() && active->get<bool>())
            return std::nullopt;
        kind.is = Kind::finished;
        kind.text = stringOr(raw, "last_assistant_message");
        return kind;
    }
    return std::nullopt;
}

std::vector<AgentRequest::Question> AgentRequest::questions(const Json& toolInput) {
    std::vector<Question> result;
    const Json* list = valueAt(toolInput, "questions");
    if (!isListOfObjects(list))
        return result;
    for (const Json& element : *list) {
        Question question;
        question.text = stringOr(element, "question");
        if (question.text.isEmpty())
            continue;
        const Json* options = valueAt(element, "options");
        if (isListOfObjects(options)) {
            for (const Json& option : *options) {
                const QString label = stringOr(option, "label");
                if (!label.isEmpty())
                    question.options.push_back({label, stringOr(option, "description")});
            }
        }
        question.header = stringOr(element, "header");
        const Json* multi = valueAt(element, "multiSelect");
        question.multiSelect = multi && multi->is_boolean() && multi->get<bool>();
        result.push_back(std::move(question));
    }
    return result;
}

QString AgentRequest::detail(const QString&, const Json* input) {
    if (!input || !input->is_object())
        return {};
    for (const char* key : {"command", "file_path", "path", "url", "pattern", "prompt"}) {
        const QString value = stringOr(*input, key);
        if (!value.isEmpty())
            return value;
    }
    return {};
}

QString AgentRequest::gitBranch(const QString& path) {
    if (path.isEmpty())
        return {};
    QString folder = QDir::cleanPath(path);
    for (int tried = 0; tried < 12; ++tried) {
        QFile head(folder + QStringLiteral("/.git/HEAD"));
        if (head.open(QIODevice::ReadOnly)) {
            const QString text = QString::fromUtf8(head.readAll()).trimmed();
            static const QString prefix = QStringLiteral("ref: refs/heads/");
            return text.startsWith(prefix) ? text.mid(prefix.size()) : QString();
        }
        const QString parent = QFileInfo(folder).path();
        if (parent == folder || folder == u"/")
            return {};
        folder = parent;
    }
    return {};
}

std::optional<AgentRequest::Json> AgentRequest::body(const AgentDecision& decision,
                                                     const AgentRequest& request) {
    if (decision.is == AgentDecision::yield)
        return std::nullopt;
    const Kind::Case kind = request.kind.is;
    if (kind == Kind::plan) {
        Json output = {{"hookEventName", "PreToolUse"}};
        if (decision.is == AgentDecision::allow) {
            output["permissionDecision"] = "allow";
        } else if (decision.is == AgentDecision::deny) {
            output["permissionDecision"] = "deny";
            output["permissionDecisionReason"] = decision.text.toStdString();
        } else {
            return std::nullopt;
        }
        return Json{{"hookSpecificOutput", output}};
    }
    if (kind == Kind::question) {
        if (decision.is != AgentDecision::answers || decision.chosenLabels.empty())
            return std::nullopt;
        Json input = objectOrEmpty(request.raw, "tool_input");
        Json answers = Json::object();
        for (const auto& [question, label] : decision.chosenLabels)
            answers[question.toStdString()] = label.toStdString();
        input["answers"] = std::move(answers);
        return Json{
            {"hookSpecificOutput",
             {{"hookEventName", "PreToolUse"}, {"permissionDecision", "allow"}, {"updatedInput", input}}}};
    }
    if (kind == Kind::permission) {
        // The agent reads a permission answer as an object under "decision"; a bare string there
        // is ignored, and "Allow once" would silently do nothing.
        Json verdict;
        if (decision.is == AgentDecision::allow)
            verdict = {{"behavior", "allow"}};
        else if (decision.is == AgentDecision::deny)
            verdict = {{"behavior", "deny"}, {"message", decision.text.toStdString()}};
        else
            return std::nullopt;
        return Json{{"hookSpecificOutput", {{"decision", verdict}, {"hookEventName", "PermissionRequest"}}}};
    }
    if (decision.is != AgentDecision::reply)
        return std::nullopt;
    const QString reason = trimmedText(decision.text);
    if (reason.isEmpty())
        return std::nullopt;
    return Json{{"decision", "block"}, {"reason", reason.toStdString()}};
}

std::optional<AgentDecision> AgentRequest::voiceDecision(const QString& spoken, const AgentRequest& request) {
    const QString text = trimmedText(spoken);
    if (text.isEmpty())
        return std::nullopt;
    switch (request.kind.is) {
    case Kind::plan:
        if (affirmatives().contains(normalize(text)))
            return AgentDecision::makeAllow();
        return AgentDecision::makeDeny(text);
    case Kind::question: {
        if (request.kind.questions.size() != 1)
            return std::nullopt;
        const Question& question = request.kind.questions.front();
        const QString label = matchOption(text, question.options).value_or(text);
        return AgentDecision::makeAnswers({{question.text, label}});
    }
    case Kind::permission:
        // Granted by a click only: a misheard word must never allow a command.
        return std::nullopt;
    case Kind::finished:
        return AgentDecision::makeReply(text);
    }
    return std::nullopt;
}

std::optional<QString> AgentRequest::matchOption(const QString& spoken, const std::vector<Option>& options) {
    const QString normalized = normalize(spoken);
    if (normalized.isEmpty())
        return std::nullopt;
    for (const Option& option : options)
        if (normalize(option.label) == normalized)
            return option.label;
    const QSet<QString> said = meaningfulTokens(spoken);
    if (said.isEmpty())
        return std::nullopt;
    std::optional<QString> candidate;
    int candidates = 0;
    for (const Option& option : options) {
        const QSet<QString> tokens = meaningfulTokens(option.label);
        if (!tokens.isEmpty() && said.contains(tokens)) {
            candidate = option.label;
            ++candidates;
        }
    }
    return candidates == 1 ? candidate : std::nullopt;
}

QString AgentRequest::normalize(const QString& text) {
    QString spaced;
    spaced.reserve(text.size());
    for (const char32_t c : text.toLower().toUcs4()) {
        if (QChar::isLetterOrNumber(c))
            spaced.append(QString::fromUcs4(&c, 1));
        else
            spaced.append(u' ');
    }
    return spaced.split(u' ', Qt::SkipEmptyParts).join(u' ');
}

QSet<QString> AgentRequest::meaningfulTokens(const QString& text) {
    QSet<QString> tokens;
    for (const QString& word : normalize(text).split(u' ', Qt::SkipEmptyParts))
        if (!filler().contains(word))
            tokens.insert(word);
    return tokens;
}

std::optional<QString> AgentRequest::alwaysRule(const QString& tool, const Json* input) {
    if (!input || !input->is_object())
        return std::nullopt;
    if (tool == u"Bash") {
        const std::optional<QString> command = stringAt(*input, "command");
        if (!command)
            return std::nullopt;
        const QString trimmed = command->trimmed();
        if (trimmed.isEmpty() || trimmed.contains(u'\n') || trimmed.contains(u'\r') ||
            trimmed.contains(u')') || holdsRuleMetacharacter(trimmed))
            return std::nullopt;
        return QStringLiteral("Bash(") + trimmed + u')';
    }
    const std::optional<QString> path = stringAt(*input, "file_path");
    if (!path || !path->startsWith(u'/') || path->contains(u')') || path->contains(u'\n') ||
        holdsRuleMetacharacter(*path))
        return std::nullopt;
    return tool + QStringLiteral("(/") + *path + u')';
}

std::optional<QString> AgentRequest::offeredAlwaysRule() const {
    if (kind.is != Kind::permission || cwd.isEmpty() || !QDir::isAbsolutePath(cwd) || !QFileInfo(cwd).isDir())
        return std::nullopt;
    return alwaysRule(kind.tool, valueAt(raw, "tool_input"));
}

QString AgentRequest::kindWord(Kind::Case kind) {
    switch (kind) {
    case Kind::plan:
        return QStringLiteral("plan");
    case Kind::question:
        return QStringLiteral("question");
    case Kind::permission:
        return QStringLiteral("permission");
    case Kind::finished:
        return QStringLiteral("finished");
    }
    return {};
}

QString AgentRequest::projectName() const {
    QString path = cwd;
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    return path == u"/" ? path : path.section(u'/', -1);
}
