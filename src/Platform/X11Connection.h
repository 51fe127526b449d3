#pragma once

// Private to the X11 implementations in this folder: the only header that includes xcb.

#include "Platform/KeyModifiers.h"

#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>
#include <xcb/xcb.h>

class QSocketNotifier;

// Our own connection to the X server, read through a socket notifier on the main thread. It
// knows the keyboard map, hands every event to the listeners, and keeps the ledger of key
// transitions this program injected so the key monitor can skip them once.
class X11Connection : public QObject {
    Q_OBJECT

public:
    // None when no X server answers at that display (the DISPLAY variable when empty) or it
    // lacks XInput 2.2 or XTest.
    static std::unique_ptr<X11Connection> open(const QString& displayName = {});
    ~X11Connection() override;

    xcb_connection_t* xcb() const { return m_connection; }
    xcb_window_t root() const { return m_root; }
    xcb_atom_t atom(const char* name);
    std::uint8_t xinputOpcode() const { return m_xinputOpcode; }

    // Keyboard map, renewed on every mapping change before keymapChanged() is emitted.
    std::vector<xcb_keycode_t> keycodesFor(std::uint32_t keysym) const;
    std::uint32_t keysymOf(xcb_keycode_t keycode) const; // first column, 0 when none
    // The core modifier mask of a modifier set, and the masks of the lock modifiers that grabs
    // must ignore.
    std::uint16_t modifierMask(KeyModifiers modifiers) const;
    std::uint16_t numLockMask() const { return m_numLockMask; }
    KeyModifiers modifiersOfMask(std::uint16_t mask) const;

    using Listener = std::function<void(const xcb_generic_event_t*)>;
    int addListener(Listener listener);
    void removeListener(int id);

    // Injected transitions: note each before sending; takeInjected() answers true once for a
    // matching transition coming back from the XTest device within a second.
    void noteInjected(xcb_keycode_t keycode, bool press);
    bool takeInjected(std::uint16_t sourceDevice, xcb_keycode_t keycode, bool press);
    // Xwayland has one keyboard for everything the compositor passes on, keystrokes we had the
    // compositor inject included, so there the ledger matches key and direction, whatever device
    // the transition comes from.
    void matchInjectedFromAnyDevice() { m_injectedFromAnyDevice = true; }
    std::uint16_t xtestKeyboard() const { return m_xtestKeyboard; }

    // Sends what is queued, and soon reads the events that waiting for replies left queued.
    void flush();
    // Counts the keyboard mapping changes seen so far; a cache of the keymap compares it.
    std::uint64_t keymapSerial() const { return m_keymapSerial; }
    // Takes in the events already received (after a reply, every event the server sent before it)
    // without handing them to the listeners yet, so keymapSerial() counts their mapping changes;
    // they are dispatched in order on the next turn of the event loop. For a caller in the
    // middle of its own work, which a listener must not run into.
    void takeInEvents();
    // Reads and dispatches whatever the server has sent. Also run by the socket notifier.
    void processEvents();

Q_SIGNALS:
    void keymapChanged();

private:
    X11Connection() = default;
    bool setUp(xcb_connection_t* connection, int screenNumber);
    void refreshKeymap();
    void dispatch(xcb_generic_event_t* event);
    bool isMappingChange(const xcb_generic_event_t* event) const;
    void scheduleDrain();

    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = 0;
    QSocketNotifier* m_notifier = nullptr;
    std::uint8_t m_xinputOpcode = 0;
    std::uint8_t m_xkbFirstEvent = 0;
    std::uint16_t m_xtestKeyboard = 0;
    bool m_keymapRefreshQueued = false;
    bool m_drainQueued = false;
    std::uint64_t m_keymapSerial = 0;
    std::deque<xcb_generic_event_t*> m_takenIn; // received, not yet dispatched

    xcb_keycode_t m_minKeycode = 0;
    std::uint8_t m_keysymsPerKeycode = 0;
    std::vector<std::uint32_t> m_keysyms;
    std::uint16_t m_altMask = 0;
    std::uint16_t m_superMask = 0;
    std::uint16_t m_numLockMask = 0;

    std::unordered_map<std::string, xcb_atom_t> m_atoms;
    std::vector<std::pair<int, Listener>> m_listeners;
    int m_nextListener = 0;

    struct Injected {
        xcb_keycode_t keycode;
        bool press;
        std::chrono::steady_clock::time_point at;
    };
    std::deque<Injected> m_injected;
    bool m_injectedFromAnyDevice = false;
};

// Frees an xcb reply at the end of its scope.
struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;
