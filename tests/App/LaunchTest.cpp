#include "BuildInfo.h"
#include "Harness/AppProcessTest.h"
#include "Harness/FakeHub.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>

namespace {

// The application on the offscreen platform, without a session bus (so it finds no tray and no
// portal).
class LaunchTest : public AppProcessTest {
protected:
    // The version is recorded right after the window step's log line.
    bool versionRecorded() {
        return waitFor([this] { return prefs().value("lastSeenVersion", "") == "0.1.0"; }, 5000);
    }
    QProcess* launch(const QStringList& arguments = {}, bool hooks = false) {
        Launch options;
        options.hooks = hooks;
        return launchApp(arguments, options);
    }
};

const QStringList firstSteps = {
    QStringLiteral("launch: 1 appearance"),    QStringLiteral("launch: 2 recoverFromANECrash"),
    QStringLiteral("launch: 3 store"),         QStringLiteral("launch: 4 statusItem"),
    QStringLiteral("launch: 5 hotkeys"),       QStringLiteral("launch: 6 warmUp"),
    QStringLiteral("launch: 7 trayOnly"),      QStringLiteral("launch: 8 stateObserver"),
    QStringLiteral("launch: 9 agentBridge"),   QStringLiteral("launch: 10 hud"),
    QStringLiteral("launch: 11 updateChecks"), QStringLiteral("launch: 12 duckerRecovery"),
    QStringLiteral("launch: 13 shared"),       QStringLiteral("launch: 14 loginItem")};

} // namespace

TEST_F(LaunchTest, FirstLaunchShowsTheWindowRecordsTheVersionAndQuitsInOrderOnSigterm) {
    QProcess* app = launch();
    const QStringList lines = logUntil(QStringLiteral("launch: 16"));
    QStringList expected = firstSteps;
    expected << QStringLiteral("launch: at login = false") << QStringLiteral("launch: 16 mainWindow");
    EXPECT_EQ(launchSteps(lines), expected);
    EXPECT_TRUE(versionRecorded());
    EXPECT_TRUE(lines.contains(QStringLiteral("tray: no system tray yet — waiting for one")));
    for (const char* landed :
         {"ComputePolicy", "SoundPlayer", "AudioDucker", "HotkeyManager", "DictationController", "ReadAloud"})
        EXPECT_FALSE(lines.contains(QLatin1String(landed) + QLatin1String(": not built yet"))) << landed;

    EXPECT_EQ(terminate(app), 0);
    const QStringList after = launchSteps(messages());
    EXPECT_EQ(
        after.mid(expected.size()),
        (QStringList{QStringLiteral("quit: restoreVolume"), QStringLiteral("quit: stopHotkeys"),
                     QStringLiteral("quit: stopPrefetch"), QStringLiteral("quit: waitForSaves"),
                     QStringLiteral("quit: stopAgentBridge"), QStringLiteral("quit: removeLoadMarker")}));
}

TEST_F(LaunchTest, WhatsNewOpensSixTenthsOfASecondAfterAVersionChange) {
    writePrefs(
        {{"hasCompletedOnboarding", true}, {"lastSeenVersion", "0.0.9"}, {"aneLoadAttemptInFlight", true}});
    QProcess* app = launch({QStringLiteral("--login-item")});
    const QStringList lines = logUntil(QStringLiteral("window: whatsnew shown"));
    EXPECT_TRUE(lines.contains(QStringLiteral("launch: at login = true")));
    EXPECT_TRUE(lines.contains(QStringLiteral("launch: 15 background")))
        << "a login launch after onboarding stays back";
    EXPECT_FALSE(lines.contains(QStringLiteral("launch: 16 mainWindow")));
    const qint64 scheduled = timeOf(QStringLiteral("launch: 15 background"));
    const qint64 opened = timeOf(QStringLiteral("window: whatsnew shown"));
    // A log line is stamped when the writer thread gets to it, so under load the earlier line may
    // be stamped late; the margin keeps "0.6 s later" apart from "at once" without that noise.
    EXPECT_GE(opened - scheduled, 500);
    EXPECT_EQ(prefs().value("lastSeenVersion", ""), "0.1.0");
    EXPECT_EQ(terminate(app), 0);
    EXPECT_FALSE(prefs().contains("aneLoadAttemptInFlight")) << "a clean quit removes the load marker";
}

TEST_F(LaunchTest, NoWhatsNewWithoutAChangeOrWhenNeverShowIsSet) {
    struct Row {
        const char* name;
        nlohmann::json prefs;
    };
    const Row rows[] = {
        {"same version", {{"hasCompletedOnboarding", true}, {"lastSeenVersion", "0.1.0"}}},
        {"never show",
         {{"hasCompletedOnboarding", true}, {"lastSeenVersion", "0.0.9"}, {"whatsNewNeverShow", true}}},
        {"onboarding not done", {{"lastSeenVersion", "0.0.9"}}},
        {"first recorded version", {{"hasCompletedOnboarding", true}}},
    };
    for (const Row& row : rows) {
        std::filesystem::remove(logFile());
        writePrefs(row.prefs);
        QProcess* app = launch();
        const QStringList lines = logUntil(QStringLiteral("launch: 16"));
        QTest::qWait(800);
        EXPECT_FALSE(messages().contains(QStringLiteral("window: whatsnew shown"))) << row.name;
        EXPECT_TRUE(versionRecorded()) << row.name << ": recorded in every case";
        EXPECT_EQ(terminate(app), 0) << row.name;
    }
}

// The daily update check sends its first request 5 s after launch. A service that takes it and
// never answers keeps it in flight when SIGTERM comes: the quit ends it, nothing more happens
// after the terminate steps, and the process exits cleanly (in the sanitised build its leak check
// would count the coroutines left waiting for that answer).
TEST_F(LaunchTest, AnUpdateCheckStillWaitingAtQuitIsEndedAndTheExitIsClean) {
    QByteArray received;
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = silent.nextPendingConnection())
            QObject::connect(socket, &QTcpSocket::readyRead,
                             [socket, &received] { received += socket->readAll(); });
    });
    Launch options;
    options.extra = {{QStringLiteral("CORVALEN_SERVICE_URL"),
                      QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort())}};
    QProcess* app = launchApp({}, options);
    ASSERT_TRUE(waitFor([&] { return received.contains("GET /version.json "); }, 30'000));

    EXPECT_EQ(terminate(app), 0);
    const QStringList lines = messages();
    const auto lastStep = std::find(lines.begin(), lines.end(), QStringLiteral("quit: removeLoadMarker"));
    ASSERT_NE(lastStep, lines.end());
    EXPECT_EQ(
        QStringList(std::next(lastStep), lines.end()),
        (QStringList{QStringLiteral("app: web requests ended at quit: 1"), QStringLiteral("app: quit")}));
}

// The starter model's download, slowed by the hub, is still running when SIGTERM comes: the process
// exits cleanly (in the sanitised build its leak check counts coroutines left waiting for the
// transfer), nothing reports the download as failed, and only the part file is left, which the next
// start resumes and never takes for the model.
TEST_F(LaunchTest, AModelDownloadStillRunningAtQuitLeavesOnlyItsPartAndTheExitIsClean) {
    FakeHub hub;
    ASSERT_TRUE(hub.isRunning());
    hub.addPatternFile("nvidia/parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3.nemo", 8 << 20);
    hub.configure({{"throttle", 256 * 1024}});
    QProcess* app = launch({}, true);
    const auto page = [&] { return send(QStringLiteral("onboarding")).section(QLatin1Char('\t'), 0, 0); };
    ASSERT_TRUE(waitFor([&] { return page() == QLatin1String("1 4"); }, 20'000)) << page().toStdString();
    EXPECT_EQ(send(QStringLiteral("onboarding press Continue")), QStringLiteral("ok"));
    EXPECT_EQ(send(QStringLiteral("onboarding press Continue")), QStringLiteral("ok"));
    ASSERT_EQ(send(QStringLiteral("onboarding press Download")), QStringLiteral("ok"));
    const auto fileRequested = [&] {
        const std::vector<nlohmann::json> requests = hub.requests();
        return std::any_of(requests.begin(), requests.end(), [](const nlohmann::json& r) {
            return r.value("path", "").find("/resolve/main/parakeet-tdt-0.6b-v3.nemo") != std::string::npos;
        });
    };
    ASSERT_TRUE(waitFor(fileRequested, 30'000))
        << "hub requests: " << nlohmann::json(hub.requests()).dump() << "; log:\n"
        << messages().join(QLatin1Char('\n')).toStdString();
    QTest::qWait(500); // some of the body on its way

    EXPECT_EQ(terminate(app), 0);
    const QStringList lines = messages();
    for (const QString& line : lines)
        EXPECT_FALSE(line.contains(QLatin1String("fail"), Qt::CaseInsensitive)) << line.toStdString();
    // The models live under XDG_DATA_HOME, beside the test's HOME.
    std::vector<std::filesystem::path> parts, finals;
    std::string files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home().parent_path())) {
        files += entry.path().string() + "\n";
        const std::string name = entry.path().filename().string();
        if (name == "parakeet-tdt-0.6b-v3.nemo.part")
            parts.push_back(entry.path());
        if (name == "parakeet-tdt-0.6b-v3.nemo")
            finals.push_back(entry.path());
    }
    EXPECT_EQ(parts.size(), 1u) << "what arrived is kept for the next start to resume; files:\n" << files;
    EXPECT_TRUE(finals.empty()) << finals.front();
}

TEST_F(LaunchTest, LoginLaunchBeforeOnboardingStillShowsTheWindow) {
    QProcess* app = launch({QStringLiteral("--login-item")});
    const QStringList lines = logUntil(QStringLiteral("launch: 16"));
    EXPECT_TRUE(lines.contains(QStringLiteral("launch: at login = true")));
    EXPECT_TRUE(lines.contains(QStringLiteral("launch: 16 mainWindow")));
    EXPECT_EQ(terminate(app), 0);
}

// A login launch that stays in the background and finds no tray within the wait (10 s; shortened
// here through the test hooks) brings the main window forward, since nothing else would lead to
// the application. A launch whose window is up already leaves it be.
TEST_F(LaunchTest, ALoginLaunchThatFindsNoTrayShowsTheWindowAfterTheWait) {
    struct Row {
        const char* name;
        bool loginItem;
        bool onboarded;
        bool fallsBack;
    };
    const Row rows[] = {
        {"login launch after onboarding", true, true, true},
        {"login launch before onboarding", true, false, false},
        {"ordinary launch", false, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(logFile());
        writePrefs({{"hasCompletedOnboarding", row.onboarded}});
        Launch options;
        options.hooks = true;
        options.extra = {{QStringLiteral("CORVALEN_TEST_TRAY_WAIT_MS"), QStringLiteral("1500")}};
        QProcess* app =
            launchApp(row.loginItem ? QStringList{QStringLiteral("--login-item")} : QStringList{}, options);
        const QStringList lines = logUntil(QStringLiteral("launch: at login"));
        EXPECT_TRUE(lines.contains(QStringLiteral("tray: no system tray yet — waiting for one")));
        const QString fallback = QStringLiteral("tray: none after 1.5 s — showing the main window");
        if (row.fallsBack) {
            EXPECT_EQ(send(QStringLiteral("window")).section(QLatin1Char(' '), 0, 0), QStringLiteral("0"))
                << "in the background at first";
            EXPECT_TRUE(waitForLog(fallback, 5000));
            EXPECT_GE(timeOf(fallback) - timeOf(QStringLiteral("tray: no system tray yet")), 1300);
            EXPECT_TRUE(waitFor(
                [&] {
                    return send(QStringLiteral("window")).section(QLatin1Char(' '), 0, 0) ==
                           QLatin1String("1");
                },
                3000));
        } else {
            EXPECT_TRUE(waitFor(
                [&] {
                    return send(QStringLiteral("window")).section(QLatin1Char(' '), 0, 0) ==
                           QLatin1String("1");
                },
                3000));
            waitFor([] { return false; }, 2500);
            EXPECT_FALSE(messages().contains(fallback));
        }
        EXPECT_EQ(terminate(app), 0);
    }
}

TEST_F(LaunchTest, ASecondLaunchAsksTheFirstToReopenAndExits) {
    QProcess* first = launch();
    logUntil(QStringLiteral("launch: 16"));
    QProcess* second = launch();
    ASSERT_TRUE(second->waitForFinished(10000));
    EXPECT_EQ(second->exitCode(), 0);
    logUntil(QStringLiteral("app: reopen"));

    // A login launch while a copy runs exits quietly.
    QProcess* login = launch({QStringLiteral("--login-item")});
    ASSERT_TRUE(login->waitForFinished(10000));
    EXPECT_EQ(login->exitCode(), 0);
    QTest::qWait(300);
    EXPECT_EQ(messages().count(QStringLiteral("app: reopen")), 1);
    EXPECT_EQ(messages().count(QStringLiteral("launch: 1 appearance")), 1) << "only the first copy launched";
    EXPECT_EQ(terminate(first), 0);
}

TEST_F(LaunchTest, TestHooksDriveTheHudOnlyWhenEnabled) {
    QProcess* app = launch({}, true);
    logUntil(QStringLiteral("launch: 16"));
    EXPECT_TRUE(send(QStringLiteral("hud")).startsWith(QLatin1String("0 ")));
    EXPECT_EQ(send(QStringLiteral("state recording")), QStringLiteral("ok"));
    EXPECT_EQ(send(QStringLiteral("level 0.7")), QStringLiteral("ok"));
    const QStringList hud = send(QStringLiteral("hud")).split(QLatin1Char(' '));
    ASSERT_EQ(hud.size(), 6);
    EXPECT_EQ(hud[0], QStringLiteral("1"));
    EXPECT_EQ(hud[3], QStringLiteral("640"));
    EXPECT_EQ(hud[4], QStringLiteral("120"));
    EXPECT_EQ(terminate(app), 0);

    std::filesystem::remove(logFile());
    QProcess* plain = launch();
    logUntil(QStringLiteral("launch: 16"));
    EXPECT_EQ(send(QStringLiteral("state recording")), QStringLiteral("error: unknown command"));
    EXPECT_EQ(terminate(plain), 0);
}

// Where no display answers, Qt's platform plugin would abort with advice to reinstall; the
// program says what is missing instead and ends with status 1 before it touches anything.
TEST_F(LaunchTest, WithoutAReachableDisplayItSaysSoAndExitsWithStatusOne) {
    // An X display number no server listens on.
    int free = 90;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(free)) ||
           std::filesystem::exists("/tmp/.X" + std::to_string(free) + "-lock"))
        ++free;
    const QString deadDisplay = QStringLiteral(":%1").arg(free);
    const QString none;
    struct Row {
        const char* name;
        QList<QPair<QString, QString>> variables;
    };
    const Row rows[] = {
        {"no display variables",
         {{QStringLiteral("DISPLAY"), none}, {QStringLiteral("WAYLAND_DISPLAY"), none}}},
        {"an X display whose server is gone",
         {{QStringLiteral("DISPLAY"), deadDisplay}, {QStringLiteral("WAYLAND_DISPLAY"), none}}},
        {"a Wayland name with no compositor",
         {{QStringLiteral("DISPLAY"), none},
          {QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-gone")}}},
        {"X11 asked for by name",
         {{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb")},
          {QStringLiteral("DISPLAY"), none},
          {QStringLiteral("WAYLAND_DISPLAY"), none}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Launch options;
        options.extra = {{QStringLiteral("QT_QPA_PLATFORM"), none}, {QStringLiteral("WAYLAND_SOCKET"), none}};
        options.extra += row.variables;
        QProcess app;
        app.setProcessEnvironment(appEnvironment(options));
        app.start(QStringLiteral(CORVALEN_EXECUTABLE), {});
        // Generous: a sanitised program starts its image twice (the thread set-up) on a busy run.
        ASSERT_TRUE(app.waitForFinished(30000));
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app.exitCode(), 1);
        EXPECT_EQ(app.readAllStandardError().toStdString(),
                  "Corvalen needs a graphical desktop session (no display found).\n");
        EXPECT_FALSE(std::filesystem::exists(logFile())) << "it launched nonetheless";
    }
}

// Asked for its version, the program answers without a desktop session and starts nothing.
TEST_F(LaunchTest, VersionPrintsTheVersionLineWithoutADisplay) {
    Launch options;
    options.extra = {{QStringLiteral("DISPLAY"), QString()}, {QStringLiteral("WAYLAND_DISPLAY"), QString()}};
    QProcess app;
    app.setProcessEnvironment(appEnvironment(options));
    app.start(QStringLiteral(CORVALEN_EXECUTABLE), {QStringLiteral("--version")});
    ASSERT_TRUE(app.waitForFinished(10000));
    EXPECT_EQ(app.exitCode(), 0);
    EXPECT_EQ(app.readAllStandardOutput().toStdString(),
              "Corvalen " CORVALEN_VERSION " (" CORVALEN_BUILD ")\n");
    EXPECT_FALSE(std::filesystem::exists(logFile())) << "it launched nonetheless";
}

// Only the application itself starts its image a second time, under the speech runtime's
// threading: the version question and a key binding's command run no speech code, and a second
// start would stand between a released key and the end of its take. The OpenMP runtime announces
// each image it starts (OMP_DISPLAY_ENV); no display, so the application stops right after.
TEST_F(LaunchTest, OnlyTheApplicationStartsItselfAgainForTheSpeechThreads) {
    struct Row {
        const char* name;
        QStringList arguments;
        int imagesStarted;
    };
    const Row rows[] = {{"the version", {QStringLiteral("--version")}, 1},
                        {"a command with no running copy", {QStringLiteral("--release")}, 1},
                        {"the application", {}, 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Launch options;
        options.extra = {{QStringLiteral("DISPLAY"), QString()},
                         {QStringLiteral("WAYLAND_DISPLAY"), QString()},
                         {QStringLiteral("WAYLAND_SOCKET"), QString()},
                         {QStringLiteral("QT_QPA_PLATFORM"), QString()},
                         {QStringLiteral("OMP_WAIT_POLICY"), QString()},
                         {QStringLiteral("GOMP_SPINCOUNT"), QString()},
                         {QStringLiteral("OMP_DISPLAY_ENV"), QStringLiteral("true")}};
        QProcess app;
        app.setProcessEnvironment(appEnvironment(options));
        app.start(QStringLiteral(CORVALEN_EXECUTABLE), row.arguments);
        ASSERT_TRUE(app.waitForFinished(30000));
        const QByteArray err = app.readAllStandardError();
        EXPECT_EQ(err.count("OPENMP DISPLAY ENVIRONMENT BEGIN"), row.imagesStarted) << err.toStdString();
    }
}

// The tray menu's own shortcuts are known to the conflict check from launch on.
TEST_F(LaunchTest, TheMenusOwnShortcutsWarnWhenBoundGlobally) {
    QProcess* app = launch({}, true);
    logUntil(QStringLiteral("launch: 16"));
    EXPECT_EQ(send(QStringLiteral("conflict Ctrl+q")),
              QStringLiteral("Corvalen’s own “Quit Corvalen” menu item uses this shortcut."));
    EXPECT_EQ(send(QStringLiteral("conflict Ctrl+o")),
              QStringLiteral("Corvalen’s own “Open Corvalen” menu item uses this shortcut."));
    EXPECT_EQ(send(QStringLiteral("conflict Ctrl+Shift+q")), QStringLiteral("none"));
    EXPECT_EQ(terminate(app), 0);
}

// Keys bound in the desktop run `corvalen --hold`, `--release`, `--toggle`, `--cancel`: each is a
// short-lived second launch that hands its word to the running copy, which acts at once. Without
// a running copy the command says so and fails, and it never needs a display.
TEST_F(LaunchTest, CommandsReachTheRunningCopyInTheOrderSent) {
    const auto command = [this](const char* word, bool withDisplay = true) {
        Launch options;
        if (!withDisplay)
            options.extra = {{QStringLiteral("DISPLAY"), QString()},
                             {QStringLiteral("WAYLAND_DISPLAY"), QString()},
                             {QStringLiteral("QT_QPA_PLATFORM"), QString()}};
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(appEnvironment(options));
        process->start(QStringLiteral(CORVALEN_EXECUTABLE), {QLatin1String(word)});
        EXPECT_TRUE(process->waitForFinished(10000)) << word;
        return process;
    };
    const std::unique_ptr<QProcess> alone = command("--toggle");
    EXPECT_EQ(alone->exitCode(), 1);
    EXPECT_EQ(alone->readAllStandardError().toStdString(),
              "Corvalen isn’t running — start it first, then run “corvalen --toggle” again.\n");
    EXPECT_FALSE(std::filesystem::exists(logFile())) << "a command launched the application";

    Launch options;
    // The take's model cannot be fetched, so a take that starts ends at once with a log line.
    options.extra = {{QStringLiteral("CORVALEN_HUB_ENDPOINT"), QStringLiteral("http://127.0.0.1:9")}};
    QProcess* app = launchApp({}, options);
    logUntil(QStringLiteral("launch: 16"));
    const auto failedStarts = [this] {
        return messages().filter(QStringLiteral("recording start failed")).size();
    };
    // Each hold and toggle is awaited until its take has started (past the hold's arm delay).
    const std::vector<std::pair<const char*, qsizetype>> steps{
        {"--hold", 1}, {"--release", 1}, {"--toggle", 2}, {"--cancel", 2}};
    for (const auto& [word, startsAfter] : steps) {
        const std::unique_ptr<QProcess> sent = command(word, std::strcmp(word, "--cancel") != 0);
        EXPECT_EQ(sent->exitCode(), 0) << word;
        EXPECT_EQ(sent->readAllStandardError(), QByteArray()) << word;
        EXPECT_TRUE(waitFor([&] { return failedStarts() == startsAfter; }, 5000)) << word;
    }
    logUntil(QStringLiteral("command: cancel"));
    QStringList seen;
    for (const QString& message : messages()) {
        if (message.startsWith(QLatin1String("command: ")))
            seen.push_back(message);
        else if (message.startsWith(QLatin1String("recording start failed")))
            seen.push_back(QStringLiteral("recording start failed"));
    }
    // The hold started a take (Alt down with no arm delay pending), as did the toggle.
    EXPECT_EQ(seen,
              (QStringList{QStringLiteral("command: hold"), QStringLiteral("recording start failed"),
                           QStringLiteral("command: release"), QStringLiteral("command: toggle"),
                           QStringLiteral("recording start failed"), QStringLiteral("command: cancel")}));
    // The failed start shows its error for 2.5 s; quitting while that timer runs would leave its
    // coroutine behind at exit, which a sanitised program reports as a leak.
    QTest::qWait(4000);
    EXPECT_EQ(terminate(app), 0);
}
