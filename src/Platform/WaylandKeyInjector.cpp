#include "Platform/WaylandKeyInjector.h"

#include "Platform/FrontWindow.h"
#include "Platform/WaylandConnection.h"
#include "Platform/WaylandFrontWindow.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

namespace {

// Linux input event codes of the keys we send (xkb keycodes are these plus 8).
constexpr std::uint32_t keyLeftControl = 29;
constexpr std::uint32_t keyLeftShift = 42;
constexpr std::uint32_t keyC = 46;
constexpr std::uint32_t keyV = 47;
constexpr std::uint32_t keyInsert = 110;

constexpr std::uint32_t keymapFormatXkbV1 = 1; // wl_keyboard's keymap format
constexpr std::uint32_t released = 0;
constexpr std::uint32_t pressedState = 1;

struct XkbContextFree {
    void operator()(xkb_context* context) const { xkb_context_unref(context); }
};
struct XkbKeymapFree {
    void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
};

std::uint32_t nowMs() {
    using namespace std::chrono;
    return static_cast<std::uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace

WaylandKeyInjector::WaylandKeyInjector(WaylandConnection& connection, WaylandFrontWindow* frontWindow)
    : m_connection(connection), m_frontWindow(frontWindow) {
    auto* manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        connection.bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
    if (!manager || !connection.seat())
        return;
    // A US keymap holds Shift, Ctrl, Insert, C and V at the positions sent below, whatever layout
    // the user types with; the keysyms reach the target through this keyboard's own keymap.
    std::unique_ptr<xkb_context, XkbContextFree> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    const xkb_rule_names names{
        .rules = "evdev", .model = "pc105", .layout = "us", .variant = "", .options = ""};
    std::unique_ptr<xkb_keymap, XkbKeymapFree> keymap(
        context ? xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr);
    char* text = keymap ? xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
    const int fd = text ? memfd_create("corvalen-keymap", MFD_CLOEXEC) : -1;
    const std::size_t size = text ? std::strlen(text) + 1 : 0;
    bool written = fd >= 0;
    for (std::size_t done = 0; written && done < size;) {
        const ssize_t n = write(fd, text + done, size - done);
        written = n > 0;
        done += written ? static_cast<std::size_t>(n) : 0;
    }
    if (written) {
        m_keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, connection.seat());
        zwp_virtual_keyboard_v1_keymap(m_keyboard, keymapFormatXkbV1, fd, static_cast<std::uint32_t>(size));
        m_shiftMask = 1u << xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_SHIFT);
        m_controlMask = 1u << xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_CTRL);
    }
    if (fd >= 0)
        close(fd);
    std::free(text);
    zwp_virtual_keyboard_manager_v1_destroy(manager);
    // A compositor that refuses the keyboard ends the connection here rather than at the first paste.
    connection.roundtrip();
    if (!connection.isAlive())
        m_keyboard = nullptr;
}

WaylandKeyInjector::~WaylandKeyInjector() {
    if (m_keyboard && m_connection.isAlive()) {
        zwp_virtual_keyboard_v1_destroy(m_keyboard);
        m_connection.flush();
    }
}

bool WaylandKeyInjector::isReady() const {
    return m_keyboard && m_connection.isAlive();
}

KeyChord WaylandKeyInjector::copyChord() {
    const QString appId = m_frontWindow ? m_frontWindow->frontAppId() : QString();
    return copyChordForWindowClass(appId, appId);
}

void WaylandKeyInjector::key(std::uint32_t evdevCode, bool pressed) {
    zwp_virtual_keyboard_v1_key(m_keyboard, nowMs(), evdevCode, pressed ? pressedState : released);
}

void WaylandKeyInjector::modifiers(std::uint32_t depressed) {
    // The compositor does not derive the modifier state from a virtual keyboard's keys.
    zwp_virtual_keyboard_v1_modifiers(m_keyboard, depressed, 0, 0, 0);
}

bool WaylandKeyInjector::send(KeyChord chord) {
    if (!isReady())
        return false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> held; // key, modifier mask
    std::uint32_t key = 0;
    switch (chord) {
    case KeyChord::shiftInsert:
        held = {{keyLeftShift, m_shiftMask}};
        key = keyInsert;
        break;
    case KeyChord::controlV:
        held = {{keyLeftControl, m_controlMask}};
        key = keyV;
        break;
    case KeyChord::controlShiftV:
        held = {{keyLeftControl, m_controlMask}, {keyLeftShift, m_shiftMask}};
        key = keyV;
        break;
    case KeyChord::controlC:
    case KeyChord::controlShiftC:
        // Without the window's identity the chord may be a terminal's interrupt.
        if (!m_frontWindow || m_frontWindow->frontAppId().isEmpty())
            return false;
        held = {{keyLeftControl, m_controlMask}};
        if (chord == KeyChord::controlShiftC)
            held.emplace_back(keyLeftShift, m_shiftMask);
        key = keyC;
        break;
    case KeyChord::controlTap:
        held = {{keyLeftControl, m_controlMask}};
        break;
    }
    std::uint32_t mask = 0;
    for (const auto& [modifier, bit] : held) {
        this->key(modifier, true);
        mask |= bit;
        modifiers(mask);
    }
    if (key) {
        this->key(key, true);
        this->key(key, false);
    }
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        this->key(it->first, false);
        mask &= ~it->second;
        modifiers(mask);
    }
    return m_connection.flush();
}
