#pragma once

#include "Platform/WaylandDesktop.h"

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class Clipboard;
class DeferredInputTrust;
class DeferredKeyInjector;
class EvdevKeyMonitor;
class FrontWindow;
class GlobalShortcuts;
class InputTrust;
class KeyInjector;
class KeyMonitor;
class KwinEavesdrops;
class PortalOffers;
class RemoteDesktopSession;
class WaylandConnection;
class WaylandFrontWindow;
class X11Connection;

// The keyboard, paste and front-window facilities of the running session, made once at launch.
// On X11 they share one connection of our own. Under Wayland they share one connection of ours to
// the compositor, each facility taken from the protocols it offers (virtual keyboard, data
// control, foreign toplevels); what it lacks is absent and the trust says why. What the desktop
// portal offers (its shortcuts, its keyboard) is asked without waiting and taken in when it
// answers. Without any display the facilities that need one are absent.
class KeyboardPlatform {
public:
    // How long the portal may take to answer before it counts as offering nothing. Its bus
    // activation at login may take seconds.
    static constexpr std::chrono::milliseconds defaultPortalWait{25000};

    // Opens the X11 side when the session is X11 and the server answers, the Wayland side when
    // WAYLAND_DISPLAY names a compositor that answers; `displayName` (an X display) set means X11
    // whatever the session. Needs a QGuiApplication for the clipboard.
    static std::unique_ptr<KeyboardPlatform>
    forSession(const QString& displayName = {}, std::chrono::milliseconds portalWait = defaultPortalWait);
    // Whether the session is one whose keys and windows X11 reaches: not Wayland, and a DISPLAY.
    static bool sessionIsX11();
    // Without the X11 side, whatever the session: for an application whose windows are not on
    // X11 either (Qt's offscreen platform), where its clipboard is not the X11 one.
    static std::unique_ptr<KeyboardPlatform> withoutX11();
    ~KeyboardPlatform();

    bool isX11() const { return m_connection != nullptr; }
    bool isWayland() const { return m_wayland != nullptr; }
    // Under Wayland, the desktop the session belongs to.
    WaylandDesktop desktop() const { return m_desktop; }
    // What the user is told once at start about the keys of this session, or empty when nothing
    // is missing.
    QString startNotice() const;
    // Runs `changed` whenever startNotice() may have changed (KDE: the user's kwinrc, the portal's
    // answer).
    void whenNoticeChanges(std::function<void()> changed);
    // False while the desktop portal has not answered yet (Wayland only): the shortcuts may still
    // come, and the keystrokes of a compositor without a virtual keyboard wait for it.
    bool portalsAnswered() const { return m_portalsAnswered; }
    // Runs `answered` once the portal has answered, at once when it has or is not asked.
    void whenPortalsAnswer(std::function<void()> answered);
    // X11's grabs, or the portal's shortcuts once it has answered that it has them; else absent.
    GlobalShortcuts* shortcuts() const { return m_shortcuts.get(); }
    // Absent unless isX11(), or KDE's Wayland session with Xwayland (its keys are the ones KWin
    // passes on to X11 programs).
    KeyMonitor* monitor() const { return m_monitor.get(); }
    // The monitor when it reads the keyboards' devices: under Wayland where nothing else tells of
    // Alt held alone. It reads only once the user's switch allows it. Null otherwise.
    EvdevKeyMonitor* keyboardReader() const { return m_keyboardReader; }
    // Absent unless isX11(), or a Wayland compositor offering the protocol, or the portal's
    // keyboard. Until the portal has answered, the keystrokes that wait for it (nothing is typed
    // then); absent once it has answered that it has no keyboard.
    KeyInjector* injector() const { return m_keystrokesAbsent ? nullptr : m_injector.get(); }
    FrontWindow* frontWindow() const { return m_frontWindow.get(); }
    // Always present.
    InputTrust* trust() const { return m_trust.get(); }
    Clipboard* clipboard() const { return m_clipboard.get(); }

private:
    KeyboardPlatform();
    // Makes the facilities over the connection, when there is one.
    void finish();
    void finishWayland(std::chrono::milliseconds portalWait);
    void watchXwayland();
    void takePortals();

    std::unique_ptr<X11Connection> m_connection;
    std::unique_ptr<WaylandConnection> m_wayland;
    WaylandDesktop m_desktop = WaylandDesktop::other;
    // KDE: Xwayland, where the key monitor reads what KWin passes on, and the user's choice of it.
    std::unique_ptr<X11Connection> m_xwayland;
    std::unique_ptr<KwinEavesdrops> m_eavesdrops;
    std::unique_ptr<GlobalShortcuts> m_shortcuts;
    std::unique_ptr<KeyMonitor> m_monitor;
    EvdevKeyMonitor* m_keyboardReader = nullptr; // m_monitor, when it is that kind
    std::unique_ptr<KeyInjector> m_injector;
    std::unique_ptr<FrontWindow> m_frontWindow;
    std::unique_ptr<InputTrust> m_trust;
    std::unique_ptr<Clipboard> m_clipboard;
    // Where the compositor has no virtual keyboard: the desktop portal types for us. m_injector
    // and m_trust then stand for its keyboard until it answers; they hand on to these.
    std::unique_ptr<RemoteDesktopSession> m_remoteDesktop;
    std::unique_ptr<KeyInjector> m_portalInjector;
    std::unique_ptr<InputTrust> m_portalTrust;
    DeferredKeyInjector* m_deferredInjector = nullptr;
    DeferredInputTrust* m_deferredTrust = nullptr;
    bool m_virtualKeyboard = false;
    bool m_keystrokesAbsent = false;
    WaylandFrontWindow* m_waylandFront = nullptr;
    std::unique_ptr<PortalOffers> m_portalOffers;
    bool m_portalsAnswered = true;
    std::vector<std::function<void()>> m_noticeChanged;
    std::vector<std::function<void()>> m_answerAwaited;
};
