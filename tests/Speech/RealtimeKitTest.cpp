#include "Speech/RealtimeKit.h"
#include "SpeechFixtures.h"

#include <QProcess>
#include <QStringList>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

int niceOf(pid_t thread) {
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
}

// A private bus standing for the system bus, with the service stand-in on it where asked:
// DBUS_SYSTEM_BUS_ADDRESS names it while this lives.
class SystemBus {
public:
    SystemBus(bool withService, const QStringList& serviceArguments = {}) {
        m_daemon.start(
            QStringLiteral("dbus-daemon"),
            {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (!m_daemon.waitForStarted(5000) || !m_daemon.waitForReadyRead(5000))
            return;
        m_address = m_daemon.readLine().trimmed().toStdString();
        setenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.c_str(), 1);
        if (!withService) {
            m_ready = true;
            return;
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        m_service.setProcessEnvironment(environment);
        m_service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_service.start(QStringLiteral("/usr/bin/python3"),
                        QStringList{QStringLiteral(CORVALEN_FAKE_REALTIMEKIT_SCRIPT)} + serviceArguments);
        m_ready = m_service.waitForStarted(5000) && m_service.waitForReadyRead(10000) &&
                  m_service.readLine().startsWith("ready");
    }
    ~SystemBus() {
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        m_service.kill();
        m_service.waitForFinished(5000);
        m_daemon.kill();
        m_daemon.waitForFinished(5000);
    }
    bool ready() const { return m_ready; }
    // The requests the service printed so far, a line each.
    QStringList requests() {
        m_service.waitForReadyRead(200);
        m_printed += QString::fromUtf8(m_service.readAllStandardOutput());
        return m_printed.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    QProcess m_daemon, m_service;
    std::string m_address;
    QString m_printed;
    bool m_ready = false;
};

// A thread of this process that waits until released, for a request about a thread other than
// the caller.
class WaitingThread {
public:
    WaitingThread()
        : m_thread([this] {
              std::unique_lock lock(m_mutex);
              m_id = gettid();
              m_changed.notify_all();
              m_changed.wait(lock, [this] { return m_released; });
          }) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_id != 0; });
    }
    ~WaitingThread() {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    pid_t id() const { return m_id; }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    pid_t m_id = 0;
    bool m_released = false;
    std::thread m_thread;
};

// A socket that takes connections and never answers, as a hung bus does: DBUS_SYSTEM_BUS_ADDRESS
// names it while this lives.
class HungBus {
public:
    explicit HungBus(const std::filesystem::path& path) {
        m_socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        m_listening = m_socket >= 0 &&
                      bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                      listen(m_socket, 8) == 0;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path.string()).c_str(), 1);
    }
    ~HungBus() {
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (m_socket >= 0)
            close(m_socket);
    }
    bool listening() const { return m_listening; }

private:
    int m_socket = -1;
    bool m_listening = false;
};

} // namespace

class RealtimeKitTest : public SpeechTest {};

// Each thread is asked for at the service's floor where that is above the level wanted: below it
// the real service refuses outright.
TEST_F(RealtimeKitTest, AsksForEachThreadAtTheServicesFloor) {
    SystemBus bus(true, {QStringLiteral("--min-nice-level"), QStringLiteral("-11")});
    ASSERT_TRUE(bus.ready()) << "dbus-daemon and python3-dbus are needed for this test";
    WaitingThread other;
    const pid_t caller = gettid();
    EXPECT_EQ(RealtimeKit::raise({caller, other.id()}, -15), "");
    const QString pid = QString::number(getpid());
    EXPECT_EQ(bus.requests(), (QStringList{QStringLiteral("raise %1 %2 -11").arg(pid).arg(caller),
                                           QStringLiteral("raise %1 %2 -11").arg(pid).arg(other.id())}));
    // The stand-in sets the value where it may, as the real service does.
    if (geteuid() == 0) {
        EXPECT_EQ(niceOf(caller), -11);
        EXPECT_EQ(niceOf(other.id()), -11);
    }
    setpriority(PRIO_PROCESS, static_cast<id_t>(caller), 0);
    EXPECT_EQ(RealtimeKit::raise({}, -15), "") << "nothing to ask";
}

// Every way the request can fail says so, naming the thread where it got that far.
TEST_F(RealtimeKitTest, EveryFailureIsASentence) {
    {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/corvalen-system-bus", 1);
        const std::string sentence = RealtimeKit::raise({gettid()}, -15);
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        EXPECT_EQ(sentence.rfind("no system bus (", 0), 0u) << sentence;
    }
    {
        // libdbus's own greeting would hold the take for 25 s here.
        HungBus hung(home() / "hung-bus");
        ASSERT_TRUE(hung.listening());
        const auto start = std::chrono::steady_clock::now();
        const std::string sentence = RealtimeKit::raise({gettid()}, -15);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        EXPECT_EQ(sentence.rfind("no system bus (", 0), 0u) << sentence;
    }
    const std::string thread = "thread " + std::to_string(gettid());
    struct Case {
        const char* name;
        bool withService;
        QStringList arguments;
        const char* reason;
    };
    const Case cases[] = {
        {"no service on the bus", false, {}, "RealtimeKit1"},
        {"the service refuses", true, {QStringLiteral("--refuse")}, "Operation not permitted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SystemBus bus(c.withService, c.arguments);
        ASSERT_TRUE(bus.ready()) << "dbus-daemon and python3-dbus are needed for this test";
        const std::string sentence = RealtimeKit::raise({gettid()}, -15);
        EXPECT_NE(sentence.find("RealtimeKit did not raise " + thread), std::string::npos) << sentence;
        EXPECT_NE(sentence.find(c.reason), std::string::npos) << sentence;
        EXPECT_EQ(niceOf(gettid()), 0);
    }
}
