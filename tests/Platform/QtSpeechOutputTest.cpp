// Read-aloud's sound output on the test sound server, as heard on its output's monitor.
#include "Platform/QtSpeechOutput.h"
#include "Harness/AudioTestSupport.h"
#include "Harness/PulseTestServer.h"
#include "Harness/TestEnvironment.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <cstring>

namespace {

using namespace std::chrono_literals;

constexpr int listenRate = 16000;

std::vector<float> tone(double hz, double seconds) {
    std::vector<float> samples(std::size_t(seconds * SpeechOutput::sampleRate));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.4f * float(std::sin(2 * M_PI * hz * double(i) / SpeechOutput::sampleRate));
    return samples;
}

// parec on the test output's monitor: everything the server plays, as 16 kHz mono float.
class Listener {
public:
    Listener() {
        m_process.start(QStringLiteral("parec"),
                        {QStringLiteral("-d"), QStringLiteral("testspeaker.monitor"), QStringLiteral("--raw"),
                         QStringLiteral("--format=float32le"), QStringLiteral("--rate=16000"),
                         QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=10")});
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput,
                         [this] { m_bytes.append(m_process.readAllStandardOutput()); });
    }
    ~Listener() {
        m_process.kill();
        m_process.waitForFinished();
    }
    bool started() {
        return waitUntil([this] { return m_bytes.size() > 4 * listenRate / 10; });
    }
    std::vector<float> heard() const {
        std::vector<float> out(std::size_t(m_bytes.size() / 4));
        std::memcpy(out.data(), m_bytes.constData(), out.size() * 4);
        return out;
    }
    // Whether the last `ms` milliseconds were silent.
    bool silentFor(int ms) const {
        const std::vector<float> all = heard();
        const std::size_t count = std::min(all.size(), std::size_t(listenRate * ms / 1000));
        return rms(std::span(all).last(count)) < 0.005;
    }
    bool hearsSound() const { return !silentFor(30); }

private:
    QProcess m_process;
    QByteArray m_bytes;
};

// The span from the first to the last sample louder than silence, and the longest silent stretch
// inside it, in seconds.
struct Span {
    double length = 0;
    double longestGap = 0;
};
Span soundSpan(const std::vector<float>& samples) {
    constexpr float loud = 0.02f;
    std::size_t first = samples.size(), last = 0, gap = 0, longest = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) > loud) {
            if (first == samples.size())
                first = i;
            last = i;
            longest = std::max(longest, gap);
            gap = 0;
        } else if (first != samples.size()) {
            ++gap;
        }
    }
    if (first == samples.size())
        return {};
    return {double(last - first + 1) / listenRate, double(longest) / listenRate};
}

class QtSpeechOutputTest : public TestEnvironment {};

} // namespace

TEST_F(QtSpeechOutputTest, BuffersPlayBackToBackAndCountAsPlayedOnceHeard) {
    SKIP_WITHOUT_PULSE_SERVER();
    Listener listener;
    ASSERT_TRUE(listener.started());
    QtSpeechOutput output;
    ASSERT_TRUE(output.start());
    QElapsedTimer clock;
    clock.start();
    std::vector<qint64> playedAt;
    output.schedule(tone(440, 0.6), [&] { playedAt.push_back(clock.elapsed()); });
    output.schedule(tone(660, 0.4), [&] { playedAt.push_back(clock.elapsed()); });
    ASSERT_TRUE(waitUntil([&] { return playedAt.size() == 2; }, 5s));
    ASSERT_TRUE(waitUntil([&] { return listener.silentFor(200); }, 3s));
    output.stop();

    const Span span = soundSpan(listener.heard());
    EXPECT_NEAR(span.length, 1.0, 0.05) << "every sample heard, once";
    EXPECT_LT(span.longestGap, 0.01) << "no gap between the buffers";
    // Each counts as played after its end, not long after.
    EXPECT_GE(playedAt[0], 600);
    EXPECT_NEAR(double(playedAt[1] - playedAt[0]), 400, 100);
    EXPECT_LT(playedAt[1], 1600);
}

TEST_F(QtSpeechOutputTest, StopFallsSilentAtOnceAndReportsNothingMore) {
    SKIP_WITHOUT_PULSE_SERVER();
    Listener listener;
    ASSERT_TRUE(listener.started());
    QtSpeechOutput output;
    ASSERT_TRUE(output.start());
    bool played = false;
    output.schedule(tone(440, 3.0), [&] { played = true; });
    ASSERT_TRUE(waitUntil([&] { return listener.hearsSound(); }, 3s));
    QTest::qWait(300);
    QElapsedTimer clock;
    clock.start();
    output.stop();
    ASSERT_TRUE(waitUntil([&] { return listener.silentFor(30); }, 2s));
    EXPECT_LT(clock.elapsed(), 200);
    QTest::qWait(300);
    EXPECT_TRUE(listener.silentFor(250));
    EXPECT_FALSE(played);

    // Started again, it plays afresh.
    ASSERT_TRUE(output.start());
    output.schedule(tone(440, 0.2), [&] { played = true; });
    EXPECT_TRUE(waitUntil([&] { return played; }, 3s));
    output.stop();
}

// A change of the server's default output while speaking is reported once; while stopped,
// nothing is.
TEST_F(QtSpeechOutputTest, ANewDefaultOutputWhileStartedIsAConfigurationChange) {
    SKIP_WITHOUT_PULSE_SERVER();
    const std::optional<QString> module =
        PulseTestServer::pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                QStringLiteral("sink_name=otherspeaker")});
    ASSERT_TRUE(module);
    QtSpeechOutput output;
    QSignalSpy changes(&output, &SpeechOutput::configurationChanged);
    ASSERT_TRUE(output.start());
    output.schedule(tone(440, 2.0), {});
    QTest::qWait(200);
    EXPECT_TRUE(PulseTestServer::setDefaultSink(QStringLiteral("otherspeaker")));
    EXPECT_TRUE(waitUntil([&] { return changes.count() >= 1; }, 3s));
    QTest::qWait(300);
    EXPECT_EQ(changes.count(), 1);
    output.stop();

    EXPECT_TRUE(PulseTestServer::setDefaultSink(QStringLiteral("testspeaker")));
    QTest::qWait(500);
    EXPECT_EQ(changes.count(), 1) << "stopped: nothing to report";
    PulseTestServer::pactl({QStringLiteral("unload-module"), module->trimmed()});
}
