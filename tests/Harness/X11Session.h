#pragma once

#include "Harness/TestEnvironment.h"
#include "Harness/ToolRun.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

class KeyboardPlatform;

// Fixture of the tests that run against the X display of scripts/test-services.sh, with the
// session's keyboard facilities in `platform`. Skips when no display is set. Tools run
// asynchronously so this process keeps serving the clipboard.
class X11TestEnvironment : public TestEnvironment {
protected:
    X11TestEnvironment();
    ~X11TestEnvironment() override;
    void SetUp() override;
    // Drops the shared instances (grabs released, clean-ups cancelled) before the connection.
    void TearDown() override;

    std::unique_ptr<KeyboardPlatform> platform;

    using ToolResult = ::ToolResult;
    // Runs a program to its end (at most `timeoutMs`) while this process's events are handled.
    static ToolResult run(const QString& program, const QStringList& arguments, const QByteArray& input = {},
                          int timeoutMs = 10000);
    static void xdotool(const QStringList& arguments);
    // What xclip reads from the clipboard ("clipboard") or PRIMARY ("primary") as `type`.
    static QByteArray xclipRead(const QString& type, const QString& selection = QStringLiteral("clipboard"));
    static void xclipWrite(const QByteArray& data, const QString& type);
};

// The TextTarget window as a separate process, with its log.
class TextTarget {
public:
    struct Options {
        QString windowClass = QStringLiteral("TextTarget");
        bool menuBar = false;
        bool withholdPrimary = false;
        QString select;
    };

    // Starts it and waits until it is the active window; check isReady().
    explicit TextTarget(const Options& options);
    TextTarget() : TextTarget(Options{}) {}
    ~TextTarget();

    bool isReady() const { return m_window != 0; }
    quint32 window() const { return m_window; }
    qint64 pid() const { return m_process.processId(); }
    QStringList log() const;
    // Waits (at most `timeoutMs`) until a log line equals `line`.
    bool waitForLine(const QString& line, int timeoutMs = 5000) const;
    // Makes it the active window again and waits for that.
    bool activate();
    void kill();

private:
    QTemporaryDir m_folder;
    QProcess m_process;
    quint32 m_window = 0;
};
