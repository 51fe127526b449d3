/*
 * Implements the Wayland test fixture and the target windows that the tests type into. SetUp skips
 * without WAYLAND_DISPLAY. Otherwise it builds the session's KeyboardPlatform, waits for its
 * portal replies and then hands its clipboard, injector, front-window and trust facilities to
 * Paster. TearDown undoes this in reverse order. paste and copy wrap wl-paste and wl-copy through
 * runTool. WaylandTarget starts either the Qt text target or foot running cat, and both log into a
 * file in the target's own temporary folder: the constructor polls that file for readiness, and
 * text() reads it back.
 */
#include "WaylandSession.h"

#include "Engine/Paster.h"
#include "Platform/FrontWindow.h"
#include "Platform/KeyboardPlatform.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QTest>
#include <gtest/gtest.h>

WaylandTestEnvironment::WaylandTestEnvironment() = default;
WaylandTestEnvironment::~WaylandTestEnvironment() = default;

void WaylandTestEnvironment::SetUp() {
    // The base environment's SetUp runs before the compositor check, so it runs even in a session
    // that is then skipped.
    TestEnvironment::SetUp();
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        GTEST_SKIP() << "no compositor (run inside scripts/wayland-session.sh)";
    platform = KeyboardPlatform::forSession();
    ASSERT_TRUE(platform->isWayland());
    // The facilities are final once the portal on the session bus, if any, has answered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return platform->portalsAnswered(); }, 10000));
    // The backends are read from the platform only after the wait above, so Paster gets the final
    // choice of facilities and not an early one.
    Paster::useBackends(
        {platform->clipboard(), platform->injector(), platform->frontWindow(), platform->trust()});
}

void WaylandTestEnvironment::TearDown() {
    // Shared instances are reset while the platform still exists, and the base TearDown runs last,
    // mirroring the order of SetUp.
    resetSharedInstances();
    platform.reset();
    TestEnvironment::TearDown();
}

WaylandTestEnvironment::ToolResult WaylandTestEnvironment::run(const QString& program,
                                                               const QStringList& arguments,
                                                               const QByteArray& input, int timeoutMs) {
    return runTool(program, arguments, input, timeoutMs);
}

QByteArray WaylandTestEnvironment::paste(const QString& type, bool primary) {
    // --no-newline keeps the bytes as they were copied; for example primary with type "text/html"
    // runs wl-paste --no-newline --primary --type text/html.
    QStringList arguments{QStringLiteral("--no-newline")};
    if (primary)
        arguments << QStringLiteral("--primary");
    if (!type.isEmpty())
        arguments << QStringLiteral("--type") << type;
    // Only the output is returned, so a failed read shows up as output that does not match, not as
    // an error.
    return run(QStringLiteral("wl-paste"), arguments).output;
}

void WaylandTestEnvironment::copy(const QByteArray& data, const QString& type, bool primary) {
    QStringList arguments;
    if (primary)
        arguments << QStringLiteral("--primary");
    if (!type.isEmpty())
        arguments << QStringLiteral("--type") << type;
    // EXPECT rather than ASSERT: a failed copy is recorded and the test goes on.
    EXPECT_EQ(run(QStringLiteral("wl-copy"), arguments, data).exitCode, 0);
}

WaylandTarget::WaylandTarget(const Options& options) : m_kind(options.kind) {
    const QString log = m_folder.filePath(QStringLiteral("log"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The child's stderr goes straight to this process's stderr, so its messages appear in the
    // test log without being read here.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (m_kind == Kind::qtWindow) {
        // The target itself runs on the compositor, whatever platform this test process uses.
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        QStringList arguments{QStringLiteral("--log"), log, QStringLiteral("--class"), options.appId};
        if (!options.select.isEmpty())
            arguments << QStringLiteral("--select") << options.select;
        if (!options.copy.isEmpty())
            arguments << QStringLiteral("--copy") << options.copy;
        m_process.setProcessEnvironment(environment);
        m_process.start(QStringLiteral(CORVALEN_TEXT_TARGET), arguments);
        // Ready needs the process to start within 5 s and a line containing "ready " in the log
        // within 10 s; the file is reopened on each poll because the target appends to it.
        m_ready = m_process.waitForStarted(5000) && QTest::qWaitFor(
                                                        [&] {
                                                            QFile file(log);
                                                            return file.open(QIODevice::ReadOnly) &&
                                                                   file.readAll().contains("ready ");
                                                        },
                                                        10000);
        return;
    }
    // cat in a raw terminal writes each character as it arrives, with no line to wait for.
    const QString ready = m_folder.filePath(QStringLiteral("ready"));
    m_process.setProcessEnvironment(environment);
    // In sh -c the first following "sh" becomes $0, the ready file $1 and the log $2. stty turns
    // off line buffering and echo, touch marks readiness, and exec replaces the shell with cat.
    m_process.start(QStringLiteral("foot"),
                    {QStringLiteral("--app-id"), options.appId, QStringLiteral("sh"), QStringLiteral("-c"),
                     QStringLiteral("stty -icanon -echo && touch \"$1\" && exec cat > \"$2\""),
                     QStringLiteral("sh"), ready, log});
    m_ready = m_process.waitForStarted(5000) && QTest::qWaitFor([&] { return QFile::exists(ready); }, 10000);
}

WaylandTarget::~WaylandTarget() {
    kill();
}

QString WaylandTarget::text() const {
    QFile file(m_folder.filePath(QStringLiteral("log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString content = QString::fromUtf8(file.readAll());
    // For the terminal the whole log is the typed text, byte for byte.
    if (m_kind == Kind::terminal)
        return content;
    QString last;
    // The Qt log holds one "text <content>" line per change, so the last one wins: "text a\ntext
    // ab\n" gives "ab". With no such line, or no file, the result is empty.
    for (const QString& line : content.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (line.startsWith(QLatin1String("text ")))
            last = line.mid(5);
    return last;
}

bool WaylandTarget::waitForText(const QString& text, int timeoutMs) const {
    // Polls text(), so the file is read again on each try until it matches exactly or the timeout
    // ends.
    return QTest::qWaitFor([&] { return this->text() == text; }, timeoutMs);
}

void WaylandTarget::kill() {
    // Only a running process is killed, so calling this a second time, as the destructor does, is
    // harmless; the wait is capped at 2 s.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(2000);
    }
}
