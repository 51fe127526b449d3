// Whole takes as the user makes them: xdotool presses the real keys on the test display, the key
// handling calls the application's gestures, the take records from a pipe microphone on the test
// PulseAudio server, and the real paste types the transcript into the TextTarget window.
#include "Agent/AgentBridge.h"
#include "Agent/AgentFiles.h"
#include "App/AppHotkeyGestures.h"
#include "Engine/HotkeyManager.h"
#include "Engine/Paster.h"
#include "Harness/X11Session.h"
#include "Platform/KeyMonitor.h"
#include "Platform/KeyboardPlatform.h"
#include "ServerTake.h"
#include "Support/Async.h"
#include "Support/AtomicFile.h"

#include <QTest>
#include <thread>

namespace {

using Kind = DictationState::Kind;
using namespace std::chrono_literals;

class TakeX11Test : public X11TestEnvironment {
protected:
    void SetUp() override {
        X11TestEnvironment::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        SKIP_WITHOUT_PULSE_SERVER();
        Paster::useBackends(
            {platform->clipboard(), platform->injector(), platform->frontWindow(), platform->trust()});
        take = std::make_unique<ServerTake>();
        ASSERT_TRUE(take->isReady());
        gestures = std::make_unique<AppHotkeyGestures>(*take->controller, AgentBridge::shared());
        HotkeyManager::install({platform->shortcuts(), platform->monitor(), platform->injector(),
                                platform->trust(), gestures.get()});
    }
    void TearDown() override {
        HotkeyManager::uninstall();
        take.reset();
        gestures.reset();
        X11TestEnvironment::TearDown();
    }

    static QStringList keys(const QString& text) { return text.split(QLatin1Char(' ')); }

    std::unique_ptr<ServerTake> take;
    std::unique_ptr<AppHotkeyGestures> gestures;
};

TEST_F(TakeX11Test, TheToggleShortcutTypesTheTakeIntoTheWindowAndSavesIt) {
    TextTarget target;
    ASSERT_TRUE(target.isReady());
    xdotool(keys(QStringLiteral("key ctrl+alt+space")));
    ASSERT_TRUE(ServerTake::waitFor(Kind::recording));
    ASSERT_TRUE(take->speak(1.0));
    xdotool(keys(QStringLiteral("key ctrl+alt+space")));
    EXPECT_TRUE(target.waitForLine(QStringLiteral("text Hello there")));
    EXPECT_TRUE(target.log().contains(QStringLiteral("key Ctrl+V")));
    ASSERT_TRUE(ServerTake::waitFor(Kind::idle));
    EXPECT_EQ(take->shownStates(), (std::vector<Kind>{Kind::loadingModel, Kind::recording, Kind::transcribing,
                                                      Kind::pasted, Kind::idle}));
    ServerTake::expectOneDeliveredTake(QStringLiteral("hello there"), QStringLiteral("Hello there"));
}

// Alt held alone, with the model warm. A row that speaks holds Alt for about a second while the
// tone plays; the others press and release in one xdotool run, so the hold is as short as asked.
TEST_F(TakeX11Test, AltHeldAloneTakesOnlyWhenHeldLongEnough) {
    struct Row {
        const char* name;
        const char* key;
        bool menuBar;
        double armDelay;
        double holdSeconds;
        bool speaks;
        std::vector<Kind> states;
        bool typed;
    };
    const std::vector<Row> rows{
        {"left Alt held 1 s",
         "Alt_L",
         false,
         0.15,
         1.0,
         true,
         {Kind::recording, Kind::transcribing, Kind::pasted, Kind::idle},
         true},
        {"right Alt, window with a menu bar",
         "Alt_R",
         true,
         0.15,
         1.0,
         true,
         {Kind::recording, Kind::transcribing, Kind::pasted, Kind::idle},
         true},
        // The release inside the arm delay only puts back the idle state.
        {"a 0.05 s tap starts nothing", "Alt_L", false, 0.15, 0.05, false, {Kind::idle}, false},
        {"no arm delay: a 0.1 s hold is discarded",
         "Alt_L",
         false,
         0.0,
         0.1,
         false,
         {Kind::recording, Kind::idle},
         false},
    };
    take->warm();
    // Counts the Alt releases the key handling has acted on: noted by a queued call, so it comes
    // after the gesture the handling posted for the same release.
    auto releases = std::make_shared<int>(0);
    QObject listening;
    QObject::connect(platform->monitor(), &KeyMonitor::modifiersChanged, &listening,
                     [releases](KeyModifiers held, bool) {
                         if (!held)
                             Async::postToMain([releases] { ++*releases; });
                     });
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Preferences::standard().set(QLatin1String(PreferenceKeys::holdOptionArmDelayKey), row.armDelay);
        TextTarget target({.menuBar = row.menuBar});
        ASSERT_TRUE(target.isReady());
        take->states->clear();
        const QString key = QLatin1String(row.key);
        const int releasesBefore = *releases;
        if (row.speaks) {
            const auto pressed = std::chrono::steady_clock::now();
            xdotool({QStringLiteral("keydown"), key});
            ASSERT_TRUE(ServerTake::waitFor(Kind::recording));
            ASSERT_TRUE(take->speak(0.5));
            std::this_thread::sleep_until(pressed + std::chrono::duration<double>(row.holdSeconds));
            xdotool({QStringLiteral("keyup"), key});
        } else {
            xdotool({QStringLiteral("keydown"), key, QStringLiteral("sleep"),
                     QString::number(row.holdSeconds), QStringLiteral("keyup"), key});
        }
        if (row.typed) {
            EXPECT_TRUE(target.waitForLine(QStringLiteral("text Hello there")));
            EXPECT_FALSE(target.log().contains(QStringLiteral("menu")));
        }
        // The release has reached the controller; then the take, or the start it cut short, ends.
        ASSERT_TRUE(waitUntil([&] { return *releases > releasesBefore; }));
        ASSERT_TRUE(ServerTake::waitFor(Kind::idle));
        EXPECT_TRUE(waitUntil([&] { return !take->controller->hasRunningWork(); }));
        EXPECT_EQ(take->shownStates(), row.states);
        EXPECT_EQ(target.log().contains(QStringLiteral("text Hello there")), row.typed);
        EXPECT_EQ(take->controller->session(), std::nullopt);
    }
    // Only the two spoken takes were kept.
    EXPECT_EQ(ServerTake::takeFolders().size(), 2u);
}

// A hold-Alt take becomes a toggle take when the toggle shortcut is pressed mid-sentence: it
// keeps every word, however the chord is let go, and Alt alone starts the next take afterwards.
TEST_F(TakeX11Test, TheToggleShortcutMidSentenceKeepsTheHoldAltTakeGoing) {
    take->warm();
    TextTarget target;
    ASSERT_TRUE(target.isReady());

    xdotool(keys(QStringLiteral("keydown Alt_L")));
    ASSERT_TRUE(ServerTake::waitFor(Kind::recording));
    ASSERT_TRUE(take->speak(0.6));
    // Ctrl and Alt let go before Space: the order whose releases the grab used to hide.
    xdotool(keys(QStringLiteral("keydown ctrl keydown space keyup ctrl keyup Alt_L keyup space")));
    ASSERT_TRUE(
        waitUntil([&] { return take->controller->session() == DictationController::Session::toggle; }));
    QTest::qWait(200);
    EXPECT_EQ(ServerTake::kind(), Kind::recording) << "the chord and the Alt release end nothing";
    ASSERT_TRUE(take->speak(0.6));
    xdotool(keys(QStringLiteral("key ctrl+alt+space")));
    EXPECT_TRUE(target.waitForLine(QStringLiteral("text Hello there")));
    ASSERT_TRUE(ServerTake::waitFor(Kind::idle));
    EXPECT_EQ(take->shownStates(),
              (std::vector<Kind>{Kind::recording, Kind::transcribing, Kind::pasted, Kind::idle}));
    const auto folders = ServerTake::takeFolders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_GE(TakeFiles::readMeta(folders.front()).duration, 1.2) << "both halves of the sentence";

    take->states->clear();
    const auto pressed = std::chrono::steady_clock::now();
    xdotool(keys(QStringLiteral("keydown Alt_L")));
    EXPECT_TRUE(ServerTake::waitFor(Kind::recording)) << "Alt alone starts the next take";
    ASSERT_TRUE(take->speak(0.5));
    // The pipe microphone delivers faster than real time; the hold lasts as long as a spoken one.
    std::this_thread::sleep_until(pressed + 1s);
    xdotool(keys(QStringLiteral("keyup Alt_L")));
    ASSERT_TRUE(waitUntil([&] { return ServerTake::takeFolders().size() == 2; }));
    ASSERT_TRUE(ServerTake::waitFor(Kind::idle));
    EXPECT_EQ(take->shownStates(),
              (std::vector<Kind>{Kind::recording, Kind::transcribing, Kind::pasted, Kind::idle}));
}

// The toggle shortcut pressed while Alt is down but still inside the arm delay: the pending
// hold-Alt start gives way to a toggle take that starts at once and outlives the Alt release.
TEST_F(TakeX11Test, TheToggleShortcutInsideTheArmDelayStartsAToggleTakeAtOnce) {
    take->warm();
    Preferences::standard().set(QLatin1String(PreferenceKeys::holdOptionArmDelayKey), 1.0);
    TextTarget target;
    ASSERT_TRUE(target.isReady());

    const auto pressed = std::chrono::steady_clock::now();
    xdotool(
        keys(QStringLiteral("keydown Alt_L keydown ctrl keydown space keyup space keyup ctrl keyup Alt_L")));
    ASSERT_TRUE(ServerTake::waitFor(Kind::recording));
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 1s) << "no arm delay";
    EXPECT_EQ(take->controller->session(), DictationController::Session::toggle);
    ASSERT_TRUE(take->speak(0.5));
    EXPECT_EQ(ServerTake::kind(), Kind::recording) << "the Alt release leaves a toggle take running";
    xdotool(keys(QStringLiteral("key ctrl+alt+space")));
    EXPECT_TRUE(target.waitForLine(QStringLiteral("text Hello there")));
    ASSERT_TRUE(ServerTake::waitFor(Kind::idle));
    // The idle first is the cancel of the pending hold-Alt start.
    EXPECT_EQ(take->shownStates(),
              (std::vector<Kind>{Kind::idle, Kind::recording, Kind::transcribing, Kind::pasted, Kind::idle}));
    EXPECT_EQ(ServerTake::takeFolders().size(), 1u);
}

// One Escape reaches the newest pending card (it yields: the helper gets no answer) and the take
// through the application's gestures. (Its stop of a reading under way: ReadAloudX11Test.)
TEST_F(TakeX11Test, EscapeYieldsTheNewestCardAndCancelsTheTake) {
    AgentBridge::shared().start();
    const std::string id = AgentFiles::newRequestId();
    const nlohmann::json question = {{"hook_event_name", "PreToolUse"},
                                     {"tool_name", "ExitPlanMode"},
                                     {"tool_input", {{"plan", "1. refactor"}}},
                                     {"cwd", "/work/alpha"}};
    std::filesystem::create_directories(Paths::inboxFolder());
    ASSERT_TRUE(AtomicFile::write(Paths::inboxFolder() / (id + ".json"), question.dump()));
    ASSERT_TRUE(waitUntil([] { return AgentBridge::shared().pending().size() == 1; }));

    TextTarget target;
    ASSERT_TRUE(target.isReady());
    xdotool(keys(QStringLiteral("key ctrl+alt+space")));
    ASSERT_TRUE(ServerTake::waitFor(Kind::recording));
    ASSERT_TRUE(take->speak(0.5));
    xdotool(keys(QStringLiteral("key Escape")));
    ASSERT_TRUE(ServerTake::waitFor(Kind::idle));
    EXPECT_TRUE(AgentBridge::shared().pending().empty());
    EXPECT_EQ(readText(AgentFiles::responseFile(Paths::agentFolder(), id)), "");
    EXPECT_TRUE(ServerTake::takeFolders().empty());
    EXPECT_EQ(take->runtime->transcriptions, 0);
    AgentBridge::shared().stop();
}

} // namespace
