#include "Harness/TestEnvironment.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// The application started as a real process in the test's folders, on the offscreen platform and
// without a session bus (so it finds no tray and no portal).
class LaunchTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        std::filesystem::create_directories(runtime());
        std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
    }
    void TearDown() override {
        for (auto& process : m_processes)
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        TestEnvironment::TearDown();
    }

    std::filesystem::path runtime() const { return home() / "runtime"; }
    std::filesystem::path logFile() const { return defaultDataRoot() / "Logs" / "corvalen.log"; }
    std::filesystem::path prefsFile() const { return configHome() / "com.ostrevan.corvalen.json"; }

    void writePrefs(const nlohmann::json& values) { writeText(prefsFile(), values.dump()); }
    nlohmann::json prefs() const {
        const std::string text = readText(prefsFile());
        return text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text);
    }
    // The version is recorded right after the window step's log line.
    bool versionRecorded() {
        return waitFor([this] { return prefs().value("lastSeenVersion", "") == "0.1.0"; }, 5000);
    }

    QProcess* launch(QStringList arguments = {}, bool hooks = false) {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), QString::fromStdString(home().string()));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(configHome().string()));
        env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString(dataHome().string()));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtime().string()));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent"));
        if (hooks)
            env.insert(QStringLiteral("CORVALEN_TEST_HOOKS"), QStringLiteral("1"));
        else
            env.remove(QStringLiteral("CORVALEN_TEST_HOOKS"));
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QStringLiteral(CORVALEN_EXECUTABLE), arguments);
        EXPECT_TRUE(process->waitForStarted(5000));
        m_processes.push_back(std::move(process));
        return m_processes.back().get();
    }

    // The log's messages (without the date and level), waiting until one matches `until`.
    QStringList logUntil(const QString& until, int timeoutMs = 10000) {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            const QStringList lines = messages();
            for (const QString& line : lines)
                if (line.startsWith(until))
                    return lines;
            if (clock.elapsed() > timeoutMs) {
                ADD_FAILURE() << "no log line starting with \"" << until.toStdString() << "\"; log:\n"
                              << lines.join(QLatin1Char('\n')).toStdString();
                return lines;
            }
            QTest::qWait(25);
        }
    }

    QStringList messages() const {
        QStringList out;
        const QString text = QString::fromStdString(readText(logFile()));
        for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            out << line.mid(25); // "MM-dd HH:mm:ss.SSS info  " / "... ERROR "
        return out;
    }

    // Milliseconds of the day of the first line whose message starts with `prefix`.
    qint64 timeOf(const QString& prefix) const {
        const QString text = QString::fromStdString(readText(logFile()));
        for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            if (line.mid(25).startsWith(prefix))
                return QTime::fromString(line.mid(6, 12), QStringLiteral("HH:mm:ss.zzz"))
                    .msecsSinceStartOfDay();
        return -1;
    }

    static QStringList launchSteps(const QStringList& lines) {
        QStringList steps;
        for (const QString& line : lines)
            if (line.startsWith(QLatin1String("launch: ")) || line.startsWith(QLatin1String("quit: ")))
                steps << line;
        return steps;
    }

    QString send(const QString& command) {
        QLocalSocket socket;
        socket.connectToServer(QString::fromStdString((runtime() / "com.ostrevan.corvalen.socket").string()));
        if (!socket.waitForConnected(3000))
            return QStringLiteral("(no connection)");
        socket.write(command.toUtf8() + '\n');
        socket.waitForBytesWritten(3000);
        if (!socket.waitForReadyRead(3000))
            return QStringLiteral("(no answer)");
        return QString::fromUtf8(socket.readLine()).trimmed();
    }

    static int terminate(QProcess* process) {
        ::kill(static_cast<pid_t>(process->processId()), SIGTERM);
        EXPECT_TRUE(process->waitForFinished(10000));
        EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
        return process->exitCode();
    }

    std::vector<std::unique_ptr<QProcess>> m_processes;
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
    EXPECT_TRUE(lines.contains(QStringLiteral("ComputePolicy: not built yet")));

    EXPECT_EQ(terminate(app), 0);
    const QStringList after = launchSteps(messages());
    EXPECT_EQ(after.mid(expected.size()),
              (QStringList{QStringLiteral("quit: restoreVolume"), QStringLiteral("quit: stopAgentBridge"),
                           QStringLiteral("quit: removeLoadMarker")}));
}

TEST_F(LaunchTest, WhatsNewOpensSixTenthsOfASecondAfterAVersionChange) {
    writePrefs(
        {{"hasCompletedOnboarding", true}, {"lastSeenVersion", "0.0.9"}, {"aneLoadAttemptInFlight", true}});
    QProcess* app = launch({QStringLiteral("--login-item")});
    const QStringList lines = logUntil(QStringLiteral("AuxWindows: not built yet"));
    EXPECT_TRUE(lines.contains(QStringLiteral("launch: at login = true")));
    EXPECT_TRUE(lines.contains(QStringLiteral("launch: 15 background")))
        << "a login launch after onboarding stays back";
    EXPECT_FALSE(lines.contains(QStringLiteral("launch: 16 mainWindow")));
    const qint64 scheduled = timeOf(QStringLiteral("launch: 15 background"));
    const qint64 opened = timeOf(QStringLiteral("AuxWindows: not built yet"));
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
        EXPECT_FALSE(messages().contains(QStringLiteral("AuxWindows: not built yet"))) << row.name;
        EXPECT_TRUE(versionRecorded()) << row.name << ": recorded in every case";
        EXPECT_EQ(terminate(app), 0) << row.name;
    }
}

TEST_F(LaunchTest, LoginLaunchBeforeOnboardingStillShowsTheWindow) {
    QProcess* app = launch({QStringLiteral("--login-item")});
    const QStringList lines = logUntil(QStringLiteral("launch: 16"));
    EXPECT_TRUE(lines.contains(QStringLiteral("launch: at login = true")));
    EXPECT_TRUE(lines.contains(QStringLiteral("launch: 16 mainWindow")));
    EXPECT_EQ(terminate(app), 0);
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
