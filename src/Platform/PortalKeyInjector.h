#pragma once

#include "Platform/KeyInjector.h"

class RemoteDesktopSession;
class WaylandFrontWindow;

// Keystrokes through the RemoteDesktop portal's keyboard (GNOME, KDE), sent as keysyms so the
// desktop picks the keys of its own layout. Paste is Shift+Insert, as with the virtual keyboard:
// toolkits paste CLIPBOARD on it and terminals PRIMARY, and the paste path fills both. Copy
// chords need the front window's application id: Ctrl+C interrupts terminals. Nothing is sent
// until the session has started. Main thread only.
class PortalKeyInjector : public KeyInjector {
public:
    // `frontWindow` may be null (no foreign-toplevel protocol): copy chords are then not sent.
    PortalKeyInjector(RemoteDesktopSession& session, WaylandFrontWindow* frontWindow);

    KeyChord pasteChord() override { return KeyChord::shiftInsert; }
    KeyChord copyChord() override;
    bool send(KeyChord chord) override;

private:
    RemoteDesktopSession& m_session;
    WaylandFrontWindow* m_frontWindow;
};
