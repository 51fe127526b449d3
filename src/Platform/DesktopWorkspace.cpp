#include "Platform/DesktopWorkspace.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>

namespace {

Workspace* s_override = nullptr;

constexpr char fileManagerService[] = "org.freedesktop.FileManager1";

} // namespace

Workspace& Workspace::shared() {
    static DesktopWorkspace desktop;
    return s_override ? *s_override : desktop;
}

void Workspace::setShared(Workspace* workspace) {
    s_override = workspace;
}

void DesktopWorkspace::openUrl(const QUrl& url) {
    QDesktopServices::openUrl(url);
}

void DesktopWorkspace::reveal(const std::filesystem::path& item) {
    const QString path = QString::fromStdString(item.string());
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Only a file manager that is running or can be started by the bus gets the call; the
    // folder is opened otherwise, so the click is never lost.
    if (bus.isConnected() && bus.interface()) {
        const QStringList activatable = bus.interface()->activatableServiceNames().value();
        if (bus.interface()->isServiceRegistered(QLatin1String(fileManagerService)).value() ||
            activatable.contains(QLatin1String(fileManagerService))) {
            QDBusMessage call = QDBusMessage::createMethodCall(
                QLatin1String(fileManagerService), QStringLiteral("/org/freedesktop/FileManager1"),
                QLatin1String(fileManagerService), QStringLiteral("ShowItems"));
            call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
            bus.call(call, QDBus::NoBlock);
            return;
        }
    }
    const QFileInfo info(path);
    QDesktopServices::openUrl(QUrl::fromLocalFile(info.isDir() ? path : info.absolutePath()));
}
