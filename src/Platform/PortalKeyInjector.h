#pragma once

#include "Platform/KeyInjector.h"

#include <cstdint>
#include <functional>

class RemoteDesktopSession;
class WaylandFrontWindow;

// Keystrokes through the RemoteDesktop portal's keyboard (GNOME, KDE), sent as keysyms so the
// desktop picks the keys of its own layout. Paste is Shift+Insert, as with the virtual keyboard:
// toolkits paste CLIPBOARD on it and terminals PRIMARY, and the paste path fills both. Copy
// chords need the front window's application id: Ctrl+C interrupts terminals. Nothing is sent
// until the session has started. Main thread only.
class PortalKeyInjector : public KeyInjector {
public:
    // Told of each key transition just before it is sent, by keysym.
    using KeyNote = std::function<void(std::uint32_t keysym, bool pressed)>;

    // `frontWindow` may be null (no foreign-toplevel protocol): copy chords are then not sent.
    // `noteKey`, where set, hears of every key sent: on KDE the desktop passes our keys on to
    // Xwayland too, where the key monitor must know them as ours.
    PortalKeyInjector(RemoteDesktopSession& session, WaylandFrontWindow* frontWindow, KeyNote noteKey = {});

    KeyChord pasteChord() override { return KeyChord::shiftInsert; }
    KeyChord copyChord() override;
    bool send(KeyChord chord) override;

private:
    bool sendKey(std::uint32_t keysym, bool pressed);

    RemoteDesktopSession& m_session;
    WaylandFrontWindow* m_frontWindow;
    KeyNote m_noteKey;
};
