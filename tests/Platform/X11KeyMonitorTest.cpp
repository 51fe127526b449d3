#include "Harness/X11Session.h"
#include "Platform/KeyInjector.h"
#include "Platform/KeyMonitor.h"
#include "Platform/KeyboardPlatform.h"

#include <QTest>
#include <gtest/gtest.h>

using Reports = std::vector<std::string>;

class X11KeyMonitorTest : public X11TestEnvironment {
protected:
    void SetUp() override {
        X11TestEnvironment::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        KeyMonitor* monitor = platform->monitor();
        QObject::connect(monitor, &KeyMonitor::modifiersChanged, [this](KeyModifiers held, bool altKey) {
            std::string line = "mods";
            if (held & KeyModifier::control)
                line += " ctrl";
            if (held & KeyModifier::alt)
                line += " alt";
            if (held & KeyModifier::shift)
                line += " shift";
            if (held & KeyModifier::super)
                line += " super";
            reports.push_back(line + (altKey ? " (alt key)" : ""));
        });
        QObject::connect(monitor, &KeyMonitor::keyPressed,
                         [this](bool escape) { reports.push_back(escape ? "escape" : "key"); });
        monitor->start();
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

TEST_F(X11KeyMonitorTest, AStoppedMonitorReportsNothing) {
    platform->monitor()->stop();
    reports.clear();
    xdotool({QStringLiteral("key"), QStringLiteral("alt+q")});
    QTest::qWait(300);
    EXPECT_EQ(reports, Reports{});
}
