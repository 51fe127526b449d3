#include "Platform/KeyboardPlatform.h"

#include "Persistence/Paths.h"
#include "Platform/DeferredInputTrust.h"
#include "Platform/DeferredKeyInjector.h"
#include "Platform/EvdevKeyMonitor.h"
#include "Platform/InputTrust.h"
#include "Platform/KwinEavesdrops.h"
#include "Platform/PortalGlobalShortcuts.h"
#include "Platform/PortalInputTrust.h"
#include "Platform/PortalKeyInjector.h"
#include "Platform/PortalOffers.h"
#include "Platform/QtClipboard.h"
#include "Platform/RemoteDesktopSession.h"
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

#include <utility>

KeyboardPlatform::KeyboardPlatform() = default;

KeyboardPlatform::~KeyboardPlatform() {
    // An answer of the portal arriving now has nobody to tell.
    m_portalOffers.reset();
    // The X11 facilities use the connection; they go first.
    m_shortcuts.reset();
    m_keyboardReader = nullptr;
    m_monitor.reset();
    m_injector.reset();
    m_frontWindow.reset();
    m_clipboard.reset();
    m_trust.reset();
    m_eavesdrops.reset();
    m_portalInjector.reset();
    m_portalTrust.reset();
    m_remoteDesktop.reset();
    m_connection.reset();
    m_xwayland.reset();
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

std::unique_ptr<KeyboardPlatform> KeyboardPlatform::forSession(const QString& displayName,
                                                               std::chrono::milliseconds portalWait) {
    std::unique_ptr<KeyboardPlatform> platform(new KeyboardPlatform);
    if (!waylandSession() || !displayName.isEmpty()) {
        platform->m_connection = X11Connection::open(displayName);
    } else if ((platform->m_wayland = WaylandConnection::open())) {
        platform->finishWayland(portalWait);
        return platform;
    }
    platform->finish();
    return platform;
}

void KeyboardPlatform::finishWayland(std::chrono::milliseconds portalWait) {
    m_desktop = detectWaylandDesktop(qEnvironmentVariable("XDG_CURRENT_DESKTOP"),
                                     [this](const char* interface) { return m_wayland->offers(interface); });
    if (m_desktop == WaylandDesktop::kde)
        watchXwayland();
    auto frontWindow = std::make_unique<WaylandFrontWindow>(
        *m_wayland, QStringList{QStringLiteral("corvalen"), QStringLiteral("com.ostrevan.corvalen")});
    m_waylandFront = frontWindow->isReady() ? frontWindow.get() : nullptr;
    auto injector = std::make_unique<WaylandKeyInjector>(*m_wayland, m_waylandFront);
    if (frontWindow->isReady())
        m_frontWindow = std::move(frontWindow);
    // Keystrokes: the compositor's virtual keyboard, else the desktop portal's keyboard once it
    // says it has one, else none.
    m_virtualKeyboard = injector->isReady();
    if (m_virtualKeyboard) {
        m_trust = std::make_unique<WaylandInputTrust>(injector.get());
        m_injector = std::move(injector);
    } else {
        auto deferredInjector = std::make_unique<DeferredKeyInjector>();
        auto deferredTrust = std::make_unique<DeferredInputTrust>();
        m_deferredInjector = deferredInjector.get();
        m_deferredTrust = deferredTrust.get();
        m_injector = std::move(deferredInjector);
        m_trust = std::move(deferredTrust);
    }
    // The portal's shortcuts come first where it has them; the commands through the
    // single-instance socket work beside them in any case, also while it has not answered.
    m_portalOffers = std::make_unique<PortalOffers>(QDBusConnection::sessionBus(), portalWait);
    if (m_portalOffers->isAnswered()) {
        takePortals();
    } else {
        m_portalsAnswered = false;
        QObject::connect(m_portalOffers.get(), &PortalOffers::answered, m_portalOffers.get(),
                         [this] { takePortals(); });
    }
    // Without data control the clipboard is Qt's: the X11 one through Xwayland's bridge when our
    // windows are there, else Qt's own Wayland clipboard.
    auto clipboard = std::make_unique<WaylandClipboard>(*m_wayland);
    if (clipboard->isReady()) {
        m_clipboard = std::move(clipboard);
    } else {
        auto qtClipboard = std::make_unique<QtClipboard>();
        // On Xwayland our selections reach Wayland programs through mutter's bridge, a moment later.
        if (m_desktop == WaylandDesktop::gnome)
            qtClipboard->awaitXwaylandBridge();
        m_clipboard = std::move(qtClipboard);
    }
    // The last resort for Alt held alone and Escape, opt-in.
    if (!m_monitor) {
        auto reader = std::make_unique<EvdevKeyMonitor>();
        m_keyboardReader = reader.get();
        m_monitor = std::move(reader);
    }
}

void KeyboardPlatform::takePortals() {
    const PortalOffers::Answer offers = m_portalOffers->answer();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (offers.globalShortcuts)
        m_shortcuts = std::make_unique<PortalGlobalShortcuts>(bus);
    if (m_deferredTrust) {
        if (offers.remoteDesktopKeyboard) {
            m_remoteDesktop = std::make_unique<RemoteDesktopSession>(
                bus, Paths::dataRoot() / "remote-desktop-token", offers.remoteDesktopVersion);
            PortalKeyInjector::KeyNote noteKey;
            if (m_xwayland) {
                // With the user's allowance KDE passes the portal's keys on to Xwayland too, through
                // the one keyboard that carries the user's: the monitor there must skip them, or our
                // Ctrl tap or paste ends a hold-Alt take. KDE types a keysym on the first key that
                // gives it unshifted, the key Xwayland's map (KWin's own) lists first.
                noteKey = [xwayland = m_xwayland.get()](std::uint32_t keysym, bool pressed) {
                    const std::vector<xcb_keycode_t> keycodes = xwayland->keycodesFor(keysym);
                    if (!keycodes.empty())
                        xwayland->noteInjected(keycodes.front(), pressed);
                };
            }
            m_portalInjector =
                std::make_unique<PortalKeyInjector>(*m_remoteDesktop, m_waylandFront, std::move(noteKey));
            m_portalTrust = std::make_unique<PortalInputTrust>(*m_remoteDesktop);
        } else {
            m_keystrokesAbsent = true;
        }
        m_deferredInjector->settle(m_portalInjector.get());
        m_deferredTrust->settle(m_portalTrust.get());
    }
    m_portalsAnswered = true;
    for (const std::function<void()>& changed : std::exchange(m_noticeChanged, {}))
        changed();
    for (const std::function<void()>& answered : std::exchange(m_answerAwaited, {}))
        answered();
}

void KeyboardPlatform::whenPortalsAnswer(std::function<void()> answered) {
    if (m_portalsAnswered)
        answered();
    else
        m_answerAwaited.push_back(std::move(answered));
}

void KeyboardPlatform::watchXwayland() {
    m_eavesdrops = std::make_unique<KwinEavesdrops>();
    // Xwayland's own DISPLAY; it shows only what KWin passes on, and only our monitor reads it.
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return;
    m_xwayland = X11Connection::open();
    if (!m_xwayland)
        return;
    m_xwayland->matchInjectedFromAnyDevice();
    m_monitor = std::make_unique<X11KeyMonitor>(*m_xwayland);
}

QString KeyboardPlatform::startNotice() const {
    if (!isWayland())
        return {};
    QStringList notices;
    // GNOME before 48 has no shortcut portal: a custom shortcut of its own runs our command.
    if (m_desktop == WaylandDesktop::gnome && !m_shortcuts && m_portalsAnswered)
        notices << QStringLiteral(
            "Add a shortcut in Settings → Keyboard → Custom Shortcuts that runs “corvalen --toggle” to "
            "start and stop dictation.");
    if (m_desktop == WaylandDesktop::kde && !(m_eavesdrops && m_eavesdrops->allowsHoldingAlt()))
        notices << QStringLiteral(
            "To dictate by holding Alt, allow keys typed with Ctrl, Alt or Meta in System Settings → "
            "Legacy X11 App Support.");
    // A virtual keyboard means a wlroots compositor, whose key bindings run commands; where the
    // portal binds our shortcuts there is nothing to add.
    if (m_desktop == WaylandDesktop::other && m_virtualKeyboard && !m_shortcuts && m_portalsAnswered)
        notices << QStringLiteral(
            "Bind “corvalen --toggle”, or “corvalen --hold” and “--release”, to keys in your "
            "compositor’s configuration.");
    if (m_keyboardReader && !m_keyboardReader->notice().isEmpty())
        notices << m_keyboardReader->notice();
    return notices.join(QLatin1Char(' '));
}

void KeyboardPlatform::whenNoticeChanges(std::function<void()> changed) {
    if (m_eavesdrops)
        QObject::connect(m_eavesdrops.get(), &KwinEavesdrops::changed, m_eavesdrops.get(), changed);
    if (!m_portalsAnswered)
        m_noticeChanged.push_back(std::move(changed));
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
