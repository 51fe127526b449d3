// A sound server that stops answering (a SIGSTOPped daemon of the test's own): every wait on it
// gives up after the deadline with the caller's failure, and once the server goes on, it is used
// again.
#include "Platform/OutputVolume.h"
#include "Platform/PulseConnection.h"
#include "Platform/PulseMicrophoneAccess.h"
#include "RecordingDelivery.h"
#include "ServerTake.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Kind = DictationState::Kind;
using Clock = std::chrono::steady_clock;

// Longer than the deadline with room for a slow machine, far shorter than libpulse's own 30 s.
constexpr auto patience = PulseConnection::deadline + 4s;

// A blocking call run on a thread of its own, so that a call that hangs fails the test instead of
// holding it; the test lets the server go on before it ends, and the call with it.
template <typename Result>
class Timed {
public:
    explicit Timed(std::function<Result()> call)
        : m_started(Clock::now()), m_future(std::async(std::launch::async, std::move(call))) {}

    // Whether the call returned within the limit.
    [[nodiscard]] bool endsWithin(std::chrono::milliseconds limit) {
        const bool ended = m_future.wait_for(limit) == std::future_status::ready;
        m_took = Clock::now() - m_started;
        return ended;
    }
    Result result() { return m_future.get(); }
    std::chrono::milliseconds took() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(m_took);
    }

private:
    Clock::time_point m_started;
    Clock::duration m_took{};
    std::future<Result> m_future;
};

class StalledServerTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        ASSERT_TRUE(server->isReady()) << "could not start a PulseAudio daemon of our own";
        use(*server);
    }

    void TearDown() override {
        // Whatever failed, nothing may stay stopped or wait on it.
        if (server)
            server->resume();
        take.reset();
        if (m_hadServer)
            qputenv("PULSE_SERVER", m_oldServer);
        else
            qunsetenv("PULSE_SERVER");
        TestEnvironment::TearDown();
    }

    void use(const PrivatePulseServer& which) { qputenv("PULSE_SERVER", which.address()); }

    static bool listsPrivateMic() {
        for (const AudioSource& source : AudioInput::standard().sources())
            if (source.name == QLatin1String("privatemic"))
                return true;
        return false;
    }

    bool m_hadServer = qEnvironmentVariableIsSet("PULSE_SERVER");
    QByteArray m_oldServer = qgetenv("PULSE_SERVER");
    std::unique_ptr<PrivatePulseServer> server = std::make_unique<PrivatePulseServer>();
    RecordingDelivery delivery;
    std::unique_ptr<ServerTake> take;
};

TEST_F(StalledServerTest, TheMicrophoneCheckGivesUpAndLeavesTheVerdictToTheRecorder) {
    server->pause();
    PulseMicrophoneAccess access;
    Timed<bool> request([&] { return access.requestAccess(); });
    const bool ended = request.endsWithin(patience);
    server->resume();
    ASSERT_TRUE(ended) << "still waiting on the stopped server after " << request.took().count() << " ms";
    EXPECT_GE(request.took(), PulseConnection::deadline - 100ms) << "it gave up before the deadline";
    // A server that does not answer has not refused us.
    EXPECT_TRUE(request.result());
    EXPECT_EQ(access.status(), MicrophoneAccess::Status::granted);
}

TEST_F(StalledServerTest, QueriesGiveUpWhileTheServerIsStoppedAndAskNoMoreUntilItAnswers) {
    // (A connection to an earlier test's server may take a moment to notice that it is gone.)
    ASSERT_TRUE(waitUntil([] { return listsPrivateMic(); }))
        << "the connection must be made before the server stops";
    server->pause();

    Timed<std::vector<AudioSource>> sources([] { return AudioInput::standard().sources(); });
    bool ended = sources.endsWithin(patience);
    if (!ended)
        server->resume();
    ASSERT_TRUE(ended) << "still waiting on the stopped server after " << sources.took().count() << " ms";
    EXPECT_TRUE(sources.result().empty());

    // The server has not answered since: the next calls give up at once instead of waiting again.
    Timed<bool> others([] {
        return !AudioInput::standard().defaultSourceName() && !OutputVolume::standard().defaultOutput() &&
               AudioInput::standard().sources().empty();
    });
    ended = others.endsWithin(patience);
    server->resume();
    ASSERT_TRUE(ended);
    EXPECT_LT(others.took(), PulseConnection::deadline / 2);
    EXPECT_TRUE(others.result());

    // Once it goes on, it is asked again.
    EXPECT_TRUE(waitUntil([] { return listsPrivateMic(); }));
    EXPECT_EQ(AudioInput::standard().defaultSourceName(), QStringLiteral("privatemic"));
}

// In a process of its own (the test program run again for this one test), so that nothing has
// connected yet when the server stops.
TEST_F(StalledServerTest, ConnectingToAStoppedServerGivesUpAndConnectsOnceItAnswers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Nothing may outlive the child: its server is killed before every exit.
            const auto finish = [&](int code) {
                server.reset();
                std::_Exit(code);
            };
            server->pause();
            Timed<std::vector<AudioSource>> sources([] { return AudioInput::standard().sources(); });
            if (!sources.endsWithin(patience))
                finish(2); // still connecting to the stopped server
            if (!sources.result().empty())
                finish(3);
            Timed<bool> again([] { return AudioInput::standard().sources().empty(); });
            if (!again.endsWithin(patience) || again.took() >= PulseConnection::deadline / 2)
                finish(4); // the unfinished connection was waited on again
            if (!again.result())
                finish(5);
            server->resume();
            if (!waitUntil([] { return listsPrivateMic(); }))
                finish(6);
            // The late connection hears the server's changes like any other.
            QObject context;
            bool changed = false;
            QObject::connect(&AudioInput::standard(), &AudioInput::sourcesChanged, &context,
                             [&] { changed = true; });
            {
                TestMicrophone plugged({QStringLiteral("latemic")});
                if (!plugged.isLoaded() || !waitUntil([&] { return changed; }))
                    finish(7);
            }
            finish(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The user's view: a take started while the server is stopped ends in the no-input error within
// the deadlines instead of hanging in its start, and the next take, once the server goes on, works.
TEST_F(StalledServerTest, ATakeOnAStoppedServerEndsInAnErrorAndTheNextOneRecords) {
    take = std::make_unique<ServerTake>(&delivery);
    ASSERT_TRUE(take->isReady());
    take->warm();
    server->pause();
    const auto started = Clock::now();
    take->controller->toggle();
    const bool failed = ServerTake::waitFor(Kind::error, 2 * patience);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    server->resume();
    ASSERT_TRUE(failed) << "the take's start still waits on the stopped server after " << took.count()
                        << " ms";
    EXPECT_EQ(AppState::shared().dictationState().message(), QStringLiteral("No audio input available."));
    EXPECT_FALSE(take->controller->recorder().isRecording());
    EXPECT_EQ(take->controller->session(), std::nullopt);

    ASSERT_TRUE(waitUntil([] { return listsPrivateMic(); }));
    take->controller->toggle();
    ASSERT_TRUE(ServerTake::waitFor(Kind::recording));
    ASSERT_TRUE(take->speak(0.5));
    take->controller->toggle();
    ASSERT_TRUE(ServerTake::waitFor(Kind::pasted));
    ASSERT_EQ(delivery.calls.size(), 1u);
    EXPECT_EQ(delivery.calls[0].text, QStringLiteral("Hello there"));
}

} // namespace

// The process ends even while libpulse's thread holds the connection's loop, as it does when a
// server that died mid-exchange leaves it spinning: this program runs again as a child that takes
// the lock on a thread that never lets go, then returns from its test.
TEST(PulseConnectionAtExit, TheProcessEndsWhileTheLoopIsHeld) {
    if (qEnvironmentVariableIsSet("CORVALEN_TEST_HOLD_PULSE_LOOP")) {
        static std::atomic<bool> held{false};
        std::thread([] {
            const PulseConnection::Lock lock(PulseConnection::shared());
            held = true;
            for (;;)
                pause();
        }).detach();
        while (!held)
            std::this_thread::yield();
        return;
    }
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("CORVALEN_TEST_HOLD_PULSE_LOOP"), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.start(QString::fromStdString(std::filesystem::read_symlink("/proc/self/exe").string()),
                {QStringLiteral("--gtest_filter=PulseConnectionAtExit.TheProcessEndsWhileTheLoopIsHeld")});
    ASSERT_TRUE(child.waitForStarted(10000));
    const bool ended = child.waitForFinished(30000);
    if (!ended)
        child.kill();
    EXPECT_TRUE(ended) << "the child still runs 30 s after its test";
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << child.readAll().toStdString();
}
