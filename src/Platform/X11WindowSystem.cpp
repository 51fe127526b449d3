#include "Platform/X11WindowSystem.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>
#include <xcb/shape.h>
#include <xcb/xcb.h>

namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

WindowSystem* s_override = nullptr;

xcb_connection_t* connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// Every atom this class names. Asked for together when it is made, in one round trip: each asked
// alone is a round trip to the X server on the main thread, some of them as the HUD shows.
constexpr const char* knownAtoms[] = {
    "_NET_ACTIVE_WINDOW",  "_NET_CURRENT_DESKTOP",     "_NET_SYSTEM_TRAY_S0",
    "_NET_WM_CM_S0",       "_NET_WM_DESKTOP",          "_NET_WM_STATE",
    "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_SKIP_TASKBAR",
};

// Interned atoms of one connection: a name's atom never changes while the connection lives.
class AtomCache {
public:
    xcb_atom_t operator()(xcb_connection_t* c, const char* name) {
        forConnection(c);
        if (const auto found = m_atoms.find(name); found != m_atoms.end())
            return found->second;
        const xcb_atom_t value = answer(c, request(c, name));
        if (value != XCB_ATOM_NONE)
            m_atoms.emplace(name, value);
        return value;
    }

    // Asks for all the names at once, then reads the answers.
    template <size_t N>
    void prefetch(xcb_connection_t* c, const char* const (&names)[N]) {
        forConnection(c);
        xcb_intern_atom_cookie_t cookies[N];
        for (size_t i = 0; i < N; ++i)
            cookies[i] = request(c, names[i]);
        for (size_t i = 0; i < N; ++i)
            if (const xcb_atom_t value = answer(c, cookies[i]); value != XCB_ATOM_NONE)
                m_atoms.emplace(names[i], value);
    }

private:
    void forConnection(xcb_connection_t* c) {
        if (c != m_connection)
            m_atoms.clear();
        m_connection = c;
    }
    static xcb_intern_atom_cookie_t request(xcb_connection_t* c, const char* name) {
        return xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name);
    }
    static xcb_atom_t answer(xcb_connection_t* c, xcb_intern_atom_cookie_t cookie) {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr), &std::free);
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    xcb_connection_t* m_connection = nullptr;
    std::unordered_map<std::string, xcb_atom_t> m_atoms;
};

xcb_window_t rootWindow(xcb_connection_t* c) {
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

bool selectionOwned(AtomCache& atom, const char* name) {
    xcb_connection_t* c = connection();
    if (!c)
        return false;
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom(c, name)), nullptr), &std::free);
    return owner && owner->owner != XCB_WINDOW_NONE;
}

std::vector<xcb_atom_t> readAtoms(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, XCB_ATOM_ATOM, 0, 64), nullptr),
        &std::free);
    std::vector<xcb_atom_t> atoms;
    if (reply && reply->format == 32) {
        const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
        atoms.assign(values, values + xcb_get_property_value_length(reply.get()) / 4);
    }
    return atoms;
}

void writeAtoms(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                const std::vector<xcb_atom_t>& atoms) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, property, XCB_ATOM_ATOM, 32,
                        static_cast<uint32_t>(atoms.size()), atoms.data());
}

void setState(AtomCache& atom, xcb_connection_t* c, xcb_window_t window, const char* name, bool on) {
    const xcb_atom_t state = atom(c, "_NET_WM_STATE");
    const xcb_atom_t value = atom(c, name);
    std::vector<xcb_atom_t> atoms = readAtoms(c, window, state);
    std::erase(atoms, value);
    if (on)
        atoms.push_back(value);
    writeAtoms(c, window, state, atoms);
}

} // namespace

WindowSystem& WindowSystem::shared() {
    if (s_override)
        return *s_override;
    static X11WindowSystem* instance = new X11WindowSystem(qGuiApp);
    return *instance;
}

void WindowSystem::setShared(WindowSystem* windowSystem) {
    s_override = windowSystem;
}

// Watches the root window for _NET_CURRENT_DESKTOP changes.
struct X11WindowSystem::Private : QAbstractNativeEventFilter {
    X11WindowSystem* owner = nullptr;
    xcb_atom_t currentDesktop = XCB_ATOM_NONE;
    xcb_window_t root = XCB_WINDOW_NONE;
    AtomCache atom;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t")
            return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        if ((event->response_type & ~0x80) != XCB_PROPERTY_NOTIFY)
            return false;
        auto* property = reinterpret_cast<xcb_property_notify_event_t*>(event);
        if (property->window == root && property->atom == currentDesktop)
            Q_EMIT owner->currentDesktopChanged();
        return false;
    }
};

X11WindowSystem::X11WindowSystem(QObject* parent) : WindowSystem(parent), d(std::make_unique<Private>()) {
    d->owner = this;
    xcb_connection_t* c = connection();
    if (!c)
        return;
    d->root = rootWindow(c);
    d->atom.prefetch(c, knownAtoms);
    d->currentDesktop = d->atom(c, "_NET_CURRENT_DESKTOP");
    // Add property changes to whatever Qt already listens for on the root window: a plain set
    // would replace this client's mask.
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, d->root), nullptr), &std::free);
    const uint32_t mask = (attributes ? attributes->your_event_mask : 0) | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, d->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
    qGuiApp->installNativeEventFilter(d.get());
}

X11WindowSystem::~X11WindowSystem() {
    if (qGuiApp)
        qGuiApp->removeNativeEventFilter(d.get());
}

void X11WindowSystem::prepareOverlay(QWidget* window) {
    xcb_connection_t* c = connection();
    if (!c || !window)
        return;
    const auto id = static_cast<xcb_window_t>(window->winId());
    setState(d->atom, c, id, "_NET_WM_STATE_ABOVE", true);
    setState(d->atom, c, id, "_NET_WM_STATE_SKIP_TASKBAR", true);
    setState(d->atom, c, id, "_NET_WM_STATE_SKIP_PAGER", true);
    const uint32_t allDesktops = 0xFFFFFFFF;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, d->atom(c, "_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 32, 1,
                        &allDesktops);
    xcb_flush(c);
}

void X11WindowSystem::setClickThrough(QWidget* window, bool through) {
    xcb_connection_t* c = connection();
    if (!c || !window)
        return;
    const auto id = static_cast<xcb_window_t>(window->winId());
    if (through) {
        // No rectangles: the input region is empty, so the server delivers clicks to what is below.
        xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, id, 0, 0, 0,
                             nullptr);
    } else {
        // Back to the default input region, which follows the window's bounding shape.
        xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, id, 0, 0, XCB_PIXMAP_NONE);
    }
    xcb_flush(c);
}

void X11WindowSystem::setSkipTaskbar(QWidget* window, bool skip) {
    xcb_connection_t* c = connection();
    if (!c || !window)
        return;
    const auto id = static_cast<xcb_window_t>(window->winId());
    if (window->isVisible()) {
        // A mapped window's state belongs to the window manager: ask it.
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = id;
        event.type = d->atom(c, "_NET_WM_STATE");
        event.data.data32[0] = skip ? 1 : 0;
        event.data.data32[1] = d->atom(c, "_NET_WM_STATE_SKIP_TASKBAR");
        event.data.data32[3] = 2;
        xcb_send_event(c, 0, rootWindow(c),
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&event));
    } else {
        setState(d->atom, c, id, "_NET_WM_STATE_SKIP_TASKBAR", skip);
    }
    xcb_flush(c);
}

void X11WindowSystem::activate(QWidget* window) {
    xcb_connection_t* c = connection();
    if (!window)
        return;
    if (!c) {
        window->activateWindow();
        return;
    }
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = static_cast<xcb_window_t>(window->winId());
    event.type = d->atom(c, "_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 2; // source: a pager, which window managers honour without focus-stealing checks
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, rootWindow(c),
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(c);
}

bool X11WindowSystem::compositorActive() const {
    if (!connection())
        return true;
    return selectionOwned(d->atom, "_NET_WM_CM_S0");
}

bool X11WindowSystem::xembedTrayPresent() const {
    return selectionOwned(d->atom, "_NET_SYSTEM_TRAY_S0");
}
