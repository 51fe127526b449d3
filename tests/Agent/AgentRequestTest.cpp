#include "Agent/AgentRequest.h"
#include "Harness/TestEnvironment.h"
#include "Support/JsonRecord.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

const QDateTime receivedAt = QDateTime::fromSecsSinceEpoch(1'700'000'000);

Json event(Json fields) {
    fields["requestId"] = "0D6B5C1E-2F4A-4B8C-9D3E-7A1B2C3D4E5F";
    return fields;
}

Json questionInput() {
    return {{"questions",
             {{{"question", "Which backend?"},
               {"header", "Backend"},
               {"options", {{{"label", "CPU & GPU"}, {"description", "both"}}, {{"label", "CPU only"}}}}}}}};
}

AgentRequest classified(const Json& fields) {
    const std::optional<AgentRequest> request = AgentRequest::classify(event(fields), receivedAt);
    EXPECT_TRUE(request.has_value()) << fields.dump();
    return request.value_or(AgentRequest{});
}

std::string bodyBytes(const AgentDecision& decision, const AgentRequest& request) {
    const std::optional<Json> body = AgentRequest::body(decision, request);
    if (!body)
        return "(none)";
    return JsonRecord::encodeCompact(*body).value().toStdString();
}

} // namespace

class AgentRequestTest : public TestEnvironment {};

TEST_F(AgentRequestTest, ClassifiesEachEventIntoItsKindOrNothing) {
    struct Row {
        const char* name;
        Json fields;
        std::optional<AgentRequest::Kind::Case> expected;
    };
    const std::vector<Row> rows = {
        {"plan",
         {{"hook_event_name", "PreToolUse"},
          {"tool_name", "ExitPlanMode"},
          {"tool_input", {{"plan", "1. x"}}}},
         AgentRequest::Kind::plan},
        {"empty plan",
         {{"hook_event_name", "PreToolUse"}, {"tool_name", "ExitPlanMode"}, {"tool_input", {{"plan", ""}}}},
         std::nullopt},
        {"plan that is not a string",
         {{"hook_event_name", "PreToolUse"}, {"tool_name", "ExitPlanMode"}, {"tool_input", {{"plan", 3}}}},
         std::nullopt},
        {"question",
         {{"hook_event_name", "PreToolUse"},
          {"tool_name", "AskUserQuestion"},
          {"tool_input", questionInput()}},
         AgentRequest::Kind::question},
        {"questions all without text",
         {{"hook_event_name", "PreToolUse"},
          {"tool_name", "AskUserQuestion"},
          {"tool_input", {{"questions", {{{"question", ""}}, {{"header", "h"}}}}}}},
         std::nullopt},
        {"other tool before use", {{"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"}}, std::nullopt},
        {"permission",
         {{"hook_event_name", "PermissionRequest"}, {"tool_name", "Bash"}},
         AgentRequest::Kind::permission},
        {"permission without tool",
         {{"hook_event_name", "PermissionRequest"}, {"tool_name", ""}},
         std::nullopt},
        {"stop", {{"hook_event_name", "Stop"}}, AgentRequest::Kind::finished},
        {"stop while a stop hook is active",
         {{"hook_event_name", "Stop"}, {"stop_hook_active", true}},
         std::nullopt},
        {"stop with a non-Boolean active flag",
         {{"hook_event_name", "Stop"}, {"stop_hook_active", "true"}},
         AgentRequest::Kind::finished},
        {"prompt submitted", {{"hook_event_name", "UserPromptSubmit"}}, std::nullopt},
        {"session ended", {{"hook_event_name", "SessionEnd"}}, std::nullopt},
        {"event name not a string", {{"hook_event_name", 5}}, std::nullopt},
    };
    for (const Row& row : rows) {
        const std::optional<AgentRequest> request = AgentRequest::classify(event(row.fields), receivedAt);
        ASSERT_EQ(request.has_value(), row.expected.has_value()) << row.name;
        if (request) {
            EXPECT_EQ(request->kind.is, *row.expected) << row.name;
        }
    }

    Json withoutId = {{"hook_event_name", "Stop"}};
    EXPECT_FALSE(AgentRequest::classify(withoutId, receivedAt)) << "no requestId";
}

TEST_F(AgentRequestTest, CarriesTheEventFieldsAndReadsQuestionsStrictly) {
    Json input = questionInput();
    input["questions"].push_back({{"question", "Dropped option labels?"},
                                  {"multiSelect", true},
                                  {"options", {{{"label", ""}}, {{"description", "no label"}}}}});
    input["questions"].push_back({{"question", 7}});
    const AgentRequest request = classified({{"hook_event_name", "PreToolUse"},
                                             {"tool_name", "AskUserQuestion"},
                                             {"tool_input", input},
                                             {"cwd", "/work/project/"},
                                             {"session_id", "s1"},
                                             {"transcript_path", 12}});
    EXPECT_EQ(request.id, QStringLiteral("0D6B5C1E-2F4A-4B8C-9D3E-7A1B2C3D4E5F"));
    EXPECT_EQ(request.sessionID, QStringLiteral("s1"));
    EXPECT_EQ(request.transcriptPath, QString()) << "a value of another type counts as absent";
    EXPECT_EQ(request.projectName(), QStringLiteral("project"));
    EXPECT_EQ(request.received, receivedAt);
    EXPECT_EQ(request.raw["requestId"], "0D6B5C1E-2F4A-4B8C-9D3E-7A1B2C3D4E5F");

    const std::vector<AgentRequest::Question> expected = {
        {QStringLiteral("Which backend?"),
         QStringLiteral("Backend"),
         false,
         {{QStringLiteral("CPU & GPU"), QStringLiteral("both")}, {QStringLiteral("CPU only"), QString()}}},
        {QStringLiteral("Dropped option labels?"), QString(), true, {}},
    };
    EXPECT_EQ(request.kind.questions, expected);
}

TEST_F(AgentRequestTest, PermissionDetailIsTheFirstNonEmptyKnownField) {
    const Json* none = nullptr;
    const Json notObject = "rm -rf";
    const Json both = {{"file_path", "/a"}, {"command", "ls"}};
    const Json emptyFirst = {{"command", ""}, {"url", "https://x.org/y"}, {"pattern", "*.c"}};
    const Json nothingKnown = {{"other", "x"}};
    EXPECT_EQ(AgentRequest::detail(QStringLiteral("Bash"), none), QString());
    EXPECT_EQ(AgentRequest::detail(QStringLiteral("Bash"), &notObject), QString());
    EXPECT_EQ(AgentRequest::detail(QStringLiteral("Edit"), &both), QStringLiteral("ls"));
    EXPECT_EQ(AgentRequest::detail(QStringLiteral("WebFetch"), &emptyFirst),
              QStringLiteral("https://x.org/y"));
    EXPECT_EQ(AgentRequest::detail(QStringLiteral("X"), &nothingKnown), QString());
}

// The exact bytes the helper prints for the agent: compact, sorted keys, "/" escaped.
TEST_F(AgentRequestTest, ResponseBodiesForEveryKindAndDecision) {
    const AgentRequest plan = classified(
        {{"hook_event_name", "PreToolUse"}, {"tool_name", "ExitPlanMode"}, {"tool_input", {{"plan", "p"}}}});
    const AgentRequest question = classified({{"hook_event_name", "PreToolUse"},
                                              {"tool_name", "AskUserQuestion"},
                                              {"tool_input", questionInput()}});
    const AgentRequest permission = classified({{"hook_event_name", "PermissionRequest"},
                                                {"tool_name", "Bash"},
                                                {"tool_input", {{"command", "ls /tmp"}}}});
    const AgentRequest finished = classified({{"hook_event_name", "Stop"}});

    struct Row {
        const char* name;
        const AgentRequest& request;
        AgentDecision decision;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"plan allowed", plan, AgentDecision::makeAllow(),
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})"},
        {"plan denied", plan, AgentDecision::makeDeny(QStringLiteral("Use a/b instead")),
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Use a\/b instead"}})"},
        {"plan answered", plan, AgentDecision::makeAnswers({{QStringLiteral("q"), QStringLiteral("a")}}),
         "(none)"},
        {"plan yielded", plan, AgentDecision::makeYield(), "(none)"},
        {"question answered", question,
         AgentDecision::makeAnswers({{QStringLiteral("Which backend?"), QStringLiteral("CPU & GPU")}}),
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","updatedInput":{"answers":{"Which backend?":"CPU & GPU"},"questions":[{"header":"Backend","options":[{"description":"both","label":"CPU & GPU"},{"label":"CPU only"}],"question":"Which backend?"}]}}})"},
        {"question with no answers", question, AgentDecision::makeAnswers({}), "(none)"},
        {"question allowed", question, AgentDecision::makeAllow(), "(none)"},
        {"permission allowed", permission, AgentDecision::makeAllow(),
         R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})"},
        {"permission denied", permission, AgentDecision::makeDeny(QStringLiteral("Not now")),
         R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"Not now"},"hookEventName":"PermissionRequest"}})"},
        {"permission replied", permission, AgentDecision::makeReply(QStringLiteral("x")), "(none)"},
        {"finished replied", finished, AgentDecision::makeReply(QStringLiteral("  run the tests, café\n")),
         R"({"decision":"block","reason":"run the tests, café"})"},
        {"finished with a blank reply", finished, AgentDecision::makeReply(QStringLiteral(" \n\t")),
         "(none)"},
        {"finished allowed", finished, AgentDecision::makeAllow(), "(none)"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(bodyBytes(row.decision, row.request), row.expected) << row.name;
}

TEST_F(AgentRequestTest, SpokenAnswers) {
    const AgentRequest plan = classified(
        {{"hook_event_name", "PreToolUse"}, {"tool_name", "ExitPlanMode"}, {"tool_input", {{"plan", "p"}}}});
    const AgentRequest question = classified({{"hook_event_name", "PreToolUse"},
                                              {"tool_name", "AskUserQuestion"},
                                              {"tool_input", questionInput()}});
    Json twoQuestions = questionInput();
    twoQuestions["questions"].push_back({{"question", "Second?"}});
    const AgentRequest questions = classified(
        {{"hook_event_name", "PreToolUse"}, {"tool_name", "AskUserQuestion"}, {"tool_input", twoQuestions}});
    const AgentRequest permission =
        classified({{"hook_event_name", "PermissionRequest"}, {"tool_name", "Bash"}});
    const AgentRequest finished = classified({{"hook_event_name", "Stop"}});
    const QString backend = QStringLiteral("Which backend?");

    struct Row {
        const char* spoken;
        const AgentRequest& request;
        std::optional<AgentDecision> expected;
    };
    const std::vector<Row> rows = {
        {"Yes!", plan, AgentDecision::makeAllow()},
        {"  Looks good. ", plan, AgentDecision::makeAllow()},
        {"yes please", plan, AgentDecision::makeDeny(QStringLiteral("yes please"))},
        {"okay go", plan, AgentDecision::makeDeny(QStringLiteral("okay go"))},
        {"   \n", plan, std::nullopt},
        {"use CPU and GPU", question, AgentDecision::makeAnswers({{backend, QStringLiteral("CPU & GPU")}})},
        {"cpu only", question, AgentDecision::makeAnswers({{backend, QStringLiteral("CPU only")}})},
        // "cpu" alone is in both labels, so "cpu gpu only" covers both: the sentence itself answers.
        {"cpu gpu only", question, AgentDecision::makeAnswers({{backend, QStringLiteral("cpu gpu only")}})},
        {"the first one", questions, std::nullopt},
        {"yes", permission, std::nullopt},
        {" keep going \n", finished, AgentDecision::makeReply(QStringLiteral("keep going"))},
    };
    for (const Row& row : rows)
        EXPECT_EQ(AgentRequest::voiceDecision(QString::fromUtf8(row.spoken), row.request), row.expected)
            << row.spoken;
}

TEST_F(AgentRequestTest, NormalizingSplitsAtEverythingButLettersAndNumbers) {
    EXPECT_EQ(AgentRequest::normalize(QStringLiteral("  Don't  STOP—now!! ")),
              QStringLiteral("don t stop now"));
    EXPECT_EQ(AgentRequest::normalize(QStringLiteral("Ça va, 42ème")), QStringLiteral("ça va 42ème"));
    EXPECT_EQ(AgentRequest::normalize(QStringLiteral("?!")), QString());
    EXPECT_EQ(AgentRequest::meaningfulTokens(QStringLiteral("I want to use the GPU please")),
              QSet<QString>{QStringLiteral("gpu")});
}

TEST_F(AgentRequestTest, GitBranchIsReadFromTheNearestHeadWithinTwelveFolders) {
    const fs::path repo = home() / "repo";
    writeText(repo / ".git" / "HEAD", "ref: refs/heads/feature/login\n");
    fs::create_directories(repo / "src" / "deep");
    EXPECT_EQ(AgentRequest::gitBranch(QString::fromStdString(repo.string())),
              QStringLiteral("feature/login"));
    EXPECT_EQ(
        AgentRequest::gitBranch(QString::fromStdString((repo / "src" / "deep" / ".." / "deep").string())),
        QStringLiteral("feature/login"));

    fs::path eleven = repo;
    for (int i = 0; i < 11; ++i)
        eleven /= "d";
    fs::create_directories(eleven / "d");
    EXPECT_EQ(AgentRequest::gitBranch(QString::fromStdString(eleven.string())),
              QStringLiteral("feature/login"))
        << "the twelfth folder tried is the repository";
    EXPECT_EQ(AgentRequest::gitBranch(QString::fromStdString((eleven / "d").string())), QString())
        << "twelve levels below is too far";

    const fs::path detached = home() / "detached";
    writeText(detached / ".git" / "HEAD", "3f2a9c1e\n");
    EXPECT_EQ(AgentRequest::gitBranch(QString::fromStdString(detached.string())), QString());
    const fs::path worktree = home() / "worktree";
    writeText(worktree / ".git", "gitdir: /elsewhere\n");
    EXPECT_EQ(AgentRequest::gitBranch(QString::fromStdString(worktree.string())), QString());
    EXPECT_EQ(AgentRequest::gitBranch(QString()), QString());
}

TEST_F(AgentRequestTest, AlwaysRulesAllowExactlyTheCallThatWasSeen) {
    struct Row {
        const char* name;
        const char* tool;
        Json input;
        std::optional<QString> expected;
    };
    const std::vector<Row> rows = {
        {"command", "Bash", {{"command", "  npm test \n"}}, QStringLiteral("Bash(npm test)")},
        {"command with a parenthesis", "Bash", {{"command", "echo $(date)"}}, std::nullopt},
        {"command over two lines", "Bash", {{"command", "ls\nrm x"}}, std::nullopt},
        {"command with a wildcard", "Bash", {{"command", "rm *.o"}}, std::nullopt},
        {"command with a prefix wildcard", "Bash", {{"command", "git:*"}}, std::nullopt},
        {"command with a glob", "Bash", {{"command", "cat file?.txt"}}, std::nullopt},
        {"blank command", "Bash", {{"command", "  "}}, std::nullopt},
        {"command not a string", "Bash", {{"command", 1}}, std::nullopt},
        {"file", "Edit", {{"file_path", "/tmp/a.txt"}}, QStringLiteral("Edit(//tmp/a.txt)")},
        {"relative file", "Edit", {{"file_path", "tmp/a.txt"}}, std::nullopt},
        {"file with a parenthesis", "Write", {{"file_path", "/tmp/a(1).txt"}}, std::nullopt},
        {"file with a pattern", "Edit", {{"file_path", "/src/[ab].c"}}, std::nullopt},
        {"file with a double star", "Read", {{"file_path", "/src/**"}}, std::nullopt},
        {"input not an object", "Bash", Json("ls"), std::nullopt},
    };
    for (const Row& row : rows)
        EXPECT_EQ(AgentRequest::alwaysRule(QString::fromLatin1(row.tool), &row.input), row.expected)
            << row.name;
}

TEST_F(AgentRequestTest, OnlyARequestFromAnExistingAbsoluteProjectOffersAnAlwaysRule) {
    const fs::path project = home() / "project";
    fs::create_directories(project);
    const auto request = [](const std::string& cwd) {
        return classified({{"hook_event_name", "PermissionRequest"},
                           {"tool_name", "Bash"},
                           {"tool_input", {{"command", "make"}}},
                           {"cwd", cwd}});
    };
    EXPECT_EQ(request(project.string()).offeredAlwaysRule(), QStringLiteral("Bash(make)"));
    EXPECT_EQ(request("project").offeredAlwaysRule(), std::nullopt) << "relative";
    EXPECT_EQ(request((home() / "gone").string()).offeredAlwaysRule(), std::nullopt) << "missing";
    EXPECT_EQ(request("").offeredAlwaysRule(), std::nullopt) << "empty";
    writeText(home() / "file", "x");
    EXPECT_EQ(request((home() / "file").string()).offeredAlwaysRule(), std::nullopt) << "not a folder";
}
