// Read-aloud's sound output on the test sound server, as heard on its output's monitor.
#include "Platform/QtSpeechOutput.h"
#include "Harness/AudioTestSupport.h"
#include "Harness/MonitorListener.h"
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
using MonitorListening::Listener;
using MonitorListening::soundSpan;
using MonitorListening::Span;

std::vector<float> tone(double hz, double seconds) {
    std::vector<float> samples(std::size_t(seconds * SpeechOutput::sampleRate));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.4f * float(std::sin(2 * M_PI * hz * double(i) / SpeechOutput::sampleRate));
    return samples;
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
