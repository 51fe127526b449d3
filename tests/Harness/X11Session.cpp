#include "Harness/X11Session.h"

#include "Platform/KeyboardPlatform.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTest>

X11TestEnvironment::X11TestEnvironment() = default;
X11TestEnvironment::~X11TestEnvironment() = default;

void X11TestEnvironment::SetUp() {
    TestEnvironment::SetUp();
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        GTEST_SKIP() << "needs an X display: DISPLAY is not set (scripts/test-services.sh starts one)";
    platform = KeyboardPlatform::forSession();
    ASSERT_TRUE(platform && platform->isX11())
        << "no X11 session at DISPLAY " << qgetenv("DISPLAY").constData();
}

void X11TestEnvironment::TearDown() {
    TestEnvironment::TearDown();
    platform.reset();
    // Let cancelled waits of clean-up tasks wake and finish.
    QTest::qWait(20);
}

X11TestEnvironment::ToolResult X11TestEnvironment::run(const QString& program, const QStringList& arguments,
                                                       const QByteArray& input, int timeoutMs) {
    return runTool(program, arguments, input, timeoutMs);
}

void X11TestEnvironment::xdotool(const QStringList& arguments) {
    const ToolResult result = run(QStringLiteral("xdotool"), arguments);
    EXPECT_EQ(result.exitCode, 0) << "xdotool " << arguments.join(QLatin1Char(' ')).toStdString();
}

QByteArray X11TestEnvironment::xclipRead(const QString& type, const QString& selection) {
    return run(QStringLiteral("xclip"),
               {QStringLiteral("-selection"), selection, QStringLiteral("-t"), type, QStringLiteral("-o")})
        .output;
}

void X11TestEnvironment::xclipWrite(const QByteArray& data, const QString& type) {
    // xclip forks a child that serves the selection; it must not hold our pipes.
    const ToolResult result =
        run(QStringLiteral("sh"),
            {QStringLiteral("-c"),
             QStringLiteral("xclip -selection clipboard -t '%1' -i >/dev/null 2>&1").arg(type)},
            data);
    EXPECT_EQ(result.exitCode, 0) << "xclip";
}

TextTarget::TextTarget(const Options& options) {
    const QString logPath = m_folder.filePath(QStringLiteral("log"));
    QStringList arguments{QStringLiteral("--log"), logPath, QStringLiteral("--class"), options.windowClass};
    if (options.menuBar)
        arguments << QStringLiteral("--menu-bar");
    if (options.withholdPrimary)
        arguments << QStringLiteral("--withhold-primary");
    if (!options.select.isEmpty())
        arguments << QStringLiteral("--select") << options.select;
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral(CORVALEN_TEXT_TARGET), arguments);
    if (!m_process.waitForStarted(5000))
        return;
    // A window manager may refuse a new window's own request for the focus, weighing it against
    // the time of the last key pressed (openbox does); asked as a pager would ask, it gives it.
    // A busy machine can take seconds to start a Qt program, hence the long wait.
    QElapsedTimer sinceNudge;
    sinceNudge.start();
    (void)QTest::qWaitFor(
        [&] {
            QString shown;
            for (const QString& line : log()) {
                if (line.startsWith(QLatin1String("shown ")))
                    shown = line.mid(6);
                if (line.startsWith(QLatin1String("ready ")))
                    m_window = line.mid(6).toUInt();
            }
            if (m_window == 0 && !shown.isEmpty() && sinceNudge.hasExpired(2000)) {
                QProcess::startDetached(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), shown});
                sinceNudge.restart();
            }
            return m_window != 0;
        },
        20000);
}

TextTarget::~TextTarget() {
    kill();
}

QStringList TextTarget::log() const {
    QFile file(m_folder.filePath(QStringLiteral("log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool TextTarget::waitForLine(const QString& line, int timeoutMs) const {
    return QTest::qWaitFor([&] { return log().contains(line); }, timeoutMs);
}

bool TextTarget::activate() {
    QProcess process;
    process.start(QStringLiteral("xdotool"),
                  {QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(m_window)});
    return QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 5000) &&
           process.exitCode() == 0;
}

void TextTarget::kill() {
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished(3000);
}
