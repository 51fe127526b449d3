#include "Platform/X11KeyInjector.h"

#include "Platform/X11Connection.h"
#include "Platform/X11FrontWindow.h"

#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

namespace {

struct ChordKeys {
    std::vector<std::uint32_t> modifiers;
    std::uint32_t key = 0; // 0: the modifiers alone are tapped
};

ChordKeys keysOf(KeyChord chord) {
    switch (chord) {
    case KeyChord::controlV:
        return {{XKB_KEY_Control_L}, XKB_KEY_v};
    case KeyChord::controlShiftV:
        return {{XKB_KEY_Control_L, XKB_KEY_Shift_L}, XKB_KEY_v};
    case KeyChord::shiftInsert:
        return {{XKB_KEY_Shift_L}, XKB_KEY_Insert};
    case KeyChord::controlC:
        return {{XKB_KEY_Control_L}, XKB_KEY_c};
    case KeyChord::controlShiftC:
        return {{XKB_KEY_Control_L, XKB_KEY_Shift_L}, XKB_KEY_c};
    case KeyChord::controlTap:
        return {{XKB_KEY_Control_L}, 0};
    }
    return {};
}

bool isModifierKeysym(std::uint32_t keysym) {
    return (keysym >= XKB_KEY_Shift_L && keysym <= XKB_KEY_Hyper_R) || keysym == XKB_KEY_ISO_Level3_Shift ||
           keysym == XKB_KEY_ISO_Level5_Shift || keysym == XKB_KEY_Mode_switch;
}

} // namespace

KeyChord X11KeyInjector::pasteChord() {
    const auto [instance, windowClass] =
        X11FrontWindow::windowClass(m_connection, X11FrontWindow::activeWindow(m_connection));
    return pasteChordForWindowClass(instance, windowClass);
}

KeyChord X11KeyInjector::copyChord() {
    const auto [instance, windowClass] =
        X11FrontWindow::windowClass(m_connection, X11FrontWindow::activeWindow(m_connection));
    return copyChordForWindowClass(instance, windowClass);
}

bool X11KeyInjector::send(KeyChord chord) {
    const ChordKeys keys = keysOf(chord);
    std::vector<xcb_keycode_t> modifiers;
    for (std::uint32_t keysym : keys.modifiers) {
        const auto codes = m_connection.keycodesFor(keysym);
        if (codes.empty())
            return false;
        modifiers.push_back(codes.front());
    }
    xcb_keycode_t key = 0;
    if (keys.key) {
        const auto codes = m_connection.keycodesFor(keys.key);
        if (codes.empty())
            return false;
        key = codes.front();
    }

    // Modifiers the user still holds would turn Ctrl+V into Ctrl+Alt+V; lift them around the
    // keystroke. The Ctrl tap that keeps a lone Alt from reaching a menu bar must leave Alt down.
    std::vector<xcb_keycode_t> lifted;
    if (chord != KeyChord::controlTap) {
        XcbReply<xcb_query_keymap_reply_t> keymap(
            xcb_query_keymap_reply(m_connection.xcb(), xcb_query_keymap(m_connection.xcb()), nullptr));
        if (keymap) {
            for (int code = 8; code < 256; ++code) {
                if ((keymap->keys[code / 8] & (1 << (code % 8))) &&
                    isModifierKeysym(m_connection.keysymOf(xcb_keycode_t(code))))
                    lifted.push_back(xcb_keycode_t(code));
            }
        }
    }

    bool failed = false;
    auto transition = [&](xcb_keycode_t keycode, bool press) {
        m_connection.noteInjected(keycode, press);
        xcb_void_cookie_t cookie =
            xcb_test_fake_input_checked(m_connection.xcb(), press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode,
                                        XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        if (xcb_generic_error_t* error = xcb_request_check(m_connection.xcb(), cookie)) {
            failed = true;
            free(error);
        }
    };
    for (xcb_keycode_t code : lifted)
        transition(code, false);
    for (xcb_keycode_t code : modifiers)
        transition(code, true);
    if (key) {
        transition(key, true);
        transition(key, false);
    }
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
        transition(*it, false);
    for (xcb_keycode_t code : lifted)
        transition(code, true);
    m_connection.flush();
    return !failed;
}
