#include "Harness/AppProcessTest.h"
#include "Support/AppLinks.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QRect>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

// The main window of the real application on the test display (Xvfb 1600 × 1000 with openbox):
// where it first opens, how it hides, its taskbar entry, and its frame across runs; the links and
// copies of its Help page as the desktop receives them; About's taskbar entry. The program runs
// under dbus-run-session, whose bus the Help cases hand to the application.

// The file manager's bus interface as a desktop offers it: the test owns the name and keeps the
// items it is asked to show.
class TestFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    QStringList shown;

public Q_SLOTS:
    void ShowItems(const QStringList& uris, const QString&) { shown << uris; }
    void ShowFolders(const QStringList&, const QString&) {}
};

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

    QProcess* launchApp(const QList<QPair<QString, QString>>& extra = {}, bool sessionBus = false) {
        Launch options;
        options.platform = QStringLiteral("xcb");
        options.hooks = true;
        options.extra = extra;
        if (sessionBus)
            options.sessionBus = QString(); // the test's own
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
    // A secondary window's id while it is shown, else empty.
    QString shownAux(const QString& id) const {
        const QStringList parts = send(QStringLiteral("aux ") + id).split(QLatin1Char(' '));
        return parts.size() == 2 && parts[0] == QLatin1String("1") ? parts[1] : QString();
    }
    // A trayer panel along the top edge; waits until the window manager has taken its strut off
    // the work area.
    void startTopPanel(int height) {
        start(QStringLiteral("trayer"),
              {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
               QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
               QStringLiteral("--width"), QStringLiteral("120"), QStringLiteral("--height"),
               QString::number(height), QStringLiteral("--SetPartialStrut"), QStringLiteral("true")});
        ASSERT_TRUE(waitFor([&] { return workArea().y() == height; }, 10000)) << "the panel's strut";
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

// About's taskbar entry on a real display: none while the application lives in
// the tray, one with "showApplicationInDock", and following the preference while About is shown.
TEST_F(MainWindowX11Test, AboutTaskbarEntryFollowsThePreference) {
    const struct {
        const char* name;
        bool inDock;
    } rows[] = {{"tray only (the default)", false}, {"showApplicationInDock", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(prefsFile());
        if (row.inDock)
            writePrefs({{"showApplicationInDock", true}});
        QProcess* app = launchApp();
        ASSERT_TRUE(shownWindow().visible);
        EXPECT_EQ(send(QStringLiteral("help About Corvalen")), QStringLiteral("ok"));
        QString about;
        ASSERT_TRUE(waitFor([&] { return !(about = shownAux(QStringLiteral("about"))).isEmpty(); }, 5000));
        EXPECT_NE(about, mainWindow().id);
        // Wait until the window manager has taken the window over, so the state is the one it keeps.
        ASSERT_TRUE(waitFor(
            [&] {
                return run(QStringLiteral("xprop"),
                           {QStringLiteral("-id"), about, QStringLiteral("WM_STATE")})
                    .contains(QLatin1String("Normal"));
            },
            5000));
        EXPECT_EQ(skipsTaskbar(about), !row.inDock);
        nlohmann::json values = prefs();
        values["showApplicationInDock"] = !row.inDock;
        writePrefs(values);
        EXPECT_TRUE(waitFor([&] { return skipsTaskbar(about) == row.inDock; }, 5000))
            << "flipped while shown";
        values["showApplicationInDock"] = row.inDock;
        writePrefs(values);
        EXPECT_TRUE(waitFor([&] { return skipsTaskbar(about) == !row.inDock; }, 5000)) << "and back";
        EXPECT_EQ(terminate(app), 0);
    }
}

// A frame whose only part on the display lies under a panel (trayer's strut along the top) is as
// good as off screen: nobody can reach its title bar. The next run centres it in the work area.
TEST_F(MainWindowX11Test, SavedFrameOnlyUnderThePanelIsRecentred) {
    startTopPanel(24);
    const QRect area = workArea();
    ASSERT_EQ(area, QRect(0, 24, 1600, 976));
    // 300,-620 to 1280,20: on the display only in the panel's 24 rows.
    writePrefs({{"mainWindowFrame", {{"x", 300}, {"y", -620}, {"width", 980}, {"height", 640}}}});
    QProcess* app = launchApp();
    const Window window = shownWindow();
    ASSERT_TRUE(window.visible);
    EXPECT_TRUE(
        waitForLog(QStringLiteral("main window restored off every display at 300,-620 — recentered")));
    EXPECT_EQ(window.frame.size(), QSize(980, 640));
    EXPECT_NEAR(window.frame.center().x(), area.center().x(), 2);
    EXPECT_NEAR(window.frame.center().y(), area.center().y(), 2);
    EXPECT_EQ(terminate(app), 0);
}

// Help's links and copies as the desktop receives them: the file manager's ShowItems on the
// session bus for the data folder (the folder itself through xdg-open when no file manager owns
// the name), the mail and chat links through xdg-open (a stub first on PATH keeps what it is
// given), and the diagnostics report on the clipboard, read back by xclip.
class HelpDesktopTest : public MainWindowX11Test {
protected:
    void SetUp() override {
        MainWindowX11Test::SetUp();
        if (IsSkipped())
            return;
        if (!QDBusConnection::sessionBus().isConnected())
            GTEST_SKIP() << "needs a session bus (the test runs under dbus-run-session)";
        const std::filesystem::path bin = home() / "stub-bin";
        std::filesystem::create_directories(bin);
        writeText(bin / "xdg-open",
                  "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (home() / "opened.txt").string() + "'\n");
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
        m_path = QString::fromStdString(bin.string()) + QLatin1Char(':') + qEnvironmentVariable("PATH");
    }
    void TearDown() override {
        if (!IsSkipped())
            stopFileManager();
        MainWindowX11Test::TearDown();
    }
    void serveFileManager() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &m_fileManager,
                                       QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    }
    void stopFileManager() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
        bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
    }
    QStringList opened() const {
        return QString::fromStdString(readText(home() / "opened.txt"))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    QProcess* launchOnTheBus() {
        writePrefs({{"hasCompletedOnboarding", true}});
        return launchApp({{QStringLiteral("PATH"), m_path}}, true);
    }
    static QString clipboard() {
        return run(QStringLiteral("xclip"),
                   {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    }

    TestFileManager m_fileManager;
    QString m_path;
};

TEST_F(HelpDesktopTest, LinksReachTheFileManagerAndTheDesktopsOpener) {
    serveFileManager();
    QProcess* app = launchOnTheBus();
    ASSERT_TRUE(shownWindow().visible);
    const QString dataFolder =
        QUrl::fromLocalFile(QString::fromStdString(defaultDataRoot().string())).toString();

    EXPECT_EQ(send(QStringLiteral("help Where is my data?")), QStringLiteral("ok"));
    EXPECT_TRUE(waitFor([&] { return !m_fileManager.shown.isEmpty(); }, 5000));
    EXPECT_EQ(m_fileManager.shown, QStringList{dataFolder});

    const struct {
        const char* row;
        QString url;
    } links[] = {{"Email support", AppLinks::support().toString()},
                 {"WhatsApp", AppLinks::whatsapp().toString()}};
    QStringList expected;
    for (const auto& link : links) {
        EXPECT_EQ(send(QStringLiteral("help ") + QLatin1String(link.row)), QStringLiteral("ok")) << link.row;
        expected << link.url;
        EXPECT_TRUE(waitFor([&] { return opened().size() == expected.size(); }, 5000)) << link.row;
    }
    EXPECT_EQ(opened(), expected);

    // Without a file manager on the bus the folder opens in whatever the desktop uses for it.
    stopFileManager();
    EXPECT_EQ(send(QStringLiteral("help Where is my data?")), QStringLiteral("ok"));
    expected << dataFolder;
    EXPECT_TRUE(waitFor([&] { return opened().size() == expected.size(); }, 5000));
    EXPECT_EQ(opened(), expected);
    EXPECT_EQ(m_fileManager.shown.size(), 1);
    EXPECT_EQ(terminate(app), 0);
}

TEST_F(HelpDesktopTest, TheDiagnosticsCopyIsOnTheClipboard) {
    QProcess* app = launchOnTheBus();
    ASSERT_TRUE(shownWindow().visible);
    EXPECT_EQ(send(QStringLiteral("help Copy diagnostics")), QStringLiteral("ok"));
    // The display's clipboard may still hold an earlier test's text: wait for the report itself,
    // which a sanitised build takes a while to gather.
    QString copied;
    EXPECT_TRUE(waitFor([&] { return (copied = clipboard()).startsWith(QLatin1String("Corvalen ")); }, 15000))
        << copied.toStdString();
    // The whole diagnostics report, as a mail to support would carry it.
    static const QRegularExpression versionLine(QStringLiteral("^Corvalen \\S+ \\(\\S+\\)$"));
    const QStringList lines = copied.split(QLatin1Char('\n'));
    EXPECT_TRUE(versionLine.match(lines.value(0)).hasMatch()) << copied.toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("Permissions"))) << copied.toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("Dictation"))) << copied.toStdString();
    EXPECT_EQ(terminate(app), 0);
}

} // namespace

#include "MainWindowX11Test.moc"
