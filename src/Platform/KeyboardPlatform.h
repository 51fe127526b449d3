#pragma once

#include <QString>
#include <memory>

class Clipboard;
class FrontWindow;
class GlobalShortcuts;
class InputTrust;
class KeyInjector;
class KeyMonitor;
class X11Connection;

// The keyboard, paste and front-window facilities of the running session, made once at launch.
// On X11 they share one connection of our own; elsewhere (Wayland, no display) the facilities
// that need X11 are absent, and the trust says why.
class KeyboardPlatform {
public:
    // Opens the X11 side when the session is X11 and the server answers; `displayName` empty
    // means the DISPLAY variable. Needs a QGuiApplication for the clipboard.
    static std::unique_ptr<KeyboardPlatform> forSession(const QString& displayName = {});
    // Whether the session is one whose keys and windows X11 reaches: not Wayland, and a DISPLAY.
    static bool sessionIsX11();
    // Without the X11 side, whatever the session: for an application whose windows are not on
    // X11 either (Qt's offscreen platform), where its clipboard is not the X11 one.
    static std::unique_ptr<KeyboardPlatform> withoutX11();
    ~KeyboardPlatform();

    bool isX11() const { return m_connection != nullptr; }
    // Absent unless isX11().
    GlobalShortcuts* shortcuts() const { return m_shortcuts.get(); }
    KeyMonitor* monitor() const { return m_monitor.get(); }
    KeyInjector* injector() const { return m_injector.get(); }
    FrontWindow* frontWindow() const { return m_frontWindow.get(); }
    // Always present.
    InputTrust* trust() const { return m_trust.get(); }
    Clipboard* clipboard() const { return m_clipboard.get(); }

private:
    KeyboardPlatform();
    // Makes the facilities over the connection, when there is one.
    void finish();

    std::unique_ptr<X11Connection> m_connection;
    std::unique_ptr<GlobalShortcuts> m_shortcuts;
    std::unique_ptr<KeyMonitor> m_monitor;
    std::unique_ptr<KeyInjector> m_injector;
    std::unique_ptr<FrontWindow> m_frontWindow;
    std::unique_ptr<InputTrust> m_trust;
    std::unique_ptr<Clipboard> m_clipboard;
};
