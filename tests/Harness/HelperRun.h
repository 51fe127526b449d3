#pragma once

// The coding agent's side of a hook call, for tests: one hook helper process started and left to
// run while the test's event loop turns, and agentRuns(), which runs an event the way the agent
// does, through the command our installer wrote into its settings.

#include "Harness/TestEnvironment.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

class HelperRun {
public:
    HelperRun(const QString& program, const QStringList& arguments, const QByteArray& input,
              bool closeInput = true,
              const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
              const QString& workingFolder = QString()) {
        m_process.setProcessEnvironment(environment);
        if (!workingFolder.isEmpty())
            m_process.setWorkingDirectory(workingFolder);
        m_process.start(program, arguments);
        m_process.waitForStarted();
        m_process.write(input);
        if (closeInput)
            m_process.closeWriteChannel();
        m_clock.start();
    }
    ~HelperRun() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    // Limits are for an optimised helper; a sanitised one starts and runs several times slower.
#if defined(__SANITIZE_ADDRESS__)
    static constexpr int slowdown = 4;
#else
    static constexpr int slowdown = 1;
#endif

    bool finish(int ms = 5000) {
        ms *= slowdown;
        const bool ended = QTest::qWaitFor([&] { return m_process.state() == QProcess::NotRunning; }, ms);
        if (ended && m_elapsed < 0)
            m_elapsed = m_clock.elapsed();
        return ended;
    }
    QByteArray output() {
        return m_process.readAllStandardOutput();
    }
    QByteArray errors() {
        return m_process.readAllStandardError();
    }
    bool exitedCleanly() const {
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }
    qint64 elapsed() const {
        return m_elapsed;
    }
    qint64 pid() const {
        return m_process.processId();
    }
    QProcess& process() {
        return m_process;
    }

private:
    QProcess m_process;
    QElapsedTimer m_clock;
    qint64 m_elapsed = -1;
};

// What a coding agent does: look up the command our installer wrote for this event (and tool) in
// the settings under home, and run it through the shell with the event on standard input.
inline std::unique_ptr<HelperRun>
agentRuns(const std::filesystem::path& home, const nlohmann::json& event,
          const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    using Json = nlohmann::json;
    const Json settings = Json::parse(readText(home / ".claude" / "settings.json"));
    const Json& groups = settings["hooks"][event["hook_event_name"].get<std::string>()];
    for (const Json& group : groups) {
        if (group.contains("matcher")) {
            // Appended, not `"|" + name`: g++ 12 at -O3 reports a false -Wrestrict inside
            // std::string's _M_replace for that (GCC bug 105329).
            const std::string matcher =
                std::string("|").append(group["matcher"].get<std::string>()).append("|");
            if (matcher.find(std::string("|").append(event.value("tool_name", std::string())).append("|")) ==
                std::string::npos)
                continue;
        }
        const QString command = QString::fromStdString(group["hooks"][0]["command"].get<std::string>());
        return std::make_unique<HelperRun>(QStringLiteral("/bin/sh"),
                                           QStringList{QStringLiteral("-c"), command},
                                           QByteArray::fromStdString(event.dump()), true, environment);
    }
    ADD_FAILURE() << "no hook for " << event.dump();
    return nullptr;
}
