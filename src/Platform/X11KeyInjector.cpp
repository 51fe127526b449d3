#include "Platform/X11KeyInjector.h"

#include "Platform/X11Connection.h"
#include "Platform/X11FrontWindow.h"

#include <algorithm>
#include <array>
// xkb.h names a member "explicit"; C++ reserves the word.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon-x11.h>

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

// Where the keys of our chords sit on a US keyboard, by XKB key name. A layout with no Latin
// letter in any group (Russian alone) still has these positions: Ctrl with the key at the V
// position is the keystroke the user's own Ctrl+V makes there, and applications that go by the
// key's position take it for paste.
constexpr std::array<std::pair<xkb_keysym_t, const char*>, 3> usKeyNames{{
    {XKB_KEY_v, "AB04"},
    {XKB_KEY_c, "AB03"},
    {XKB_KEY_Insert, "INS"},
}};

struct StateDeleter {
    void operator()(xkb_state* state) const { xkb_state_unref(state); }
};
using StatePointer = std::unique_ptr<xkb_state, StateDeleter>;

// The key that types `keysym` without Shift. First a key that makes it in the group now active,
// so a letter that moved (German, Dvorak) is followed. Then a key that makes it in another group:
// with Russian and US the user's own Ctrl+V is Ctrl with that key while the Russian group is
// active, and applications look the shortcut's letter up in the other groups. Last, the key at
// its US position.
xkb_keycode_t keycodeTyping(xkb_keymap* keymap, xkb_state* state, xkb_keysym_t keysym) {
    xkb_keycode_t inOtherGroup = XKB_KEYCODE_INVALID;
    for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= xkb_keymap_max_keycode(keymap); ++key) {
        const xkb_layout_index_t active = xkb_state_key_get_layout(state, key);
        const xkb_layout_index_t groups = xkb_keymap_num_layouts_for_key(keymap, key);
        for (xkb_layout_index_t group = 0; group < groups; ++group) {
            const xkb_keysym_t* keysyms = nullptr;
            if (xkb_keymap_key_get_syms_by_level(keymap, key, group, 0, &keysyms) != 1 ||
                keysyms[0] != keysym)
                continue;
            if (group == active)
                return key;
            if (inOtherGroup == XKB_KEYCODE_INVALID)
                inOtherGroup = key;
        }
    }
    if (inOtherGroup != XKB_KEYCODE_INVALID)
        return inOtherGroup;
    for (const auto& [usKeysym, name] : usKeyNames) {
        if (usKeysym == keysym)
            return xkb_keymap_key_by_name(keymap, name);
    }
    return XKB_KEYCODE_INVALID;
}

const char* modifierNameOf(xkb_keysym_t keysym) {
    switch (keysym) {
    case XKB_KEY_Control_L:
    case XKB_KEY_Control_R:
        return XKB_MOD_NAME_CTRL;
    case XKB_KEY_Shift_L:
    case XKB_KEY_Shift_R:
        return XKB_MOD_NAME_SHIFT;
    }
    return nullptr;
}

// Whether pressing the modifier keys in order, with nothing else held, gives their modifiers and
// leaves the group alone. With a group switch on Ctrl+Shift (grp:ctrl_shift_toggle, common with
// Russian), Shift pressed while Ctrl is down switches the user's layout and adds no Shift.
bool pressesCleanly(xkb_keymap* keymap, xkb_state* current, const std::vector<xkb_keycode_t>& keys,
                    const std::vector<xkb_keysym_t>& keysyms) {
    StatePointer trial(xkb_state_new(keymap));
    if (!trial)
        return false;
    xkb_state_update_mask(trial.get(), 0, xkb_state_serialize_mods(current, XKB_STATE_MODS_LATCHED),
                          xkb_state_serialize_mods(current, XKB_STATE_MODS_LOCKED), 0,
                          xkb_state_serialize_layout(current, XKB_STATE_LAYOUT_LATCHED),
                          xkb_state_serialize_layout(current, XKB_STATE_LAYOUT_LOCKED));
    const xkb_layout_index_t group = xkb_state_serialize_layout(trial.get(), XKB_STATE_LAYOUT_EFFECTIVE);
    for (xkb_keycode_t key : keys)
        xkb_state_update_key(trial.get(), key, XKB_KEY_DOWN);
    if (xkb_state_serialize_layout(trial.get(), XKB_STATE_LAYOUT_EFFECTIVE) != group)
        return false;
    for (xkb_keysym_t keysym : keysyms) {
        const char* name = modifierNameOf(keysym);
        if (name && xkb_state_mod_name_is_active(trial.get(), name, XKB_STATE_MODS_EFFECTIVE) <= 0)
            return false;
    }
    return true;
}

// The same modifier on the right-hand side.
xkb_keysym_t rightHandOf(xkb_keysym_t keysym) {
    switch (keysym) {
    case XKB_KEY_Control_L:
        return XKB_KEY_Control_R;
    case XKB_KEY_Shift_L:
        return XKB_KEY_Shift_R;
    }
    return keysym;
}

} // namespace

void X11KeyInjector::ContextDeleter::operator()(xkb_context* context) const {
    xkb_context_unref(context);
}

void X11KeyInjector::KeymapDeleter::operator()(xkb_keymap* keymap) const {
    xkb_keymap_unref(keymap);
}

X11KeyInjector::X11KeyInjector(X11Connection& connection)
    : m_connection(connection), m_context(xkb_context_new(xkb_context_flags(
                                    XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES))) {
    // Fetched at launch, so that the first paste does not wait for it.
    if (m_context && (m_device = xkb_x11_get_core_keyboard_device_id(m_connection.xcb())) >= 0) {
        m_connection.takeInEvents();
        m_keymapSerial = m_connection.keymapSerial();
        m_keymap.reset(xkb_x11_keymap_new_from_device(m_context.get(), m_connection.xcb(), m_device,
                                                      XKB_KEYMAP_COMPILE_NO_FLAGS));
    }
}

X11KeyInjector::~X11KeyInjector() = default;

std::optional<std::vector<std::uint8_t>>
X11KeyInjector::keycodesTyping(const std::vector<std::uint32_t>& modifiers, std::uint32_t keysym) {
    // The group and modifiers as they are now, from one request. Its answer comes after every
    // event the server sent before it, so taking those in tells whether the keymap changed since
    // it was fetched (the user may have switched layouts a moment ago): only then is it fetched
    // again.
    xcb_connection_t* xcb = m_connection.xcb();
    if (m_device < 0 && m_context)
        m_device = xkb_x11_get_core_keyboard_device_id(xcb);
    StatePointer state;
    if (m_device >= 0) {
        XcbReply<xcb_xkb_get_state_reply_t> now(
            xcb_xkb_get_state_reply(xcb, xcb_xkb_get_state(xcb, xcb_xkb_device_spec_t(m_device)), nullptr));
        m_connection.takeInEvents();
        if (now && (!m_keymap || m_keymapSerial != m_connection.keymapSerial())) {
            m_keymapSerial = m_connection.keymapSerial();
            m_keymap.reset(
                xkb_x11_keymap_new_from_device(m_context.get(), xcb, m_device, XKB_KEYMAP_COMPILE_NO_FLAGS));
        }
        if (now && m_keymap && (state = StatePointer(xkb_state_new(m_keymap.get()))))
            xkb_state_update_mask(state.get(), now->baseMods, now->latchedMods, now->lockedMods,
                                  xkb_layout_index_t(now->baseGroup), xkb_layout_index_t(now->latchedGroup),
                                  xkb_layout_index_t(now->lockedGroup));
        if (!now || !m_keymap)
            m_device = -1; // asked again next time
    }
    xkb_keymap* keymap = m_keymap.get();

    std::vector<std::uint8_t> keycodes;
    if (!state) {
        // A server without XKB: the core map, whose first group is the only one.
        std::vector<std::uint32_t> keysyms = modifiers;
        if (keysym)
            keysyms.push_back(keysym);
        for (std::uint32_t wanted : keysyms) {
            const auto codes = m_connection.keycodesFor(wanted);
            if (codes.empty())
                return std::nullopt;
            keycodes.push_back(codes.front());
        }
        return keycodes;
    }

    // The left-hand modifier keys, else the right-hand ones (a group switch may sit on one side).
    std::optional<std::vector<xkb_keycode_t>> modifierKeys;
    for (bool rightHand : {false, true}) {
        std::vector<xkb_keycode_t> keys;
        std::vector<xkb_keysym_t> keysyms;
        for (std::uint32_t modifier : modifiers) {
            keysyms.push_back(rightHand ? rightHandOf(modifier) : modifier);
            keys.push_back(keycodeTyping(keymap, state.get(), keysyms.back()));
        }
        if (std::ranges::find(keys, XKB_KEYCODE_INVALID) == keys.end() &&
            pressesCleanly(keymap, state.get(), keys, keysyms)) {
            modifierKeys = keys;
            break;
        }
    }
    if (!modifierKeys)
        return std::nullopt;
    std::vector<xkb_keycode_t> keys = *modifierKeys;
    if (keysym)
        keys.push_back(keycodeTyping(keymap, state.get(), keysym));
    for (xkb_keycode_t key : keys) {
        // Also rules out XKB_KEYCODE_INVALID: X11 keycodes are 8 to 255.
        if (key < 8 || key > 255)
            return std::nullopt;
        keycodes.push_back(std::uint8_t(key));
    }
    return keycodes;
}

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
    // Asked first, so that its answer comes in with the keyboard state's: one wait, not two.
    std::optional<xcb_query_keymap_cookie_t> held;
    if (chord != KeyChord::controlTap)
        held = xcb_query_keymap(m_connection.xcb());
    const std::optional<std::vector<std::uint8_t>> keycodes = keycodesTyping(keys.modifiers, keys.key);
    XcbReply<xcb_query_keymap_reply_t> keymap(
        held ? xcb_query_keymap_reply(m_connection.xcb(), *held, nullptr) : nullptr);
    if (!keycodes)
        return false;
    std::vector<xcb_keycode_t> modifiers(keycodes->begin(),
                                         keycodes->begin() + std::ptrdiff_t(keys.modifiers.size()));
    const xcb_keycode_t key = keys.key ? keycodes->back() : 0;

    // Modifiers the user still holds would turn Ctrl+V into Ctrl+Alt+V; lift them around the
    // keystroke. The Ctrl tap that keeps a lone Alt from reaching a menu bar must leave Alt down.
    std::vector<xcb_keycode_t> lifted;
    if (keymap) {
        for (int code = 8; code < 256; ++code) {
            if ((keymap->keys[code / 8] & (1 << (code % 8))) &&
                isModifierKeysym(m_connection.keysymOf(xcb_keycode_t(code))))
                lifted.push_back(xcb_keycode_t(code));
        }
    }

    // Every transition is sent before any is checked: the first check waits for the server once,
    // and the later ones find their answers already in, where checking each as it goes would make
    // the main thread wait on the server for every key.
    std::vector<xcb_void_cookie_t> sent;
    auto transition = [&](xcb_keycode_t keycode, bool press) {
        m_connection.noteInjected(keycode, press);
        sent.push_back(xcb_test_fake_input_checked(m_connection.xcb(),
                                                   press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode,
                                                   XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0));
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
    bool failed = false;
    for (const xcb_void_cookie_t cookie : sent)
        if (xcb_generic_error_t* error = xcb_request_check(m_connection.xcb(), cookie)) {
            failed = true;
            free(error);
        }
    m_connection.flush();
    return !failed;
}
