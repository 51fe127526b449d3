#include "Platform/KeyboardPlatform.h"

#include "Platform/InputTrust.h"
#include "Platform/QtClipboard.h"
#include "Platform/X11Connection.h"
#include "Platform/X11FrontWindow.h"
#include "Platform/X11GlobalShortcuts.h"
#include "Platform/X11KeyInjector.h"
#include "Platform/X11KeyMonitor.h"

KeyboardPlatform::KeyboardPlatform() = default;

KeyboardPlatform::~KeyboardPlatform() {
    // The X11 facilities use the connection; they go first.
    m_shortcuts.reset();
    m_monitor.reset();
    m_injector.reset();
    m_frontWindow.reset();
    m_connection.reset();
}

namespace {

// Under Wayland an X server (Xwayland) may answer, but its grabs and keystrokes reach only X11
// windows; such a session counts as not reachable rather than half working.
bool waylandSession() {
    return qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace

bool KeyboardPlatform::sessionIsX11() {
    return !waylandSession() && !qEnvironmentVariableIsEmpty("DISPLAY");
}

std::unique_ptr<KeyboardPlatform> KeyboardPlatform::forSession(const QString& displayName) {
    std::unique_ptr<KeyboardPlatform> platform(new KeyboardPlatform);
    if (!waylandSession() || !displayName.isEmpty())
        platform->m_connection = X11Connection::open(displayName);
    platform->finish();
    return platform;
}

std::unique_ptr<KeyboardPlatform> KeyboardPlatform::withoutX11() {
    std::unique_ptr<KeyboardPlatform> platform(new KeyboardPlatform);
    platform->finish();
    return platform;
}

void KeyboardPlatform::finish() {
    if (m_connection) {
        m_shortcuts = std::make_unique<X11GlobalShortcuts>(*m_connection);
        m_monitor = std::make_unique<X11KeyMonitor>(*m_connection);
        m_injector = std::make_unique<X11KeyInjector>(*m_connection);
        m_frontWindow = std::make_unique<X11FrontWindow>(*m_connection);
    }
    m_trust = std::make_unique<SessionInputTrust>(isX11());
    m_clipboard = std::make_unique<QtClipboard>();
}
