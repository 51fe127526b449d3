#pragma once

#include "Platform/KeyInjector.h"

#include <cstdint>

class WaylandConnection;
class WaylandFrontWindow;
struct zwp_virtual_keyboard_v1;

// Keystrokes through the compositor's virtual-keyboard protocol (wlroots compositors). One
// keyboard for the whole run, its keymap holding every key we send: a keymap given per chord
// makes the compositor lose the chord's first key. Paste is Shift+Insert, which toolkits take as
// a paste of CLIPBOARD and terminals of PRIMARY; the paste path fills both. Copy chords follow
// the front window's application id, and are not sent without one: Ctrl+C interrupts terminals.
// Main thread only.
class WaylandKeyInjector : public KeyInjector {
public:
    // `frontWindow` may be null (no foreign-toplevel protocol).
    WaylandKeyInjector(WaylandConnection& connection, WaylandFrontWindow* frontWindow);
    ~WaylandKeyInjector() override;

    // Whether the compositor gave us a keyboard.
    bool isReady() const;

    KeyChord pasteChord() override { return KeyChord::shiftInsert; }
    KeyChord copyChord() override;
    bool send(KeyChord chord) override;

private:
    void key(std::uint32_t evdevCode, bool pressed);
    void modifiers(std::uint32_t depressed);

    WaylandConnection& m_connection;
    WaylandFrontWindow* m_frontWindow;
    zwp_virtual_keyboard_v1* m_keyboard = nullptr;
    std::uint32_t m_shiftMask = 0;
    std::uint32_t m_controlMask = 0;
};
