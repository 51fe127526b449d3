/*
 * Tests the tray status-item controller: the icon name, pulse and alpha it derives from the
 * dictation state, the colours of the drawn mark, flash blinking, and the menu it rebuilds on each
 * menuNeedsUpdate. SetUp builds a fresh controller over the shared AppState and a FakeReadAloud
 * for each test, and TearDown destroys it before the environment is torn down. Tests drive state
 * through AppState setters and the fake's setSpeaking, then read the controller back. The titles
 * helper calls menuNeedsUpdate before listing actions, so each call sees the menu as it looks at
 * an opening; item only searches the menu last built.
 */
#include "App/StatusItemController.h"
#include "App/ServiceStandIns.h"
#include "Engine/HotkeyRecorder.h"
#include "Harness/TestEnvironment.h"
#include "Persistence/Store.h"
#include "State/AppState.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"
#include "UI/DS.h"

#include <QElapsedTimer>
#include <QMenu>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Read-aloud as the tray sees it: speaking or not, told through the speaking-change callback as
// the real service does; toggles are counted.
class FakeReadAloud : public ReadAloudService {
public:
    bool isSpeaking() const override { return m_speaking; }
    void toggle() override { ++toggles; }
    void stop() override { ++stops; }
    // Keeps the controller's callback so setSpeaking can notify it; a later registration replaces
    // the earlier one.
    void setOnSpeakingChange(std::function<void()> onSpeakingChange) override {
        m_onSpeakingChange = std::move(onSpeakingChange);
    }

    // Stores the flag before calling back, so a controller that queries isSpeaking inside the
    // callback already sees the new value; with no callback registered only the flag changes.
    void setSpeaking(bool speaking) {
        m_speaking = speaking;
        if (m_onSpeakingChange)
            m_onSpeakingChange();
    }

    // Counters that let tests tell a toggle from a stop.
    int toggles = 0;
    int stops = 0;

private:
    bool m_speaking = false;
    std::function<void()> m_onSpeakingChange;
};

class StatusItemControllerTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        // Built after the environment's SetUp so it attaches to the AppState that SetUp prepared;
        // m_readAloud is declared before m_controller, so it lives at least as long as the
        // controller.
        m_controller = std::make_unique<StatusItemController>(AppState::shared(), m_readAloud);
    }
    void TearDown() override {
        // Reset before the environment's teardown so the controller's hooks into AppState and the
        // fake are gone before that state is cleared.
        m_controller.reset();
        TestEnvironment::TearDown();
    }

    QStringList titles() {
        m_controller->menuNeedsUpdate();
        QStringList out;
        // Separators become "---" so an expected layout can be compared as a plain string list.
        for (QAction* action : m_controller->menu()->actions())
            out << (action->isSeparator() ? QStringLiteral("---") : action->text());
        return out;
    }
    QAction* item(const QString& title) {
        // Returns the first action with exactly that text, or null; callers run titles first so
        // the menu exists and is current.
        for (QAction* action : m_controller->menu()->actions())
            if (action->text() == title)
                return action;
        return nullptr;
    }
    static void saveMode(const QString& key, const QString& name) {
        // Starts from the default voice mode so every other field is valid and only key and name
        // differ; ASSERT_TRUE in a helper returns from the helper, not from the calling test.
        Mode mode = Mode::defaultVoice();
        mode.key = key;
        mode.name = name;
        ASSERT_TRUE(Store::shared().save(mode).ok());
    }

    FakeReadAloud m_readAloud;
    std::unique_ptr<StatusItemController> m_controller;
};

// The most opaque pixel of an image: the mark's middle bar, or a symbol's stroke.
QColor strongest(const QImage& image) {
    // Starts fully transparent and replaces only on a strictly higher alpha, so an empty or clear
    // image yields transparent and ties keep the first pixel scanned.
    QColor best(0, 0, 0, 0);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y).alpha() > best.alpha())
                best = image.pixelColor(x, y);
    return best;
}

} // namespace

TEST_F(StatusItemControllerTest, IconFollowsTheState) {
    // Read before any setDictationState, so it checks the state AppState holds at start.
    EXPECT_EQ(m_controller->iconName(), QStringLiteral("mark")) << "the idle mark before any state";
    struct Row {
        const char* name;
        DictationState state;
        const char* icon;
        bool pulses;
    };
    // Only transcribing and post-processing pulse; loading, error and pasted have their own
    // symbols, and the other states show the plain mark.
    const Row rows[] = {
        {"loading", DictationState::loadingModel(0.3), "arrow.down.circle", false},
        {"recording", DictationState::recording(DictationState::Clock::now()), "mark.recording", false},
        {"error", DictationState::error(QStringLiteral("x")), "exclamationmark.triangle", false},
        {"idle", DictationState::idle(), "mark", false},
        {"transcribing", DictationState::transcribing(), "mark", true},
        {"post-processing", DictationState::postProcessing(), "mark", true},
        {"pasted", DictationState::pasted(), "checkmark.circle", false},
        {"no speech", DictationState::noSpeech(), "mark", false},
    };
    for (const Row& row : rows) {
        AppState::shared().setDictationState(row.state);
        EXPECT_EQ(m_controller->iconName(), QLatin1String(row.icon)) << row.name;
        EXPECT_EQ(m_controller->isPulsing(), row.pulses) << row.name;
        // Checked right after each change, before any pulse could have dimmed the icon.
        EXPECT_EQ(m_controller->alpha(), 1.0) << row.name;
    }
}

// Recording shows the mark in the signal colours whatever the panel; otherwise the bars take the
// panel's foreground at their opacities.
TEST_F(StatusItemControllerTest, MarkColours) {
    // At size 36 the middle bar sits at x = 18; the first bar is sampled at int(1.2 * 2) =
    // int(2.4) = 2.
    const QImage recording = StatusItemController::markImage(true, 36, Qt::white);
    const QColor middle = recording.pixelColor(18, 18);
    EXPECT_EQ(middle, DS::signalBarPeakNS.resolve());
    const QColor first = recording.pixelColor(static_cast<int>(1.2 * 2), 18);
    EXPECT_EQ(first, DS::signalBarNS.resolve());

    // When not recording every bar takes the foreground passed in, so only alpha differs: about
    // 1.0 at x = 18, 0.55 at x = 2, and 0.8 at int(3.9 * 2 + 2.4) = int(10.2) = 10.
    const QImage idle = StatusItemController::markImage(false, 36, QColor(0, 0, 0));
    EXPECT_NEAR(idle.pixelColor(18, 18).alphaF(), 1.0, 0.01);
    EXPECT_NEAR(idle.pixelColor(2, 18).alphaF(), 0.55, 0.02);
    EXPECT_NEAR(idle.pixelColor(static_cast<int>(3.9 * 2 + 2.4), 18).alphaF(), 0.8, 0.02);
    // The fifth bar ends at the canvas edge.
    EXPECT_GT(idle.pixelColor(35, 18).alphaF(), 0.3);
}

TEST_F(StatusItemControllerTest, PulseDimsAndReturnsUntilTheNextState) {
    AppState::shared().setDictationState(DictationState::transcribing());
    // 700 ms is short of the first dimming, so alpha must still be full here.
    QTest::qWait(700);
    EXPECT_EQ(m_controller->alpha(), 1.0) << "the first dimming starts 0.8 s after the state";
    // Each waitFor polls for up to 2 s; a dip below 0.5 followed by a rise above 0.95 proves one
    // whole pulse cycle.
    EXPECT_TRUE(waitFor([&] { return m_controller->alpha() < 0.5; }, 2000));
    EXPECT_TRUE(waitFor([&] { return m_controller->alpha() > 0.95; }, 2000));
    // Leaving a pulsing state must restore full alpha at once, even mid-cycle, with no wait in
    // between.
    AppState::shared().setDictationState(DictationState::pasted());
    EXPECT_EQ(m_controller->alpha(), 1.0);
    EXPECT_FALSE(m_controller->isPulsing());
    EXPECT_EQ(m_controller->iconName(), QStringLiteral("checkmark.circle"));
}

TEST_F(StatusItemControllerTest, FlashBlinksTheGivenNumberOfTimes) {
    // Zero and negative counts must start no blinking, so alpha is still full after 100 ms.
    m_controller->flash(0);
    m_controller->flash(-2);
    QTest::qWait(100);
    EXPECT_EQ(m_controller->alpha(), 1.0);

    QElapsedTimer clock;
    clock.start();
    int dips = 0;
    bool low = false;
    m_controller->flash(3);
    // Samples every 10 ms for 1.6 s; a dip counts when alpha falls below 0.35 and re-arms only
    // once it climbs above 0.9, so one slow fade counts once.
    while (clock.elapsed() < 1600) {
        QTest::qWait(10);
        if (!low && m_controller->alpha() < 0.35) {
            low = true;
            ++dips;
        } else if (low && m_controller->alpha() > 0.9) {
            low = false;
        }
    }
    EXPECT_EQ(dips, 3);
    // After three blinks the icon must end at full opacity, not partway through a fade.
    EXPECT_EQ(m_controller->alpha(), 1.0);
}

TEST_F(StatusItemControllerTest, MenuItemsInOrder) {
    const QStringList expected = {QStringLiteral("Start Dictation"),
                                  QStringLiteral("Read Selection Aloud"),
                                  QStringLiteral("---"),
                                  QStringLiteral("Mode"),
                                  QStringLiteral("Voice to Text"),
                                  QStringLiteral("Clean Up"),
                                  QStringLiteral("---"),
                                  QStringLiteral("Incognito"),
                                  QStringLiteral("Claude: Not connected"),
                                  QStringLiteral("---"),
                                  QStringLiteral("Open Corvalen"),
                                  QStringLiteral("Settings…"),
                                  QStringLiteral("Help"),
                                  QStringLiteral("---"),
                                  QStringLiteral("Check for Updates…"),
                                  QStringLiteral("About Corvalen"),
                                  QStringLiteral("---"),
                                  QStringLiteral("Quit Corvalen")};
    EXPECT_EQ(titles(), expected);
    // The Mode entry is a disabled section header, not a choice.
    EXPECT_FALSE(item(QStringLiteral("Mode"))->isEnabled());
    EXPECT_EQ(item(QStringLiteral("Open Corvalen"))->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_O));
    EXPECT_EQ(item(QStringLiteral("Quit Corvalen"))->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
}

TEST_F(StatusItemControllerTest, TheFirstTwoItemsShowTheCurrentGlobalShortcuts) {
    // Builds the menu so the items exist; with nothing recorded the defaults are Ctrl+Alt+Space
    // and Ctrl+Alt+S.
    titles();
    EXPECT_EQ(item(QStringLiteral("Start Dictation"))->shortcut(),
              QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Space));
    EXPECT_EQ(item(QStringLiteral("Read Selection Aloud"))->shortcut(),
              QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_S));

    // Changing the shared recorder alters only what the next menuNeedsUpdate reads; nullopt clears
    // the read-aloud binding.
    HotkeyRecorder::shared().setShortcut(ShortcutName::pushToTalk,
                                         Shortcut::fromText(QStringLiteral("Super+F8")));
    HotkeyRecorder::shared().setShortcut(ShortcutName::readAloud, std::nullopt);
    titles();
    EXPECT_EQ(item(QStringLiteral("Start Dictation"))->shortcut(), QKeySequence(Qt::META | Qt::Key_F8))
        << "a newly recorded shortcut shows at the next opening";
    EXPECT_TRUE(item(QStringLiteral("Read Selection Aloud"))->shortcut().isEmpty())
        << "a cleared one shows none";
}

TEST_F(StatusItemControllerTest, FirstItemSaysStopOnlyWhileRecording) {
    struct Row {
        const char* name;
        DictationState state;
        const char* title;
    };
    // Only recording turns the first item into Stop; loading and the later states keep Start.
    const Row rows[] = {
        {"recording", DictationState::recording(DictationState::Clock::now()), "Stop Dictation"},
        {"loading", DictationState::loadingModel(), "Start Dictation"},
        {"transcribing", DictationState::transcribing(), "Start Dictation"},
        {"pasted", DictationState::pasted(), "Start Dictation"}};
    for (const Row& row : rows) {
        AppState::shared().setDictationState(row.state);
        EXPECT_EQ(titles().front(), QLatin1String(row.title)) << row.name;
    }
}

TEST_F(StatusItemControllerTest, ModesAreRebuiltAtEachOpeningWithTheActiveOneChecked) {
    // A saved mode that is listed after the two built-in ones.
    saveMode(QStringLiteral("email"), QStringLiteral("Email"));
    AppState::shared().setActiveModeKey(QStringLiteral("cleanup"));
    // Opened twice so a rebuild that appended instead of replacing would show six mode items;
    // mid(3, 5) takes the header, the three modes and the separator after them.
    titles();
    const QStringList afterTwoOpenings = titles();
    EXPECT_EQ(afterTwoOpenings.mid(3, 5),
              (QStringList{QStringLiteral("Mode"), QStringLiteral("Voice to Text"),
                           QStringLiteral("Clean Up"), QStringLiteral("Email"), QStringLiteral("---")}))
        << "three modes, not six";
    EXPECT_FALSE(item(QStringLiteral("Voice to Text"))->isChecked());
    EXPECT_TRUE(item(QStringLiteral("Clean Up"))->isChecked());
    EXPECT_FALSE(item(QStringLiteral("Email"))->isChecked());

    // Triggering a mode writes both the live AppState key and the stored preference.
    item(QStringLiteral("Email"))->trigger();
    EXPECT_EQ(AppState::shared().activeModeKey(), QStringLiteral("email"));
    EXPECT_EQ(PreferenceKeys::activeModeKey(), QStringLiteral("email"));
    titles();
    EXPECT_TRUE(item(QStringLiteral("Email"))->isChecked());

    // A key that matches no mode leaves every mode unchecked instead of falling back to one.
    AppState::shared().setActiveModeKey(QStringLiteral("gone"));
    titles();
    for (const char* name : {"Voice to Text", "Clean Up", "Email"})
        EXPECT_FALSE(item(QLatin1String(name))->isChecked()) << name;
}

TEST_F(StatusItemControllerTest, IncognitoFlipsThePreference) {
    titles();
    // Each trigger flips the stored preference, and the next opening shows it as the check mark.
    item(QStringLiteral("Incognito"))->trigger();
    EXPECT_TRUE(PreferenceKeys::incognitoMode());
    titles();
    EXPECT_TRUE(item(QStringLiteral("Incognito"))->isChecked());
    item(QStringLiteral("Incognito"))->trigger();
    titles();
    EXPECT_FALSE(PreferenceKeys::incognitoMode());
    EXPECT_FALSE(item(QStringLiteral("Incognito"))->isChecked());
}

// While read-aloud speaks the icon is the speaker whatever the state, and nothing pulses; when it
// stops the icon of the state in effect comes back, with its pulse.
TEST_F(StatusItemControllerTest, ReadingAloudOverridesTheStateIcon) {
    struct Row {
        const char* name;
        DictationState state;
        const char* icon;
        bool pulses;
    };
    const Row rows[] = {
        {"recording", DictationState::recording(DictationState::Clock::now()), "mark.recording", false},
        {"transcribing", DictationState::transcribing(), "mark", true},
        {"error", DictationState::error(QStringLiteral("x")), "exclamationmark.triangle", false},
        {"idle", DictationState::idle(), "mark", false},
    };
    for (const Row& row : rows) {
        AppState::shared().setDictationState(row.state);
        // Speaking is set after the state, so the speaker icon overrides whatever the state chose.
        m_readAloud.setSpeaking(true);
        EXPECT_EQ(m_controller->iconName(), QStringLiteral("speaker.wave.2")) << row.name;
        EXPECT_FALSE(m_controller->isPulsing()) << row.name;
        // Index 1 is the read-aloud item, whose label follows speaking rather than the dictation
        // state.
        EXPECT_EQ(titles().at(1), QStringLiteral("Stop Reading")) << row.name;

        // A state change while speaking keeps the speaker.
        AppState::shared().setDictationState(row.state);
        EXPECT_EQ(m_controller->iconName(), QStringLiteral("speaker.wave.2")) << row.name;

        // When speaking stops, the current state's icon and pulse come back, at full alpha since
        // nothing dimmed while speaking.
        m_readAloud.setSpeaking(false);
        EXPECT_EQ(m_controller->iconName(), QLatin1String(row.icon)) << row.name;
        EXPECT_EQ(m_controller->isPulsing(), row.pulses) << row.name;
        EXPECT_EQ(m_controller->alpha(), 1.0) << row.name;
        EXPECT_EQ(titles().at(1), QStringLiteral("Read Selection Aloud")) << row.name;
    }
}

TEST_F(StatusItemControllerTest, TheReadAloudItemTogglesReadAloud) {
    titles();
    // Both labels of the item call toggle; the counters show stop is never called from the menu.
    item(QStringLiteral("Read Selection Aloud"))->trigger();
    EXPECT_EQ(m_readAloud.toggles, 1);
    m_readAloud.setSpeaking(true);
    titles();
    item(QStringLiteral("Stop Reading"))->trigger();
    EXPECT_EQ(m_readAloud.toggles, 2);
    EXPECT_EQ(m_readAloud.stops, 0) << "the item toggles; stopping alone is Escape's";
}

// With nothing to read (no selection, no clipboard text) the item starts no speech: the menu keeps
// offering to read and the icon never shows speaking.
TEST_F(StatusItemControllerTest, ReadingNothingNeverSpeaks) {
    // Built without the fake, so it uses the service that Services::readAloud returns, which is
    // what the assertions below query.
    StatusItemController controller(AppState::shared());
    controller.menuNeedsUpdate();
    for (QAction* action : controller.menu()->actions())
        if (action->text() == QLatin1String("Read Selection Aloud"))
            action->trigger();
    EXPECT_FALSE(Services::readAloud().isSpeaking());
    controller.menuNeedsUpdate();
    // Index 1 keeps its read label because no speech started.
    EXPECT_EQ(controller.menu()->actions().at(1)->text(), QStringLiteral("Read Selection Aloud"));
    EXPECT_NE(controller.iconName(), QStringLiteral("speaker.wave.2"));
    // The refusal's error clears itself after a while; wait for it, so no timer outlives the test.
    EXPECT_TRUE(
        waitFor([] { return AppState::shared().dictationState().is(DictationState::Kind::idle); }, 5000));
}

// Tray hosts draw the icon as given: light where the panel is dark (GNOME's always is, or a dark
// desktop scheme), dark elsewhere, whatever the application's own appearance.
TEST_F(StatusItemControllerTest, TheIconIsLightOnGnomeOrADarkDesktopElseDark) {
    // The two foregrounds that trayForeground can return.
    const QColor light(0xF2, 0xF2, 0xF2);
    const QColor dark(0x20, 0x20, 0x20);
    struct Row {
        const char* desktop;
        bool desktopDark;
        QColor expected;
    };
    // The desktop name may list several desktops separated by colons; a listed GNOME gives light
    // whatever the flag, otherwise the dark flag decides, and an empty name also follows the flag.
    const Row rows[] = {
        {"GNOME", false, light}, {"ubuntu:GNOME", false, light},
        {"KDE", false, dark},    {"KDE", true, light},
        {"XFCE", false, dark},   {"", false, dark},
        {"", true, light},       {"GNOME-Flashback:GNOME", false, light},
    };
    for (const Row& row : rows)
        EXPECT_EQ(StatusItemController::trayForeground(QLatin1String(row.desktop), row.desktopDark),
                  row.expected)
            << row.desktop << " dark=" << row.desktopDark;

    // The drawn icon follows the desktop's scheme, not the application's appearance.
    const QByteArray desktop = qgetenv("XDG_CURRENT_DESKTOP");
    // With KDE the dark flag alone decides, and a dark application appearance must not turn the
    // icon light.
    qputenv("XDG_CURRENT_DESKTOP", "KDE");
    Preferences::standard().set(QStringLiteral("appearance"), "dark");
    const QColor onLight = strongest(m_controller->iconImage(32));
    EXPECT_EQ(onLight.rgb(), dark.rgb());
    // setDesktopDark changes the drawn colour with no change of dictation state.
    m_controller->setDesktopDark(true);
    const QColor onDark = strongest(m_controller->iconImage(32));
    EXPECT_EQ(onDark.rgb(), light.rgb());
    // The error symbol is drawn in the same foreground as the mark.
    AppState::shared().setDictationState(DictationState::error(QStringLiteral("x")));
    EXPECT_EQ(strongest(m_controller->iconImage(32)).rgb(), light.rgb()) << "symbols too";
    // Puts back the value read before the test, so later tests see the original desktop.
    qputenv("XDG_CURRENT_DESKTOP", desktop);
}
