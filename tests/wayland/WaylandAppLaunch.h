#pragma once

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTest>
#include <filesystem>
#include <utility>
#include <vector>

// The application started for real in the test's session, with the test's home folders; what it
// logged is read back from its log file. Ended when this goes.
class WaylandAppLaunch {
public:
    // `settings` are added to the test's environment; by default Qt picks its platform as a
    // user's desktop would have it (xcb beside Xwayland). The model hub is never reachable, so a
    // take that starts ends at once with a log line.
    explicit WaylandAppLaunch(const std::filesystem::path& dataRoot,
                              const std::vector<std::pair<QString, QString>>& settings = {})
        : m_log(dataRoot / "Logs" / "corvalen.log") {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.insert(QStringLiteral("CORVALEN_HUB_ENDPOINT"), QStringLiteral("http://127.0.0.1:9"));
        for (const auto& [name, value] : settings)
            environment.insert(name, value);
        m_app.setProcessEnvironment(environment);
        m_app.setStandardOutputFile(QProcess::nullDevice());
        m_app.setStandardErrorFile(QProcess::nullDevice());
        m_app.start(QStringLiteral(CORVALEN_EXECUTABLE), {});
    }
    ~WaylandAppLaunch() {
        if (m_app.state() != QProcess::NotRunning) {
            m_app.terminate();
            if (!m_app.waitForFinished(10000))
                m_app.kill();
        }
    }
    // The log's messages, without their time and level.
    QStringList messages() const {
        QFile file(QString::fromStdString(m_log.string()));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines;
        for (const QString& line :
             QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            lines.push_back(line.section(QLatin1Char(' '), 3).trimmed());
        return lines;
    }
    bool waitForMessage(const QString& prefix, int timeoutMs = 20000) const {
        return QTest::qWaitFor(
            [&] {
                for (const QString& message : messages())
                    if (message.startsWith(prefix))
                        return true;
                return false;
            },
            timeoutMs);
    }
    QStringList messagesStartingWith(const QString& prefix) const {
        QStringList found;
        for (const QString& message : messages())
            if (message.startsWith(prefix))
                found << message;
        return found;
    }

private:
    std::filesystem::path m_log;
    QProcess m_app;
};
