// Playing a take where no sound server answers (this program runs with PULSE_SERVER pointing
// nowhere): nothing plays and the pane stays idle, as for a file that cannot be read.
#include "Harness/TestEnvironment.h"
#include "HistoryTakes.h"
#include "MainWindow/HistoryDetailView.h"
#include "Platform/AudioPlayer.h"
#include "Support/Async.h"

#include <gtest/gtest.h>

namespace {

class HistoryNoSoundServerTest : public TestEnvironment {};

TEST_F(HistoryNoSoundServerTest, PlayAndClicksDoNothingWithoutASoundServer) {
    const auto folder = HistoryTakes::add(1'780'000'000, HistoryTakes::record(QStringLiteral("unheard")));
    HistoryTakes::writeWav(folder / "output.wav", HistoryTakes::sine(440, 1.0), 16000);
    HistoryDetailView pane({QStringLiteral("1780000000"), QDateTime::fromSecsSinceEpoch(1'780'000'000),
                            QString::fromStdString(folder.string())});
    pane.show();
    pane.togglePlayback();
    EXPECT_FALSE(pane.isPlaying());
    pane.seek(0.5);
    EXPECT_FALSE(pane.isPlaying());
    EXPECT_FALSE(pane.isTicking());
    ASSERT_NE(pane.player(), nullptr) << "the file itself was read";
    EXPECT_DOUBLE_EQ(pane.player()->duration(), 1.0);
    pane.hide();
    Async::waitForUtilityWork();
}

} // namespace
