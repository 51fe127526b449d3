#pragma once

#include <QString>

// A passing notice through the desktop's notification server (org.freedesktop.Notifications on
// the session bus). Fire and forget: without a server or a bus nothing shows and nothing fails.
// Main thread.
namespace DesktopNotification {

void show(const QString& summary, const QString& body);

} // namespace DesktopNotification
