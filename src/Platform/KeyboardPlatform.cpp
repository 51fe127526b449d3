#include "Platform/KeyboardPlatform.h"

#include "Platform/EvdevKeyMonitor.h"
#include "Platform/InputTrust.h"
#include "Platform/QtClipboard.h"
#include "Platform/WaylandClipboard.h"
#include "Platform/WaylandConnection.h"
#include "Platform/WaylandFrontWindow.h"
#include "Platform/WaylandInputTrust.h"
#include "Platform/WaylandKeyInjector.h"
#include "Platform/X11Connection.h"
#include "Platform/X11FrontWindow.h"
#include "Platform/X11GlobalShortcuts.h"
#include "Platform/X11KeyInjector.h"
#include "Platform/X11KeyMonitor.h"

KeyboardPlatform::KeyboardPlatform() = default;

KeyboardPlatform::~KeyboardPlatform() {
    // The X11 facilities use the connection; they go first.
    m_shortcuts.reset();
    m_keyboardReader = nullptr;
    m_monitor.reset();
    m_injector.reset();
    m_frontWindow.reset();
    m_clipboard.reset();
    m_trust.reset();
    m_connection.reset();
    m_wayland.reset();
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
    if (!waylandSession() || !displayName.isEmpty()) {
        platform->m_connection = X11Connection::open(displayName);
    } else if ((platform->m_wayland = WaylandConnection::open())) {
        platform->finishWayland();
        return platform;
    }
    platform->finish();
    return platform;
}

void KeyboardPlatform::finishWayland() {
    auto frontWindow = std::make_unique<WaylandFrontWindow>(
        *m_wayland, QStringList{QStringLiteral("corvalen"), QStringLiteral("com.ostrevan.corvalen")});
    auto injector = std::make_unique<WaylandKeyInjector>(
        *m_wayland, frontWindow->isReady() ? frontWindow.get() : nullptr);
    if (frontWindow->isReady())
        m_frontWindow = std::move(frontWindow);
    if (injector->isReady()) {
        m_trust = std::make_unique<WaylandInputTrust>(injector.get());
        m_injector = std::move(injector);
    } else {
        m_trust = std::make_unique<WaylandInputTrust>(nullptr);
    }
    // Without data control the clipboard is Qt's: the X11 one through Xwayland's bridge when our
    // windows are there, else Qt's own Wayland clipboard.
    auto clipboard = std::make_unique<WaylandClipboard>(*m_wayland);
    if (clipboard->isReady())
        m_clipboard = std::move(clipboard);
    else
        m_clipboard = std::make_unique<QtClipboard>();
    // The last resort for Alt held alone and Escape, opt-in.
    if (!m_monitor) {
        auto reader = std::make_unique<EvdevKeyMonitor>();
        m_keyboardReader = reader.get();
        m_monitor = std::move(reader);
    }
}

QString KeyboardPlatform::startNotice() const {
    QStringList notices;
    if (isWayland() && m_injector)
        notices << QStringLiteral(
            "Bind “corvalen --toggle”, or “corvalen --hold” and “--release”, to keys in your "
            "compositor’s configuration.");
    if (m_keyboardReader && !m_keyboardReader->notice().isEmpty())
        notices << m_keyboardReader->notice();
    return notices.join(QLatin1Char(' '));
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
