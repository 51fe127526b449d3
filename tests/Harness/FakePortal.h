#pragma once

#include <QDBusConnection>
#include <QJsonArray>
#include <QProcess>
#include <QStringList>
#include <QVariantList>

// The desktop-portal stand-in (tests/fakeportal/fakeportal.py) on a private session bus of its
// own: a dbus-daemon and the portal as real processes, stopped when this goes. `arguments` are
// the script's options ("--remote-desktop-version", "1", …).
class FakePortal {
public:
    // Where the portal serves: a private bus of its own, or this process's session bus (a
    // desktop's, whose own services the portal then reaches, as the real one does).
    enum class Bus { own, session };
    explicit FakePortal(const QStringList& arguments = {}, Bus bus = Bus::own);
    ~FakePortal();

    bool isRunning() const { return m_running; }
    QString address() const { return m_address; }
    // A new connection of ours to the private bus, as the application's session bus would be.
    QDBusConnection connect();

    // A method of the control object (com.ostrevan.corvalen.FakePortal); its reply's arguments.
    QVariantList control(const QString& method, const QVariantList& arguments = {});
    // Every call the portal received, in order: objects with at least "call".
    QJsonArray log();
    QJsonArray calls(const QString& name);
    // The keysyms sent, as [keysym, pressed] pairs in order.
    std::vector<std::pair<int, bool>> keysyms();

private:
    QProcess m_daemon;
    QProcess m_portal;
    QString m_address;
    bool m_running = false;
    int m_connections = 0;
    QStringList m_names;
    QDBusConnection m_control{QString()};
};
