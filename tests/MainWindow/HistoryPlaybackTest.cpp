// Playing a take from the History page through Qt Multimedia to the test sound server, and
// listening to what the server plays on its output's monitor.
#include "Harness/AudioTestSupport.h"
#include "Harness/MonitorListener.h"
#include "Harness/PulseTestServer.h"
#include "Harness/TestEnvironment.h"
#include "HistoryTakes.h"
#include "MainWindow/HistoryDetailView.h"
#include "MainWindow/HistoryView.h"
#include "Platform/AudioPlayer.h"
#include "Support/Async.h"
#include "UI/IconButton.h"

#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Takes are folders named by these seconds, selected as base + offset.
constexpr qint64 base = 1'780'000'000;
using MonitorListening::Listener;

class HistoryPlaybackTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        Paths::ensureAll();
    }
    void TearDown() override {
        // The page and its player go before the utility work is drained, so no background work
        // outlives the page.
        page.reset();
        Async::waitForUtilityWork();
        TestEnvironment::TearDown();
    }
    HistoryDetailView& showTake(qint64 offset) {
        if (!page) {
            page = std::make_unique<HistoryView>();
            page->resize(1000, 700);
            page->show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(page.get()));
        }
        page->select(QString::number(base + offset));
        QCoreApplication::processEvents();
        return *page->detail();
    }
    static QString symbol(HistoryDetailView& pane) {
        return pane.findChild<IconButton*>(QStringLiteral("historyPlay"))->symbol();
    }
    std::unique_ptr<HistoryView> page;
};

// 6 s of 440 Hz, then 6 s of 880 Hz: a click at the strip's middle (x = 95 of 190) lands on
// the second tone long before playing would reach it.
TEST_F(HistoryPlaybackTest, PlaySeekPauseResumeEndAndSwitchAsHeardOnTheServer) {
    SKIP_WITHOUT_PULSE_SERVER();
    std::vector<float> audio = HistoryTakes::sine(440, 6.0);
    const std::vector<float> high = HistoryTakes::sine(880, 6.0);
    audio.insert(audio.end(), high.begin(), high.end());
    const auto folder = HistoryTakes::add(base, HistoryTakes::record(QStringLiteral("two tones")));
    HistoryTakes::writeWav(folder / "output.wav", audio, 16000);
    // The second take has no audio; it is only the target of the final switch.
    HistoryTakes::add(base + 1, HistoryTakes::record(QStringLiteral("another take")));
    // Started before playing, so the listener hears from the first second.
    Listener listener;
    ASSERT_TRUE(listener.started());

    HistoryDetailView& pane = showTake(0);
    // Waits for all 48 bars before playing, so the bar checks below see loaded amplitudes.
    ASSERT_TRUE(waitUntil([&] { return pane.amplitudes().size() == 48; }));
    pane.togglePlayback();
    ASSERT_TRUE(pane.isPlaying());
    ASSERT_NE(pane.player(), nullptr);
    // 12 s is the two 6 s tones at 16 kHz, 192,000 samples.
    EXPECT_DOUBLE_EQ(pane.player()->duration(), 12.0);
    EXPECT_TRUE(waitUntil([&] { return listener.hears(440); }, std::chrono::seconds(4))) << "play: 440 Hz";
    // Still under 5 s, so the 440 Hz heard came from the first tone.
    EXPECT_LT(pane.player()->currentTime(), 5.0);

    // 95 / 190 of 12 s is 6 s, the start of the 880 Hz tone.
    QTest::mouseClick(pane.findChild<QWidget*>(QStringLiteral("historyWaveform")), Qt::LeftButton, {},
                      QPoint(95, 12));
    EXPECT_TRUE(pane.isPlaying());
    EXPECT_TRUE(waitUntil([&] { return listener.hears(880); }, std::chrono::seconds(3)))
        << "click at 95: 880 Hz";
    // The click put playback at 6 of 12 s, which is 24 of 48 bars, and it keeps moving.
    EXPECT_GE(pane.playedCount(), 24);

    pane.togglePlayback();
    EXPECT_FALSE(pane.isPlaying());
    EXPECT_EQ(symbol(pane), QStringLiteral("play.fill"));
    EXPECT_TRUE(waitUntil([&] { return listener.silentFor(150); }, std::chrono::seconds(3)))
        << "paused: silence";
    const int pausedAt = pane.playedCount();
    // 300 ms without change shows the paused count holds.
    QTest::qWait(300);
    EXPECT_EQ(pane.playedCount(), pausedAt) << "paused bars stay";

    pane.togglePlayback();
    EXPECT_TRUE(pane.isPlaying());
    EXPECT_TRUE(waitUntil([&] { return listener.hears(880); }, std::chrono::seconds(3))) << "resumed: 880 Hz";

    // The end: the button turns back to play, the bars stay.
    pane.seek(0.97);
    EXPECT_TRUE(waitUntil([&] { return !pane.isPlaying(); }, std::chrono::seconds(5)));
    EXPECT_EQ(symbol(pane), QStringLiteral("play.fill"));
    EXPECT_FALSE(pane.isTicking());
    EXPECT_EQ(pane.amplitudes().size(), 48);

    // Another take: the player is stopped and dropped, and the server falls silent.
    pane.togglePlayback();
    ASSERT_TRUE(pane.isPlaying());
    EXPECT_TRUE(waitUntil([&] { return listener.hears(440); }, std::chrono::seconds(4)))
        << "after the end: from the start";
    showTake(1);
    EXPECT_FALSE(pane.isPlaying());
    EXPECT_EQ(pane.player(), nullptr);
    // Silence for 150 ms shows the dropped player no longer feeds the server.
    EXPECT_TRUE(waitUntil([&] { return listener.silentFor(150); }, std::chrono::seconds(3)))
        << "switched: silence";
}

} // namespace
