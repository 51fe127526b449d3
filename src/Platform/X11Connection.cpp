#include "Platform/X11Connection.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdlib>
#include <xcb/xinput.h>
// xkb.h names a member "explicit"; C++ reserves the word.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

namespace {

constexpr auto injectedLifetime = std::chrono::seconds(1);

} // namespace

std::unique_ptr<X11Connection> X11Connection::open(const QString& displayName) {
    int screenNumber = 0;
    const QByteArray name = displayName.toLocal8Bit();
    xcb_connection_t* connection = xcb_connect(name.isEmpty() ? nullptr : name.constData(), &screenNumber);
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection)
            xcb_disconnect(connection);
        return nullptr;
    }
    std::unique_ptr<X11Connection> result(new X11Connection);
    if (!result->setUp(connection, screenNumber))
        return nullptr;
    return result;
}

X11Connection::~X11Connection() {
    for (xcb_generic_event_t* event : m_takenIn)
        free(event);
    if (m_connection)
        xcb_disconnect(m_connection);
}

bool X11Connection::setUp(xcb_connection_t* connection, int screenNumber) {
    m_connection = connection;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    if (!screens.rem)
        return false;
    m_root = screens.data->root;

    const xcb_query_extension_reply_t* xinput = xcb_get_extension_data(connection, &xcb_input_id);
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection, &xcb_test_id);
    const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(connection, &xcb_xkb_id);
    if (!xinput || !xinput->present || !xtest || !xtest->present)
        return false;
    m_xinputOpcode = xinput->major_opcode;
    XcbReply<xcb_input_xi_query_version_reply_t> version(
        xcb_input_xi_query_version_reply(connection, xcb_input_xi_query_version(connection, 2, 2), nullptr));
    if (!version || version->major_version < 2 || (version->major_version == 2 && version->minor_version < 2))
        return false;

    // The XTest slave keyboard is where injected keys (ours and other tools') come from.
    XcbReply<xcb_input_xi_query_device_reply_t> devices(xcb_input_xi_query_device_reply(
        connection, xcb_input_xi_query_device(connection, XCB_INPUT_DEVICE_ALL), nullptr));
    if (devices) {
        for (auto it = xcb_input_xi_query_device_infos_iterator(devices.get()); it.rem;
             xcb_input_xi_device_info_next(&it)) {
            const std::string deviceName(xcb_input_xi_device_info_name(it.data),
                                         size_t(xcb_input_xi_device_info_name_length(it.data)));
            if (it.data->type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD &&
                deviceName.find("XTEST") != std::string::npos)
                m_xtestKeyboard = it.data->deviceid;
        }
    }

    if (xkb && xkb->present) {
        XcbReply<xcb_xkb_use_extension_reply_t> use(
            xcb_xkb_use_extension_reply(connection, xcb_xkb_use_extension(connection, 1, 0), nullptr));
        if (use && use->supported) {
            m_xkbFirstEvent = xkb->first_event;
            // Auto-repeat then sends presses without the fake releases in between, so a held
            // shortcut is one press.
            const uint32_t detectable = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
            free(xcb_xkb_per_client_flags_reply(connection,
                                                xcb_xkb_per_client_flags(connection, XCB_XKB_ID_USE_CORE_KBD,
                                                                         detectable, detectable, 0, 0, 0),
                                                nullptr));
            const uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
            // Key actions too: the keystroke injector's cached keymap follows group switches.
            const uint16_t parts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                                   XCB_XKB_MAP_PART_MODIFIER_MAP | XCB_XKB_MAP_PART_KEY_ACTIONS;
            xcb_xkb_select_events(connection, XCB_XKB_ID_USE_CORE_KBD, events, 0, events, parts, parts,
                                  nullptr);
        }
    }

    refreshKeymap();

    m_notifier = new QSocketNotifier(xcb_get_file_descriptor(connection), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &X11Connection::processEvents);
    // Replies we wait for can pull events into xcb's queue without the socket becoming readable
    // again; look at the queue each time the event loop is about to sleep.
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(thread()))
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &X11Connection::processEvents);
    xcb_flush(connection);
    return true;
}

xcb_atom_t X11Connection::atom(const char* name) {
    const auto found = m_atoms.find(name);
    if (found != m_atoms.end())
        return found->second;
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        m_connection, xcb_intern_atom(m_connection, 0, uint16_t(strlen(name)), name), nullptr));
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    m_atoms.emplace(name, value);
    return value;
}

void X11Connection::refreshKeymap() {
    const xcb_setup_t* setup = xcb_get_setup(m_connection);
    m_minKeycode = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    XcbReply<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
        m_connection, xcb_get_keyboard_mapping(m_connection, setup->min_keycode, uint8_t(count)), nullptr));
    m_keysyms.clear();
    m_keysymsPerKeycode = 0;
    if (mapping) {
        m_keysymsPerKeycode = mapping->keysyms_per_keycode;
        const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
        m_keysyms.assign(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(mapping.get()));
    }

    m_altMask = m_superMask = m_numLockMask = 0;
    XcbReply<xcb_get_modifier_mapping_reply_t> modifiers(
        xcb_get_modifier_mapping_reply(m_connection, xcb_get_modifier_mapping(m_connection), nullptr));
    if (modifiers) {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(modifiers.get());
        const int perModifier = modifiers->keycodes_per_modifier;
        // Shift, Lock and Control are fixed; Alt, Super and Num Lock sit on whichever of Mod1
        // to Mod5 the layout puts them.
        for (int modifier = 3; modifier < 8; ++modifier) {
            for (int i = 0; i < perModifier; ++i) {
                const xcb_keycode_t code = codes[modifier * perModifier + i];
                if (!code)
                    continue;
                for (int column = 0; column < m_keysymsPerKeycode; ++column) {
                    const size_t index = size_t(code - m_minKeycode) * m_keysymsPerKeycode + size_t(column);
                    if (index >= m_keysyms.size())
                        break;
                    const uint32_t keysym = m_keysyms[index];
                    const auto mask = uint16_t(1u << modifier);
                    // The first modifier found for each wins.
                    if ((keysym == XKB_KEY_Alt_L || keysym == XKB_KEY_Alt_R || keysym == XKB_KEY_Meta_L ||
                         keysym == XKB_KEY_Meta_R) &&
                        !m_altMask)
                        m_altMask = mask;
                    else if ((keysym == XKB_KEY_Super_L || keysym == XKB_KEY_Super_R) && !m_superMask)
                        m_superMask = mask;
                    else if (keysym == XKB_KEY_Num_Lock && !m_numLockMask)
                        m_numLockMask = mask;
                }
            }
        }
    }
    if (!m_altMask)
        m_altMask = XCB_MOD_MASK_1;
    if (!m_superMask)
        m_superMask = XCB_MOD_MASK_4;
    if (!m_numLockMask)
        m_numLockMask = XCB_MOD_MASK_2;
}

std::vector<xcb_keycode_t> X11Connection::keycodesFor(std::uint32_t keysym) const {
    std::vector<xcb_keycode_t> result;
    if (!m_keysymsPerKeycode)
        return result;
    const size_t keycodes = m_keysyms.size() / m_keysymsPerKeycode;
    // Keys that make the keysym without Shift first; a layout that has it only on a shifted
    // level (and letters, stored in lower case, are never there) falls back to that. Only then
    // the second group (columns 2 and 3 of the core map), where a Latin letter lives when a
    // non-Latin layout comes first: its users press Ctrl+Alt+S on the key marked S.
    for (int column = 0; column < std::min<int>(4, m_keysymsPerKeycode) && result.empty(); ++column) {
        for (size_t k = 0; k < keycodes; ++k) {
            if (m_keysyms[k * m_keysymsPerKeycode + size_t(column)] == keysym)
                result.push_back(xcb_keycode_t(m_minKeycode + k));
        }
    }
    return result;
}

std::uint32_t X11Connection::keysymOf(xcb_keycode_t keycode) const {
    if (!m_keysymsPerKeycode || keycode < m_minKeycode)
        return 0;
    const size_t index = size_t(keycode - m_minKeycode) * m_keysymsPerKeycode;
    return index < m_keysyms.size() ? m_keysyms[index] : 0;
}

std::uint16_t X11Connection::modifierMask(KeyModifiers modifiers) const {
    uint16_t mask = 0;
    if (modifiers & KeyModifier::shift)
        mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & KeyModifier::control)
        mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & KeyModifier::alt)
        mask |= m_altMask;
    if (modifiers & KeyModifier::super)
        mask |= m_superMask;
    return mask;
}

KeyModifiers X11Connection::modifiersOfMask(std::uint16_t mask) const {
    KeyModifiers modifiers = KeyModifier::none;
    if (mask & XCB_MOD_MASK_SHIFT)
        modifiers |= KeyModifier::shift;
    if (mask & XCB_MOD_MASK_CONTROL)
        modifiers |= KeyModifier::control;
    if (mask & m_altMask)
        modifiers |= KeyModifier::alt;
    if (mask & m_superMask)
        modifiers |= KeyModifier::super;
    return modifiers;
}

int X11Connection::addListener(Listener listener) {
    const int id = ++m_nextListener;
    m_listeners.emplace_back(id, std::move(listener));
    return id;
}

void X11Connection::removeListener(int id) {
    std::erase_if(m_listeners, [id](const auto& entry) { return entry.first == id; });
}

void X11Connection::noteInjected(xcb_keycode_t keycode, bool press) {
    m_injected.push_back({keycode, press, std::chrono::steady_clock::now()});
}

bool X11Connection::takeInjected(std::uint16_t sourceDevice, xcb_keycode_t keycode, bool press) {
    const auto now = std::chrono::steady_clock::now();
    while (!m_injected.empty() && now - m_injected.front().at > injectedLifetime)
        m_injected.pop_front();
    if (sourceDevice != m_xtestKeyboard && !m_injectedFromAnyDevice)
        return false;
    for (auto it = m_injected.begin(); it != m_injected.end(); ++it) {
        if (it->keycode == keycode && it->press == press) {
            m_injected.erase(it);
            return true;
        }
    }
    return false;
}

void X11Connection::flush() {
    xcb_flush(m_connection);
    // Waiting for a reply may have moved events into xcb's queue without the socket becoming
    // readable again; a nested loop that never blocks would not see them until the next event.
    scheduleDrain();
}

void X11Connection::takeInEvents() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
        if (isMappingChange(event))
            ++m_keymapSerial;
        m_takenIn.push_back(event);
    }
    if (!m_takenIn.empty())
        scheduleDrain();
}

void X11Connection::scheduleDrain() {
    if (!m_drainQueued) {
        m_drainQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_drainQueued = false;
                processEvents();
            },
            Qt::QueuedConnection);
    }
}

void X11Connection::processEvents() {
    // Events taken in earlier came first.
    while (!m_takenIn.empty()) {
        xcb_generic_event_t* event = m_takenIn.front();
        m_takenIn.pop_front();
        dispatch(event);
        free(event);
    }
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
        if (isMappingChange(event))
            ++m_keymapSerial;
        dispatch(event);
        free(event);
    }
}

bool X11Connection::isMappingChange(const xcb_generic_event_t* event) const {
    const uint8_t type = event->response_type & 0x7f;
    return type == XCB_MAPPING_NOTIFY ||
           (m_xkbFirstEvent && type == m_xkbFirstEvent &&
            (event->pad0 == XCB_XKB_NEW_KEYBOARD_NOTIFY || event->pad0 == XCB_XKB_MAP_NOTIFY));
}

void X11Connection::dispatch(xcb_generic_event_t* event) {
    if (isMappingChange(event)) {
        // setxkbmap sends a burst of notifications; renew once after the burst.
        if (!m_keymapRefreshQueued) {
            m_keymapRefreshQueued = true;
            QTimer::singleShot(0, this, [this] {
                m_keymapRefreshQueued = false;
                refreshKeymap();
                Q_EMIT keymapChanged();
            });
        }
        return;
    }
    // A copy: a listener may remove itself.
    const auto listeners = m_listeners;
    for (const auto& entry : listeners)
        entry.second(event);
}
