#include "Harness/AppProcessTest.h"

#include <QRect>
#include <QTest>
#include <gtest/gtest.h>

// The main window of the real application on the test display (Xvfb 1600 × 1000 with openbox):
// where it first opens, how it hides, its taskbar entry, and its frame across runs.
namespace {

class MainWindowX11Test : public AppProcessTest {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            GTEST_SKIP() << "needs the X display of scripts/test-services.sh";
        AppProcessTest::SetUp();
    }
    void TearDown() override {
        if (!IsSkipped())
            AppProcessTest::TearDown();
    }

    QProcess* launchApp() {
        Launch options;
        options.platform = QStringLiteral("xcb");
        options.hooks = true;
        return AppProcessTest::launchApp({}, options);
    }

    struct Window {
        bool visible = false;
        QRect frame;
        QString id;
    };
    Window mainWindow() const {
        const QStringList parts = send(QStringLiteral("window")).split(QLatin1Char(' '));
        if (parts.size() != 6)
            return {};
        return {parts[0] == QLatin1String("1"),
                QRect(parts[1].toInt(), parts[2].toInt(), parts[3].toInt(), parts[4].toInt()), parts[5]};
    }
    Window shownWindow() const {
        Window window;
        waitFor([&] { return (window = mainWindow()).visible; }, 8000);
        return window;
    }
    // The window manager's work area (x, y, width, height of the first desktop).
    static QRect workArea() {
        const QString reply =
            run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_WORKAREA")});
        const QStringList numbers = reply.section(QLatin1Char('='), 1).split(QLatin1Char(','));
        if (numbers.size() < 4)
            return {};
        return {numbers[0].trimmed().toInt(), numbers[1].trimmed().toInt(), numbers[2].trimmed().toInt(),
                numbers[3].trimmed().toInt()};
    }
    static bool skipsTaskbar(const QString& window) {
        return run(QStringLiteral("xprop"), {QStringLiteral("-id"), window, QStringLiteral("_NET_WM_STATE")})
            .contains(QLatin1String("_NET_WM_STATE_SKIP_TASKBAR"));
    }
    static void key(const QString& window, const QString& keys) {
        run(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
        run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("--clearmodifiers"), keys});
    }
    // A second start of the program, which asks the running one to show its window.
    void reopen(QProcess* app) {
        QProcess* second = start(QStringLiteral(CORVALEN_EXECUTABLE), {}, app->processEnvironment());
        second->waitForFinished(10000);
    }
};

TEST_F(MainWindowX11Test, FirstShowIsCentredAndCtrlWHides) {
    QProcess* app = launchApp();
    const Window window = shownWindow();
    ASSERT_TRUE(window.visible);
    const QRect area = workArea();
    ASSERT_FALSE(area.isEmpty());
    EXPECT_EQ(window.frame.size(), QSize(980, 640));
    EXPECT_NEAR(window.frame.center().x(), area.center().x(), 2);
    EXPECT_NEAR(window.frame.center().y(), area.center().y(), 2);
    key(window.id, QStringLiteral("ctrl+w"));
    EXPECT_TRUE(waitFor([&] { return !mainWindow().visible; }, 5000)) << "Ctrl+W hides";
    EXPECT_EQ(mainWindow().id, window.id) << "the same window, only hidden";
    EXPECT_EQ(terminate(app), 0);
}

TEST_F(MainWindowX11Test, TaskbarEntryAcrossShowsAndLive) {
    QProcess* app = launchApp();
    Window window = shownWindow();
    ASSERT_TRUE(window.visible);
    for (int cycle = 0; cycle < 3; ++cycle) {
        key(window.id, QStringLiteral("ctrl+w"));
        ASSERT_TRUE(waitFor([&] { return !mainWindow().visible; }, 5000)) << cycle;
        reopen(app);
        window = shownWindow();
        ASSERT_TRUE(window.visible) << cycle;
        EXPECT_TRUE(waitFor([&] { return skipsTaskbar(window.id); }, 3000)) << "cycle " << cycle;
    }
    nlohmann::json values = prefs();
    values["showApplicationInDock"] = true;
    writePrefs(values);
    EXPECT_TRUE(waitFor([&] { return !skipsTaskbar(window.id); }, 5000)) << "flipped while shown";
    values["showApplicationInDock"] = false;
    writePrefs(values);
    EXPECT_TRUE(waitFor([&] { return skipsTaskbar(window.id); }, 5000));
    EXPECT_EQ(terminate(app), 0);
}

// A second start brings the window to the front whether it is buried under another program's
// window or minimised.
TEST_F(MainWindowX11Test, ReopenActivatesABuriedOrMinimisedWindow) {
    QProcess* app = launchApp();
    const Window window = shownWindow();
    ASSERT_TRUE(window.visible);
    const auto active = [] { return run(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")}); };
    QProcess* terminal =
        start(QStringLiteral("xterm"), {QStringLiteral("-title"), QStringLiteral("buried-under")});
    ASSERT_TRUE(terminal->waitForStarted(5000));
    ASSERT_TRUE(waitFor([&] { return !active().isEmpty() && active() != window.id; }, 5000))
        << "the terminal is in front";
    reopen(app);
    EXPECT_TRUE(waitFor([&] { return active() == window.id; }, 5000)) << "buried";
    run(QStringLiteral("xdotool"), {QStringLiteral("windowminimize"), QStringLiteral("--sync"), window.id});
    reopen(app);
    EXPECT_TRUE(waitFor([&] { return active() == window.id; }, 5000)) << "minimised";
    EXPECT_EQ(terminate(app), 0);
}

TEST_F(MainWindowX11Test, FrameIsKeptAcrossATermination) {
    QProcess* app = launchApp();
    Window window = shownWindow();
    ASSERT_TRUE(window.visible);
    run(QStringLiteral("xdotool"), {QStringLiteral("windowsize"), QStringLiteral("--sync"), window.id,
                                    QStringLiteral("900"), QStringLiteral("600")});
    run(QStringLiteral("xdotool"), {QStringLiteral("windowmove"), QStringLiteral("--sync"), window.id,
                                    QStringLiteral("150"), QStringLiteral("120")});
    QTest::qWait(300);
    const QRect moved = mainWindow().frame;
    EXPECT_EQ(moved.size(), QSize(900, 600));
    EXPECT_EQ(terminate(app), 0);
    const nlohmann::json saved = prefs().value("mainWindowFrame", nlohmann::json());
    ASSERT_TRUE(saved.is_object()) << saved.dump();
    EXPECT_EQ(QRect(saved["x"].get<int>(), saved["y"].get<int>(), saved["width"].get<int>(),
                    saved["height"].get<int>()),
              moved);
    app = launchApp();
    window = shownWindow();
    EXPECT_EQ(window.frame, moved) << "the next run opens where the last one was";
    EXPECT_EQ(terminate(app), 0);
}

TEST_F(MainWindowX11Test, SavedFrameOnADisplayThatIsGone) {
    writePrefs({{"mainWindowFrame", {{"x", 3000}, {"y", 2000}, {"width", 980}, {"height", 640}}}});
    QProcess* app = launchApp();
    const Window window = shownWindow();
    ASSERT_TRUE(window.visible);
    EXPECT_TRUE(
        waitForLog(QStringLiteral("main window restored off every display at 3000,2000 — recentered")));
    const QRect area = workArea();
    EXPECT_NEAR(window.frame.center().x(), area.center().x(), 2);
    EXPECT_NEAR(window.frame.center().y(), area.center().y(), 2);
    EXPECT_EQ(terminate(app), 0);
}

} // namespace
