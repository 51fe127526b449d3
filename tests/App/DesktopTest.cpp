/*
 * The tests run the built application as a separate process on a real X display and use the X
 * tools xdotool, xprop, xwininfo and xclip to check how its HUD, agent panel and main window
 * behave. The fixture launches the app over xcb and asks it for state through `send` commands such
 * as "hud", "agent", "window" and "state …". It parses the space- or tab-separated replies and
 * drives the pointer and keyboard through xdotool. Agent cases first point HookInstaller at the
 * helper beside the executable, then feed hook events through agentAsks, whose HelperRun returns
 * the JSON the app answered. The window manager and the app both act asynchronously, so every
 * check polls with waitFor or waits for a log line before it relies on any state.
 */
#include "Agent/HookInstaller.h"
#include "Harness/AppProcessTest.h"
#include "Harness/HelperRun.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTest>
#include <gtest/gtest.h>
#include <map>

namespace {

// Each case runs the application against the X server in DISPLAY (skipped without one), with
// openbox managing windows. The test starts what else it needs (xterm, trayer, xcompmgr) itself.
class DesktopTest : public AppProcessTest {
protected:
    void SetUp() override {
        // The skip happens before the base SetUp runs, which is why TearDown checks IsSkipped
        // before calling the base TearDown.
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            GTEST_SKIP() << "needs an X server (scripts/test-services.sh starts one)";
        AppProcessTest::SetUp();
        // Every case starts on desktop 0, so a case that switched desktops and stopped early
        // leaves nothing behind for the next one.
        run(QStringLiteral("xdotool"), {QStringLiteral("set_desktop"), QStringLiteral("0")});
    }
    void TearDown() override {
        // A skipped case never ran AppProcessTest::SetUp, so it must not run the matching
        // teardown.
        if (!IsSkipped())
            AppProcessTest::TearDown();
    }

    // Returns once the log shows "launch: 1". The cases still wait for "launch: 15" before they
    // send state or check focus.
    QProcess* launchApp(const QStringList& arguments = {}) {
        Launch options;
        options.platform = QStringLiteral("xcb");
        options.hooks = true;
        // These tests launch as a login item to keep the main window away. Without a tray such a
        // launch shows it after 10 s, which a slow (sanitised) run reaches, and the window takes
        // the focus the tests watch: here it waits for a tray for as long as any test runs.
        options.extra = {{QStringLiteral("CORVALEN_TEST_TRAY_WAIT_MS"), QStringLiteral("600000")}};
        QProcess* app = AppProcessTest::launchApp(arguments, options);
        waitForLog(QStringLiteral("launch: 1"));
        return app;
    }

    // Mirrors the reply to "hud", which has six space-separated fields: a visibility flag, x, y,
    // width, height, and the window id in decimal.
    struct Hud {
        bool visible = false;
        QRect frame;
        QString window;
    };
    Hud hud() {
        const QStringList parts = send(QStringLiteral("hud")).split(QLatin1Char(' '));
        // A reply that does not split into exactly six fields gives a default Hud, which reads as
        // hidden. Polling loops therefore treat an odd or empty reply as "not shown yet".
        if (parts.size() != 6)
            return {};
        // Example: "1 100 40 640 120 12582919" gives visible, QRect(100, 40, 640×120) and window
        // "12582919".
        return {parts[0] == QLatin1String("1"),
                QRect(parts[1].toInt(), parts[2].toInt(), parts[3].toInt(), parts[4].toInt()), parts[5]};
    }

    // xdotool prints ids in decimal, the same form openTerminal returns, so the two can be
    // compared directly.
    static QString activeWindow() {
        return run(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")});
    }
    static QString property(const QString& window, const QString& name) {
        return run(QStringLiteral("xprop"), {QStringLiteral("-id"), window, name});
    }
    // Reads the WINDOW= line of the shell-style output; mid(7) drops the seven characters
    // "WINDOW=". It returns empty if no such line is printed.
    static QString windowUnderPointer() {
        const QString shell =
            run(QStringLiteral("xdotool"), {QStringLiteral("getmouselocation"), QStringLiteral("--shell")});
        for (const QString& line : shell.split(QLatin1Char('\n')))
            if (line.startsWith(QLatin1String("WINDOW=")))
                return line.mid(7);
        return {};
    }
    // Checks xwininfo's map state. This turns false while the window manager has unmapped a
    // window, for example when its desktop is not the current one.
    static bool viewable(const QString& window) {
        return run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window})
            .contains(QLatin1String("IsViewable"));
    }

    // An xterm whose typed lines land in `file`, at a place, focused.
    QString openTerminal(const std::filesystem::path& file, const QString& geometry, const QString& title) {
        // The xterm runs cat redirected into the file, so each line typed into the terminal is
        // written to the file once Enter ends it.
        start(QStringLiteral("xterm"),
              {QStringLiteral("-geometry"), geometry, QStringLiteral("-T"), title, QStringLiteral("-e"),
               QStringLiteral("sh"), QStringLiteral("-c"),
               QStringLiteral("cat > '%1'").arg(QString::fromStdString(file.string()))});
        QString id;
        QElapsedTimer clock;
        clock.start();
        // Polls for up to 10 s, 50 ms apart, for a window whose name matches the title exactly and
        // takes the first id found. The ^…$ anchors keep "agent" from also matching "agent-c".
        while (id.isEmpty() && clock.elapsed() < 10000) {
            id = run(QStringLiteral("xdotool"),
                     {QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral("^%1$").arg(title)})
                     .section(QLatin1Char('\n'), 0, 0);
            if (id.isEmpty())
                QTest::qWait(50);
        }
        // The --sync option makes xdotool wait until the window is really active, so callers can
        // assert activeWindow() straight away.
        run(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), id});
        return id;
    }

    // The agent panel as the test hook reports it: frame, window and the card's parts by name.
    struct AgentPanelShown {
        bool visible = false;
        QRect frame;
        QString window;
        std::map<QString, QRect> parts; // buttons by name; "card", "well", "text"
        // Stays -1 unless the reply carries a "well" box. That box has a fifth number, the well's
        // scroll offset.
        int wellScroll = -1;
    };
    AgentPanelShown agentPanel() {
        const QStringList fields = send(QStringLiteral("agent")).split(QLatin1Char('\t'));
        const QStringList head = fields.value(0).split(QLatin1Char(' '));
        // A head that does not have six fields gives a hidden panel with no parts.
        if (head.size() != 6)
            return {};
        AgentPanelShown shown{head[0] == QLatin1String("1"),
                              QRect(head[1].toInt(), head[2].toInt(), head[3].toInt(), head[4].toInt()),
                              head[5],
                              {},
                              -1};
        // Walks the name/box pairs; `at + 1 < size` stops a trailing name that has no box.
        // Example: "…\tApprove\t5 6 70 24\twell\t4 30 280 100 12" gives parts Approve and well,
        // and wellScroll 12.
        for (qsizetype at = 1; at + 1 < fields.size(); at += 2) {
            const QStringList box = fields[at + 1].split(QLatin1Char(' '));
            // Missing numbers read as 0, so a short box becomes an empty rect, which isValid()
            // rejects.
            shown.parts[fields[at]] =
                QRect(box.value(0).toInt(), box.value(1).toInt(), box.value(2).toInt(), box.value(3).toInt());
            if (fields[at] == QLatin1String("well"))
                shown.wellScroll = box.value(4).toInt();
        }
        return shown;
    }
    // Waits until the card shows a part of that name and has been on screen long enough to click.
    QRect agentPart(const QString& name) {
        QRect part;
        waitFor(
            [&] {
                const AgentPanelShown shown = agentPanel();
                const auto it = shown.parts.find(name);
                // A default QRect is invalid, so the poll keeps going until the panel is shown and
                // holds a real box under that name.
                part = shown.visible && it != shown.parts.end() ? it->second : QRect();
                return part.isValid();
            },
            5000);
        // After the pause the panel is read again, so the rect returned is the one after any late
        // layout change. If the part has gone by then, operator[] returns an empty QRect, which
        // callers check with isValid().
        QTest::qWait(500);
        return agentPanel().parts[name];
    }
    // Runs one xdotool command line, so a single call can chain several steps.
    static void pointer(const QStringList& steps) { run(QStringLiteral("xdotool"), steps); }
    static void moveTo(QPoint point) {
        pointer({QStringLiteral("mousemove"), QString::number(point.x()), QString::number(point.y())});
    }
    static void clickAt(QPoint point) {
        moveTo(point);
        pointer({QStringLiteral("click"), QStringLiteral("1")});
    }
    static void drag(QPoint from, QPoint to) {
        moveTo(from);
        pointer({QStringLiteral("mousedown"), QStringLiteral("1")});
        // The drag moves in ten steps, 20 ms apart, so the app sees real motion between press and
        // release. Example: from (100,100) to (300,160), step 5 gives (100,100) + (1000,300)/10 =
        // (200,130).
        for (int step = 1; step <= 10; ++step) {
            moveTo(from + (to - from) * step / 10);
            QTest::qWait(20);
        }
        pointer({QStringLiteral("mouseup"), QStringLiteral("1")});
    }

    // The hook connected to the helper built beside the application, as "Connect" does it.
    void connectAgent() {
        // Sets the helper path before connecting, so HookInstaller uses the helper built next to
        // the application under test.
        HookInstaller::overrideHelperPath(QFileInfo(QStringLiteral(CORVALEN_EXECUTABLE))
                                              .dir()
                                              .filePath(QStringLiteral("corvalen-agent-hook")));
        ASSERT_TRUE(
            HookInstaller::connect({HookInstaller::Event::planAndQuestion, HookInstaller::Event::permission,
                                    HookInstaller::Event::finished}));
    }
    std::unique_ptr<HelperRun> agentAsks(nlohmann::json event) {
        // Creates a minimal git repository, with HEAD on main, to serve as the event's working
        // directory.
        const std::filesystem::path project = home() / "src" / "orchard";
        std::filesystem::create_directories(project / ".git");
        writeText(project / ".git" / "HEAD", "ref: refs/heads/main\n");
        event["session_id"] = "5f0c2e1a-session";
        event["cwd"] = project.string();
        event["permission_mode"] = "default";
        // Only tool events get a tool_use_id. A "Stop" event, which has no tool_name, is sent
        // without one.
        if (event.contains("tool_name"))
            event["tool_use_id"] = "toolu_01ABCDEF";
        Launch options;
        // The helper runs with the environment a default Launch gives the app. The returned
        // HelperRun is later finished and read for the app's answer.
        return agentRuns(home(), event, appEnvironment(options));
    }
};

} // namespace

// In each look the HUD is above everything, on every desktop, without taskbar or pager entry;
// showing it takes no focus, so typing still reaches the terminal; pill and notch let clicks
// through to the window below, the panel (which the user drags) takes them.
TEST_F(DesktopTest, HudTakesNoFocusAndStaysOnEveryDesktopInEachStyle) {
    // One row per HUD style: its name, the frame size the app must report, and whether clicks must
    // pass through it.
    struct Row {
        const char* style;
        QSize size;
        bool clickThrough;
    };
    const Row rows[] = {
        {"pill", {640, 120}, true},
        {"panel", {320, 150}, false},
        {"notch", {152, 44}, true},
    };
    // A terminal filling the screen lies under every place a HUD goes; a second one takes the typing.
    openTerminal(home() / "below.txt", QStringLiteral("266x76+0+0"), QStringLiteral("below"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.style);
        // Each style gets its own file and title, so each round's terminal is found by its own
        // name and its typing is checked on its own.
        const std::filesystem::path typed = home() / (std::string(row.style) + ".txt");
        const QString title = QStringLiteral("typing-%1").arg(QLatin1String(row.style));
        const QString terminal = openTerminal(typed, QStringLiteral("80x10+40+300"), title);
        // An ASSERT, because every later focus check assumes this terminal holds the focus.
        ASSERT_EQ(activeWindow(), terminal);

        // A login launch after onboarding stays in the background.
        writePrefs({{"hasCompletedOnboarding", true}, {"hudStyle", row.style}});
        // The old log is removed so waitForLog matches this launch's lines, not the previous
        // round's.
        std::filesystem::remove(logFile());
        QProcess* app = launchApp({QStringLiteral("--login-item")});
        waitForLog(QStringLiteral("launch: 15"));
        EXPECT_EQ(send(QStringLiteral("state recording")), QStringLiteral("ok"));
        EXPECT_TRUE(waitFor([&] { return hud().visible; }, 3000));
        const Hud shown = hud();
        EXPECT_EQ(shown.frame.size(), row.size);
        // Turns the decimal id into the 0x form xprop and xwininfo take. For example, 12582919
        // becomes 0xc00007.
        const QString hudWindow = QStringLiteral("0x%1").arg(shown.window.toULongLong(), 0, 16);
        const QString state = property(hudWindow, QStringLiteral("_NET_WM_STATE"));
        for (const char* flag :
             {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
            EXPECT_TRUE(state.contains(QLatin1String(flag))) << flag << " in " << state.toStdString();
        // 4294967295 is 0xFFFFFFFF, the EWMH _NET_WM_DESKTOP value that means the window is on all
        // desktops.
        EXPECT_TRUE(
            property(hudWindow, QStringLiteral("_NET_WM_DESKTOP")).endsWith(QLatin1String("4294967295")));
        // An input hint of False asks the window manager never to give this window the keyboard
        // focus.
        EXPECT_TRUE(
            property(hudWindow, QStringLiteral("WM_HINTS")).contains(QLatin1String("input focus: False")));

        // The pause lets any late focus change by the window manager show up before the check.
        QTest::qWait(300);
        EXPECT_EQ(activeWindow(), terminal) << "the HUD took the focus";
        run(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"),
                                        QStringLiteral("5"), QStringLiteral("hello hud\n")});
        // Comparing the whole file proves the typed line reached the terminal and nothing else was
        // written to it.
        EXPECT_TRUE(waitFor([&] { return readText(typed) == "hello hud\n"; }, 3000)) << readText(typed);

        // Another desktop: the HUD is still shown there.
        run(QStringLiteral("xdotool"), {QStringLiteral("set_desktop"), QStringLiteral("1")});
        // Gives the window manager time to unmap and map windows for the switch.
        QTest::qWait(400);
        EXPECT_TRUE(viewable(hudWindow));
        EXPECT_TRUE(hud().visible);
        run(QStringLiteral("xdotool"), {QStringLiteral("set_desktop"), QStringLiteral("0")});
        // The window manager maps the first desktop's windows again in its own time.
        EXPECT_TRUE(waitFor([&] { return viewable(terminal); }, 3000));
        QTest::qWait(200);

        // Click-through: the server finds the same window under the pointer with the HUD shown as
        // without it. Otherwise the HUD is in the way.
        const QPoint centre = shown.frame.center();
        // For pill and notch, the pointer sits over the full-screen "below" terminal or another
        // window. For the panel, it sits over the frame the window manager added.
        run(QStringLiteral("xdotool"),
            {QStringLiteral("mousemove"), QString::number(centre.x()), QString::number(centre.y())});
        QString underHud = windowUnderPointer();
        EXPECT_FALSE(underHud.isEmpty());
        if (!row.clickThrough) {
            // The window manager frames the panel, so the server names the frame, which holds the
            // HUD; on a busy machine the window manager may still be restacking after the switch.
            EXPECT_TRUE(waitFor(
                [&] {
                    underHud = windowUnderPointer();
                    return run(QStringLiteral("xwininfo"),
                               {QStringLiteral("-tree"), QStringLiteral("-id"), underHud})
                        .contains(hudWindow + QLatin1Char(' '));
                },
                3000))
                << "under the pointer: " << underHud.toStdString();
        }
        // Hides the HUD, then samples the window at the same pointer position again.
        send(QStringLiteral("state idle"));
        EXPECT_TRUE(waitFor([&] { return !hud().visible; }, 3000));
        const QString withoutHud = windowUnderPointer();
        // Click-through holds only if the HUD window was never the one under the pointer and the
        // answer did not change once the HUD was gone.
        if (row.clickThrough) {
            EXPECT_NE(underHud, shown.window);
            EXPECT_EQ(underHud, withoutHud);
        } else {
            // The panel takes clicks, so removing it must change which window lies under the
            // pointer.
            EXPECT_NE(underHud, withoutHud);
        }

        // The app must exit with code 0. The terminal is closed so the next round's terminal is
        // the only candidate for focus.
        EXPECT_EQ(terminate(app), 0);
        run(QStringLiteral("xdotool"), {QStringLiteral("windowkill"), terminal});
    }
}

TEST_F(DesktopTest, DraggingThePanelStoresWhereItCameToRest) {
    writePrefs({{"hasCompletedOnboarding", true}, {"hudStyle", "panel"}});
    QProcess* app = launchApp({QStringLiteral("--login-item")});
    waitForLog(QStringLiteral("launch: 15"));
    send(QStringLiteral("state recording"));
    EXPECT_TRUE(waitFor([&] { return hud().visible; }, 3000));
    // Lets the panel settle in its first position before its frame is taken as the baseline.
    QTest::qWait(400);
    const QRect before = hud().frame;
    const QPoint grab = before.center();
    // A single xdotool call moves the pointer to the panel's centre and presses the button there.
    run(QStringLiteral("xdotool"),
        {QStringLiteral("mousemove"), QString::number(grab.x()), QString::number(grab.y()),
         QStringLiteral("mousedown"), QStringLiteral("1")});
    // Moves 30 px up and to the left per step, 300 px on each axis in total.
    for (int step = 1; step <= 10; ++step) {
        run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(grab.x() - 30 * step),
                                        QString::number(grab.y() - 30 * step)});
        QTest::qWait(20);
    }
    run(QStringLiteral("xdotool"), {QStringLiteral("mouseup"), QStringLiteral("1")});
    // Requires only a move of more than 200 px to the left, not the full 300 px the pointer
    // travelled.
    EXPECT_TRUE(waitFor([&] { return hud().frame.x() < before.x() - 200; }, 3000));
    const QRect after = hud().frame;
    // The stored coordinates must equal the panel's resting top-left corner exactly, compared as
    // doubles.
    EXPECT_TRUE(
        waitFor([&] { return prefs().value("recordingViewCoordinateX", 0.0) == double(after.x()); }, 3000))
        << "prefs().value(\"recordingViewCoordinateX\", 0.0)";
    EXPECT_TRUE(
        waitFor([&] { return prefs().value("recordingViewCoordinateY", 0.0) == double(after.y()); }, 3000))
        << "prefs().value(\"recordingViewCoordinateY\", 0.0)";
    EXPECT_EQ(prefs().value("panelCoordsShifted320", false), true);
    EXPECT_EQ(terminate(app), 0);
}

// With a tray host the item appears; a second launch brings the main window forward.
TEST_F(DesktopTest, TrayItemAndReopen) {
    // trayer provides a system tray host at the top right of the screen for the item to dock into.
    start(QStringLiteral("trayer"),
          {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
           QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
           QStringLiteral("--width"), QStringLiteral("120"), QStringLiteral("--height"),
           QStringLiteral("24")});
    // Gives trayer time to claim the tray before the app looks for a host.
    QTest::qWait(500);
    writePrefs({{"hasCompletedOnboarding", true}});
    QProcess* app = launchApp({QStringLiteral("--login-item")});
    // The app must log that it found the tray host before its launch finishes.
    waitForLog(QStringLiteral("tray: host found"));
    waitForLog(QStringLiteral("launch: 15"));
    // The first field of the "window" reply is the visibility flag.
    EXPECT_EQ(send(QStringLiteral("window")).section(QLatin1Char(' '), 0, 0), QStringLiteral("0"))
        << "a login launch after onboarding shows no window";

    // A second instance with the first one's environment must finish within 10 s with exit code 0.
    // The first instance's main window is then expected to come forward.
    QProcess* second = start(QStringLiteral(CORVALEN_EXECUTABLE), {}, app->processEnvironment());
    ASSERT_TRUE(second->waitForFinished(10000));
    EXPECT_EQ(second->exitCode(), 0);
    QString window;
    QElapsedTimer clock;
    clock.start();
    // Polls for up to 5 s until the reply has six fields, shows the window as visible, and gives
    // its id in the sixth field.
    while (window.isEmpty() && clock.elapsed() < 5000) {
        // Asked of the application: a lookup by title would also find About.
        const QStringList parts = send(QStringLiteral("window")).split(QLatin1Char(' '));
        if (parts.size() == 6 && parts[0] == QLatin1String("1"))
            window = parts[5];
        QTest::qWait(50);
    }
    ASSERT_FALSE(window.isEmpty()) << "the main window came forward";
    EXPECT_TRUE(waitFor([&] { return activeWindow() == window; }, 3000)) << "activeWindow()";
    EXPECT_TRUE(
        property(QStringLiteral("0x%1").arg(window.toULongLong(), 0, 16), QStringLiteral("_NET_WM_STATE"))
            .contains(QLatin1String("_NET_WM_STATE_SKIP_TASKBAR")))
        << "no taskbar entry while the application lives in the tray";
    EXPECT_EQ(terminate(app), 0);
}

// With a compositor the HUD is translucent and unmasked; without one it is cut to its card.
TEST_F(DesktopTest, CompositorDecidesBetweenTranslucencyAndAMask) {
    // The uncomposited round runs first, because the xcompmgr started in the second round is not
    // stopped inside the loop.
    for (bool composited : {false, true}) {
        if (composited) {
            start(QStringLiteral("xcompmgr"), {});
            QTest::qWait(500);
        }
        writePrefs({{"hasCompletedOnboarding", true}});
        std::filesystem::remove(logFile());
        QProcess* app = launchApp({QStringLiteral("--login-item")});
        waitForLog(QStringLiteral("launch: 15"));
        send(QStringLiteral("state transcribing"));
        EXPECT_TRUE(waitFor([&] { return hud().visible; }, 3000));
        const QString hudWindow = QStringLiteral("0x%1").arg(hud().window.toULongLong(), 0, 16);
        const QString shape =
            run(QStringLiteral("xwininfo"), {QStringLiteral("-shape"), QStringLiteral("-id"), hudWindow});
        // xwininfo -shape prints "No window shape defined" when no shape is set, so any other
        // output counts as a mask.
        const bool masked = !shape.contains(QLatin1String("No window shape defined"));
        EXPECT_EQ(masked, !composited) << shape.toStdString();
        EXPECT_EQ(terminate(app), 0);
        // Drops the terminated app from the fixture's process list once it has exited.
        m_processes.erase(std::remove_if(m_processes.begin(), m_processes.end(),
                                         [app](const auto& p) { return p.get() == app; }),
                          m_processes.end());
    }
}

// Each card kind answered by a click: the agent gets the exact answer, and the terminal the user
// types into keeps the focus throughout, with and without a compositor.
TEST_F(DesktopTest, AgentCardsAnswerByClickWhileTheTerminalKeepsTheFocus) {
    using Json = nlohmann::json;
    // Connected before any launch, so the app starts with the hooks in place.
    connectAgent();
    const Json plan = {{"hook_event_name", "PreToolUse"},
                       {"tool_name", "ExitPlanMode"},
                       {"tool_input", {{"plan", "1. Move src/a to src/b"}}}};
    const Json question = {{"hook_event_name", "PreToolUse"},
                           {"tool_name", "AskUserQuestion"},
                           {"tool_input",
                            {{"questions",
                              {{{"question", "Which backend?"},
                                {"options", {{{"label", "CPU & GPU"}}, {{"label", "CPU only"}}}}}}}}}};
    const Json questions = {
        {"hook_event_name", "PreToolUse"},
        {"tool_name", "AskUserQuestion"},
        {"tool_input",
         {{"questions",
           {{{"question", "Which checks?"}, {"options", {{{"label", "Lint"}}, {{"label", "Unit"}}}}},
            {{"question", "Ship it?"}, {"options", {{{"label", "Yes"}}, {{"label", "No"}}}}}}}}}};
    const Json permission = {{"hook_event_name", "PermissionRequest"},
                             {"tool_name", "Bash"},
                             {"tool_input", {{"command", "npm test"}}}};
    // One row per card kind: the event, the buttons to click in order, and the exact body the
    // helper must print.
    struct Row {
        const char* name;
        Json event;
        QStringList clicks;
        std::string body;
    };
    // The bodies are compared byte for byte, so key order and spacing are part of what is checked.
    const std::vector<Row> rows = {
        {"plan",
         plan,
         {QStringLiteral("Approve")},
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})"},
        {"question",
         question,
         {QStringLiteral("CPU only")},
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","updatedInput":{"answers":{"Which backend?":"CPU only"},"questions":[{"options":[{"label":"CPU & GPU"},{"label":"CPU only"}],"question":"Which backend?"}]}}})"},
        {"permission",
         permission,
         {QStringLiteral("Allow once")},
         R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})"},
        {"two questions",
         questions,
         {QStringLiteral("Unit"), QStringLiteral("Yes"), QStringLiteral("Send")},
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","updatedInput":{"answers":{"Ship it?":"Yes","Which checks?":"Unit"},"questions":[{"options":[{"label":"Lint"},{"label":"Unit"}],"question":"Which checks?"},{"options":[{"label":"Yes"},{"label":"No"}],"question":"Ship it?"}]}}})"},
    };
    for (bool composited : {false, true}) {
        SCOPED_TRACE(composited ? "with a compositor" : "without a compositor");
        // Kept so this round can stop its own compositor once it ends.
        QProcess* compositor = nullptr;
        if (composited) {
            compositor = start(QStringLiteral("xcompmgr"), {});
            QTest::qWait(500);
        }
        // Separate file and title per round keep the two terminals and their typing apart.
        const std::filesystem::path typed = home() / (composited ? "typed-composited.txt" : "typed.txt");
        const QString terminal =
            openTerminal(typed, QStringLiteral("80x10+20+20"),
                         composited ? QStringLiteral("agent-c") : QStringLiteral("agent"));
        writePrefs({{"hasCompletedOnboarding", true}});
        std::filesystem::remove(logFile());
        QProcess* app = launchApp({QStringLiteral("--login-item")});
        waitForLog(QStringLiteral("launch: 15"));
        // A login launch must leave the focus on the terminal before any card appears.
        ASSERT_EQ(activeWindow(), terminal);

        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            auto helper = agentAsks(row.event);
            ASSERT_TRUE(helper);
            // Rows are told apart by comparing their event JSON for equality.
            if (row.event == permission) {
                // The "Always" button explains itself on hover.
                moveTo(agentPart(QStringLiteral("Always")).center());
                EXPECT_TRUE(waitFor(
                    [&] {
                        return send(QStringLiteral("tooltip"))
                            .startsWith(QLatin1String("Adds Bash(npm test) to"));
                    },
                    4000))
                    << send(QStringLiteral("tooltip")).toStdString();
            }
            if (row.event == plan) {
                // Without a compositor the window is cut to its card: the margin would show black.
                agentPart(QStringLiteral("Approve"));
                const AgentPanelShown shown = agentPanel();
                const QString window = QStringLiteral("0x%1").arg(shown.window.toULongLong(), 0, 16);
                const QString shape = run(QStringLiteral("xwininfo"),
                                          {QStringLiteral("-shape"), QStringLiteral("-id"), window});
                EXPECT_EQ(!shape.contains(QLatin1String("No window shape defined")), !composited)
                    << shape.toStdString();
                EXPECT_TRUE(property(window, QStringLiteral("WM_HINTS"))
                                .contains(QLatin1String("input focus: False")));
            }
            for (const QString& name : row.clicks) {
                // Each name is looked up fresh, so a button that appears only after an earlier
                // click is waited for.
                const QRect part = agentPart(name);
                ASSERT_TRUE(part.isValid()) << name.toStdString();
                clickAt(part.center());
                QTest::qWait(150);
            }
            // The helper must finish within 5 s of the last click before its output is compared.
            ASSERT_TRUE(helper->finish(5000));
            EXPECT_EQ(helper->output().toStdString(), row.body);
            EXPECT_EQ(activeWindow(), terminal) << "a click on the card took the focus";
            // The card must be gone before the next row sends its event.
            EXPECT_TRUE(waitFor([&] { return !agentPanel().visible; }, 3000));
        }
        // Typing after every row proves the keyboard still reaches the terminal.
        run(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"),
                                        QStringLiteral("5"), QStringLiteral("still typing\n")});
        EXPECT_TRUE(waitFor([&] { return readText(typed) == "still typing\n"; }, 3000)) << readText(typed);

        EXPECT_EQ(terminate(app), 0);
        run(QStringLiteral("xdotool"), {QStringLiteral("windowkill"), terminal});
        if (compositor) {
            // Stops xcompmgr before the loop ends, so the display is uncomposited again
            // afterwards.
            compositor->kill();
            compositor->waitForFinished();
        }
    }
}

// A long plan's well scrolls with the wheel and its text can be selected into PRIMARY; a drag on
// the card's background moves the panel, and the next card appears where it was left.
TEST_F(DesktopTest, AgentCardWellsScrollAndSelectAndTheCardIsDraggedWhereTheNextAppears) {
    connectAgent();
    const QString terminal =
        openTerminal(home() / "typed.txt", QStringLiteral("80x10+20+20"), QStringLiteral("agent"));
    writePrefs({{"hasCompletedOnboarding", true}});
    QProcess* app = launchApp({QStringLiteral("--login-item")});
    waitForLog(QStringLiteral("launch: 15"));

    // Sixty numbered lines make the plan longer than the well, so the well can scroll.
    std::string lines;
    for (int line = 1; line <= 60; ++line)
        lines += std::to_string(line) + ". Rename the module number " + std::to_string(line) + "\n";
    auto helper = agentAsks({{"hook_event_name", "PreToolUse"},
                             {"tool_name", "ExitPlanMode"},
                             {"tool_input", {{"plan", lines}}}});
    ASSERT_TRUE(helper);
    const QRect well = agentPart(QStringLiteral("well"));
    ASSERT_TRUE(well.isValid());
    moveTo(well.center());
    // Button 5 is the X wheel-down button; three clicks are three notches.
    for (int notch = 0; notch < 3; ++notch)
        pointer({QStringLiteral("click"), QStringLiteral("5")});
    EXPECT_TRUE(waitFor([&] { return agentPanel().wellScroll > 0; }, 2000)) << "the wheel scrolled the well";

    // Sets PRIMARY to empty content, so a selection left over from before cannot satisfy the check
    // below.
    run(QStringLiteral("xclip"),
        {QStringLiteral("-selection"), QStringLiteral("primary"), QStringLiteral("/dev/null")});
    // Drags inside the well, starting 12 px in from its corner, to select part of the plan's text.
    drag(well.topLeft() + QPoint(12, 12), well.topLeft() + QPoint(200, 60));
    QString selected;
    EXPECT_TRUE(waitFor(
        [&] {
            selected = run(QStringLiteral("xclip"),
                           {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("primary")});
            return !selected.isEmpty();
        },
        2000));
    // The selection must be an exact substring of the plan that was sent.
    EXPECT_NE(QString::fromStdString(lines).indexOf(selected), -1) << selected.toStdString();
    EXPECT_EQ(activeWindow(), terminal);

    const AgentPanelShown before = agentPanel();
    const QRect card = before.parts.at(QStringLiteral("card"));
    const QPoint grab(card.center().x(), card.y() + 6); // the card's padding above its header
    // Moves the card 300 px left and 200 px up.
    drag(grab, grab + QPoint(-300, -200));
    EXPECT_TRUE(waitFor([&] { return agentPanel().frame.y() < before.frame.y() - 150; }, 3000));
    QTest::qWait(300); // the move's last configure
    const QRect after = agentPanel().frame;
    EXPECT_LT(after.x(), before.frame.x() - 250);
    // The left edge and the bottom edge, once the panel came to rest.
    EXPECT_TRUE(waitFor(
        [&] {
            // Stores the left edge and the bottom edge. For example, a frame at (100,400) with
            // height 220 stores agentPanelX 100 and agentPanelY 620.
            return prefs().value("agentPanelX", 0.0) == double(after.x()) &&
                   prefs().value("agentPanelY", 0.0) == double(after.y() + after.height());
        },
        3000))
        << prefs().dump() << " for " << after.x() << " " << after.y() + after.height();
    EXPECT_EQ(activeWindow(), terminal) << "dragging the card took the focus";

    clickAt(agentPart(QStringLiteral("Reject")).center());
    ASSERT_TRUE(helper->finish(5000));
    EXPECT_TRUE(waitFor([&] { return !agentPanel().visible; }, 3000));

    // A Stop event brings up a different card. Its placement is checked against the stored left
    // edge and bottom edge, not against the top.
    auto next = agentAsks({{"hook_event_name", "Stop"}, {"last_assistant_message", "Renamed."}});
    ASSERT_TRUE(next);
    EXPECT_TRUE(waitFor([&] { return agentPanel().visible; }, 5000));
    QTest::qWait(400);
    const QRect placed = agentPanel().frame;
    EXPECT_EQ(placed.x(), after.x());
    EXPECT_EQ(placed.y() + placed.height(), after.y() + after.height());
    clickAt(agentPart(QStringLiteral("Dismiss")).center());
    ASSERT_TRUE(next->finish(5000));
    // Dismissing this card makes the helper print nothing.
    EXPECT_EQ(next->output().toStdString(), "");
    EXPECT_EQ(terminate(app), 0);
}
