#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct pa_context;
struct pa_threaded_mainloop;
struct pa_operation;

// The process's one connection to the PulseAudio server (PipeWire serves the same protocol), run
// by libpulse's own I/O thread. Used by the PulseAudio implementations of the platform interfaces
// only. Thread-safe; never call it from inside a libpulse callback.
class PulseConnection {
public:
    static PulseConnection& shared();

    ~PulseConnection();

    // Holds the I/O thread's lock: every libpulse call on the context happens under it.
    class Lock {
    public:
        explicit Lock(PulseConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* m_mainloop;
    };

    // Connects when not connected (again after the server went away). Null when the server cannot
    // be reached. Call under a Lock.
    pa_context* context();
    pa_threaded_mainloop* mainloop() const { return m_mainloop; }

    // Waits under the held Lock until the operation has finished (its callback signals the
    // mainloop) or the connection dropped; unrefs it. False when the operation was null or the
    // connection failed meanwhile.
    bool wait(pa_operation* operation);
    // Wakes a wait(); for callbacks.
    void signal();

    // The server's default sink and source, each empty when the server has none. Nullopt when the
    // server cannot be reached. Takes the Lock itself.
    struct DefaultDevices {
        std::string sink;
        std::string source;
    };
    std::optional<DefaultDevices> defaultDevices();

    // Subscription events of the server, on the I/O thread: source, sink and server changes.
    enum class Facility { source, sink, server };
    using Listener = std::function<void(Facility)>;
    int addListener(Listener listener);
    void removeListener(int id);

private:
    PulseConnection();
    void dropContext();
    static void contextState(pa_context* context, void* self);
    static void subscription(pa_context* context, int type, unsigned index, void* self);

    pa_threaded_mainloop* m_mainloop = nullptr;
    pa_context* m_context = nullptr;
    std::mutex m_listenersLock;
    std::vector<std::pair<int, Listener>> m_listeners;
    int m_nextListener = 1;
};
