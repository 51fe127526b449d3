#include "Harness/AppProcessTest.h"

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QTest>
#include <QTime>
#include <csignal>

namespace {

QString path(const std::filesystem::path& value) {
    return QString::fromStdString(value.string());
}

// "MM-dd HH:mm:ss.SSS info  " or "... ERROR " before each message.
constexpr int messageColumn = 25;

} // namespace

void AppProcessTest::SetUp() {
    TestEnvironment::SetUp();
    std::filesystem::create_directories(runtime());
    std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
}

void AppProcessTest::TearDown() {
    // Newest first: a helper started for the application goes after it.
    for (auto it = m_processes.rbegin(); it != m_processes.rend(); ++it) {
        QProcess* process = it->get();
        if (process->state() == QProcess::NotRunning)
            continue;
        process->kill();
        process->waitForFinished(5000);
    }
    m_processes.clear();
    TestEnvironment::TearDown();
}

void AppProcessTest::writePrefs(const nlohmann::json& values) const {
    writeText(prefsFile(), values.dump());
}

nlohmann::json AppProcessTest::prefs() const {
    const std::string text = readText(prefsFile());
    if (text.empty())
        return nlohmann::json::object();
    // The application replaces the file atomically, so a read never sees half a file.
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
}

QProcessEnvironment AppProcessTest::appEnvironment(const Launch& launch) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), path(home()));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(configHome()));
    env.insert(QStringLiteral("XDG_DATA_HOME"), path(dataHome()));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(runtime()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), launch.platform);
    // The daily update check runs 5 s after launch: it must never reach the real web service.
    if (!env.contains(QStringLiteral("CORVALEN_SERVICE_URL")))
        env.insert(QStringLiteral("CORVALEN_SERVICE_URL"), QStringLiteral("http://127.0.0.1:9"));
    if (!launch.sessionBus.isEmpty())
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), launch.sessionBus);
#ifdef CORVALEN_APP_LSAN_SUPPRESSIONS
    if (!env.contains(QStringLiteral("LSAN_OPTIONS")))
        env.insert(QStringLiteral("LSAN_OPTIONS"),
                   QStringLiteral("suppressions=" CORVALEN_APP_LSAN_SUPPRESSIONS));
#endif
    if (launch.hooks)
        env.insert(QStringLiteral("CORVALEN_TEST_HOOKS"), QStringLiteral("1"));
    else
        env.remove(QStringLiteral("CORVALEN_TEST_HOOKS"));
    for (const auto& [name, value] : launch.extra) {
        if (value.isEmpty())
            env.remove(name);
        else
            env.insert(name, value);
    }
    return env;
}

QProcess* AppProcessTest::launchApp(const QStringList& arguments, const Launch& launch) {
    QProcess* app = start(QStringLiteral(CORVALEN_EXECUTABLE), arguments, appEnvironment(launch));
    app->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    return app;
}

QProcess* AppProcessTest::launchApp(const QStringList& arguments) {
    return launchApp(arguments, Launch());
}

QProcess* AppProcessTest::start(const QString& program, const QStringList& arguments,
                                const QProcessEnvironment& env) {
    auto process = std::make_unique<QProcess>();
    if (!env.isEmpty())
        process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(program, arguments);
    EXPECT_TRUE(process->waitForStarted(5000)) << program.toStdString();
    m_processes.push_back(std::move(process));
    return m_processes.back().get();
}

QString AppProcessTest::run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QStringList AppProcessTest::messages() const {
    QStringList out;
    const QString text = QString::fromStdString(readText(logFile()));
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        out << line.mid(messageColumn);
    return out;
}

QStringList AppProcessTest::logUntil(const QString& prefix, int timeoutMs) const {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const QStringList lines = messages();
        for (const QString& line : lines)
            if (line.startsWith(prefix))
                return lines;
        if (clock.elapsed() > timeoutMs) {
            ADD_FAILURE() << "no log line starting with \"" << prefix.toStdString() << "\"; log:\n"
                          << lines.join(QLatin1Char('\n')).toStdString();
            return lines;
        }
        QTest::qWait(25);
    }
}

bool AppProcessTest::waitForLog(const QString& prefix, int timeoutMs) const {
    const QStringList lines = logUntil(prefix, timeoutMs);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const QString& line) { return line.startsWith(prefix); });
}

qint64 AppProcessTest::timeOf(const QString& prefix) const {
    const QString text = QString::fromStdString(readText(logFile()));
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (line.mid(messageColumn).startsWith(prefix))
            return QTime::fromString(line.mid(6, 12), QStringLiteral("HH:mm:ss.zzz")).msecsSinceStartOfDay();
    return -1;
}

QStringList AppProcessTest::launchSteps(const QStringList& lines) {
    QStringList steps;
    for (const QString& line : lines)
        if (line.startsWith(QLatin1String("launch: ")) || line.startsWith(QLatin1String("quit: ")))
            steps << line;
    return steps;
}

QString AppProcessTest::send(const QString& command) const {
    QLocalSocket socket;
    socket.connectToServer(path(runtime() / "com.ostrevan.corvalen.socket"));
    if (!socket.waitForConnected(3000))
        return QStringLiteral("(no connection)");
    socket.write(command.toUtf8() + '\n');
    socket.waitForBytesWritten(3000);
    if (!socket.waitForReadyRead(3000))
        return QStringLiteral("(no answer)");
    return QString::fromUtf8(socket.readLine()).trimmed();
}

int AppProcessTest::terminate(QProcess* process) const {
    ::kill(static_cast<pid_t>(process->processId()), SIGTERM);
    EXPECT_TRUE(process->waitForFinished(10000)) << readText(logFile());
    EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
    return process->exitCode();
}
