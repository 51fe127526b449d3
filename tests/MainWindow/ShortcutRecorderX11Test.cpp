/*
 * X11 integration tests for the settings page's shortcut recorder. Each test installs
 * HotkeyManager with the test display's platform pieces and a RecordingGestures controller that
 * logs every call, then shows a SettingsView and finds the "Hands-free hotkey" recorder in the
 * Hotkeys section. Keys are sent with xdotool through the X server; the number of "toggle" calls a
 * chord produces shows whether it is the live shortcut, and typing into a separate window shows
 * whether the keyboard has been released. TearDown undoes SetUp in reverse: page, facilities,
 * manager, then the display environment.
 */
#include "Engine/HotkeyConflicts.h"
#include "Engine/HotkeyManager.h"
#include "Engine/HotkeyRecorder.h"
#include "Engine/RecordingGestures.h"
#include "Harness/X11Session.h"
#include "MainWindow/SettingsView.h"
#include "Platform/FakeMicrophoneAccess.h"
#include "Platform/KeyboardPlatform.h"
#include "UI/DSRow.h"
#include "UI/DSText.h"
#include "UI/ShortcutRecorder.h"

#include <QTest>
#include <gtest/gtest.h>

namespace {

// The section title used for every row and control lookup in these tests.
const QString hotkeys = QStringLiteral("Hotkeys");

// The recorder on the test display, with the real grabs and key monitor: what the user presses
// goes through the X server, and openbox holds Super+F9 for itself.
class ShortcutRecorderX11Test : public X11TestEnvironment {
protected:
    void SetUp() override {
        X11TestEnvironment::SetUp();
        // The base SetUp may skip the test or fail fatally; nothing below may run then, since it
        // needs the platform.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The manager is installed with the controller before the page is built.
        HotkeyManager::install({platform->shortcuts(), platform->monitor(), platform->injector(),
                                platform->trust(), &controller});
        microphone.setStatus(MicrophoneAccess::Status::granted);
        // Microphone access is reported as granted; the third facility is left null.
        SettingsView::setFacilities({platform->trust(), &microphone, nullptr});
        page = std::make_unique<SettingsView>();
        page->resize(760, 700);
        page->show();
        // Waits until the window is mapped and exposed, so clicks and keys reach it.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
        recorder = page->control<ShortcutRecorder>(hotkeys, QStringLiteral("Hands-free hotkey"));
        // ASSERT stops the SetUp here when the row holds no such control, so no test runs with a
        // null recorder.
        ASSERT_NE(recorder, nullptr);
    }
    void TearDown() override {
        // The page goes first, while the facilities and manager it was built with still exist.
        page.reset();
        SettingsView::setFacilities({});
        HotkeyManager::uninstall();
        X11TestEnvironment::TearDown();
    }
    // Clicks the capsule as the user does and waits for the keyboard to be ours.
    void startRecording() {
        // The window is activated so the click and the keys that follow reach it.
        page->activateWindow();
        QTest::mouseClick(recorder, Qt::LeftButton);
        ASSERT_TRUE(recorder->isCapturing());
        ASSERT_TRUE(HotkeyRecorder::shared().isCapturing());
        // A short pause after capture starts, before the test sends keys.
        QTest::qWait(150);
    }
    // Clears the log, sends the chord, waits up to 1.5 s for the first call and 200 ms more so
    // late calls are counted; only "toggle" entries are returned, and a timeout gives 0.
    size_t togglesOf(const QString& keys) {
        controller.calls.clear();
        xdotool({QStringLiteral("key"), keys});
        (void)QTest::qWaitFor([&] { return !controller.calls.empty(); }, 1500);
        QTest::qWait(200);
        return size_t(std::count(controller.calls.begin(), controller.calls.end(), "toggle"));
    }
    // After a capture ends the keyboard is free again: another window gets what is typed.
    void expectAnotherWindowTypes(const char* why) {
        // TextTarget is another window; the typed word must arrive there as the line "text free".
        TextTarget target;
        ASSERT_TRUE(target.isReady()) << why;
        xdotool({QStringLiteral("type"), QStringLiteral("free")});
        EXPECT_TRUE(target.waitForLine(QStringLiteral("text free"))) << why;
    }

    // Logs each gesture call as a string, which togglesOf counts.
    RecordingGestures controller;
    FakeMicrophoneAccess microphone;
    std::unique_ptr<SettingsView> page;
    ShortcutRecorder* recorder = nullptr;
};

TEST_F(ShortcutRecorderX11Test, ANewChordFiresAndTheOldOneNoLonger) {
    ASSERT_EQ(togglesOf(QStringLiteral("ctrl+alt+space")), 1u) << "the default toggle shortcut";
    startRecording();
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+k")});
    // Capture ends by itself once a chord is pressed; the wait allows up to 3 s.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder->isCapturing(); }, 3000));
    // The recorded chord is read back under ShortcutName::pushToTalk.
    EXPECT_EQ(HotkeyRecorder::shared().shortcut(ShortcutName::pushToTalk),
              Shortcut::fromText(QStringLiteral("Ctrl+Alt+k")));
    EXPECT_FALSE(HotkeyRecorder::shared().isCapturing());
    expectAnotherWindowTypes("after recording");
    EXPECT_EQ(togglesOf(QStringLiteral("ctrl+alt+k")), 1u);
    // The new chord toggles once and the default one no longer does anything.
    EXPECT_EQ(togglesOf(QStringLiteral("ctrl+alt+space")), 0u);

    // Shift changes the symbol a key types, not the key the shortcut names.
    startRecording();
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+shift+1")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder->isCapturing(); }, 3000));
    EXPECT_EQ(HotkeyRecorder::shared().shortcut(ShortcutName::pushToTalk),
              Shortcut::fromText(QStringLiteral("Ctrl+Alt+Shift+1")));
    EXPECT_EQ(togglesOf(QStringLiteral("ctrl+alt+shift+1")), 1u);
}

TEST_F(ShortcutRecorderX11Test, AChordTheWindowManagerHoldsIsRecordedWithItsConflict) {
    startRecording();
    // The active grab takes the keys before openbox's passive grab of Super+F9.
    xdotool({QStringLiteral("key"), QStringLiteral("super+F9")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder->isCapturing(); }, 3000));
    const std::optional<Shortcut> recorded = HotkeyRecorder::shared().shortcut(ShortcutName::pushToTalk);
    ASSERT_EQ(recorded, Shortcut::fromText(QStringLiteral("Super+F9")));
    ASSERT_TRUE(page->isRowShown(hotkeys, QStringLiteral("Hands-free conflict")));
    // The caption must equal what HotkeyConflicts::check reports for the recorded chord; "(none)"
    // stands in for no report, so an empty check fails against the real caption.
    EXPECT_EQ(page->row(hotkeys, QStringLiteral("Hands-free conflict"))->captionText()->text(),
              HotkeyConflicts::check(*recorded).value_or(QStringLiteral("(none)")));
    EXPECT_EQ(page->row(hotkeys, QStringLiteral("Hands-free conflict"))->captionText()->text(),
              QStringLiteral("Another app has already claimed this shortcut system-wide."));
    expectAnotherWindowTypes("after recording a taken chord");
}

TEST_F(ShortcutRecorderX11Test, EscapeAndLeavingMidCaptureGiveTheGrabsBack) {
    // While capturing, our own chord reaches the recorder instead of starting a take.
    startRecording();
    // During capture the default chord reaches the recorder, not the grab, so it toggles nothing
    // and then ends the capture.
    EXPECT_EQ(togglesOf(QStringLiteral("ctrl+alt+space")), 0u) << "no grab while capturing";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder->isCapturing(); }, 3000));
    // The chord pressed during capture is recorded as the shortcut, keeping the default.
    EXPECT_EQ(HotkeyRecorder::shared().shortcut(ShortcutName::pushToTalk),
              Shortcut::fromText(QStringLiteral("Ctrl+Alt+space")));

    startRecording();
    xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder->isCapturing(); }, 3000));
    // Escape ends capture and the manager must not stay suspended.
    EXPECT_FALSE(HotkeyManager::suspended());
    expectAnotherWindowTypes("after Escape");
    EXPECT_EQ(togglesOf(QStringLiteral("ctrl+alt+space")), 1u);

    startRecording();
    page->hide();
    // Hiding the page ends capture at once: this is checked with no wait.
    EXPECT_FALSE(recorder->isCapturing());
    EXPECT_FALSE(HotkeyManager::suspended());
    expectAnotherWindowTypes("after leaving the page");
    EXPECT_EQ(togglesOf(QStringLiteral("ctrl+alt+space")), 1u);
}

} // namespace
