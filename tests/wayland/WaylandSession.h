#pragma once

#include "Harness/TestEnvironment.h"
#include "Harness/ToolRun.h"

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

class KeyboardPlatform;

// Fixture of the tests run inside scripts/wayland-session.sh: the session's keyboard facilities
// in `platform`, made afresh for each test, and the paste path using them. Skips when no
// compositor is set. Tools run while this process keeps handling its events, so it keeps serving
// what it put on the clipboard.
class WaylandTestEnvironment : public TestEnvironment {
protected:
    WaylandTestEnvironment();
    ~WaylandTestEnvironment() override;
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<KeyboardPlatform> platform;

    using ToolResult = ::ToolResult;
    static ToolResult run(const QString& program, const QStringList& arguments, const QByteArray& input = {},
                          int timeoutMs = 10000);
    // What wl-paste reads from CLIPBOARD, or PRIMARY, as `type` (any text type when empty).
    static QByteArray paste(const QString& type = {}, bool primary = false);
    // wl-copy puts `data` on CLIPBOARD (or PRIMARY) as `type`, and serves it from the background.
    static void copy(const QByteArray& data, const QString& type = {}, bool primary = false);
};

// A window the tests type into, as a process of its own that logs what it receives: the Qt
// TextTarget on Qt's Wayland platform, or foot running `cat` into a file.
class WaylandTarget {
public:
    enum class Kind { qtWindow, terminal };
    struct Options {
        Kind kind = Kind::qtWindow;
        QString appId = QStringLiteral("texttarget");
        QString select; // Qt window: starts with this text selected (PRIMARY)
        QString copy;   // Qt window: puts this text on the clipboard once it has the focus
    };
    explicit WaylandTarget(const Options& options);
    WaylandTarget() : WaylandTarget(Options{}) {}
    ~WaylandTarget();

    // Waits until the window is up and in front (the terminal: until cat runs).
    bool isReady() const { return m_ready; }
    // What reached it: the Qt field's last text, or everything cat wrote.
    QString text() const;
    bool waitForText(const QString& text, int timeoutMs = 5000) const;
    void kill();

private:
    Kind m_kind;
    QTemporaryDir m_folder;
    QProcess m_process;
    bool m_ready = false;
};
