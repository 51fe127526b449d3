#pragma once

#include <QString>

class QDBusConnection;

// Tells the desktop portal which installed application this unsandboxed process is, so its
// dialogs and stored permissions name Corvalen (the desktop file com.ostrevan.corvalen.desktop).
// The portal accepts this only before any other portal call on the connection: calls on one
// connection arrive in order, so sending it first is enough. Portals without the registry
// (before 1.19) take the application from the process; the call is then refused and ignored.
class PortalRegistry {
public:
    static void registerApp(QDBusConnection bus, const QString& appId);
};
