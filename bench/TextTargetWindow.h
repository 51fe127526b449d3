#pragma once

// The latency programs' paste target: the test suite's text-target window, started with its log
// in a folder of its own and ended with the program.

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace bench {

class TextTargetWindow {
public:
    TextTargetWindow() : m_log(m_folder.filePath(QStringLiteral("log"))) {
        m_process.start(QStringLiteral(CORVALEN_TEXT_TARGET), {QStringLiteral("--log"), m_log.fileName()});
    }
    ~TextTargetWindow() {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
    TextTargetWindow(const TextTargetWindow&) = delete;
    TextTargetWindow& operator=(const TextTargetWindow&) = delete;

    // Whether the window came up (it logs "ready " once it has the focus) within ten seconds.
    bool waitUntilReady() {
        return QTest::qWaitFor([&] { return logText().contains("ready "); }, 10000);
    }
    // All the window has logged: a line for each key and each text it received.
    QByteArray logText() {
        m_log.close();
        if (!m_log.open(QIODevice::ReadOnly))
            return QByteArray();
        return m_log.readAll();
    }

private:
    QTemporaryDir m_folder;
    QFile m_log;
    QProcess m_process;
};

} // namespace bench
