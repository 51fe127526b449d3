#pragma once

#include <chrono>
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

    // The longest any wait on the server lasts. A server that is stopped or hung answers nothing,
    // and libpulse's own limit is half a minute: the take (often the main thread) must not wait so.
    static constexpr std::chrono::milliseconds deadline{2000};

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
    // be reached, or did not answer within the deadline: then, until it has answered (a request of
    // our own asks it), every call is null at once instead of waiting again. Call under a Lock.
    pa_context* context();
    pa_threaded_mainloop* mainloop() const { return m_mainloop; }

    // Waits under the held Lock until the operation has finished (its callback signals the
    // mainloop), the connection dropped or the deadline passed; unrefs it. False when the operation
    // was null, the connection failed meanwhile or the server did not answer in time (the operation
    // is then cancelled: a late answer never reaches the caller's data).
    bool wait(pa_operation* operation);
    // Waits under the held Lock until done() holds (a callback signals the mainloop) or the
    // deadline passes; done()'s last answer. Needs a context.
    bool waitFor(const std::function<bool()>& done);
    // Wakes a wait(); for callbacks.
    void signal();

    // The server's default sink and source, each empty when the server has none. Nullopt when the
    // server cannot be reached. Takes the Lock itself.
    struct DefaultDevices {
        std::string sink;
        std::string source;
    };
    std::optional<DefaultDevices> defaultDevices();

    // Which server answers us: its name ("PulseAudio (on PipeWire 1.0.5)") and version. Nullopt
    // when the server cannot be reached or did not answer within the deadline. Takes the Lock.
    struct ServerIdentity {
        std::string name;
        std::string version;
    };
    std::optional<ServerIdentity> serverIdentity();

    // Subscription events of the server, on the I/O thread: source, sink and server changes.
    enum class Facility { source, sink, server };
    using Listener = std::function<void(Facility)>;
    int addListener(Listener listener);
    void removeListener(int id);

private:
    // One answer of the server's information query, for both readers above. Takes the Lock.
    struct ServerInfo {
        std::string name;
        std::string version;
        std::string defaultSink;
        std::string defaultSource;
    };
    std::optional<ServerInfo> serverInfo();

    PulseConnection();
    void dropContext();
    void subscribe();
    // A request went unanswered past the deadline: ask the server something of our own, and until
    // it answers, context() gives up at once.
    void markStalled();
    void probe();
    static void contextState(pa_context* context, void* self);
    static void subscription(pa_context* context, int type, unsigned index, void* self);

    pa_threaded_mainloop* m_mainloop = nullptr;
    pa_context* m_context = nullptr;
    // Under the Lock.
    bool m_connecting = false; // a thread waits for the connection to become ready
    bool m_subscribed = false;
    bool m_stalled = false;
    bool m_probing = false;
    std::mutex m_listenersLock;
    std::vector<std::pair<int, Listener>> m_listeners;
    int m_nextListener = 1;
};
