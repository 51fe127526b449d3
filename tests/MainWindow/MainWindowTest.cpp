/*
 * Checks the main window's placement rule and the lifecycle of its single shared window. The
 * helpers recenteredOrigin and offScreenLine are tested alone with fixed screen rectangles. The
 * fixture tests drive the static MainWindow::show, window, destroy and savedFrame calls against a
 * FakeWindowSystem that records taskbar flags and activations. A frame is stored in preferences
 * under MainWindow::frameKey, so a test writes that key before show and reads savedFrame after
 * moves, hides and destroy. Each fixture test starts with onboarding marked done and ends by
 * destroying the window and clearing the hide callback, so neither outlives its test.
 */
#include "MainWindow/MainWindow.h"
#include "Harness/TestEnvironment.h"
#include "MainWindow/MainWindowView.h"
#include "Platform/FakeWindowSystem.h"
#include "State/AppState.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"
#include "UI/MainWindowCloser.h"

#include <QApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// A frame that still meets some screen gives nullopt and stays where it is; otherwise the origin
// centres it in the home rectangle, clamped to home's left and top edges. For an off-screen
// 980x640 frame: x = (1600 - 980) / 2 = 310, y = 30 + (970 - 640) / 2 = 195.
TEST(RecenteredOrigin, PlacementRule) {
    // Two screens side by side; the first has a 30-point panel on top that is not work area.
    const QRectF left(0, 30, 1600, 970);
    const QRectF right(1600, 0, 1280, 1024);
    const QList<QRectF> screens{left, right};
    struct Row {
        const char* name;
        QRectF frame;
        std::optional<QPoint> expected;
    };
    // The edge-only frame spans x -980 to 0 and shares only the line x = 0 with the first screen,
    // which does not count as on-screen. The panel-strip frame lies at y 0 to 20, above home's top
    // of 30, so it is recentred to (600, 30 + (970 - 20) / 2 = 505). An oversized side is pinned
    // to home's edge: width 2000 over 1600 gives x = 0.
    const Row rows[] = {
        {"on the first screen", {100, 100, 980, 640}, std::nullopt},
        {"partly on the second screen", {2800, 900, 980, 640}, std::nullopt},
        {"on a display that is gone", {3000, 2000, 980, 640}, QPoint(310, 195)},
        {"only in the panel strip", {100, 0, 400, 20}, QPoint(600, 505)},
        {"touching an edge only", {-980, 100, 980, 640}, QPoint(310, 195)},
        {"wider than home", {5000, 100, 2000, 500}, QPoint(0, 265)},
        // Taller than home: its top (title bar, close button) at home's top, not above it.
        {"taller than home", {5000, 100, 600, 1200}, QPoint(500, 30)},
        {"wider and taller", {-5000, -5000, 2000, 1200}, QPoint(0, 30)},
    };
    for (const Row& row : rows) {
        const auto origin = MainWindowCloser::recenteredOrigin(row.frame, screens, left);
        EXPECT_EQ(origin, row.expected) << row.name;
    }
    // With an empty screen list no frame can meet a screen, so the result is always recentred; the
    // fixture relies on this to compute the first-show frame.
    EXPECT_EQ(MainWindowCloser::recenteredOrigin({5000, 0, 980, 640}, {}, left), QPoint(310, 195))
        << "with no screen rectangles nothing holds the window";
}

TEST(RecenteredOrigin, LogLineTruncatesTowardsZero) {
    // Coordinates are truncated, not rounded: 2200.7 gives 2200, -10.7 gives -10 and -0.5 gives 0
    // rather than -1.
    EXPECT_EQ(MainWindowCloser::offScreenLine({2200.7, 300.2}),
              QStringLiteral("main window restored off every display at 2200,300 — recentered"));
    EXPECT_EQ(MainWindowCloser::offScreenLine({-10.7, -0.5}),
              QStringLiteral("main window restored off every display at -10,0 — recentered"));
}

class MainWindowTest : public TestEnvironment {
protected:
    // These tests are about the shell, which shows once the first-run flow is done.
    void SetUp() override {
        TestEnvironment::SetUp();
        Preferences::standard().set(QLatin1String(PreferenceKeys::hasCompletedOnboardingKey), true);
    }
    void TearDown() override {
        // Destroying the window and clearing the hide callback stop this test's static state
        // reaching the next one; otherwise a callback capturing a finished test's local would
        // still run on later hides.
        MainWindow::destroy();
        MainWindow::setOnHide({});
        TestEnvironment::TearDown();
    }
    static QRect workArea() { return QGuiApplication::primaryScreen()->availableGeometry(); }
    // Passing no screens forces recenteredOrigin to place the default 980x640 frame, so this is
    // where a window without a usable saved frame must appear.
    static QRect expectedFirstFrame() {
        const QPoint origin =
            *MainWindowCloser::recenteredOrigin(QRectF(0, 0, 980, 640), {}, QRectF(workArea()));
        return {origin, QSize(980, 640)};
    }
    static void setFrame(const Preferences::Json& value) {
        Preferences::standard().set(QLatin1String(MainWindow::frameKey), value);
    }
    // Lives for the whole test and records each window's skip-taskbar flag and each activation for
    // the assertions.
    FakeWindowSystem windowSystem;
};

TEST_F(MainWindowTest, FirstShowIsCentredInTheWorkArea) {
    MainWindow::show();
    MainWindow* window = MainWindow::window();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->geometry(), expectedFirstFrame());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Corvalen"));
    EXPECT_EQ(window->windowRole(), QStringLiteral("main"));
    // The effective minimum width is the larger of the size hint and any set minimum, and it must
    // be at least 760.
    EXPECT_EQ(window->minimumSizeHint().expandedTo(window->minimumSize()).width() >= 760, true);
    EXPECT_EQ(windowSystem.skipTaskbar.value(window), true) << "tray-only by default";
    EXPECT_EQ(windowSystem.activated.size(), 1);
}

TEST_F(MainWindowTest, FrameIsKeptAcrossWindows) {
    MainWindow::show();
    const QRect moved(workArea().topLeft() + QPoint(20, 10), QSize(770, 530));
    MainWindow::window()->setGeometry(moved);
    // Saved half a second after the last move.
    EXPECT_TRUE(waitFor([] { return MainWindow::savedFrame().has_value(); }, 3000));
    EXPECT_EQ(MainWindow::savedFrame(), moved);
    // A fresh window must read the saved frame back from preferences.
    MainWindow::destroy();
    MainWindow::show();
    EXPECT_EQ(MainWindow::window()->geometry(), moved);
}

TEST_F(MainWindowTest, FrameIsSavedAtHideAndQuit) {
    MainWindow::show();
    const QRect moved(workArea().topLeft() + QPoint(10, 10), QSize(800, 560));
    MainWindow::window()->setGeometry(moved);
    MainWindow::window()->close();
    EXPECT_EQ(MainWindow::savedFrame(), moved) << "at once, not after the delay";
    // This second move gets no time for the delayed save, so only destroy can have written it.
    MainWindow::window()->setGeometry(QRect(moved.topLeft() + QPoint(5, 5), moved.size()));
    MainWindow::destroy();
    EXPECT_EQ(MainWindow::savedFrame(), QRect(moved.topLeft() + QPoint(5, 5), moved.size()));
}

TEST_F(MainWindowTest, BadSavedFramesAreIgnored) {
    const struct {
        const char* name;
        Preferences::Json value;
    } rows[] = {
        {"not an object", Preferences::Json::array({1, 2, 3, 4})},
        {"text number", {{"x", "10"}, {"y", 10}, {"width", 900}, {"height", 600}}},
        {"fraction", {{"x", 10.5}, {"y", 10}, {"width", 900}, {"height", 600}}},
        {"missing height", {{"x", 10}, {"y", 10}, {"width", 900}}},
        {"zero width", {{"x", 10}, {"y", 10}, {"width", 0}, {"height", 600}}},
        {"negative height", {{"x", 10}, {"y", 10}, {"width", 900}, {"height", -5}}},
        {"absurd", {{"x", 10}, {"y", 1e12}, {"width", 900}, {"height", 600}}},
        {"null", nullptr},
    };
    // Each row stores a bad value, checks that savedFrame and show both reject it, then removes
    // the key so the next row starts with no frame.
    for (const auto& row : rows) {
        setFrame(row.value);
        EXPECT_FALSE(MainWindow::savedFrame()) << row.name;
        MainWindow::show();
        EXPECT_EQ(MainWindow::window()->geometry(), expectedFirstFrame()) << row.name;
        MainWindow::destroy();
        Preferences::standard().remove(QLatin1String(MainWindow::frameKey));
    }
}

TEST_F(MainWindowTest, SavedFrameOffEveryScreenIsRecentredAndLogged) {
    clearAppLog();
    // 30000,20000 lies off the primary screen, and the log line carries that stored integer
    // origin.
    setFrame({{"x", 30000}, {"y", 20000}, {"width", 980}, {"height", 640}});
    MainWindow::show();
    EXPECT_EQ(MainWindow::window()->geometry(), expectedFirstFrame());
    EXPECT_NE(appLog().find("main window restored off every display at 30000,20000 — recentered"),
              std::string::npos);
}

// The window manager does not move a hidden window when a display goes away; each show of the
// hidden window checks again.
TEST_F(MainWindowTest, HiddenWindowMovedOffScreenComesBack) {
    MainWindow::show();
    MainWindow* window = MainWindow::window();
    window->close();
    EXPECT_FALSE(window->isVisible());
    // Moved while hidden, so only the next show can notice it; the 900x600 size must survive the
    // recentring.
    window->setGeometry(QRect(QPoint(40000, 40000), QSize(900, 600)));
    clearAppLog();
    MainWindow::show();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->geometry().intersects(workArea()));
    EXPECT_EQ(window->size(), QSize(900, 600));
    EXPECT_NE(appLog().find("at 40000,40000 — recentered"), std::string::npos);
}

TEST_F(MainWindowTest, CloseHidesAndReportsEachHide) {
    int hides = 0;
    // Counts hides; TearDown clears this callback.
    MainWindow::setOnHide([&] { ++hides; });
    MainWindow::show(SidebarSection::help);
    MainWindow* window = MainWindow::window();
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(MainWindow::window(), window) << "never destroyed";
    EXPECT_EQ(hides, 1);
    MainWindow::show();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(AppState::shared().mainSection(), SidebarSection::help) << "the page state comes back";
    window->close();
    EXPECT_EQ(hides, 2);
}

TEST_F(MainWindowTest, ShowWithTheCurrentSectionAssignsNothing) {
    AppState::shared().setMainSection(SidebarSection::help);
    // The spy counts emissions, so showing the section that is already current must skip the
    // assignment rather than emit again.
    QSignalSpy changes(&AppState::shared(), &AppState::mainSectionChanged);
    MainWindow::show(SidebarSection::help);
    EXPECT_EQ(changes.count(), 0);
    MainWindow::show(SidebarSection::settings);
    EXPECT_EQ(changes.count(), 1);
}

TEST_F(MainWindowTest, ShowUnminimises) {
    MainWindow::show();
    MainWindow* window = MainWindow::window();
    window->showMinimized();
    MainWindow::show();
    EXPECT_FALSE(window->isMinimized());
}

TEST_F(MainWindowTest, CtrlWHides) {
    MainWindow::show();
    MainWindow* window = MainWindow::window();
    // The shortcut only reaches an active window, so the test waits for activation before pressing
    // Ctrl+W.
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(window->isVisible());
}

TEST_F(MainWindowTest, TaskbarEntryFollowsThePreferenceAtOnce) {
    MainWindow::show();
    MainWindow* window = MainWindow::window();
    EXPECT_TRUE(windowSystem.skipTaskbar.value(window));
    // The preference is written directly, and the window's taskbar flag must flip without a
    // reshow.
    Preferences::standard().set(QStringLiteral("showApplicationInDock"), true);
    EXPECT_FALSE(windowSystem.skipTaskbar.value(window)) << "while shown";
    Preferences::standard().set(QStringLiteral("showApplicationInDock"), false);
    EXPECT_TRUE(windowSystem.skipTaskbar.value(window));
}

} // namespace
