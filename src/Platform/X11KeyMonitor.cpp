#include "Platform/X11KeyMonitor.h"

#include "Platform/X11Connection.h"

#include <xcb/xinput.h>
#include <xkbcommon/xkbcommon-keysyms.h>

namespace {

KeyRole roleOf(std::uint32_t keysym) {
    switch (keysym) {
    case XKB_KEY_Alt_L:
    case XKB_KEY_Alt_R:
    case XKB_KEY_Meta_L:
    case XKB_KEY_Meta_R:
        return KeyRole::alt;
    case XKB_KEY_Shift_L:
    case XKB_KEY_Shift_R:
        return KeyRole::shift;
    case XKB_KEY_Control_L:
    case XKB_KEY_Control_R:
        return KeyRole::control;
    case XKB_KEY_Super_L:
    case XKB_KEY_Super_R:
    case XKB_KEY_Hyper_L:
    case XKB_KEY_Hyper_R:
        return KeyRole::super;
    // Lock keys and AltGr change no modifier a shortcut or hold-Alt looks at.
    case XKB_KEY_Caps_Lock:
    case XKB_KEY_Shift_Lock:
    case XKB_KEY_Num_Lock:
    case XKB_KEY_Scroll_Lock:
    case XKB_KEY_ISO_Level3_Shift:
    case XKB_KEY_ISO_Level5_Shift:
    case XKB_KEY_Mode_switch:
        return KeyRole::lock;
    default:
        return KeyRole::other;
    }
}

} // namespace

X11KeyMonitor::X11KeyMonitor(X11Connection& connection, QObject* parent)
    : KeyMonitor(parent), m_connection(connection) {
    m_listener = m_connection.addListener([this](const xcb_generic_event_t* event) { handle(event); });
}

X11KeyMonitor::~X11KeyMonitor() {
    m_connection.removeListener(m_listener);
    if (m_running)
        select(false);
}

void X11KeyMonitor::select(bool on) {
    struct {
        xcb_input_event_mask_t head;
        uint32_t mask;
    } mask{};
    // The physical and XTest keyboards themselves, not their master: the server withholds a master's
    // raw events from the client whose grab holds it, and the grabs of our own shortcuts live on this
    // very connection, so the keys let go while one of them is down would go unseen. A slave's raw
    // events reach every client selecting them, whatever grab is active.
    mask.head.deviceid = XCB_INPUT_DEVICE_ALL;
    mask.head.mask_len = 1;
    mask.mask =
        on ? uint32_t(XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
                      XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS)
           : 0u;
    xcb_input_xi_select_events(m_connection.xcb(), m_connection.root(), 1, &mask.head);
    m_connection.flush();
}

void X11KeyMonitor::start() {
    if (m_running)
        return;
    m_running = true;
    // Keys already down when we start are unknown to us; begin from what the server says.
    m_downKeycodes.clear();
    XcbReply<xcb_query_keymap_reply_t> keymap(
        xcb_query_keymap_reply(m_connection.xcb(), xcb_query_keymap(m_connection.xcb()), nullptr));
    if (keymap) {
        for (int byte = 0; byte < 32; ++byte) {
            for (int bit = 0; bit < 8; ++bit) {
                if (keymap->keys[byte] & (1 << bit))
                    m_downKeycodes.insert(uint32_t(byte * 8 + bit));
            }
        }
    }
    select(true);
}

void X11KeyMonitor::stop() {
    if (!m_running)
        return;
    m_running = false;
    select(false);
}

KeyModifiers X11KeyMonitor::heldModifiers() const {
    KeyModifiers held = KeyModifier::none;
    for (uint32_t keycode : m_downKeycodes)
        held |= modifierOf(roleOf(m_connection.keysymOf(xcb_keycode_t(keycode))));
    return held;
}

void X11KeyMonitor::handle(const void* raw) {
    if (!m_running)
        return;
    const auto* event = static_cast<const xcb_generic_event_t*>(raw);
    if ((event->response_type & 0x7f) != XCB_GE_GENERIC)
        return;
    const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
    if (generic->extension != m_connection.xinputOpcode())
        return;
    const auto* rawEvent = reinterpret_cast<const xcb_input_raw_key_press_event_t*>(event);
    // Every transition also comes once through the master it is attached to; only the slave's counts.
    if (rawEvent->deviceid != rawEvent->sourceid)
        return;
    const bool press = generic->event_type == XCB_INPUT_RAW_KEY_PRESS;
    const bool release = generic->event_type == XCB_INPUT_RAW_KEY_RELEASE;

    if (generic->event_type == XCB_INPUT_RAW_BUTTON_PRESS) {
        if (heldModifiers() & KeyModifier::alt)
            Q_EMIT keyPressed(false, 0);
        return;
    }
    if (!press && !release)
        return;

    const auto keycode = xcb_keycode_t(rawEvent->detail);
    // The held set is what the user's fingers hold, so our own keystrokes leave it alone: a
    // Control tap of ours still down when the user lets go of Alt must not turn that release
    // into a chord, and a modifier we lift around a paste is still held by the user.
    if (m_connection.takeInjected(rawEvent->sourceid, keycode, press))
        return;
    const bool wasDown = m_downKeycodes.count(keycode) != 0;
    if (press)
        m_downKeycodes.insert(keycode);
    else
        m_downKeycodes.erase(keycode);

    const KeyRole role = roleOf(m_connection.keysymOf(keycode));
    if (role == KeyRole::lock)
        return;
    if (role == KeyRole::other) {
        if (press) {
            const std::uint32_t keysym = m_connection.keysymOf(keycode);
            Q_EMIT keyPressed(keysym == XKB_KEY_Escape, keysym);
        }
        return;
    }
    // A repeated press of a modifier already down, or the release of one already up, changes
    // nothing.
    if (press == wasDown)
        return;
    Q_EMIT modifiersChanged(heldModifiers(), role == KeyRole::alt);
}
