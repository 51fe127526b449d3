#include "Engine/HotkeyManager.h"
#include "Engine/HotkeyRecorder.h"
#include "Engine/RecordingGestures.h"
#include "Harness/TestEnvironment.h"
#include "Platform/FakeKeyboard.h"
#include "State/AppState.h"
#include "Support/CVLog.h"
#include "Support/Preferences.h"

#include <QCoreApplication>
#include <functional>
#include <gtest/gtest.h>

using Calls = std::vector<std::string>;
using Kind = DictationState::Kind;

class HotkeyManagerTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        HotkeyManager::install({&shortcuts, &monitor, &injector, &trust, &gestures});
    }
    void TearDown() override {
        HotkeyManager::uninstall();
        TestEnvironment::TearDown();
    }
    // Actions are posted to the main thread; let them run.
    Calls run(const std::function<void()>& events) {
        gestures.calls.clear();
        events();
        QCoreApplication::processEvents();
        return gestures.calls;
    }
    void setState(Kind kind) {
        switch (kind) {
        case Kind::loadingModel:
            AppState::shared().setDictationState(DictationState::loadingModel());
            break;
        case Kind::recording:
            AppState::shared().setDictationState(DictationState::recording({}));
            break;
        case Kind::error:
            AppState::shared().setDictationState(DictationState::error(QStringLiteral("x")));
            break;
        case Kind::idle:
            AppState::shared().setDictationState(DictationState::idle());
            break;
        case Kind::transcribing:
            AppState::shared().setDictationState(DictationState::transcribing());
            break;
        case Kind::postProcessing:
            AppState::shared().setDictationState(DictationState::postProcessing());
            break;
        case Kind::pasted:
            AppState::shared().setDictationState(DictationState::pasted());
            break;
        case Kind::noSpeech:
            AppState::shared().setDictationState(DictationState::noSpeech());
            break;
        }
    }

    // Alt held for a take, `held` the modifiers now down, then `key` pressed: what the modifier
    // change did, and what the key did.
    std::pair<Calls, Calls> chord(KeyModifiers held, const char* key) {
        Calls modifiers = run([&] { monitor.modifiers(held, false); });
        const std::uint32_t keysym = Shortcut::fromText(QLatin1String(key))->keysym;
        return {modifiers, run([&] { monitor.key(false, keysym); })};
    }

    FakeGlobalShortcuts shortcuts;
    FakeKeyMonitor monitor;
    FakeKeyInjector injector;
    FakeInputTrust trust;
    RecordingGestures gestures;
};

namespace {

constexpr KeyModifiers alt = KeyModifier::alt;
constexpr KeyModifiers shift = KeyModifier::shift;
constexpr KeyModifiers control = KeyModifier::control;
constexpr KeyModifiers super = KeyModifier::super;
constexpr KeyModifiers none = KeyModifier::none;

// A key pressed with modifiers while Alt is held for a take.
struct ChordRow {
    const char* name;
    KeyModifiers held;
    const char* key;
    Calls expected;
};
const Calls cancels{"clearOptionPress", "cancel"};

struct ModifierCase {
    const char* name;
    bool pushToTalkSession;
    bool holdOptionToTalk;
    KeyModifiers held;
    bool altKey;
    Calls expected;
};

} // namespace

// The Alt handler sees only the set of held modifiers after a change and whether the changed
// key was an Alt key; each row is one such change.
TEST_F(HotkeyManagerTest, ModifierChangesBecomeTheAltGestures) {
    const std::vector<ModifierCase> cases{
        {"left or right Alt pressed alone", false, true, alt, true, {"optionDown"}},
        {"Alt released, nothing held", true, true, none, true, {"optionUp"}},
        {"Alt pressed while Shift is down", false, true, shift | alt, true, {"clearOptionPress"}},
        {"Shift released while Alt stays down", false, true, alt, false, {}},
        // Ctrl+Alt is on its way to the toggle shortcut Ctrl+Alt+Space, which promotes the take.
        {"Ctrl added during a hold-Alt take", true, true, alt | control, false, {}},
        {"Shift added during a hold-Alt take",
         true,
         true,
         alt | shift,
         false,
         {"clearOptionPress", "cancel"}},
        {"Super added during a hold-Alt take",
         true,
         true,
         alt | super,
         false,
         {"clearOptionPress", "cancel"}},
        {"Shift alone during a toggle take", false, true, shift, false, {"clearOptionPress"}},
        {"Ctrl released with no take under way", false, true, none, false, {"optionUp"}},
        {"Alt alone with holdOptionToTalk off", false, false, alt, true, {}},
        {"release with holdOptionToTalk off", false, false, none, true, {"optionUp"}},
    };
    for (const ModifierCase& row : cases) {
        gestures.pushToTalk = row.pushToTalkSession;
        Preferences::standard().set(QStringLiteral("holdOptionToTalk"), row.holdOptionToTalk);
        EXPECT_EQ(run([&] { monitor.modifiers(row.held, row.altKey); }), row.expected) << row.name;
    }
}

TEST_F(HotkeyManagerTest, OtherKeysEndOnlyAHoldAltTake) {
    gestures.pushToTalk = false;
    EXPECT_EQ(run([&] { monitor.key(); }), (Calls{"clearOptionPress"})) << "typing during a toggle take";
    gestures.pushToTalk = true;
    EXPECT_EQ(run([&] { monitor.key(); }), (Calls{"clearOptionPress", "cancel"}))
        << "typing while Alt is held";
}

// Keys of our own shortcuts pressed while Alt is held go to the shortcut, which acts on the take
// itself; Alt with anything else still ends a hold-Alt take.
TEST_F(HotkeyManagerTest, KeysOfOurShortcutsLeaveAHoldAltTakeToTheShortcut) {
    const std::vector<ChordRow> rows{
        {"Space with Ctrl+Alt: the toggle shortcut", control | alt, "space", {}},
        {"S with Ctrl+Alt: the read-aloud shortcut", control | alt, "s", {}},
        {"Space with Alt alone", alt, "space", cancels},
        {"Q with Ctrl+Alt", control | alt, "q", cancels},
        {"Space with Ctrl+Alt+Shift", control | alt | shift, "space", cancels},
    };
    gestures.pushToTalk = true;
    for (const ChordRow& row : rows)
        EXPECT_EQ(chord(row.held, row.key).second, row.expected) << row.name;

    // Once neither shortcut uses Ctrl+Alt, its keys are just other keys.
    HotkeyRecorder::shared().setShortcut(ShortcutName::pushToTalk,
                                         Shortcut::fromText(QStringLiteral("Super+F10")));
    HotkeyRecorder::shared().setShortcut(ShortcutName::readAloud, std::nullopt);
    EXPECT_EQ(chord(control | alt, "space"), std::pair(cancels, cancels)) << "Space with Ctrl+Alt";
}

// Under the desktop's shortcuts portal the keys are the ones the user chose in its dialog: those,
// not the ones we asked for, are on their way to a shortcut while Alt is held.
TEST_F(HotkeyManagerTest, KeysOfTheDesktopsBindingsLeaveAHoldAltTakeToTheShortcut) {
    FakeNamedShortcuts named;
    HotkeyManager::install({&named, &monitor, &injector, &trust, &gestures});
    named.settle(QStringLiteral("pushToTalk"), QStringLiteral("ALT+SHIFT+d"));
    named.settle(QStringLiteral("readAloud"), QStringLiteral("LOGO+ALT+r"));
    const std::vector<ChordRow> rows{
        {"D with Alt+Shift: the bound toggle", alt | shift, "d", {}},
        {"R with Alt+Super: the bound reading", alt | super, "r", {}},
        {"Space with Ctrl+Alt: only asked for", control | alt, "space", cancels},
        {"S with Ctrl+Alt: only asked for", control | alt, "s", cancels},
    };
    gestures.pushToTalk = true;
    for (const ChordRow& row : rows)
        EXPECT_EQ(chord(row.held, row.key), std::pair(row.expected, row.expected)) << row.name;

    // Wording the dialog uses that we cannot read: the keys asked for stand in; none bound: none.
    named.settle(QStringLiteral("pushToTalk"), QStringLiteral("⌘ Something"));
    named.settle(QStringLiteral("readAloud"), QString());
    EXPECT_EQ(chord(control | alt, "space"), std::pair(Calls{}, Calls{})) << "Space with Ctrl+Alt";
    EXPECT_EQ(chord(control | alt, "s"), std::pair(Calls{}, cancels)) << "S with Ctrl+Alt";
}

// One Escape press stops reading, lets the newest agent card yield and cancels the take, each
// independently of the others.
TEST_F(HotkeyManagerTest, EscapeStopsReadingDismissesTheCardAndCancelsByState) {
    struct Row {
        Kind state;
        bool pushToTalk;
        Calls take;
    };
    const std::vector<Row> rows{
        {Kind::loadingModel, false, {"cancel"}},
        {Kind::recording, false, {"cancel"}},
        {Kind::transcribing, false, {"cancel"}},
        {Kind::postProcessing, false, {"cancel"}},
        {Kind::idle, false, {"clearOptionPress"}},
        {Kind::idle, true, {"clearOptionPress", "cancel"}}, // still inside the arm delay
        {Kind::error, false, {"clearOptionPress"}},
        {Kind::pasted, false, {"clearOptionPress"}},
        {Kind::noSpeech, false, {"clearOptionPress"}},
    };
    for (const Row& row : rows) {
        setState(row.state);
        gestures.pushToTalk = row.pushToTalk;
        Calls expected{"stopReadAloud", "dismissCard"};
        expected.insert(expected.end(), row.take.begin(), row.take.end());
        EXPECT_EQ(run([&] { monitor.key(true); }), expected) << int(row.state) << " ptt " << row.pushToTalk;
    }
}

TEST_F(HotkeyManagerTest, ShortcutsFireTheirActionsOnce) {
    EXPECT_EQ(run([&] { shortcuts.press(*Shortcut::fromText(QStringLiteral("Ctrl+Alt+space"))); }),
              (Calls{"toggle"}));
    EXPECT_EQ(run([&] { shortcuts.press(*Shortcut::fromText(QStringLiteral("Ctrl+Alt+s"))); }),
              (Calls{"toggleReadAloud"}));
}

// While a recorder control captures keys the shortcuts are released (the keys reach the
// recorder), the monitors' events are ignored, and the take under way is cancelled.
TEST_F(HotkeyManagerTest, CapturingAShortcutSuspendsEverythingAndCancelsTheTake) {
    gestures.pushToTalk = true;
    EXPECT_EQ(run([&] { HotkeyRecorder::shared().setCapturing(true); }), (Calls{"cancel"}));
    EXPECT_TRUE(HotkeyManager::suspended());
    EXPECT_TRUE(shortcuts.held.empty());
    EXPECT_EQ(run([&] {
                  monitor.modifiers(alt, true);
                  monitor.key(true);
                  monitor.key();
              }),
              Calls{});

    EXPECT_EQ(run([&] { HotkeyRecorder::shared().setCapturing(false); }), Calls{})
        << "ending it cancels nothing";
    EXPECT_FALSE(HotkeyManager::suspended());
    EXPECT_EQ(shortcuts.held.size(), 2u);
    EXPECT_EQ(run([&] { monitor.modifiers(alt, true); }), (Calls{"optionDown"}));
}

// A lone Alt release opens the menu bar of some applications; once a hold-Alt take records,
// one Ctrl tap is sent while Alt is still down, and only then.
TEST_F(HotkeyManagerTest, OneControlTapOncePushToTalkRecords) {
    struct Row {
        const char* name;
        bool pushToTalk;
        bool altHeld;
        size_t taps;
    };
    for (const Row& row : {Row{"hold-Alt take, Alt down", true, true, 1}, Row{"toggle take", false, true, 0},
                           Row{"Alt already released", true, false, 0}}) {
        injector.sent.clear();
        setState(Kind::idle);
        gestures.pushToTalk = row.pushToTalk;
        monitor.altHeld = row.altHeld;
        setState(Kind::recording);
        setState(Kind::recording); // the state is assigned again while recording
        EXPECT_EQ(injector.sent.size(), row.taps) << row.name;
        if (row.taps) {
            EXPECT_EQ(injector.sent.front(), KeyChord::controlTap);
        }
    }
}

TEST_F(HotkeyManagerTest, NoToggleShortcutIsLoggedAtInstall) {
    HotkeyRecorder::shared().setShortcut(ShortcutName::pushToTalk, std::nullopt);
    HotkeyManager::install({&shortcuts, &monitor, &injector, &trust, &gestures});
    CVLog::flush();
    EXPECT_NE(CVLog::tail(5).find("no toggle shortcut bound — hold-Alt is the only way to dictate"),
              std::string::npos);
}

TEST_F(HotkeyManagerTest, ReinstallRestartsTheMonitorAndGrabsAgain) {
    shortcuts.held.clear(); // as if the grabs had been lost
    HotkeyManager::reinstall();
    EXPECT_EQ(monitor.starts, 2);
    EXPECT_EQ(shortcuts.held.size(), 2u);
}

// Keys bound in the desktop run `corvalen --toggle` and its kin; each command acts as its key
// does, with no key monitor at all (Wayland), so the take controller sees the same gestures.
TEST_F(HotkeyManagerTest, CommandsActAsTheirKeys) {
    HotkeyManager::install({nullptr, nullptr, nullptr, &trust, &gestures});
    struct Row {
        const char* name;
        const char* word;
        bool pushToTalkSession;
        Kind state;
        Calls expected;
    };
    const std::vector<Row> rows{
        {"--toggle", "toggle", false, Kind::idle, {"toggle"}},
        {"--read-aloud", "read-aloud", false, Kind::idle, {"toggleReadAloud"}},
        {"--hold is Alt pressed alone", "hold", false, Kind::idle, {"optionDown"}},
        {"--release is every key up", "release", true, Kind::recording, {"optionUp"}},
        {"--cancel while recording is Escape",
         "cancel",
         false,
         Kind::recording,
         {"stopReadAloud", "dismissCard", "cancel"}},
        {"--cancel while idle clears a pending hold",
         "cancel",
         true,
         Kind::idle,
         {"stopReadAloud", "dismissCard", "clearOptionPress", "cancel"}},
    };
    for (const Row& row : rows) {
        gestures.pushToTalk = row.pushToTalkSession;
        setState(row.state);
        const std::optional<HotkeyCommand> command = HotkeyManager::commandNamed(QLatin1String(row.word));
        ASSERT_TRUE(command) << row.name;
        EXPECT_EQ(run([&] { HotkeyManager::perform(*command); }), row.expected) << row.name;
    }
    EXPECT_FALSE(HotkeyManager::commandNamed(QStringLiteral("reopen")));
    EXPECT_FALSE(HotkeyManager::commandNamed(QStringLiteral("Toggle")));

    // While a shortcut is being recorded no command acts either.
    gestures.pushToTalk = false;
    run([] { HotkeyManager::setSuspended(true); });
    EXPECT_EQ(run([&] { HotkeyManager::perform(HotkeyCommand::hold); }), Calls{});
}
