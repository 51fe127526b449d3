#include "Engine/HotkeyConflicts.h"
#include "Engine/HotkeyManager.h"
#include "Engine/HotkeyRecorder.h"
#include "Engine/Paster.h"
#include "Engine/RecordingGestures.h"
#include "Harness/X11Session.h"
#include "Platform/KeyboardPlatform.h"
#include "State/AppState.h"
#include "Support/Preferences.h"

#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

using Calls = std::vector<std::string>;

namespace {

// Plays the dictation controller as far as the keys see it: Alt alone starts a hold-Alt take
// that records at once, its release or a cancel ends it.
class ScriptedController : public RecordingGestures {
public:
    void optionDown() override {
        RecordingGestures::optionDown();
        if (pushToTalk)
            return;
        pushToTalk = true;
        AppState::shared().setDictationState(DictationState::recording({}));
    }
    void optionUp() override {
        RecordingGestures::optionUp();
        end();
    }
    void cancelDictation() override {
        RecordingGestures::cancelDictation();
        end();
    }

private:
    void end() {
        if (!pushToTalk)
            return;
        pushToTalk = false;
        AppState::shared().setDictationState(DictationState::idle());
    }
};

} // namespace

class HotkeyManagerX11Test : public X11TestEnvironment {
protected:
    void SetUp() override {
        X11TestEnvironment::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        Paster::useBackends(
            {platform->clipboard(), platform->injector(), platform->frontWindow(), platform->trust()});
        HotkeyManager::install({platform->shortcuts(), platform->monitor(), platform->injector(),
                                platform->trust(), &controller});
    }
    // Plays keys and collects the gestures they cause; `expected` calls end the wait early.
    Calls callsOf(const QStringList& keys, size_t expected) {
        controller.calls.clear();
        xdotool(keys);
        (void)QTest::qWaitFor([&] { return controller.calls.size() >= expected; }, expected ? 3000 : 0);
        QTest::qWait(200);
        return controller.calls;
    }
    static QStringList keys(const char* text) { return QString::fromLatin1(text).split(QLatin1Char(' ')); }
    // The monitor sees a shortcut's modifiers and key too; only the shortcut's action matters here.
    size_t actionsOf(const QStringList& keys, const std::string& action) {
        controller.calls.clear();
        xdotool(keys);
        (void)QTest::qWaitFor(
            [&] { return std::count(controller.calls.begin(), controller.calls.end(), action) > 0; }, 3000);
        QTest::qWait(200);
        return size_t(std::count(controller.calls.begin(), controller.calls.end(), action));
    }

    ScriptedController controller;
};

TEST_F(HotkeyManagerX11Test, TheShortcutsFireOnce) {
    EXPECT_EQ(actionsOf(keys("key ctrl+alt+space"), "toggle"), 1u);
    EXPECT_EQ(actionsOf(keys("key ctrl+alt+s"), "toggleReadAloud"), 1u);
    EXPECT_EQ(actionsOf(keys("keydown ctrl+alt+space keydown space keyup ctrl+alt+space"), "toggle"), 1u)
        << "auto-repeat";
}

TEST_F(HotkeyManagerX11Test, WhileARecorderCapturesTheKeysReachTheWindowAndTheTakeIsCancelled) {
    TextTarget target;
    ASSERT_TRUE(target.isReady());
    controller.calls.clear();
    HotkeyRecorder::shared().setCapturing(true);
    QTest::qWait(50);
    EXPECT_EQ(controller.calls, Calls{"cancel"});
    EXPECT_EQ(callsOf(keys("key ctrl+alt+space"), 0), Calls{}) << "the monitors ignore every key too";
    EXPECT_TRUE(target.waitForLine(QStringLiteral("key Ctrl+Alt+Space")));

    HotkeyRecorder::shared().setCapturing(false);
    EXPECT_EQ(actionsOf(keys("key ctrl+alt+space"), "toggle"), 1u);
}

// Menu bars that open on a lone Alt release would take the paste. The control row shows that
// the window really opens its menu when nothing is done about it.
TEST_F(HotkeyManagerX11Test, AltHeldAloneTypesIntoAWindowWithAMenuBar) {
    struct Row {
        const char* name;
        bool holdOptionToTalk;
        bool menuExpected;
    };
    for (const Row& row :
         {Row{"hold-Alt take", true, false}, Row{"control: Alt without a take", false, true}}) {
        Preferences::standard().set(QStringLiteral("holdOptionToTalk"), row.holdOptionToTalk);
        TextTarget target({.menuBar = true});
        ASSERT_TRUE(target.isReady());
        const std::optional<RunningApplication> recorded = Paster::currentTarget();

        controller.calls.clear();
        xdotool(keys("keydown Alt_L"));
        QTest::qWait(1000);
        xdotool(keys("keyup Alt_L"));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !controller.calls.empty() && controller.calls.back() == "optionUp"; }, 3000));
        EXPECT_EQ(controller.calls,
                  row.holdOptionToTalk ? (Calls{"optionDown", "optionUp"}) : (Calls{"optionUp"}))
            << row.name;

        EXPECT_EQ(QCoro::waitFor(Paster::deliver(QStringLiteral("spoken"), false, recorded)),
                  PasteOutcome::pasted());
        EXPECT_EQ(target.waitForLine(QStringLiteral("text spoken"), 2000), !row.menuExpected) << row.name;
        EXPECT_EQ(target.log().contains(QStringLiteral("menu")), row.menuExpected) << row.name;
    }
}

TEST_F(HotkeyManagerX11Test, OurOwnPasteCancelsNoTakeButTheUsersKeysDo) {
    TextTarget target;
    ASSERT_TRUE(target.isReady());
    controller.pushToTalk = true;
    AppState::shared().setDictationState(DictationState::recording({}));
    controller.calls.clear();
    EXPECT_EQ(QCoro::waitFor(Paster::deliver(QStringLiteral("ours"), false, Paster::currentTarget())),
              PasteOutcome::pasted());
    EXPECT_TRUE(target.waitForLine(QStringLiteral("text ours")));
    QTest::qWait(200);
    EXPECT_EQ(controller.calls, Calls{});

    EXPECT_EQ(callsOf(keys("key shift"), 3), (Calls{"clearOptionPress", "cancel", "optionUp"}));
}

TEST_F(HotkeyManagerX11Test, HoldAltTakesEndOnAChordAKeyOrAClick) {
    struct Row {
        const char* name;
        const char* keys;
        Calls expected;
    };
    const std::vector<Row> rows{
        {"Alt held and released", "keydown Alt_L keyup Alt_L", {"optionDown", "optionUp"}},
        {"Alt+q", "key alt+q", {"optionDown", "clearOptionPress", "cancel", "optionUp"}},
        {"Shift with Alt",
         "keydown Alt_L keydown Shift_L keyup Shift_L keyup Alt_L",
         {"optionDown", "clearOptionPress", "cancel", "optionUp"}},
        {"a click while Alt is held",
         "keydown Alt_L click 1 keyup Alt_L",
         {"optionDown", "clearOptionPress", "cancel", "optionUp"}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(callsOf(keys(row.keys), row.expected.size()), row.expected) << row.name;
}

// The toggle shortcut pressed during a hold-Alt take reaches the take as the toggle alone: its
// Ctrl and Space, seen by the key monitor too, cancel nothing. The keys come once the take
// records (after our Ctrl tap, which xdotool's own Ctrl would be mistaken for).
TEST_F(HotkeyManagerX11Test, TheToggleShortcutDuringAHoldAltTakeOnlyToggles) {
    struct Row {
        const char* name;
        const char* keys; // while Alt is held
        Calls expected;
    };
    const std::vector<Row> rows{
        {"Ctrl and Alt let go before Space",
         "keydown ctrl keydown space keyup ctrl keyup Alt_L keyup space",
         {"toggle", "optionUp"}},
        {"Space let go first",
         "keydown ctrl keydown space keyup space keyup ctrl keyup Alt_L",
         {"toggle", "optionUp"}},
        {"control: Ctrl+Alt+T",
         "keydown ctrl key t keyup ctrl keyup Alt_L",
         {"clearOptionPress", "cancel", "optionUp"}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(callsOf(keys("keydown Alt_L"), 1), Calls{"optionDown"}) << row.name;
        EXPECT_EQ(callsOf(keys(row.keys), row.expected.size()), row.expected) << row.name;
    }
}

// A take ended by the toggle shortcut can be ready while the user still holds it, and a paste
// typed then would reach our own grab. The paste waits for the keys; a chord held too long
// leaves the text on the clipboard, and says so.
TEST_F(HotkeyManagerX11Test, APasteWaitsUntilTheUserLetsGoOfTheShortcut) {
    const PasteOutcome notSent = PasteOutcome::copiedOnly(
        QStringLiteral("Couldn’t send the paste keystroke — text copied to clipboard."));
    struct Row {
        const char* name;
        const char* keys; // pressed before the paste, let go while it waits or later
        const char* text;
        PasteOutcome outcome;
    };
    const std::vector<Row> rows{
        {"chord held 300 ms", "keydown ctrl+alt+space sleep 0.3 keyup space keyup alt keyup ctrl", "brief",
         PasteOutcome::pasted()},
        {"Space let go, Ctrl+Alt held on",
         "keydown ctrl+alt+space sleep 0.3 keyup space sleep 1.5 keyup alt keyup ctrl", "lifted",
         PasteOutcome::pasted()},
        {"chord held 2 s", "keydown ctrl+alt+space sleep 2 keyup space keyup alt keyup ctrl", "held",
         notSent},
    };
    for (const Row& row : rows) {
        TextTarget target;
        ASSERT_TRUE(target.isReady()) << row.name;
        const std::optional<RunningApplication> recorded = Paster::currentTarget();
        controller.calls.clear();
        QProcess user;
        user.start(QStringLiteral("xdotool"), keys(row.keys));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return std::count(controller.calls.begin(), controller.calls.end(), "toggle") > 0; }, 3000))
            << row.name;

        const QString text = QLatin1String(row.text);
        EXPECT_EQ(QCoro::waitFor(Paster::deliver(text, false, recorded)), row.outcome) << row.name;
        ASSERT_TRUE(QTest::qWaitFor([&] { return user.state() == QProcess::NotRunning; }, 5000)) << row.name;
        const QString typed = QStringLiteral("text ") + text;
        if (row.outcome == PasteOutcome::pasted()) {
            EXPECT_TRUE(target.waitForLine(typed)) << row.name;
        } else {
            QTest::qWait(500);
            EXPECT_FALSE(target.log().contains(typed)) << row.name << ": no paste after the keys are up";
            EXPECT_EQ(xclipRead(QStringLiteral("UTF8_STRING")), text.toUtf8()) << row.name;
        }
    }
}

// Reading the selection starts from the read-aloud shortcut, still held when the copy keystroke
// is due; the copy waits for it too.
TEST_F(HotkeyManagerX11Test, TheCopyForReadingAloudWaitsUntilTheShortcutIsUp) {
    TextTarget target({.withholdPrimary = true, .select = QStringLiteral("read me aloud")});
    ASSERT_TRUE(target.isReady());
    controller.calls.clear();
    QProcess user;
    user.start(QStringLiteral("xdotool"), keys("keydown ctrl+alt+s sleep 0.3 keyup s keyup alt keyup ctrl"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return std::count(controller.calls.begin(), controller.calls.end(), "toggleReadAloud") > 0; },
        3000));
    const Paster::Selection selection = QCoro::waitFor(Paster::captureSelection());
    EXPECT_EQ(selection.copied, QStringLiteral("read me aloud"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return user.state() == QProcess::NotRunning; }, 5000));
}

TEST_F(HotkeyManagerX11Test, EscapeStopsReadingDismissesTheCardAndCancelsTheTake) {
    AppState::shared().setDictationState(DictationState::recording({}));
    EXPECT_EQ(callsOf(keys("key Escape"), 3), (Calls{"stopReadAloud", "dismissCard", "cancel"}));
}

// The window manager of the test session binds Super+F9.
TEST_F(HotkeyManagerX11Test, ConflictsAreFoundInTheRunningSession) {
    const auto shortcut = [](const char* text) { return Shortcut::fromText(QLatin1String(text)).value(); };
    const QString claimed = QStringLiteral("Another app has already claimed this shortcut system-wide.");
    EXPECT_EQ(HotkeyConflicts::check(shortcut("Super+F9")), claimed);
    EXPECT_EQ(HotkeyConflicts::check(shortcut("Super+F10")), std::nullopt);
    EXPECT_EQ(HotkeyConflicts::check(shortcut("Ctrl+Alt+space")), std::nullopt) << "our own, held";

    // Our own toggle on a shortcut the window manager holds: it never fires, and check says so.
    HotkeyRecorder::shared().setShortcut(ShortcutName::pushToTalk, shortcut("Super+F9"));
    EXPECT_EQ(HotkeyConflicts::check(shortcut("Super+F9")), claimed);
    EXPECT_EQ(actionsOf(keys("key super+F9"), "toggle"), 0u);
}
