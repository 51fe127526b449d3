#include "Platform/X11KeyMonitor.h"
#include "Harness/X11Session.h"
#include "Platform/GlobalShortcuts.h"
#include "Platform/KeyInjector.h"
#include "Platform/KeyMonitor.h"
#include "Platform/KeyboardPlatform.h"
#include "Platform/X11Connection.h"

#include <QTest>
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

using Reports = std::vector<std::string>;

class X11KeyMonitorTest : public X11TestEnvironment {
protected:
    void SetUp() override {
        X11TestEnvironment::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        KeyMonitor* monitor = platform->monitor();
        QObject::connect(monitor, &KeyMonitor::modifiersChanged,
                         [this](KeyModifiers held, bool altKey) { report(reports, held, altKey); });
        QObject::connect(monitor, &KeyMonitor::keyPressed,
                         [this](bool escape) { reports.push_back(escape ? "escape" : "key"); });
        monitor->start();
    }
    static void report(Reports& into, KeyModifiers held, bool altKey) {
        std::string line = "mods";
        if (held & KeyModifier::control)
            line += " ctrl";
        if (held & KeyModifier::alt)
            line += " alt";
        if (held & KeyModifier::shift)
            line += " shift";
        if (held & KeyModifier::super)
            line += " super";
        into.push_back(line + (altKey ? " (alt key)" : ""));
    }
    Reports reportsOf(const QStringList& xdotoolArguments, size_t expected) {
        reports.clear();
        xdotool(xdotoolArguments);
        (void)QTest::qWaitFor([&] { return reports.size() >= expected; }, 3000);
        QTest::qWait(100);
        return reports;
    }

    Reports reports;
};

TEST_F(X11KeyMonitorTest, EveryKeyOfTheSessionIsReported) {
    struct Row {
        const char* name;
        QStringList keys;
        Reports expected;
    };
    auto keys = [](const char* text) { return QString::fromLatin1(text).split(QLatin1Char(' ')); };
    const std::vector<Row> rows{
        {"left Alt alone", keys("keydown Alt_L keyup Alt_L"), {"mods alt (alt key)", "mods (alt key)"}},
        // xdotool holds left Alt around its right Alt press: both Alt keys, one released.
        {"right Alt alone",
         keys("keydown Alt_R keyup Alt_R"),
         {"mods alt (alt key)", "mods alt (alt key)", "mods alt (alt key)", "mods (alt key)"}},
        {"Alt+q", keys("key alt+q"), {"mods alt (alt key)", "key", "mods (alt key)"}},
        {"Alt pressed while Shift is down",
         keys("keydown Shift_L keydown Alt_L keyup Alt_L keyup Shift_L"),
         {"mods shift", "mods alt shift (alt key)", "mods shift (alt key)", "mods"}},
        {"Escape", keys("key Escape"), {"escape"}},
        {"a click while Alt is held",
         keys("keydown Alt_L click 1 keyup Alt_L"),
         {"mods alt (alt key)", "key", "mods (alt key)"}},
        {"a click without Alt", keys("click 1"), {}},
        {"Ctrl tapped by another tool", keys("key ctrl"), {"mods ctrl", "mods"}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(reportsOf(row.keys, row.expected.size()), row.expected) << row.name;
}

// Our own keystrokes come back through the same raw events; they are skipped once each.
TEST_F(X11KeyMonitorTest, OurOwnKeystrokesAreNotReported) {
    reports.clear();
    ASSERT_TRUE(platform->injector()->send(KeyChord::controlV));
    ASSERT_TRUE(platform->injector()->send(KeyChord::controlTap));
    QTest::qWait(300);
    EXPECT_EQ(reports, Reports{});
    EXPECT_EQ(reportsOf({QStringLiteral("key"), QStringLiteral("ctrl")}, 2), (Reports{"mods ctrl", "mods"}))
        << "the same key from the user still counts";
}

TEST_F(X11KeyMonitorTest, AltHeldIsKnownAndOurControlTapLeavesItDown) {
    xdotool({QStringLiteral("keydown"), QStringLiteral("Alt_L")});
    (void)QTest::qWaitFor([&] { return platform->monitor()->isAltHeld(); }, 2000);
    EXPECT_TRUE(platform->monitor()->isAltHeld());
    reports.clear();
    ASSERT_TRUE(platform->injector()->send(KeyChord::controlTap));
    QTest::qWait(200);
    EXPECT_TRUE(platform->monitor()->isAltHeld());
    EXPECT_EQ(reports, Reports{});
    xdotool({QStringLiteral("keyup"), QStringLiteral("Alt_L")});
    (void)QTest::qWaitFor([&] { return !platform->monitor()->isAltHeld(); }, 2000);
    EXPECT_FALSE(platform->monitor()->isAltHeld());
}

// Our keystrokes and the user's interleave at the server. xdotool types through the same XTEST
// keyboard as our injector, so on a connection told to expect them its keys stand in for ours.
TEST_F(X11KeyMonitorTest, KeysOfOursBetweenTheUsersChangeNothingTheUserHolds) {
    struct Transition {
        xcb_keysym_t key;
        bool press;
    };
    struct Row {
        const char* name;
        std::vector<Transition> ours;
        const char* keys; // after the user's Alt press: ours and the user's interleaved
        Reports expected;
    };
    const std::vector<Row> rows{
        {"our Control tap still down when Alt is let go",
         {{XKB_KEY_Control_L, true}, {XKB_KEY_Control_L, false}},
         "keydown ctrl keyup Alt_L keyup ctrl",
         {"mods alt (alt key)", "mods (alt key)"}},
        {"Alt lifted and put back around a paste, then let go",
         {{XKB_KEY_Alt_L, false}, {XKB_KEY_Alt_L, true}},
         "keyup Alt_L keydown Alt_L keyup Alt_L",
         {"mods alt (alt key)", "mods (alt key)"}},
    };
    for (const Row& row : rows) {
        std::unique_ptr<X11Connection> connection = X11Connection::open();
        ASSERT_TRUE(connection);
        X11KeyMonitor monitor(*connection);
        Reports seen;
        QObject::connect(&monitor, &KeyMonitor::modifiersChanged,
                         [&seen](KeyModifiers held, bool altKey) { report(seen, held, altKey); });
        monitor.start();
        xdotool({QStringLiteral("keydown"), QStringLiteral("Alt_L")});
        ASSERT_TRUE(QTest::qWaitFor([&] { return !seen.empty(); }, 3000)) << row.name;
        for (const Transition& transition : row.ours)
            connection->noteInjected(connection->keycodesFor(transition.key).front(), transition.press);
        xdotool(QString::fromLatin1(row.keys).split(QLatin1Char(' ')));
        (void)QTest::qWaitFor([&] { return seen.size() >= row.expected.size(); }, 3000);
        QTest::qWait(200);
        EXPECT_EQ(seen, row.expected) << row.name;
        EXPECT_FALSE(monitor.isAltHeld()) << row.name;
    }
}

// While one of our own shortcuts is down, the keyboard is grabbed by this very program, and the
// server sends a grabbing client no raw events of its own. Keys let go under that grab, in any
// order, must still reach the held set, or a later Alt alone looks like a chord.
TEST_F(X11KeyMonitorTest, ReleasesUnderOurOwnShortcutsGrabAreSeen) {
    ASSERT_TRUE(platform->shortcuts()->grab(Shortcut::fromText(QStringLiteral("Ctrl+Alt+space")).value()));
    struct Row {
        const char* name;
        const char* keys;
    };
    const std::vector<Row> rows{
        {"Ctrl and Alt let go before Space",
         "keydown ctrl keydown Alt_L keydown space keyup ctrl keyup Alt_L "
         "keyup space"},
        {"Space let go first", "keydown ctrl keydown Alt_L keydown space keyup space keyup Alt_L keyup ctrl"},
        {"Alt let go before Space, then Ctrl",
         "keydown ctrl keydown Alt_L keydown space keyup Alt_L keyup space keyup ctrl"},
    };
    // The last report names no modifier held, whichever key was let go last.
    const auto allUp = [this] {
        return !reports.empty() && (reports.back() == "mods" || reports.back() == "mods (alt key)");
    };
    for (const Row& row : rows) {
        reports.clear();
        xdotool(QString::fromLatin1(row.keys).split(QLatin1Char(' ')));
        (void)QTest::qWaitFor(allUp, 3000);
        QTest::qWait(100);
        EXPECT_TRUE(allUp()) << row.name << ": " << (reports.empty() ? "no report" : reports.back());
        EXPECT_FALSE(platform->monitor()->isAltHeld()) << row.name;
        // Alt alone afterwards is Alt alone again.
        EXPECT_EQ(reportsOf(QString::fromLatin1("keydown Alt_L keyup Alt_L").split(QLatin1Char(' ')), 2),
                  (Reports{"mods alt (alt key)", "mods (alt key)"}))
            << row.name;
    }
}

TEST_F(X11KeyMonitorTest, AStoppedMonitorReportsNothing) {
    platform->monitor()->stop();
    reports.clear();
    xdotool({QStringLiteral("key"), QStringLiteral("alt+q")});
    QTest::qWait(300);
    EXPECT_EQ(reports, Reports{});
}
