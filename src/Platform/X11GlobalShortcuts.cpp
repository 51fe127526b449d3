#include "Platform/X11GlobalShortcuts.h"

#include "Platform/X11Connection.h"

#include <algorithm>
#include <array>

namespace {

constexpr uint8_t badAccess = 10;

// The modifier combinations a grab must also cover so that Caps Lock or Num Lock being on
// does not hide the shortcut.
std::array<uint16_t, 4> lockVariants(uint16_t numLock) {
    return {0, XCB_MOD_MASK_LOCK, numLock, uint16_t(XCB_MOD_MASK_LOCK | numLock)};
}

} // namespace

X11GlobalShortcuts::X11GlobalShortcuts(X11Connection& connection, QObject* parent)
    : GlobalShortcuts(parent), m_connection(connection) {
    m_listener = m_connection.addListener([this](const xcb_generic_event_t* event) { handle(event); });
    connect(&m_connection, &X11Connection::keymapChanged, this, &X11GlobalShortcuts::keymapChanged);
}

X11GlobalShortcuts::~X11GlobalShortcuts() {
    m_connection.removeListener(m_listener);
    for (const Held& held : m_held)
        ungrabKeys(held);
    m_connection.flush();
}

bool X11GlobalShortcuts::grabKeys(Held& held) {
    held.keycodes.clear();
    const std::vector<xcb_keycode_t> keycodes = m_connection.keycodesFor(held.shortcut.keysym);
    if (keycodes.empty())
        return false;
    const uint16_t modifiers = m_connection.modifierMask(held.shortcut.modifiers);
    std::vector<xcb_void_cookie_t> cookies;
    for (xcb_keycode_t keycode : keycodes) {
        for (uint16_t variant : lockVariants(m_connection.numLockMask()))
            cookies.push_back(xcb_grab_key_checked(m_connection.xcb(), 1, m_connection.root(),
                                                   uint16_t(modifiers | variant), keycode,
                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    held.keycodes.assign(keycodes.begin(), keycodes.end());
    // BadAccess is the usual refusal (another client holds the combination); any error counts.
    bool refused = false;
    for (xcb_void_cookie_t cookie : cookies) {
        if (xcb_generic_error_t* error = xcb_request_check(m_connection.xcb(), cookie)) {
            refused = true;
            free(error);
        }
    }
    if (refused) {
        // Half a grab would fire only with some lock states; hold none of it.
        ungrabKeys(held);
        held.keycodes.clear();
        return false;
    }
    return true;
}

void X11GlobalShortcuts::ungrabKeys(const Held& held) {
    const uint16_t modifiers = m_connection.modifierMask(held.shortcut.modifiers);
    for (uint8_t keycode : held.keycodes) {
        for (uint16_t variant : lockVariants(m_connection.numLockMask()))
            xcb_ungrab_key(m_connection.xcb(), keycode, m_connection.root(), uint16_t(modifiers | variant));
    }
}

bool X11GlobalShortcuts::grab(const Shortcut& shortcut) {
    const auto existing = std::find_if(m_held.begin(), m_held.end(),
                                       [&](const Held& held) { return held.shortcut == shortcut; });
    if (existing != m_held.end()) {
        if (!existing->keycodes.empty())
            return true;
        m_held.erase(existing);
    }
    Held held{shortcut, {}};
    const bool grabbed = grabKeys(held);
    // Kept even when refused, so a keymap change tries again.
    m_held.push_back(std::move(held));
    m_connection.flush();
    return grabbed;
}

void X11GlobalShortcuts::release(const Shortcut& shortcut) {
    const auto existing = std::find_if(m_held.begin(), m_held.end(),
                                       [&](const Held& held) { return held.shortcut == shortcut; });
    if (existing == m_held.end())
        return;
    ungrabKeys(*existing);
    for (uint8_t keycode : existing->keycodes)
        m_down.erase(keycode);
    m_held.erase(existing);
    m_connection.flush();
}

bool X11GlobalShortcuts::isTakenElsewhere(const Shortcut& shortcut) {
    // A trial grab over one of our own would replace it, and the release would drop it.
    if (std::any_of(m_held.begin(), m_held.end(),
                    [&](const Held& held) { return held.shortcut == shortcut; }))
        return false;
    const std::vector<xcb_keycode_t> keycodes = m_connection.keycodesFor(shortcut.keysym);
    if (keycodes.empty())
        return false;
    const uint16_t modifiers = m_connection.modifierMask(shortcut.modifiers);
    bool taken = false;
    for (xcb_keycode_t keycode : keycodes) {
        xcb_void_cookie_t cookie = xcb_grab_key_checked(m_connection.xcb(), 1, m_connection.root(), modifiers,
                                                        keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        if (xcb_generic_error_t* error = xcb_request_check(m_connection.xcb(), cookie)) {
            taken = taken || error->error_code == badAccess;
            free(error);
        } else {
            xcb_ungrab_key(m_connection.xcb(), keycode, m_connection.root(), modifiers);
        }
    }
    m_connection.flush();
    return taken;
}

std::uint32_t X11GlobalShortcuts::keysymOfKeycode(std::uint32_t keycode) const {
    if (keycode > 255)
        return 0;
    return m_connection.keysymOf(xcb_keycode_t(keycode));
}

GlobalShortcuts::KeysDown X11GlobalShortcuts::keysDown() {
    xcb_connection_t* xcb = m_connection.xcb();
    const xcb_query_keymap_cookie_t keymapCookie = xcb_query_keymap(xcb);
    const xcb_query_pointer_cookie_t pointerCookie = xcb_query_pointer(xcb, m_connection.root());
    XcbReply<xcb_query_keymap_reply_t> keymap(xcb_query_keymap_reply(xcb, keymapCookie, nullptr));
    // The pointer's reply carries the modifier state of its keyboard.
    XcbReply<xcb_query_pointer_reply_t> pointer(xcb_query_pointer_reply(xcb, pointerCookie, nullptr));
    KeysDown down;
    for (const Held& held : m_held) {
        for (uint8_t keycode : held.keycodes) {
            if (keymap && (keymap->keys[keycode / 8] & (1 << (keycode % 8))))
                down.key = true;
        }
        if (pointer && (pointer->mask & m_connection.modifierMask(held.shortcut.modifiers)))
            down.modifiers = true;
    }
    return down;
}

void X11GlobalShortcuts::keymapChanged() {
    // Keycodes may have moved: release under the old codes, grab under the new ones.
    for (Held& held : m_held)
        ungrabKeys(held);
    m_down.clear();
    for (Held& held : m_held)
        grabKeys(held);
    m_connection.flush();
}

void X11GlobalShortcuts::handle(const void* raw) {
    const auto* event = static_cast<const xcb_generic_event_t*>(raw);
    const uint8_t type = event->response_type & 0x7f;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE)
        return;
    const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
    if (type == XCB_KEY_RELEASE) {
        m_down.erase(key->detail);
        return;
    }
    if (!m_down.insert(key->detail).second)
        return; // auto-repeat
    const uint16_t relevant = key->state & uint16_t(~(XCB_MOD_MASK_LOCK | m_connection.numLockMask()));
    for (const Held& held : m_held) {
        if (std::find(held.keycodes.begin(), held.keycodes.end(), key->detail) == held.keycodes.end())
            continue;
        if (relevant == m_connection.modifierMask(held.shortcut.modifiers)) {
            const Shortcut shortcut = held.shortcut;
            Q_EMIT pressed(shortcut);
            return;
        }
    }
}
