// Takes through the test PulseAudio server: a microphone that goes away mid-take, a spoken answer
// to a card the real hook helper is waiting on, and the microphone check against real servers.
#include "Agent/AgentBridge.h"
#include "Engine/Formatter.h"
#include "Harness/FakeLanguageModelServer.h"
#include "Platform/LocalServerLanguageModel.h"
#include "Platform/PulseMicrophoneAccess.h"
#include "RecordingDelivery.h"
#include "ServerTake.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

namespace {

using Kind = DictationState::Kind;

class TakeServerTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        SKIP_WITHOUT_PULSE_SERVER();
        take = std::make_unique<ServerTake>(&delivery);
        ASSERT_TRUE(take->isReady());
    }
    void TearDown() override {
        take.reset();
        TestEnvironment::TearDown();
    }

    RecordingDelivery delivery;
    std::unique_ptr<ServerTake> take;
};

TEST_F(TakeServerTest, UnpluggingTheMicrophoneEndsTheTakeWithWhatItRecorded) {
    take->controller->toggle();
    ASSERT_TRUE(ServerTake::waitFor(Kind::recording));
    ASSERT_TRUE(take->speak(0.5));
    take->mic.unplug();
    ASSERT_TRUE(ServerTake::waitFor(Kind::pasted));
    ASSERT_TRUE(ServerTake::waitFor(Kind::idle));
    EXPECT_EQ(take->shownStates(), (std::vector<Kind>{Kind::loadingModel, Kind::recording, Kind::transcribing,
                                                      Kind::pasted, Kind::idle}));
    EXPECT_EQ(take->controller->session(), std::nullopt);
    EXPECT_FALSE(take->controller->recorder().isRecording());
    ASSERT_EQ(delivery.calls.size(), 1u);
    EXPECT_EQ(delivery.calls[0].text, QStringLiteral("Hello there"));
    ServerTake::expectOneDeliveredTake(QStringLiteral("hello there"), QStringLiteral("Hello there"));
}

// A take under the built-in "Clean Up" mode, with a language-model server on this computer: the
// server's rewrite is what is typed and saved. With the server gone, the cleaned text is.
TEST_F(TakeServerTest, ACleanUpTakeIsRewrittenByTheLocalServerAndFallsBackWithoutIt) {
    FakeLanguageModelServer server;
    ASSERT_TRUE(server.isRunning());
    server.configure({{"answer", "Hello there, friend."}});
    LocalServerLanguageModel::Options options;
    options.candidates = {server.url()};
    options.probeInterval = std::chrono::hours(1);
    auto model = std::make_shared<LocalServerLanguageModel>(options);
    model->start();
    ASSERT_TRUE(
        waitUntil([&] { return model->availability() == SystemLanguageModel::Availability::available; }));
    Formatter::setSystemModel(model);
    AppState::shared().setActiveModeKey(Mode::cleanUp().key);
    take->warm();

    auto dictate = [&] {
        take->controller->toggle();
        EXPECT_TRUE(ServerTake::waitFor(Kind::recording));
        EXPECT_TRUE(take->speak(0.5));
        take->controller->toggle();
        EXPECT_TRUE(ServerTake::waitFor(Kind::pasted));
        EXPECT_TRUE(ServerTake::waitFor(Kind::idle));
    };

    dictate();
    EXPECT_EQ(take->shownStates(), (std::vector<Kind>{Kind::recording, Kind::transcribing,
                                                      Kind::postProcessing, Kind::pasted, Kind::idle}));
    ASSERT_EQ(delivery.calls.size(), 1u);
    EXPECT_EQ(delivery.calls[0].text, QStringLiteral("Hello there, friend."));
    const auto chats = server.chatRequests();
    ASSERT_EQ(chats.size(), 1u);
    const nlohmann::json sent = nlohmann::json::parse(chats[0]["body"].get<std::string>());
    EXPECT_EQ(sent["messages"][0]["content"], Mode::cleanUpInstructions().toStdString());
    EXPECT_EQ(sent["messages"][1]["content"], "Hello there");
    auto folders = ServerTake::takeFolders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(TakeFiles::readMeta(folders.front()).result, QStringLiteral("Hello there, friend."));

    // The server goes away unseen (the watcher's next look is an hour off): the request fails, the
    // cleaned text is typed and the fall-back is logged; the watcher then looks at once, so the
    // next take does not try.
    server.stop();
    clearAppLog();
    dictate();
    ASSERT_EQ(delivery.calls.size(), 2u);
    EXPECT_EQ(delivery.calls[1].text, QStringLiteral("Hello there"));
    EXPECT_NE(appLog().find("formatting fell back to the raw transcript after"), std::string::npos)
        << appLog();
    ASSERT_TRUE(
        waitUntil([&] { return Formatter::availability() == Formatter::Availability::deviceNotEligible; }));
    clearAppLog();
    take->states->clear();
    dictate();
    ASSERT_EQ(delivery.calls.size(), 3u);
    EXPECT_EQ(delivery.calls[2].text, QStringLiteral("Hello there"));
    EXPECT_EQ(take->shownStates(),
              (std::vector<Kind>{Kind::recording, Kind::transcribing, Kind::pasted, Kind::idle}));
    EXPECT_EQ(appLog().find("formatting fell back"), std::string::npos);
    Formatter::setSystemModel(nullptr);
}

// On a machine without a microphone the server's default source is an output's monitor: the take
// must not record the speakers but end as a take with no input does.
TEST_F(TakeServerTest, WithoutAMicrophoneTheTakeRecordsNothingAndSaysSo) {
    take->warm();
    Preferences::standard().set(QLatin1String(PreferenceKeys::inputDeviceUIDKey), std::string());
    take->mic.unplug();
    const WithoutMicrophones noMicrophone;
    ASSERT_TRUE(noMicrophone.isDone());
    take->controller->toggle();
    ASSERT_TRUE(ServerTake::waitFor(Kind::error));
    EXPECT_EQ(AppState::shared().dictationState().message(), QStringLiteral("No audio input available."));
    EXPECT_FALSE(take->controller->recorder().isRecording());
    EXPECT_EQ(take->controller->session(), std::nullopt);
    EXPECT_TRUE(logText().contains(QStringLiteral("recording start failed: No audio input available.")));
    ASSERT_TRUE(ServerTake::waitFor(Kind::idle));
    EXPECT_EQ(take->shownStates(), (std::vector<Kind>{Kind::error, Kind::idle}));
    EXPECT_TRUE(delivery.calls.empty());
    EXPECT_TRUE(ServerTake::takeFolders().empty());
}

// The agent runs the helper, which waits for the application's answer; the spoken take is the
// answer, and nothing is typed.
TEST_F(TakeServerTest, ASpokenTakeAnswersTheCardTheHookHelperWaitsOn) {
    AgentBridge::shared().start();
    ASSERT_TRUE(AgentBridge::shared().isListening());
    QProcess helper;
    helper.start(QStringLiteral(CORVALEN_AGENT_HOOK_BINARY), {});
    ASSERT_TRUE(helper.waitForStarted());
    const nlohmann::json plan = {{"hook_event_name", "PreToolUse"},
                                 {"tool_name", "ExitPlanMode"},
                                 {"tool_input", {{"plan", "1. refactor"}}},
                                 {"session_id", "s"},
                                 {"cwd", "/work/alpha"}};
    helper.write(QByteArray::fromStdString(plan.dump()));
    helper.closeWriteChannel();
    ASSERT_TRUE(waitUntil([&] { return AgentBridge::shared().pending().size() == 1; }));

    take->runtime->script({QStringLiteral("ship it"), nullptr});
    take->controller->toggle();
    ASSERT_TRUE(ServerTake::waitFor(Kind::recording));
    ASSERT_TRUE(take->speak(0.5));
    take->controller->toggle();
    ASSERT_TRUE(waitUntil([&] { return helper.state() == QProcess::NotRunning; }));
    EXPECT_EQ(helper.exitCode(), 0);
    EXPECT_EQ(nlohmann::json::parse(helper.readAllStandardOutput().toStdString()),
              nlohmann::json::parse(
                  R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})"));
    ASSERT_TRUE(ServerTake::waitFor(Kind::idle));
    EXPECT_TRUE(delivery.calls.empty());
    EXPECT_TRUE(AgentBridge::shared().pending().empty());
    ServerTake::expectOneDeliveredTake(QStringLiteral("ship it"), QStringLiteral("Ship it"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("take ok — .*, answered a Claude card\n"))
                    .match(logText())
                    .hasMatch());
    AgentBridge::shared().stop();
}

// Sets a variable for one scope, then puts the old value back.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const QByteArray& value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name)) {
        qputenv(name, value);
    }
    ~ScopedVariable() {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

// Only a server that refuses us denies the microphone; a server that is not there is the
// recorder's start error, not a denial.
TEST_F(TakeServerTest, TheMicrophoneIsDeniedOnlyByAServerThatRefusesUs) {
    QTemporaryDir folder;
    const QString serverCookie = folder.filePath(QStringLiteral("server-cookie"));
    const QString ourCookie = folder.filePath(QStringLiteral("our-cookie"));
    writeText(serverCookie.toStdString(), std::string(256, 's'));
    writeText(ourCookie.toStdString(), std::string(256, 'o'));
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    // A second entrance to the test server that wants a cookie we do not have.
    const std::optional<QString> module =
        PulseTestServer::pactl({QStringLiteral("load-module"), QStringLiteral("module-native-protocol-tcp"),
                                QStringLiteral("port=%1").arg(port), QStringLiteral("listen=127.0.0.1"),
                                QStringLiteral("auth-anonymous=0"), QStringLiteral("auth-cookie-enabled=1"),
                                QStringLiteral("auth-cookie=") + serverCookie});
    ASSERT_TRUE(module) << "could not open a refusing entrance";

    const struct {
        const char* name;
        QByteArray server;
        MicrophoneAccess::Status status;
    } rows[] = {
        {"the test server", qgetenv("PULSE_SERVER"), MicrophoneAccess::Status::granted},
        {"a server that refuses our cookie", "tcp:127.0.0.1:" + QByteArray::number(port),
         MicrophoneAccess::Status::denied},
        {"no server at all", "unix:" + folder.filePath(QStringLiteral("nothing")).toUtf8(),
         MicrophoneAccess::Status::granted},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ScopedVariable server("PULSE_SERVER", row.server);
        const ScopedVariable cookie("PULSE_COOKIE", ourCookie.toUtf8());
        PulseMicrophoneAccess access;
        EXPECT_EQ(access.status(), MicrophoneAccess::Status::notDetermined);
        EXPECT_EQ(access.requestAccess(), row.status == MicrophoneAccess::Status::granted);
        EXPECT_EQ(access.status(), row.status);
    }
    PulseTestServer::pactl({QStringLiteral("unload-module"), module->trimmed()});
}

} // namespace
