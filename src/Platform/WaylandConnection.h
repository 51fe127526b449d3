#pragma once

// Private to the Wayland implementations in this folder.

#include <QObject>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

class QSocketNotifier;
struct wl_display;
struct wl_interface;
struct wl_registry;
struct wl_seat;

// Our own connection to the compositor, beside whatever Qt has, read through a socket notifier on
// the main thread. It lists the compositor's globals and binds the first seat. Main thread only.
class WaylandConnection : public QObject {
public:
    // None when no compositor answers at WAYLAND_DISPLAY.
    static std::unique_ptr<WaylandConnection> open();
    ~WaylandConnection() override;

    wl_display* display() const { return m_display; }
    wl_seat* seat() const { return m_seat; }
    // Binds a global the compositor offers, at the lower of its version and `version`; null when
    // it offers none (or an older version than `minimumVersion`).
    void* bind(const wl_interface* interface, std::uint32_t version, std::uint32_t minimumVersion = 1);
    bool offers(const char* interface) const { return m_globals.count(interface) != 0; }

    // Sends what is queued; false once the connection has failed.
    bool flush();
    // Waits until the compositor has handled everything sent so far, dispatching the events it
    // sent meanwhile.
    void roundtrip();
    // Dispatches whatever has arrived, without waiting.
    void dispatchPending();
    bool isAlive() const;

private:
    WaylandConnection() = default;
    void onGlobal(std::uint32_t name, const char* interface, std::uint32_t version);

    struct Global {
        std::uint32_t name = 0;
        std::uint32_t version = 0;
    };
    wl_display* m_display = nullptr;
    wl_registry* m_registry = nullptr;
    wl_seat* m_seat = nullptr;
    std::unordered_map<std::string, Global> m_globals;
    QSocketNotifier* m_notifier = nullptr;
};
