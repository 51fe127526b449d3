// The History page's detail pane: what it shows of a take, its playback state, the waveform,
// Copy and Delete. Playback runs on a player double here; the real player is tested against the
// sound server in HistoryPlaybackTest.
#include "MainWindow/HistoryDetailView.h"
#include "Engine/Paster.h"
#include "Harness/TestEnvironment.h"
#include "HistoryTakes.h"
#include "MainWindow/HistoryView.h"
#include "Platform/FakeAudioPlayer.h"
#include "Platform/FakeKeyboard.h"
#include "State/HistoryStore.h"
#include "Support/Async.h"
#include "UI/DSText.h"
#include "UI/IconButton.h"

#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace {

constexpr qint64 base = 1'780'000'000;

class HistoryDetailTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        Paths::ensureAll();
        // The tests compare English texts such as the delete box's wording; TearDown sets LANG
        // back to C.UTF-8.
        setenv("LANG", "en_US.UTF-8", 1);
        // Only the clipboard backend is given, so Copy writes into the FakeClipboard whose count
        // and content the tests read. The other three backends stay null.
        Paster::useBackends({&clipboard, nullptr, nullptr, nullptr});
        // A Trash that cannot be set up would have Qt move takes into the working folder.
        previousFolder = QDir::currentPath();
        // TearDown restores the folder saved on the line above.
        QDir::setCurrent(QString::fromStdString(home().string()));
    }
    void TearDown() override {
        // The page goes first. Draining utility work and queued events next lets nothing the page
        // started run after the backends and the working folder are reset below.
        page.reset();
        Async::waitForUtilityWork();
        QCoreApplication::processEvents();
        Paster::useBackends({});
        QDir::setCurrent(previousFolder);
        setenv("LANG", "C.UTF-8", 1);
        TestEnvironment::TearDown();
    }
    // The History page showing the take saved at base + offset.
    HistoryDetailView& showTake(qint64 offset) {
        // One HistoryView is made per test and reused. Later calls only select, so every call
        // returns the same HistoryDetailView. The tests that keep `pane` across a switch of take
        // rely on that.
        if (!page) {
            page = std::make_unique<HistoryView>();
            page->resize(1000, 700);
            page->show();
            // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
            // returning void. A null detail still fails here before the dereference below.
            EXPECT_TRUE(QTest::qWaitForWindowExposed(page.get()));
        }
        page->select(QString::number(base + offset));
        HistoryDetailView* detail = page->detail();
        EXPECT_NE(detail, nullptr);
        QCoreApplication::processEvents(); // lays the pane out
        return *detail;
    }
    // Answers "<missing>" when no DSText has that name, so an absent widget fails as a text
    // mismatch instead of a null dereference.
    static QString text(HistoryDetailView& pane, const char* name) {
        auto* label = pane.findChild<DSText*>(QString::fromLatin1(name));
        return label ? label->text() : QStringLiteral("<missing>");
    }
    static QString symbol(HistoryDetailView& pane) {
        return pane.findChild<IconButton*>(QStringLiteral("historyPlay"))->symbol();
    }
    // Writes output.wav beside the take's meta.json: a 0.5-amplitude 440 Hz sine as 16-bit PCM at
    // 16 kHz.
    static void addAudio(const std::filesystem::path& folder, double seconds = 2.0) {
        HistoryTakes::writeWav(folder / "output.wav", HistoryTakes::sine(440, seconds), 16000);
    }

    FakeClipboard clipboard;
    std::unique_ptr<HistoryView> page;
    QString previousFolder;
};

// The rows show that whole seconds are rounded, not cut. 59,400 ms gives 0:59, 59,500 gives 1:00
// and 1,499 gives 0:01. 3,723,000 ms is 3,723 s, shown as 62:03 with no hour field. With no record
// the result is 0:00.
TEST(HistoryDetailText, DurationIsRoundedToWholeSecondsAndNeverWrappedIntoHours) {
    const struct {
        std::optional<qint64> milliseconds;
        const char* expected;
    } rows[] = {{std::nullopt, "0:00"}, {0, "0:00"},          {59'400, "0:59"},
                {59'500, "1:00"},       {3'723'000, "62:03"}, {1'499, "0:01"}};
    for (const auto& row : rows) {
        std::optional<RecordingMeta> meta;
        if (row.milliseconds) {
            meta = RecordingMeta();
            meta->duration = *row.milliseconds;
        }
        // A row without a record is reported as -1.
        EXPECT_EQ(HistoryDetailView::durationString(meta), QString::fromLatin1(row.expected))
            << (row.milliseconds ? *row.milliseconds : -1);
    }
}

// Blanks and tabs at either end don't count as a difference. A trailing line break does count, as
// does any other wording. Two empty texts show no panel.
TEST(HistoryDetailText, TheBeforeCleanupPanelShowsOnlyForAnotherText) {
    const struct {
        const char* name;
        const char* raw;
        const char* result;
        bool shows;
    } rows[] = {
        {"same text", "hello", "hello", false},
        {"leading and trailing blanks", "  hello \t", "hello", false},
        {"a trailing line break", "hello\n", "hello", true},
        {"other words", "um hello", "Hello.", true},
        {"both empty", "", "", false},
    };
    for (const auto& row : rows) {
        RecordingMeta meta;
        meta.rawResult = QString::fromLatin1(row.raw);
        meta.result = QString::fromLatin1(row.result);
        EXPECT_EQ(HistoryDetailView::showsRawText(meta), row.shows) << row.name;
    }
}

// One duration is shown two ways. The cell gives 61,500 ms as "61.5s", while the header rounds it
// to 62 s, "1:02". 1,234 ms of processing is shown as "1.2s".
TEST_F(HistoryDetailTest, ThePaneShowsTheRecordsTextsAndCells) {
    RecordingMeta meta = HistoryTakes::record(QStringLiteral("Final text."), QStringLiteral("final text\n"));
    meta.modeName = QStringLiteral("Email");
    meta.modelName = QStringLiteral("Whisper Small");
    meta.duration = 61'500;
    meta.processingTime = 1'234;
    HistoryTakes::add(base, meta);
    HistoryDetailView& pane = showTake(0);

    EXPECT_EQ(text(pane, "historyCellMode"), QStringLiteral("Email"));
    EXPECT_EQ(text(pane, "historyCellModel"), QStringLiteral("Whisper Small"));
    EXPECT_EQ(text(pane, "historyCellDuration"), QStringLiteral("61.5s"));
    EXPECT_EQ(text(pane, "historyCellProcessing"), QStringLiteral("1.2s"));
    EXPECT_EQ(text(pane, "historyDuration"), QStringLiteral("1:02"));
    // Only the end of the time line is checked, since what comes before the " · " is the saved
    // time.
    EXPECT_TRUE(text(pane, "historyTime").endsWith(QStringLiteral(" · 1:02")));
    EXPECT_EQ(pane.findChild<QLabel*>(QStringLiteral("historyTranscript"))->text(),
              QStringLiteral("Final text."));
    QLabel* raw = pane.findChild<QLabel*>(QStringLiteral("historyRawText"));
    // isVisibleTo(&pane) asks whether the panel would show within the pane, whatever the window's
    // own state. The raw text differs from the result, so the panel shows.
    EXPECT_TRUE(raw->isVisibleTo(&pane));
    EXPECT_EQ(raw->text(), QStringLiteral("final text\n"));
}

// With no record, add writes a meta.json that does not decode, but the take still has audio.
TEST_F(HistoryDetailTest, WithoutARecordOnlyTheHeaderCardAndActionsShowAndCopyDoesNothing) {
    addAudio(HistoryTakes::add(base, std::nullopt));
    // While `players` lives, panes play through FakeAudioPlayer doubles, listed in players.made
    // and players.logs.
    FakeAudioPlayer::Install players;
    HistoryDetailView& pane = showTake(0);

    EXPECT_TRUE(text(pane, "historyTime").endsWith(QStringLiteral(" · 0:00")));
    EXPECT_EQ(text(pane, "historyDuration"), QStringLiteral("0:00"));
    EXPECT_FALSE(pane.findChild<QLabel*>(QStringLiteral("historyTranscript"))->isVisibleTo(&pane));
    // Copy with no record makes no clipboard write at all. The test below instead copies an empty
    // text, which does count as a write.
    pane.copyTranscript();
    EXPECT_EQ(clipboard.count, 0);
    pane.togglePlayback();
    EXPECT_TRUE(pane.isPlaying()) << "the audio still plays";
}

TEST_F(HistoryDetailTest, CopyPutsTheFinalTextOnTheClipboardEvenWhenEmpty) {
    HistoryTakes::add(base,
                      HistoryTakes::record(QStringLiteral("Copied words."), QStringLiteral("raw words")));
    // A null raw text makes record use the result for both, so this take's final text is empty.
    HistoryTakes::add(base + 1, HistoryTakes::record(QString()));
    const struct {
        qint64 take;
        const char* expected;
    } rows[] = {{0, "Copied words."}, {1, ""}};
    for (const auto& row : rows) {
        // The clipboard keeps its count across rows, so each row checks one more write than before
        // its click.
        const long before = clipboard.count;
        HistoryDetailView& pane = showTake(row.take);
        QTest::mouseClick(pane.findChild<QAbstractButton*>(QStringLiteral("historyCopy")), Qt::LeftButton);
        EXPECT_EQ(clipboard.count, before + 1) << "one write";
        // Exactly one MIME entry, plain text, is written per copy.
        ASSERT_EQ(clipboard.content.size(), 1u);
        EXPECT_EQ(clipboard.content[0].first, QStringLiteral("text/plain"));
        EXPECT_EQ(clipboard.text(), QString::fromUtf8(row.expected));
    }
}

TEST_F(HistoryDetailTest, DeleteConfirmedTrashesTheTakeAndCancelKeepsIt) {
    const auto folder = HistoryTakes::add(base, HistoryTakes::record(QStringLiteral("to go")));
    HistoryTakes::add(base + 1, HistoryTakes::record(QStringLiteral("stays")));
    addAudio(folder);
    FakeAudioPlayer::Install players;
    HistoryDetailView& pane = showTake(0);
    // Playback is started so the confirmed delete can be seen stopping the player.
    pane.togglePlayback();
    ASSERT_TRUE(pane.isPlaying());

    // The box is found as a named child of the pane right after the click, so the click returns
    // while the box is open. Confirm uses the box's named button; Cancel uses the standard one.
    const auto answer = [&](bool confirm) {
        QTest::mouseClick(pane.findChild<QAbstractButton*>(QStringLiteral("historyDelete")), Qt::LeftButton);
        auto* box = pane.findChild<QMessageBox*>(QStringLiteral("historyDeleteConfirmation"));
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), QStringLiteral("Delete this dictation?"));
        EXPECT_EQ(box->informativeText(),
                  QStringLiteral("The recording and transcript are moved to the Trash."));
        QAbstractButton* button = confirm
                                      ? box->findChild<QPushButton*>(QStringLiteral("historyDeleteConfirm"))
                                      : box->button(QMessageBox::Cancel);
        ASSERT_NE(button, nullptr);
        button->click();
        // Lets the pane act on the answer before the checks.
        QCoreApplication::processEvents();
    };

    answer(false);
    EXPECT_TRUE(std::filesystem::exists(folder));
    EXPECT_TRUE(pane.isPlaying()) << "Cancel changes nothing";
    ASSERT_NE(page->detail(), nullptr);

    answer(true);
    EXPECT_FALSE(std::filesystem::exists(folder));
    // The take's folder, named by its seconds, lands in the Trash's files folder under dataHome.
    // SetUp's working folder guards this move.
    EXPECT_TRUE(std::filesystem::exists(dataHome() / "Trash" / "files" / std::to_string(base)));
    // players.logs[0] is the log of the first player made, the one playing when Delete was
    // confirmed.
    EXPECT_TRUE((*players.logs[0]).contains(QStringLiteral("stop")));
    EXPECT_TRUE(page->showsPlaceholder());
    // Only the other take is left in the list.
    EXPECT_EQ(page->filteredEntries().size(), 1);
}

TEST(HistoryAmplitudes, BucketsAreTheRootMeanSquareOfWholeSlicesScaledToTheLoudest) {
    QTemporaryDir folder;
    const auto path = [&](const char* name) { return folder.filePath(QString::fromLatin1(name)); };
    // 100 frames: buckets of 2; frames 96 to 99 are loud and must not count.
    std::vector<float> hundred(100, 0.0f);
    for (int b = 0; b < 48; ++b)
        hundred[2 * b] = hundred[2 * b + 1] = 0.01f * float(b + 1);
    std::fill(hundred.begin() + 96, hundred.end(), 0.9f);
    // Float samples keep these values exact. The 16-bit files below only hold zeros.
    HistoryTakes::writeWav(path("hundred.wav").toStdString(), hundred, 16000, 1, true);
    // 30 frames: buckets of 1, the rest 0.
    std::vector<float> thirty(30);
    for (int i = 0; i < 30; ++i)
        thirty[i] = (i % 2 ? -1.0f : 1.0f) * 0.02f * float(i + 1);
    HistoryTakes::writeWav(path("thirty.wav").toStdString(), thirty, 16000, 1, true);
    HistoryTakes::writeWav(path("silence.wav").toStdString(), std::vector<float>(4800, 0.0f), 16000);
    HistoryTakes::writeWav(path("empty.wav").toStdString(), {}, 16000);
    // Stereo: only the first channel counts (the second is loud where the first is quiet).
    std::vector<float> stereo;
    for (int f = 0; f < 96; ++f) {
        stereo.push_back(f < 48 ? 0.5f : 0.25f);
        stereo.push_back(f < 48 ? 0.0f : 1.0f);
    }
    HistoryTakes::writeWav(path("stereo.wav").toStdString(), stereo, 44100, 2, true);
    // Cut short: the chunk claims 960 frames, 96 are there.
    HistoryTakes::writeWav(path("truncated.wav").toStdString(), std::vector<float>(96, 0.5f), 16000, 1, true,
                           960);
    writeText(path("text.wav").toStdString(), "not audio");

    std::vector<float> expectHundred(48);
    for (int b = 0; b < 48; ++b)
        expectHundred[b] = float(b + 1) / 48.0f;
    std::vector<float> expectThirty(48, 0.0f);
    for (int i = 0; i < 30; ++i)
        expectThirty[i] = float(i + 1) / 30.0f;
    std::vector<float> expectStereo(48, 1.0f);
    std::fill(expectStereo.begin() + 24, expectStereo.end(), 0.5f);
    const struct {
        const char* name;
        const char* file;
        std::vector<float> expected;
    } rows[] = {
        {"100 frames", "hundred.wav", expectHundred},
        {"30 frames", "thirty.wav", expectThirty},
        {"silence: zeros, no division", "silence.wav", std::vector<float>(48, 0.0f)},
        {"no frames", "empty.wav", {}},
        {"missing file", "missing.wav", {}},
        {"not a WAV file", "text.wav", {}},
        {"first channel of stereo", "stereo.wav", expectStereo},
        {"truncated data: the frames present", "truncated.wav", std::vector<float>(48, 1.0f)},
    };
    for (const auto& row : rows) {
        const QList<float> values = HistoryDetailView::loadAmplitudes(path(row.file), 48);
        ASSERT_EQ(size_t(values.size()), row.expected.size()) << row.name;
        for (size_t i = 0; i < row.expected.size(); ++i)
            EXPECT_NEAR(values[qsizetype(i)], row.expected[i], 1e-4) << row.name << " bucket " << i;
    }
}

TEST_F(HistoryDetailTest, TheBarsArriveOffTheMainThreadAndASwitchClearsThem) {
    addAudio(HistoryTakes::add(base, HistoryTakes::record(QStringLiteral("with audio"))));
    HistoryTakes::add(base + 1, HistoryTakes::record(QStringLiteral("without audio")));
    HistoryDetailView& pane = showTake(0);
    // The bars are filled in later, so the test polls until all 48 have arrived.
    ASSERT_TRUE(waitFor([&] { return pane.amplitudes().size() == 48; }));

    showTake(1);
    // Checked right after the switch, before any background work could finish.
    EXPECT_TRUE(pane.amplitudes().isEmpty()) << "the old take's bars went at the switch";
    // Draining the utility work and waiting 50 ms gives any late result time to arrive. The bars
    // must still be empty, since take 1 has no audio.
    Async::waitForUtilityWork();
    QTest::qWait(50);
    EXPECT_TRUE(pane.amplitudes().isEmpty()) << "no audio: flat bars";
}

// Played count = the played part of 48 while playing or once moved; clicks seek by x / 190.
TEST_F(HistoryDetailTest, PlaybackStatesMoveTheButtonAndTheBars) {
    addAudio(HistoryTakes::add(base, HistoryTakes::record(QStringLiteral("a"))));
    addAudio(HistoryTakes::add(base + 1, HistoryTakes::record(QStringLiteral("b"))));
    // The doubles report a 10-second length, so a strip fraction of 0.5 seeks to 5 s.
    FakeAudioPlayer::Install players(10.0);
    HistoryDetailView& pane = showTake(0);
    QWidget* waveform = pane.findChild<QWidget*>(QStringLiteral("historyWaveform"));
    // Every click position below assumes this width. For example, x = 95 is 95 / 190 = 0.5.
    ASSERT_EQ(waveform->width(), 190);
    EXPECT_EQ(symbol(pane), QStringLiteral("play.fill"));
    EXPECT_FALSE(pane.isTicking()) << "an idle pane runs no timer";

    // The first click seeks before anything has played: the player is made for it.
    QTest::mouseClick(waveform, Qt::LeftButton, {}, QPoint(95, 12));
    ASSERT_EQ(players.made.size(), 1u);
    FakeAudioPlayer* first = players.made[0];
    // The player is made on the click, seeks to 0.5 × 10 = 5 s, then plays.
    EXPECT_EQ(first->calls, (QStringList{QStringLiteral("seek 5"), QStringLiteral("play")}));
    EXPECT_TRUE(pane.isPlaying());
    EXPECT_EQ(symbol(pane), QStringLiteral("pause.fill"));
    EXPECT_TRUE(pane.isTicking());
    // Half of 48 bars is 24.
    EXPECT_EQ(pane.playedCount(), 24);

    const struct {
        double fraction;
        double seconds;
    } clamps[] = {{-0.5, 0}, {2.0, 10}, {0.25, 2.5}};
    for (const auto& row : clamps) {
        first->calls.clear();
        pane.seek(row.fraction);
        EXPECT_EQ(first->calls, QStringList{QStringLiteral("seek %1").arg(row.seconds)})
            << "a seek while playing only moves";
    }
    // A click at x = 0 seeks to the start, so no bar counts as played.
    QTest::mouseClick(waveform, Qt::LeftButton, {}, QPoint(0, 12));
    EXPECT_EQ(pane.playedCount(), 0);
    // Back to the middle, so the pause below has 24 played bars to keep.
    pane.seek(0.5);

    pane.togglePlayback();
    EXPECT_FALSE(pane.isPlaying());
    EXPECT_EQ(symbol(pane), QStringLiteral("play.fill"));
    EXPECT_FALSE(pane.isTicking());
    EXPECT_EQ(pane.playedCount(), 24) << "paused halfway, the played bars stay";

    pane.togglePlayback();
    EXPECT_TRUE(pane.isPlaying());
    EXPECT_EQ(first->calls.last(), QStringLiteral("play")) << "resumes the same player";
    EXPECT_EQ(players.made.size(), 1u);

    // finish() only queues the end, so nothing changes until events are processed.
    first->finish();
    EXPECT_TRUE(pane.isPlaying()) << "the end is acted on once the event loop is back";
    QCoreApplication::processEvents();
    EXPECT_FALSE(pane.isPlaying());
    EXPECT_EQ(symbol(pane), QStringLiteral("play.fill"));
    EXPECT_FALSE(pane.isTicking());

    // Moving the finished player gives a non-zero played count, so the zero after the switch comes
    // from the switch itself.
    pane.seek(0.5);
    showTake(1);
    // The first player's log outlives the player: its last two entries are the stop and the
    // destruction.
    EXPECT_EQ((*players.logs[0]).mid((*players.logs[0]).size() - 2),
              (QStringList{QStringLiteral("stop"), QStringLiteral("destroyed")}))
        << "another take stops and drops the player";
    EXPECT_EQ(pane.player(), nullptr);
    EXPECT_FALSE(pane.isPlaying());
    EXPECT_EQ(pane.playedCount(), 0);
}

// The end of the previous take's audio, still on its way when the next take starts, must not
// turn the button back to "play" while the next take plays.
TEST_F(HistoryDetailTest, AFinishOfThePreviousTakeDoesNotStopTheNextOne) {
    addAudio(HistoryTakes::add(base, HistoryTakes::record(QStringLiteral("a"))));
    addAudio(HistoryTakes::add(base + 1, HistoryTakes::record(QStringLiteral("b"))));
    FakeAudioPlayer::Install players;
    HistoryDetailView& pane = showTake(0);
    pane.togglePlayback();
    players.made[0]->finish(); // its notice is now queued
    // Selecting directly, without showTake's processEvents, keeps the old player's end notice
    // queued while the next take starts.
    page->select(QString::number(base + 1));
    pane.togglePlayback();
    ASSERT_TRUE(pane.isPlaying());
    // Delivers the stale end notice, which must leave the new playback running.
    QCoreApplication::processEvents();
    EXPECT_TRUE(pane.isPlaying());
    EXPECT_EQ(symbol(pane), QStringLiteral("pause.fill"));
}

TEST_F(HistoryDetailTest, WithoutReadableAudioPlayAndClicksDoNothing) {
    const auto folder = HistoryTakes::add(base, HistoryTakes::record(QStringLiteral("no sound")));
    // An empty output.wav, played with no FakeAudioPlayer installed, so the real player is used.
    writeText(folder / "output.wav", "");
    HistoryDetailView& pane = showTake(0); // the real player
    pane.togglePlayback();
    EXPECT_FALSE(pane.isPlaying());
    EXPECT_EQ(pane.player(), nullptr);
    // A seek without a player neither makes one nor starts playback.
    pane.seek(0.5);
    EXPECT_FALSE(pane.isPlaying());
    EXPECT_EQ(pane.playedCount(), 0);
}

TEST_F(HistoryDetailTest, LeavingThePageStopsThePlayerWithoutDroppingIt) {
    addAudio(HistoryTakes::add(base, HistoryTakes::record(QStringLiteral("a"))));
    FakeAudioPlayer::Install players;
    HistoryDetailView& pane = showTake(0);
    pane.togglePlayback();
    // Hiding stops playback but keeps the player, unlike a switch of take, which destroys it.
    page->hide();
    EXPECT_FALSE(pane.isPlaying());
    EXPECT_EQ(players.made[0]->calls.last(), QStringLiteral("stop"));
    EXPECT_NE(pane.player(), nullptr);
}

} // namespace
