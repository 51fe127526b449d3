// The application as the user meets it, measured from outside (needs an X display and a session
// bus of its own: run it under dbus-run-session, see scripts/bench-shell.sh):
//  - start-up to the tray item: from exec to RegisterStatusNotifierItem at a watcher this program
//    registers on the bus (median of 20 launches);
//  - CPU and RSS at idle over 60 s with the HUD hidden, and with the quiet indicator;
//  - CPU while the waveform animates (recording, 10 s).
// Reports, never asserts.
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

// The smallest StatusNotifierWatcher: it notes when an item registers.
class Watcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

public:
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return m_items; }
    QElapsedTimer* clock = nullptr;
    qint64 registeredAt = -1;

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& service) {
        m_items << service;
        if (registeredAt < 0 && clock)
            registeredAt = clock->nsecsElapsed();
    }
    void RegisterStatusNotifierHost(const QString&) {}

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString&);
    void StatusNotifierHostRegistered();

private:
    QStringList m_items;
};

struct Usage {
    double cpuSeconds;
    long rssKiB;
};

Usage usage(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    stat.open(QIODevice::ReadOnly);
    const QList<QByteArray> fields = stat.readAll().split(' ');
    const double ticks = sysconf(_SC_CLK_TCK);
    const double cpu = fields.size() > 15 ? (fields[13].toDouble() + fields[14].toDouble()) / ticks : 0;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    status.open(QIODevice::ReadOnly);
    long rss = 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            rss = line.mid(6).trimmed().split(' ').first().toLong();
    return {cpu, rss};
}

void wait(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

QProcessEnvironment environmentIn(const QString& home, bool alwaysVisible) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
    env.insert(QStringLiteral("CORVALEN_TEST_HOOKS"), QStringLiteral("1"));
    QDir().mkpath(home + QStringLiteral("/runtime"));
    QFile::setPermissions(home + QStringLiteral("/runtime"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QDir().mkpath(home + QStringLiteral("/config"));
    QFile prefs(home + QStringLiteral("/config/com.ostrevan.corvalen.json"));
    prefs.open(QIODevice::WriteOnly);
    prefs.write(alwaysVisible ? R"({"hasCompletedOnboarding":true,"hudAlwaysVisible":true})"
                              : R"({"hasCompletedOnboarding":true})");
    return env;
}

void send(const QString& home, const QByteArray& command) {
    QLocalSocket socket;
    socket.connectToServer(home + QStringLiteral("/runtime/com.ostrevan.corvalen.socket"));
    if (socket.waitForConnected(3000)) {
        socket.write(command + '\n');
        socket.waitForReadyRead(3000);
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString executable =
        argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("build/src/App/corvalen");
    const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 60;
    QDBusConnection bus = QDBusConnection::sessionBus();
    Watcher watcher;
    if (!bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")) ||
        !bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties |
                                QDBusConnection::ExportAllSignals)) {
        std::fprintf(stderr, "cannot register the watcher on the session bus (run under dbus-run-session)\n");
        return 1;
    }

    std::vector<double> startup;
    for (int run = 0; run < 20; ++run) {
        QTemporaryDir home;
        QProcess process;
        process.setProcessEnvironment(environmentIn(home.path(), false));
        QElapsedTimer clock;
        watcher.clock = &clock;
        watcher.registeredAt = -1;
        clock.start();
        process.start(executable, {QStringLiteral("--login-item")});
        while (watcher.registeredAt < 0 && clock.elapsed() < 15000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (watcher.registeredAt >= 0)
            startup.push_back(watcher.registeredAt / 1e6);
        process.terminate();
        process.waitForFinished(5000);
    }
    std::sort(startup.begin(), startup.end());
    if (startup.empty())
        std::printf("start-up to tray item: no registration seen\n");
    else
        std::printf("start-up to tray item: median %.1f ms, min %.1f ms, max %.1f ms (%zu launches)\n",
                    startup[startup.size() / 2], startup.front(), startup.back(), startup.size());

    for (bool quiet : {false, true}) {
        QTemporaryDir home;
        QProcess process;
        process.setProcessEnvironment(environmentIn(home.path(), quiet));
        process.start(executable, {QStringLiteral("--login-item")});
        wait(3000);
        const Usage before = usage(process.processId());
        wait(idleSeconds * 1000);
        const Usage after = usage(process.processId());
        std::printf("idle %s: CPU %.2f %% over %d s, RSS %ld KiB\n",
                    quiet ? "with the quiet indicator" : "HUD hidden",
                    100 * (after.cpuSeconds - before.cpuSeconds) / idleSeconds, idleSeconds, after.rssKiB);
        if (!quiet) {
            send(home.path(), "state recording");
            wait(1000);
            const Usage start = usage(process.processId());
            for (int i = 0; i < 100; ++i) {
                send(home.path(), "level " + QByteArray::number((i % 10) / 10.0));
                wait(100);
            }
            const Usage end = usage(process.processId());
            std::printf("waveform animating (pill): CPU %.1f %% over 10 s, RSS %ld KiB\n",
                        100 * (end.cpuSeconds - start.cpuSeconds) / 10, end.rssKiB);
        }
        process.terminate();
        process.waitForFinished(5000);
    }
    return 0;
}

#include "StartupBench.moc"
