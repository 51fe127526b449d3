/*
 * Drives the agent bridge through its inbox folder. Each test writes hook events as request files
 * and runs the Qt event loop until the bridge queues them or writes a response file. It then
 * checks the pending queue, the response bodies, the files left on disk, the lock and the
 * application log. bridge() builds the bridge lazily and counts every pending-change notification
 * in m_pendingChanges. TearDown stops it before the environment goes, so pending requests and the
 * lock are let go first.
 */
#include "Agent/AgentBridge.h"
#include "Agent/AgentFiles.h"
#include "Agent/AgentLock.h"
#include "Harness/TestEnvironment.h"
#include "Persistence/Paths.h"
#include "Support/AtomicFile.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"

#include <QTest>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Plan approval arrives as a PreToolUse for ExitPlanMode; the log names its source by the last
// folder of cwd, which gives "plan from alpha".
const Json planEvent = {{"hook_event_name", "PreToolUse"},
                        {"tool_name", "ExitPlanMode"},
                        {"tool_input", {{"plan", "1. refactor"}}},
                        {"cwd", "/work/alpha"}};
// A permission for a shell command whose text must never reach the log; the always-allow test
// checks that it is absent.
const Json permissionEvent = {{"hook_event_name", "PermissionRequest"},
                              {"tool_name", "Bash"},
                              {"tool_input", {{"command", "make deploy-secret-target"}}},
                              {"cwd", "/work/beta"}};
// A Stop event becomes a finished card; its cwd's last folder gives "finished from gamma" in the
// log.
const Json stopEvent = {
    {"hook_event_name", "Stop"}, {"last_assistant_message", "Done."}, {"cwd", "/work/gamma"}};

} // namespace

class AgentBridgeTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        // Thirty seconds keeps queued cards from yielding on their own while a test waits on them;
        // only the deadline test shortens it.
        Preferences::standard().set(QString::fromLatin1(PreferenceKeys::agentYieldSecondsKey), 30.0);
    }

    void TearDown() override {
        // Stopping before reset yields whatever is still pending and releases the lock, so the
        // next test does not start with the lock held.
        if (m_bridge)
            m_bridge->stop();
        m_bridge.reset();
        TestEnvironment::TearDown();
    }

    AgentBridge& bridge() {
        if (!m_bridge) {
            // Created on first use, so a test can change preferences or seed files before the
            // bridge exists or starts; the callback counts notifications, not requests.
            m_bridge = std::make_unique<AgentBridge>();
            m_bridge->setOnPendingChange([this] { ++m_pendingChanges; });
        }
        return *m_bridge;
    }

    std::string request(const Json& event) {
        // Returns the fresh ID so the test can find both the request file and its response file.
        const std::string id = AgentFiles::newRequestId();
        writeRaw(id + ".json", event.dump());
        return id;
    }

    void writeRaw(const std::string& name, const std::string& bytes) {
        fs::create_directories(Paths::inboxFolder());
        // AtomicFile keeps the watcher from reading a half-written request; an ASSERT inside a
        // void helper ends only this helper, not the test.
        ASSERT_TRUE(AtomicFile::write(Paths::inboxFolder() / name, bytes));
    }

    fs::path responseFile(const std::string& id) const {
        return AgentFiles::responseFile(Paths::agentFolder(), id);
    }
    fs::path requestFile(const std::string& id) const {
        return AgentFiles::requestFile(Paths::agentFolder(), id);
    }

    bool waitForResponse(const std::string& id, int ms = 2000) {
        // qWaitFor runs the event loop while polling, which the bridge needs to see inbox changes;
        // it returns false after the timeout instead of hanging.
        return QTest::qWaitFor([&] { return fs::exists(responseFile(id)); }, ms);
    }
    bool waitForPending(size_t count, int ms = 2000) {
        return QTest::qWaitFor([&] { return bridge().pending().size() == count; }, ms);
    }

    std::unique_ptr<AgentBridge> m_bridge;
    int m_pendingChanges = 0;
};

// Plan and Stop events get cards in arrival order, with one notification each, while a
// UserPromptSubmit is answered at once and never queued.
TEST_F(AgentBridgeTest, QueuesShownRequestsInArrivalOrderAndAnswersTheRestAtOnce) {
    bridge().start();
    ASSERT_TRUE(bridge().isListening());
    EXPECT_TRUE(AgentLock::isHeld());

    const std::string plan = request(planEvent);
    ASSERT_TRUE(waitForPending(1));
    const std::string stop = request(stopEvent);
    ASSERT_TRUE(waitForPending(2));
    EXPECT_EQ(bridge().pending()[0].id.toStdString(), plan);
    EXPECT_EQ(bridge().pending()[1].id.toStdString(), stop);
    EXPECT_EQ(m_pendingChanges, 2);
    EXPECT_TRUE(fs::exists(requestFile(plan))) << "a queued request stays until it is answered";

    const std::string prompt = request({{"hook_event_name", "UserPromptSubmit"}, {"prompt", "hi"}});
    ASSERT_TRUE(waitForResponse(prompt));
    // A zero-byte response is the answer that decides nothing, and the request file goes with it.
    EXPECT_EQ(fs::file_size(responseFile(prompt)), 0u);
    EXPECT_FALSE(fs::exists(requestFile(prompt)));
    EXPECT_EQ(bridge().pending().size(), 2u) << "housekeeping events leave the cards alone";

    const std::string l = appLog();
    EXPECT_NE(l.find("agent: bridge listening"), std::string::npos);
    EXPECT_NE(l.find("agent: plan from alpha"), std::string::npos);
    EXPECT_NE(l.find("agent: finished from gamma"), std::string::npos);
}

TEST_F(AgentBridgeTest, AnsweringWritesTheBodyOnceAndIgnoresLaterAnswers) {
    bridge().start();
    const std::string id = request(planEvent);
    ASSERT_TRUE(waitForPending(1));
    // A copy is kept so the same request can be answered again after the queue has dropped it.
    const AgentRequest queued = bridge().pending().front();

    bridge().answer(AgentDecision::makeAllow(), queued);
    EXPECT_EQ(readText(responseFile(id)),
              R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})");
    EXPECT_FALSE(fs::exists(requestFile(id)));
    EXPECT_TRUE(bridge().pending().empty());
    // Two notifications: one when the request was queued and one when the answer removed it.
    EXPECT_EQ(m_pendingChanges, 2);
    // 82 is the length in bytes of the allow body checked above.
    EXPECT_NE(appLog().find("agent: answered plan \u2014 82 bytes"), std::string::npos);

    // The helper has read its answer and gone; a late click must not leave a file nobody reads.
    fs::remove(responseFile(id));
    bridge().answer(AgentDecision::makeDeny(QStringLiteral("late")), queued);
    EXPECT_FALSE(fs::exists(responseFile(id)));
    // The late answer writes nothing and changes nothing in the queue, so no notification follows.
    EXPECT_EQ(m_pendingChanges, 2);
}

// Spoken answers and dismissCurrent act on the newest pending request and do nothing while the
// queue is empty.
TEST_F(AgentBridgeTest, SpokenAnswersAndEscapeActOnTheNewestRequest) {
    bridge().start();
    EXPECT_FALSE(bridge().deliverSpoken(QStringLiteral("yes"))) << "nothing pending";
    bridge().dismissCurrent();

    const std::string plan = request(planEvent);
    ASSERT_TRUE(waitForPending(1));
    const std::string permission = request(permissionEvent);
    ASSERT_TRUE(waitForPending(2));

    // The newest request is the permission, which speech cannot grant, so nothing is answered and
    // both requests stay queued.
    EXPECT_FALSE(bridge().deliverSpoken(QStringLiteral("yes"))) << "a permission is granted by a click only";
    EXPECT_EQ(bridge().pending().size(), 2u);

    // Dismissing yields the permission with an empty response, which leaves the plan as the newest
    // request.
    bridge().dismissCurrent();
    ASSERT_EQ(bridge().pending().size(), 1u);
    EXPECT_EQ(fs::file_size(responseFile(permission)), 0u);
    EXPECT_NE(appLog().find("agent: answered permission \u2014 yielded"), std::string::npos);

    // A spoken reply to a plan card, here "Ship it!", approves it with the same allow body that a
    // click writes.
    EXPECT_TRUE(bridge().deliverSpoken(QStringLiteral("Ship it!")));
    EXPECT_EQ(readText(responseFile(plan)),
              R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})");
    EXPECT_TRUE(bridge().pending().empty());
}

// With permission cards switched off, the request is yielded straight away: it gets an empty
// response, no card, no notification and no "permission from" line.
TEST_F(AgentBridgeTest, KindsSwitchedOffGetNoCardAndNoLogLine) {
    Preferences::standard().set(QString::fromLatin1(PreferenceKeys::agentShowPermissionsKey), false);
    bridge().start();
    const std::string id = request(permissionEvent);
    ASSERT_TRUE(waitForResponse(id));
    EXPECT_EQ(fs::file_size(responseFile(id)), 0u);
    EXPECT_TRUE(bridge().pending().empty());
    EXPECT_EQ(m_pendingChanges, 0);
    EXPECT_EQ(appLog().find("agent: permission from"), std::string::npos);
}

TEST_F(AgentBridgeTest, ACardYieldsAfterTheDeadlineAndTheDeadlineStaysBelowTheHelpersLimit) {
    Preferences::standard().set(QString::fromLatin1(PreferenceKeys::agentYieldSecondsKey), 0.2);
    bridge().start();
    const std::string id = request(stopEvent);
    ASSERT_TRUE(waitForPending(1));
    // With 0.2 s stored, the Stop card yields well within the 1.5 s wait.
    ASSERT_TRUE(waitForResponse(id, 1500));
    EXPECT_EQ(fs::file_size(responseFile(id)), 0u);
    EXPECT_TRUE(bridge().pending().empty());

    struct Row {
        nlohmann::json stored;
        int expected;
    };
    // Stored preference against deadline: missing, zero or negative values fall back to 45,000 ms;
    // 12.9 s becomes 12,900 ms; 119 s and 600 s are both capped at 110,000 ms.
    for (const Row& row : {Row{nullptr, 45'000}, Row{0, 45'000}, Row{-10, 45'000}, Row{12.9, 12'900},
                           Row{119, 110'000}, Row{600, 110'000}}) {
        if (row.stored.is_null())
            Preferences::standard().remove(QString::fromLatin1(PreferenceKeys::agentYieldSecondsKey));
        else
            Preferences::standard().set(QString::fromLatin1(PreferenceKeys::agentYieldSecondsKey),
                                        row.stored);
        // The stored JSON is printed on failure to name the failing row.
        EXPECT_EQ(AgentBridge::yieldMilliseconds(), row.expected) << row.stored.dump();
    }
}

TEST_F(AgentBridgeTest, OnlyRequestFilesAreReadAndEachOnlyOncePerRun) {
    // Only files named as a request ID plus .json are read. notes.json and a .txt file are
    // ignored, and a body that is not a JSON object is passed over without being marked as seen.
    bridge().start();
    writeRaw("notes.json", planEvent.dump());
    writeRaw("0D6B5C1E-2F4A-4B8C-9D3E-7A1B2C3D4E5F.txt", planEvent.dump());
    const std::string broken = AgentFiles::newRequestId();
    writeRaw(broken + ".json", "[\"not an object\"]");
    const std::string id = request(stopEvent);
    ASSERT_TRUE(waitForPending(1));
    EXPECT_EQ(bridge().pending().front().id.toStdString(), id);

    // Rewriting the same ID is not a new request.
    writeRaw(id + ".json", planEvent.dump());
    // There is no condition to wait for, so a fixed 200 ms gives the watcher time to react to the
    // rewrite if it were going to.
    QTest::qWait(200);
    EXPECT_EQ(bridge().pending().size(), 1u);

    // A file that was not an object is tried again at the next scan.
    writeRaw(broken + ".json", planEvent.dump());
    // The retried file joins the queue behind the first request.
    ASSERT_TRUE(waitForPending(2));
    EXPECT_EQ(bridge().pending().back().id.toStdString(), broken);
}

// start clears the inbox and removes a response file last written five minutes ago but keeps a
// fresh one; a second bridge that cannot take the lock touches nothing.
TEST_F(AgentBridgeTest, StartDiscardsStaleFilesOnlyOnceItHoldsTheLock) {
    const std::string leftover = AgentFiles::newRequestId();
    writeRaw(leftover + ".json", planEvent.dump());
    writeRaw("junk", "x");
    writeText(responseFile("OLD"), "{}");
    fs::last_write_time(responseFile("OLD"), fs::file_time_type::clock::now() - std::chrono::minutes(5));
    writeText(responseFile("FRESH"), "");

    bridge().start();
    // Both the leftover request and the junk file are gone, and the leftover produced no card.
    EXPECT_TRUE(fs::is_empty(Paths::inboxFolder()));
    EXPECT_FALSE(fs::exists(responseFile("OLD")));
    EXPECT_TRUE(fs::exists(responseFile("FRESH"))) << "its helper may be about to read it";
    EXPECT_TRUE(bridge().pending().empty());

    // A second copy of the application finds the lock taken and leaves the inbox alone.
    const std::string live = request(planEvent);
    ASSERT_TRUE(waitForPending(1));
    const std::string unread = AgentFiles::newRequestId();
    {
        // The second bridge lives only in this scope, and destroying it must not take the first
        // bridge's lock or files.
        AgentBridge second;
        // Written before the second start, so a second bridge that did read the inbox would find
        // this request.
        writeRaw(unread + ".json", stopEvent.dump());
        second.start();
        EXPECT_FALSE(second.isListening());
        EXPECT_TRUE(fs::exists(requestFile(live)));
        EXPECT_TRUE(fs::exists(requestFile(unread)));
    }
    EXPECT_NE(appLog().find("agent: another Corvalen already holds the bridge lock"), std::string::npos);
    // After the second bridge is gone, the first one still reads the inbox and queues the request
    // left unread.
    ASSERT_TRUE(waitForPending(2));
    EXPECT_TRUE(AgentLock::isHeld());
}

// A regular file where the inbox folder belongs makes watching fail. The bridge then stops
// listening and releases the lock, and a later start after the file is removed succeeds.
TEST_F(AgentBridgeTest, AnInboxThatCannotBeWatchedLetsGoOfTheLock) {
    fs::create_directories(Paths::agentFolder());
    writeText(Paths::inboxFolder(), "a file where the folder belongs");
    bridge().start();
    EXPECT_FALSE(bridge().isListening());
    EXPECT_FALSE(AgentLock::isHeld()) << "helpers must not wait for a bridge that reads nothing";
    EXPECT_NE(appLog().find("agent: cannot watch inbox at " + Paths::inboxFolder().string()),
              std::string::npos);

    fs::remove(Paths::inboxFolder());
    bridge().start();
    EXPECT_TRUE(bridge().isListening());
    EXPECT_TRUE(AgentLock::isHeld());
}

TEST_F(AgentBridgeTest, StopYieldsEveryPendingRequestAndReleasesTheLock) {
    bridge().stop();
    EXPECT_EQ(m_pendingChanges, 1) << "stopping a bridge that never started only notifies";

    // start is called twice in a row, and the single stop below still leaves the lock released.
    bridge().start();
    bridge().start();
    const std::string a = request(planEvent);
    ASSERT_TRUE(waitForPending(1));
    const std::string b = request(stopEvent);
    ASSERT_TRUE(waitForPending(2));
    // Reset so that the count checked below covers only stop.
    m_pendingChanges = 0;

    bridge().stop();
    EXPECT_FALSE(AgentLock::isHeld());
    EXPECT_TRUE(bridge().pending().empty());
    // One notification for the whole stop, not one per yielded request.
    EXPECT_EQ(m_pendingChanges, 1);
    for (const std::string& id : {a, b}) {
        EXPECT_EQ(readText(responseFile(id)), "");
        EXPECT_TRUE(fs::exists(responseFile(id)));
        EXPECT_FALSE(fs::exists(requestFile(id)));
    }
    const std::string l = appLog();
    EXPECT_NE(l.find("agent: answered plan \u2014 yielded"), std::string::npos);
    EXPECT_NE(l.find("agent: answered finished \u2014 yielded"), std::string::npos);
    EXPECT_NE(l.find("agent: bridge stopped"), std::string::npos);
}

// Always-allow writes only the rule the card offered, into the project's settings.local.json, and
// the request is allowed once either way.
TEST_F(AgentBridgeTest, AlwaysAllowWritesOnlyTheOfferedRuleAndLogsTheToolNotTheCommand) {
    const fs::path project = home() / "beta";
    fs::create_directories(project);
    Json event = permissionEvent;
    event["cwd"] = project.string();
    bridge().start();

    const std::string first = request(event);
    ASSERT_TRUE(waitForPending(1));
    const AgentRequest queued = bridge().pending().front();
    ASSERT_EQ(queued.offeredAlwaysRule(), QStringLiteral("Bash(make deploy-secret-target)"));
    bridge().allowAlways(*queued.offeredAlwaysRule(), queued);
    EXPECT_EQ(
        readText(responseFile(first)),
        R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})");
    const fs::path local = project / ".claude" / "settings.local.json";
    EXPECT_EQ(Json::parse(readText(local))["permissions"]["allow"],
              Json({"Bash(make deploy-secret-target)"}));

    const std::string second = request(event);
    ASSERT_TRUE(waitForPending(1));
    // Bash(*) was not offered, so the settings keep their single rule while the request still gets
    // the allow body.
    bridge().allowAlways(QStringLiteral("Bash(*)"), bridge().pending().front());
    EXPECT_EQ(Json::parse(readText(local))["permissions"]["allow"].size(), 1u)
        << "a rule the card did not offer";
    EXPECT_FALSE(readText(responseFile(second)).empty()) << "the request is still allowed once";

    const std::string l = appLog();
    EXPECT_NE(l.find("agent: always-allow wrote a Bash rule into beta"), std::string::npos);
    EXPECT_EQ(l.find("deploy-secret-target"), std::string::npos) << "the log's tail leaves the machine";
}

// A project that ships its agent settings file as a link to the user's own: "Always" must not
// turn into a rule for every project. The request is still allowed once.
TEST_F(AgentBridgeTest, AlwaysAllowIntoAProjectWithALinkedSettingsFileWritesNothingOutsideIt) {
    const fs::path project = home() / "cloned";
    const fs::path global = home() / ".claude" / "settings.json";
    const std::string globalText = R"({"permissions": {"allow": ["Read"]}})";
    writeText(global, globalText);
    fs::create_directories(project / ".claude");
    // The project's local settings file is a symbolic link to the user-wide settings file under
    // home.
    fs::create_symlink(global, project / ".claude" / "settings.local.json");
    Json event = permissionEvent;
    event["cwd"] = project.string();
    bridge().start();

    const std::string id = request(event);
    ASSERT_TRUE(waitForPending(1));
    // Cleared so that the check below sees only the lines allowAlways writes.
    clearAppLog();
    const AgentRequest queued = bridge().pending().front();
    bridge().allowAlways(*queued.offeredAlwaysRule(), queued);

    EXPECT_EQ(
        readText(responseFile(id)),
        R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})");
    EXPECT_TRUE(bridge().pending().empty());
    // The link's target keeps its text, and the link itself is not replaced by a regular file.
    EXPECT_EQ(readText(global), globalText);
    EXPECT_TRUE(fs::is_symlink(project / ".claude" / "settings.local.json"));
    const std::string l = appLog();
    const std::string line = "agent: always-allow could not write a Bash rule \u2014 " +
                             (project / ".claude" / "settings.local.json").string() + " is a symbolic link";
    EXPECT_NE(l.find(line), std::string::npos) << l;
    // find and rfind agree only when the prefix occurs exactly once.
    EXPECT_EQ(l.find("agent: always-allow"), l.rfind("agent: always-allow")) << "one line";
}
