#pragma once

#include "Harness/TestEnvironment.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

// The application started as a real process in the test's folders, plus the programs a test runs
// beside it (terminals, trays, compositors). Everything started is killed at the end of the test.
// The log, the preferences file and the single-instance socket are how a test watches and drives
// the application; CORVALEN_EXECUTABLE names the program under test.
class AppProcessTest : public TestEnvironment {
protected:
    struct Launch {
        QString platform = QStringLiteral("offscreen");
        // The application's session bus; the default reaches no bus (no tray watcher, no portal).
        QString sessionBus = QStringLiteral("unix:path=/nonexistent");
        bool hooks = false; // CORVALEN_TEST_HOOKS=1
        // Set last; an empty value removes the variable.
        QList<QPair<QString, QString>> extra;
    };

    void SetUp() override;
    void TearDown() override;

    std::filesystem::path runtime() const { return home() / "runtime"; }
    std::filesystem::path logFile() const { return defaultDataRoot() / "Logs" / "corvalen.log"; }
    std::filesystem::path prefsFile() const { return configHome() / "com.ostrevan.corvalen.json"; }
    void writePrefs(const nlohmann::json& values) const;
    nlohmann::json prefs() const;

    QProcessEnvironment appEnvironment(const Launch& launch) const;
    QProcess* launchApp(const QStringList& arguments, const Launch& launch);
    QProcess* launchApp(const QStringList& arguments = {});
    // Any program, kept until the end of the test.
    QProcess* start(const QString& program, const QStringList& arguments,
                    const QProcessEnvironment& env = {});
    // Runs a program to its end; its standard output, trimmed.
    static QString run(const QString& program, const QStringList& arguments);

    // The log's messages without their time and level.
    QStringList messages() const;
    // Waits until a message starts with `prefix`; the messages so far (a failure when none came).
    QStringList logUntil(const QString& prefix, int timeoutMs = 10000) const;
    bool waitForLog(const QString& prefix, int timeoutMs = 10000) const;
    // Milliseconds of the day of the first message starting with `prefix`, or -1.
    qint64 timeOf(const QString& prefix) const;
    // The "launch: ..." and "quit: ..." messages in order.
    static QStringList launchSteps(const QStringList& messages);

    // A line on the single-instance socket; the answer, or "(no connection)" / "(no answer)".
    QString send(const QString& command) const;
    // SIGTERM, then the exit code once it ended normally.
    int terminate(QProcess* process) const;

    std::vector<std::unique_ptr<QProcess>> m_processes;
};
