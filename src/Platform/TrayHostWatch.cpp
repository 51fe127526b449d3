#include "Platform/TrayHostWatch.h"

#include "Platform/WindowSystem.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

TrayHostWatch::TrayHostWatch(QObject* parent) : QObject(parent) {
    m_poll.setInterval(250);
    connect(&m_poll, &QTimer::timeout, this, &TrayHostWatch::check);
}

bool TrayHostWatch::hostPresent() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && bus.interface() &&
        bus.interface()->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher")).value())
        return true;
    return WindowSystem::shared().xembedTrayPresent();
}

void TrayHostWatch::start() {
    if (m_found)
        return;
    m_poll.start();
    check();
}

void TrayHostWatch::check() {
    if (m_found || !hostPresent())
        return;
    m_found = true;
    m_poll.stop();
    Q_EMIT hostAppeared();
}
