// The hook helper as a real process, end to end: the bridge runs in this test's event loop with
// the real lock and inbox watch, and a scripted agent runs the command the installer wrote.

#include "Agent/AgentBridge.h"
#include "Agent/AgentFiles.h"
#include "Agent/AgentLock.h"
#include "Agent/HookInstaller.h"
#include "Harness/HelperRun.h"
#include "Harness/TestEnvironment.h"
#include "Persistence/Paths.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

const QString helperBinary = QStringLiteral(CORVALEN_AGENT_HOOK_BINARY);

std::string bytes(const QByteArray& data) {
    return data.toStdString();
}

Json finishedEvent(const std::string& message) {
    return {{"hook_event_name", "Stop"},
            {"session_id", "s"},
            {"cwd", "/work/p"},
            {"last_assistant_message", message}};
}

} // namespace

class HookHelperTest : public TestEnvironment {
protected:
    void TearDown() override {
        if (m_bridge)
            m_bridge->stop();
        m_bridge.reset();
        if (m_lock)
            AgentLock::release(*m_lock);
        HookInstaller::overrideHelperPath(std::nullopt);
        TestEnvironment::TearDown();
    }

    // The bridge answers every request it queues with answerFor(request), just after the change
    // is announced, as a click on the card would.
    AgentBridge&
    startBridge(std::function<std::optional<AgentDecision>(const AgentRequest&)> answerFor = {}) {
        m_bridge = std::make_unique<AgentBridge>();
        m_answerFor = std::move(answerFor);
        m_bridge->setOnPendingChange([this] {
            QTimer::singleShot(0, m_bridge.get(), [this] {
                if (!m_answerFor)
                    return;
                for (const AgentRequest& request : std::vector<AgentRequest>(m_bridge->pending()))
                    if (const std::optional<AgentDecision> decision = m_answerFor(request))
                        m_bridge->answer(*decision, request);
            });
        });
        m_bridge->start();
        EXPECT_TRUE(m_bridge->isListening());
        return *m_bridge;
    }

    std::unique_ptr<HelperRun> helper(const QByteArray& input, bool closeInput = true) {
        return std::make_unique<HelperRun>(helperBinary, QStringList(), input, closeInput);
    }

    std::unique_ptr<HelperRun> agentRuns(const Json& event) { return ::agentRuns(home(), event); }

    size_t filesIn(const fs::path& folder) const {
        std::error_code error;
        size_t count = 0;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
            ++count;
        return count;
    }
    bool bridgeFoldersEmpty() const {
        return filesIn(Paths::inboxFolder()) == 0 && filesIn(Paths::responsesFolder()) == 0;
    }
    bool waitForRequests(size_t count) {
        return QTest::qWaitFor([&] { return filesIn(Paths::inboxFolder()) == count; }, 3000);
    }
    void holdLockWithoutBridge() {
        m_lock = AgentLock::acquire();
        ASSERT_TRUE(m_lock);
    }

    std::unique_ptr<AgentBridge> m_bridge;
    std::function<std::optional<AgentDecision>(const AgentRequest&)> m_answerFor;
    std::optional<int> m_lock;
};

TEST_F(HookHelperTest, WithNobodyListeningItEndsAtOnceReadingNothingAndCreatingNothing) {
    // Standard input stays open: a helper that read it would never end.
    auto run = helper(QByteArrayLiteral("{\"hook_event_name\":\"Stop\"}"), /*closeInput=*/false);
    ASSERT_TRUE(run->finish(3000)) << "it waited for standard input";
    EXPECT_TRUE(run->exitedCleanly());
    EXPECT_EQ(bytes(run->output()), "");
    EXPECT_EQ(bytes(run->errors()), "");
    EXPECT_FALSE(fs::exists(Paths::dataRoot()));

    // A lock file left by an application that has quit is not a listener either.
    startBridge();
    m_bridge->stop();
    auto again = helper(QByteArrayLiteral("{\"hook_event_name\":\"Stop\"}"), /*closeInput=*/false);
    ASSERT_TRUE(again->finish(3000));
    EXPECT_EQ(bytes(again->output()), "");
    EXPECT_TRUE(bridgeFoldersEmpty());
}

TEST_F(HookHelperTest, InputThatIsNotOneJsonObjectIsDroppedWithoutAFile) {
    startBridge([](const AgentRequest&) { return AgentDecision::makeAllow(); });
    for (const char* input : {"", "[{\"hook_event_name\":\"Stop\"}]", "\"Stop\"", "42",
                              "{\"hook_event_name\":", "{\"a\":1} {\"b\":2}", "{\"bad\":\"\xff\xfe\"}"}) {
        auto run = helper(QByteArray(input));
        ASSERT_TRUE(run->finish()) << input;
        EXPECT_TRUE(run->exitedCleanly()) << input;
        EXPECT_EQ(bytes(run->output()), "") << input;
        EXPECT_TRUE(bridgeFoldersEmpty()) << input;
    }
    EXPECT_TRUE(m_bridge->pending().empty());
}

// g++ 12 at -O3 takes the empty maps of the rows' default decisions for uninitialised when the
// initializer list's temporaries are destroyed at the end of the test (a -Wmaybe-uninitialized
// false positive, GCC bug 24639's family); it reports it at the function's end, so the whole test
// is covered.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Every request kind and every decision, byte for byte, through the command the installer
// wrote, from a folder whose name the shell would otherwise take apart.
TEST_F(HookHelperTest, TheAgentGetsTheExactAnswerForEveryKindAndDecision) {
    const fs::path awkward = home() / "Corvalen's apps; $HOME & co" / "corvalen-agent-hook";
    fs::create_directories(awkward.parent_path());
    fs::copy_file(helperBinary.toStdString(), awkward);
    HookInstaller::overrideHelperPath(QString::fromStdString(awkward.string()));
    ASSERT_TRUE(HookInstaller::connect({HookInstaller::Event::planAndQuestion,
                                        HookInstaller::Event::permission, HookInstaller::Event::finished}));
    ASSERT_TRUE(HookInstaller::isConnected());

    const Json plan = {{"hook_event_name", "PreToolUse"},
                       {"tool_name", "ExitPlanMode"},
                       {"tool_input", {{"plan", "1. Move src/a to src/b"}}},
                       {"cwd", "/work/p"}};
    const Json question = {{"hook_event_name", "PreToolUse"},
                           {"tool_name", "AskUserQuestion"},
                           {"tool_input",
                            {{"questions",
                              {{{"question", "Which backend?"},
                                {"options", {{{"label", "CPU & GPU"}}, {{"label", "CPU only"}}}}}}}}}};
    const Json permission = {{"hook_event_name", "PermissionRequest"},
                             {"tool_name", "Bash"},
                             {"tool_input", {{"command", "rm -r build/"}}}};
    const Json finished = finishedEvent("Done — all green.");

    enum class Act { click, speak, escape, deadline };
    struct Row {
        const char* name;
        Json event;
        Act act;
        AgentDecision decision;
        QString spoken;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"plan approved",
         plan,
         Act::click,
         AgentDecision::makeAllow(),
         {},
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})"},
        {"plan sent back",
         plan,
         Act::click,
         AgentDecision::makeDeny(QStringLiteral("Keep src/a")),
         {},
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Keep src\/a"}})"},
        {"plan approved by voice",
         plan,
         Act::speak,
         {},
         QStringLiteral("Ship it!"),
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})"},
        {"question answered",
         question,
         Act::click,
         AgentDecision::makeAnswers({{QStringLiteral("Which backend?"), QStringLiteral("CPU & GPU")}}),
         {},
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","updatedInput":{"answers":{"Which backend?":"CPU & GPU"},"questions":[{"options":[{"label":"CPU & GPU"},{"label":"CPU only"}],"question":"Which backend?"}]}}})"},
        {"question answered by voice",
         question,
         Act::speak,
         {},
         QStringLiteral("use CPU and GPU"),
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","updatedInput":{"answers":{"Which backend?":"CPU & GPU"},"questions":[{"options":[{"label":"CPU & GPU"},{"label":"CPU only"}],"question":"Which backend?"}]}}})"},
        {"permission allowed once",
         permission,
         Act::click,
         AgentDecision::makeAllow(),
         {},
         R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})"},
        {"permission denied",
         permission,
         Act::click,
         AgentDecision::makeDeny(QStringLiteral("Not the build/ folder")),
         {},
         R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"Not the build\/ folder"},"hookEventName":"PermissionRequest"}})"},
        {"finished turn replied to",
         finished,
         Act::click,
         AgentDecision::makeReply(QStringLiteral(" Now the docs.\n")),
         {},
         R"({"decision":"block","reason":"Now the docs."})"},
        {"finished turn replied to by voice",
         finished,
         Act::speak,
         {},
         QStringLiteral("Add a changelog entry"),
         R"({"decision":"block","reason":"Add a changelog entry"})"},
        {"finished turn left to end", finished, Act::click, AgentDecision::makeYield(), {}, ""},
        {"plan yielded with Escape", plan, Act::escape, {}, {}, ""},
        {"permission yielded at the deadline", permission, Act::deadline, {}, {}, ""},
        {"prompt submitted elsewhere",
         {{"hook_event_name", "UserPromptSubmit"}, {"prompt", "x"}},
         Act::click,
         {},
         {},
         ""},
        {"session ended", {{"hook_event_name", "SessionEnd"}}, Act::click, {}, {}, ""},
    };

    Preferences::standard().set(QString::fromLatin1(PreferenceKeys::agentYieldSecondsKey), 0.3);
    const Row* current = nullptr;
    startBridge([&](const AgentRequest& request) -> std::optional<AgentDecision> {
        switch (current->act) {
        case Act::click:
            return current->decision;
        case Act::speak:
            EXPECT_TRUE(m_bridge->deliverSpoken(current->spoken)) << current->name;
            return std::nullopt;
        case Act::escape:
            m_bridge->dismissCurrent();
            return std::nullopt;
        case Act::deadline:
            (void)request;
            return std::nullopt;
        }
        return std::nullopt;
    });
    for (const Row& row : rows) {
        current = &row;
        auto run = agentRuns(row.event);
        ASSERT_TRUE(run);
        ASSERT_TRUE(run->finish()) << row.name;
        EXPECT_TRUE(run->exitedCleanly()) << row.name;
        EXPECT_EQ(bytes(run->output()), row.expected) << row.name;
        EXPECT_EQ(bytes(run->errors()), "") << row.name;
        EXPECT_TRUE(bridgeFoldersEmpty()) << row.name;
        EXPECT_TRUE(m_bridge->pending().empty()) << row.name;
    }
}
#pragma GCC diagnostic pop

// The helper reads the data-folder override by the application's rule: an empty or relative stored
// path counts as not stored, so whatever folder the agent runs it in, the two still meet in the
// default data folder; an absolute path moves both.
TEST_F(HookHelperTest, TheHelperMeetsTheBridgeWhateverDataFolderIsStored) {
    const fs::path agentsFolder = home() / "project the agent works in";
    fs::create_directories(agentsFolder);
    const struct {
        Json stored;
        fs::path root;
    } rows[] = {{"", defaultDataRoot()},
                {"relative/folder", defaultDataRoot()},
                {".", defaultDataRoot()},
                {(home() / "Moved").string(), home() / "Moved" / "Corvalen"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stored.dump());
        Preferences::standard().set(QString::fromLatin1(Paths::appFolderDirectoryKey), row.stored);
        ASSERT_EQ(Paths::dataRoot(), row.root);
        startBridge([](const AgentRequest&) { return AgentDecision::makeReply(QStringLiteral("met")); });
        HelperRun run(helperBinary, {}, QByteArray::fromStdString(finishedEvent("x").dump()), true,
                      QProcessEnvironment::systemEnvironment(),
                      QString::fromStdString(agentsFolder.string()));
        ASSERT_TRUE(run.finish());
        EXPECT_EQ(bytes(run.output()), R"({"decision":"block","reason":"met"})");
        EXPECT_TRUE(fs::is_empty(agentsFolder)) << "nothing is created in the agent's working folder";
        m_bridge->stop();
        m_bridge.reset();
    }
}

// A preferences file that does not parse tells the helper nothing about where the data folder is,
// and the helper never writes it. It looks in the default folder, where the application also
// listens when it started with such a file; its request goes only where the bridge lock is held, so
// when the application still uses the folder it read before the file broke, the helper ends at
// once with no answer and writes nothing anywhere. The broken file is left as it is either way.
TEST_F(HookHelperTest, WithAPreferencesFileThatDoesNotParseItLooksOnlyInTheDefaultFolder) {
    const std::string broken = R"({"appFolderDirectory": "/somewhere/else",)";
    const auto keptFiles = [&] {
        size_t count = 0;
        for (const auto& entry : fs::directory_iterator(configHome()))
            count += entry.path().filename().string().starts_with("com.ostrevan.corvalen.json.unreadable-");
        return count;
    };

    {
        SCOPED_TRACE("broken before the application started");
        writeText(Paths::preferencesFile(), broken);
        ASSERT_EQ(Paths::dataRoot(), defaultDataRoot());
        startBridge([](const AgentRequest&) { return AgentDecision::makeReply(QStringLiteral("met")); });
        auto run = helper(QByteArray::fromStdString(finishedEvent("x").dump()));
        ASSERT_TRUE(run->finish());
        EXPECT_EQ(bytes(run->output()), R"({"decision":"block","reason":"met"})");
        EXPECT_EQ(readText(Paths::preferencesFile()), broken);
        EXPECT_EQ(keptFiles(), 0u);
        m_bridge->stop();
        m_bridge.reset();
    }
    {
        SCOPED_TRACE("broken while the application listens in the folder read before");
        resetSharedInstances();
        const fs::path moved = home() / "Moved";
        writeText(Paths::preferencesFile(), Json{{"appFolderDirectory", moved.string()}}.dump());
        Preferences::standard();
        ASSERT_TRUE(waitFor([&] { return Paths::dataRoot() == moved / "Corvalen"; }));
        startBridge([](const AgentRequest&) { return AgentDecision::makeReply(QStringLiteral("met")); });
        fs::remove_all(defaultDataRoot());
        writeText(Paths::preferencesFile(), broken);
        ASSERT_TRUE(waitFor([] { return appLog().find(" does not parse;") != std::string::npos; }));

        auto run = helper(QByteArray::fromStdString(finishedEvent("x").dump()), /*closeInput=*/false);
        ASSERT_TRUE(run->finish(3000)) << "it waited for an answer nobody gives";
        EXPECT_EQ(bytes(run->output()), "");
        EXPECT_EQ(bytes(run->errors()), "");
        EXPECT_FALSE(fs::exists(defaultDataRoot()));
        EXPECT_TRUE(bridgeFoldersEmpty());
        EXPECT_TRUE(m_bridge->pending().empty());
        EXPECT_EQ(readText(Paths::preferencesFile()), broken);
        EXPECT_EQ(keptFiles(), 0u);
    }
}

TEST_F(HookHelperTest, ManyHelpersAtOnceEachGetTheirOwnAnswer) {
    startBridge([](const AgentRequest& request) {
        return AgentDecision::makeReply(QStringLiteral("reply to ") + request.kind.text);
    });
    std::vector<std::unique_ptr<HelperRun>> runs;
    for (int i = 0; i < 24; ++i)
        runs.push_back(helper(QByteArray::fromStdString(finishedEvent("turn " + std::to_string(i)).dump())));
    for (int i = 0; i < 24; ++i) {
        ASSERT_TRUE(runs[i]->finish()) << i;
        EXPECT_EQ(bytes(runs[i]->output()),
                  R"({"decision":"block","reason":"reply to turn )" + std::to_string(i) + "\"}");
    }
    EXPECT_TRUE(bridgeFoldersEmpty());
}

// The agent may stop reading before the answer is printed; the helper must still end by itself
// (and not by SIGPIPE) so that it never counts as a crashed hook.
TEST_F(HookHelperTest, AnAgentThatStopsReadingDoesNotKillTheHelper) {
    startBridge([](const AgentRequest&) { return AgentDecision::makeReply(QStringLiteral("go on")); });
    HelperRun run(
        QStringLiteral("/bin/bash"),
        {QStringLiteral("-c"), QStringLiteral("\"$0\" | true; echo -n \"${PIPESTATUS[0]}\""), helperBinary},
        QByteArray::fromStdString(finishedEvent("x").dump()));
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(bytes(run.output()), "0") << "141 would mean the helper died of SIGPIPE";
    EXPECT_TRUE(bridgeFoldersEmpty());
}

TEST_F(HookHelperTest, AKindSwitchedOffIsHandedBackAtOnce) {
    Preferences::standard().set(QString::fromLatin1(PreferenceKeys::agentShowFinishedKey), false);
    startBridge([](const AgentRequest&) { return AgentDecision::makeReply(QStringLiteral("never")); });
    auto run = helper(QByteArray::fromStdString(finishedEvent("x").dump()));
    ASSERT_TRUE(run->finish(2000));
    EXPECT_EQ(bytes(run->output()), "");
    EXPECT_TRUE(m_bridge->pending().empty());
    EXPECT_TRUE(bridgeFoldersEmpty());
}

TEST_F(HookHelperTest, StoppingTheBridgeEndsEveryWaitingHelperWithoutFiles) {
    startBridge();
    std::vector<std::unique_ptr<HelperRun>> runs;
    for (int i = 0; i < 3; ++i)
        runs.push_back(helper(QByteArray::fromStdString(finishedEvent("queued").dump())));
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_bridge->pending().size() == 3; }, 3000));
    m_bridge->stop();
    for (auto& run : runs) {
        ASSERT_TRUE(run->finish(1500));
        EXPECT_TRUE(run->exitedCleanly());
        EXPECT_EQ(bytes(run->output()), "");
    }
    EXPECT_TRUE(bridgeFoldersEmpty());
}

// The application quits or crashes before it has read the requests: the helpers notice the lock
// is gone at their next probe, once a second.
TEST_F(HookHelperTest, HelpersEndWithinAboutASecondOfTheLockGoing) {
    holdLockWithoutBridge();
    std::vector<std::unique_ptr<HelperRun>> runs;
    for (int i = 0; i < 3; ++i)
        runs.push_back(helper(QByteArray::fromStdString(finishedEvent("unread").dump())));
    ASSERT_TRUE(waitForRequests(3));
    AgentLock::release(*m_lock);
    m_lock.reset();
    QElapsedTimer clock;
    clock.start();
    for (auto& run : runs) {
        ASSERT_TRUE(run->finish(2500));
        EXPECT_EQ(bytes(run->output()), "");
    }
    EXPECT_LT(clock.elapsed(), 1800 * HelperRun::slowdown);
    EXPECT_TRUE(bridgeFoldersEmpty());
}

TEST_F(HookHelperTest, AHelperEndedByASignalLeavesNoFilesBehind) {
    holdLockWithoutBridge();
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        auto run = helper(QByteArray::fromStdString(finishedEvent("waiting").dump()));
        ASSERT_TRUE(waitForRequests(1)) << signal;
        ::kill(static_cast<pid_t>(run->pid()), signal);
        ASSERT_TRUE(run->finish(2000)) << signal;
        EXPECT_EQ(run->process().exitStatus(), QProcess::CrashExit) << "ended by the signal " << signal;
        EXPECT_EQ(bytes(run->output()), "");
        EXPECT_TRUE(bridgeFoldersEmpty()) << signal;
    }
}

TEST_F(HookHelperTest, AHelperGivesUpAtItsBackstopWithoutFiles) {
    holdLockWithoutBridge();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("CORVALEN_TEST_HOOKS"), QStringLiteral("1"));
    environment.insert(QStringLiteral("CORVALEN_TEST_HOOK_BACKSTOP_MS"), QStringLiteral("300"));
    HelperRun run(helperBinary, {}, QByteArray::fromStdString(finishedEvent("nobody reads").dump()), true,
                  environment);
    ASSERT_TRUE(run.finish(3000));
    EXPECT_TRUE(run.exitedCleanly());
    EXPECT_EQ(bytes(run.output()), "");
    EXPECT_GE(run.elapsed(), 300);
    EXPECT_TRUE(bridgeFoldersEmpty());
}

// An event beyond the bridge's limits is removed unread and never answered, so its helper waits
// out its own backstop; one just inside them is answered as usual. A nesting of this depth
// overflowed the main thread's stack when the parsed event was copied.
TEST_F(HookHelperTest, AnEventTooLargeOrNestedTooDeepIsRemovedAndNeverAnswered) {
    // A finished turn with a value nested in depth - 1 arrays below the event's own object, after
    // a message ending in a backslash (whose escape must not swallow the closing quote).
    const auto nested = [](size_t depth) {
        return R"({"hook_event_name":"Stop","cwd":"/work/p","last_assistant_message":"C:\\","x":)" +
               std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    const auto ofSize = [](size_t size) {
        const std::string head = R"({"hook_event_name":"Stop","cwd":"/work/p","last_assistant_message":")";
        return head + std::string(size - head.size() - 2, 'a') + "\"}";
    };
    constexpr size_t megabytes4 = 4 * 1024 * 1024;
    const struct {
        const char* name;
        std::string event;
        const char* refusal; // in the log line; nothing when the event is answered
    } rows[] = {
        {"nested 64 levels", nested(64), nullptr},
        {"brackets inside strings, after escapes", finishedEvent("a \\ b \" " + std::string(200, '[')).dump(),
         nullptr},
        {"exactly 4 MB", ofSize(megabytes4), nullptr},
        {"nested 65 levels", nested(65), "nested deeper than 64 levels"},
        {"nested 100,000 levels", nested(100'000), "nested deeper than 64 levels"},
        {"4 MB and one byte", ofSize(megabytes4 + 1), "larger than 4 MB"},
    };

    startBridge([](const AgentRequest&) { return AgentDecision::makeReply(QStringLiteral("read")); });
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("CORVALEN_TEST_HOOKS"), QStringLiteral("1"));
    environment.insert(QStringLiteral("CORVALEN_TEST_HOOK_BACKSTOP_MS"), QStringLiteral("1000"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clearAppLog();
        // The shortened backstop only for the events refused: reading 4 MB takes seconds in a
        // debug build with sanitizers.
        HelperRun run(helperBinary, {}, QByteArray::fromStdString(row.event), true,
                      row.refusal ? environment : QProcessEnvironment::systemEnvironment());
        if (!row.refusal) {
            ASSERT_TRUE(run.finish(30'000));
            EXPECT_EQ(bytes(run.output()), R"({"decision":"block","reason":"read"})");
            EXPECT_TRUE(bridgeFoldersEmpty());
            continue;
        }
        // The bridge removes the request while its helper still waits for an answer.
        ASSERT_TRUE(
            waitFor([] { return appLog().find("agent: removed a request") != std::string::npos; }, 30'000));
        EXPECT_EQ(filesIn(Paths::inboxFolder()), 0u);
        EXPECT_EQ(run.process().state(), QProcess::Running) << "answered instead of left to its deadline";
        ASSERT_TRUE(run.finish(30'000));
        EXPECT_TRUE(run.exitedCleanly());
        EXPECT_EQ(bytes(run.output()), "");
        EXPECT_GE(run.elapsed(), 1000);
        EXPECT_TRUE(bridgeFoldersEmpty());
        EXPECT_TRUE(m_bridge->pending().empty());
        const std::string log = appLog();
        const std::string line = std::string("agent: removed a request ") + row.refusal + ", unanswered";
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_EQ(log.find("agent: removed a request"), log.rfind("agent: removed a request")) << "one line";
        EXPECT_EQ(log.find("agent: answered"), std::string::npos) << log;
    }
}
