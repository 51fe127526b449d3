#include "Platform/PortalRegistry.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

void PortalRegistry::registerApp(QDBusConnection bus, const QString& appId) {
    if (!bus.isConnected())
        return;
    QDBusMessage message = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.host.portal.Registry"), QStringLiteral("Register"));
    message << appId << QVariantMap();
    // No reply is awaited: a refusal only means this portal has no registry.
    bus.send(message);
}
