#include "Platform/PortalOffers.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");

constexpr uint keyboardDevice = 1;

uint unsignedProperty(const QVariantMap& properties, const QString& name, uint fallback) {
    bool ok = false;
    const uint value = properties.value(name).toUInt(&ok);
    return ok ? value : fallback;
}

} // namespace

PortalOffers::PortalOffers(QDBusConnection bus, std::chrono::milliseconds wait, QObject* parent)
    : QObject(parent), m_bus(std::move(bus)) {
    if (!m_bus.isConnected())
        return;
    ask(QStringLiteral("org.freedesktop.portal.GlobalShortcuts"), wait, &PortalOffers::takeShortcuts);
    ask(QStringLiteral("org.freedesktop.portal.RemoteDesktop"), wait, &PortalOffers::takeRemoteDesktop);
}

void PortalOffers::ask(const QString& interface, std::chrono::milliseconds wait,
                       void (PortalOffers::*take)(const QVariantMap& properties)) {
    QDBusMessage getAll = QDBusMessage::createMethodCall(portalService, portalPath,
                                                         QStringLiteral("org.freedesktop.DBus.Properties"),
                                                         QStringLiteral("GetAll"));
    getAll << interface;
    ++m_waiting;
    // The bus starts the portal when it is not running yet; the reply may take that long.
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(getAll, int(wait.count())), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, take](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        // A portal without the interface answers with an error: not offered.
        const QDBusPendingReply<QVariantMap> reply = *call;
        if (reply.isValid())
            (this->*take)(reply.value());
        if (--m_waiting == 0)
            Q_EMIT answered();
    });
}

void PortalOffers::takeShortcuts(const QVariantMap& properties) {
    m_answer.globalShortcuts = unsignedProperty(properties, QStringLiteral("version"), 0) >= 1;
}

void PortalOffers::takeRemoteDesktop(const QVariantMap& properties) {
    m_answer.remoteDesktopKeyboard =
        unsignedProperty(properties, QStringLiteral("AvailableDeviceTypes"), 0) & keyboardDevice;
    m_answer.remoteDesktopVersion = unsignedProperty(properties, QStringLiteral("version"), 1);
}
