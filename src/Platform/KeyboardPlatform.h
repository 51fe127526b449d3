#pragma once

#include "Platform/WaylandDesktop.h"

#include <QString>
#include <functional>
#include <memory>

class Clipboard;
class EvdevKeyMonitor;
class FrontWindow;
class GlobalShortcuts;
class InputTrust;
class KeyInjector;
class KeyMonitor;
class KwinEavesdrops;
class RemoteDesktopSession;
class WaylandConnection;
class X11Connection;

// The keyboard, paste and front-window facilities of the running session, made once at launch.
// On X11 they share one connection of our own. Under Wayland they share one connection of ours to
// the compositor, each facility taken from the protocols it offers (virtual keyboard, data
// control, foreign toplevels); what it lacks is absent and the trust says why. Without any
// display the facilities that need one are absent.
class KeyboardPlatform {
public:
    // Opens the X11 side when the session is X11 and the server answers, the Wayland side when
    // WAYLAND_DISPLAY names a compositor that answers; `displayName` (an X display) set means X11
    // whatever the session. Needs a QGuiApplication for the clipboard.
    static std::unique_ptr<KeyboardPlatform> forSession(const QString& displayName = {});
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
    // Runs `changed` whenever startNotice() may have changed (KDE: the user's kwinrc).
    void whenNoticeChanges(std::function<void()> changed);
    // Absent unless isX11().
    GlobalShortcuts* shortcuts() const { return m_shortcuts.get(); }
    // Absent unless isX11(), or KDE's Wayland session with Xwayland (its keys are the ones KWin
    // passes on to X11 programs).
    KeyMonitor* monitor() const { return m_monitor.get(); }
    // The monitor when it reads the keyboards' devices: under Wayland where nothing else tells of
    // Alt held alone. It reads only once the user's switch allows it. Null otherwise.
    EvdevKeyMonitor* keyboardReader() const { return m_keyboardReader; }
    // Absent unless isX11(), or a Wayland compositor offering the protocol.
    KeyInjector* injector() const { return m_injector.get(); }
    FrontWindow* frontWindow() const { return m_frontWindow.get(); }
    // Always present.
    InputTrust* trust() const { return m_trust.get(); }
    Clipboard* clipboard() const { return m_clipboard.get(); }

private:
    KeyboardPlatform();
    // Makes the facilities over the connection, when there is one.
    void finish();
    void finishWayland();
    void watchXwayland();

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
    // Where the compositor has no virtual keyboard: the desktop portal types for us.
    std::unique_ptr<RemoteDesktopSession> m_remoteDesktop;
};
