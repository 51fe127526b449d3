#include "Platform/PulseConnection.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

PulseConnection& PulseConnection::shared() {
    // Lives until the process ends and is never torn down: streams and queries of any object may
    // use it up to then. A server that died mid-exchange can leave libpulse's thread spinning with
    // the loop's lock held, and a teardown at exit would wait for that lock for ever.
    static PulseConnection* const connection = new PulseConnection;
    return *connection;
}

PulseConnection::PulseConnection() {
    m_mainloop = pa_threaded_mainloop_new();
    if (m_mainloop && pa_threaded_mainloop_start(m_mainloop) < 0) {
        pa_threaded_mainloop_free(m_mainloop);
        m_mainloop = nullptr;
    }
}

PulseConnection::~PulseConnection() {
    if (!m_mainloop)
        return;
    {
        Lock lock(*this);
        dropContext();
    }
    pa_threaded_mainloop_stop(m_mainloop);
    pa_threaded_mainloop_free(m_mainloop);
}

PulseConnection::Lock::Lock(PulseConnection& connection) : m_mainloop(connection.m_mainloop) {
    if (m_mainloop)
        pa_threaded_mainloop_lock(m_mainloop);
}

PulseConnection::Lock::~Lock() {
    if (m_mainloop)
        pa_threaded_mainloop_unlock(m_mainloop);
}

void PulseConnection::dropContext() {
    // The probe of a stalled server is cancelled with the context, its answer never comes.
    m_subscribed = m_stalled = m_probing = false;
    if (!m_context)
        return;
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
}

void PulseConnection::contextState(pa_context*, void* self) {
    static_cast<PulseConnection*>(self)->signal();
}

void PulseConnection::subscription(pa_context*, int type, unsigned, void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    Facility facility;
    switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
    case PA_SUBSCRIPTION_EVENT_SOURCE:
        facility = Facility::source;
        break;
    case PA_SUBSCRIPTION_EVENT_SINK:
        facility = Facility::sink;
        break;
    case PA_SUBSCRIPTION_EVENT_SERVER:
        facility = Facility::server;
        break;
    default:
        return;
    }
    std::lock_guard guard(connection->m_listenersLock);
    for (const auto& [id, listener] : connection->m_listeners)
        listener(facility);
}

pa_context* PulseConnection::context() {
    if (!m_mainloop || pa_threaded_mainloop_in_thread(m_mainloop))
        return nullptr;
    // Null-safe: the thread that connects drops a failed context while others wait on it.
    const auto connected = [this] {
        if (!m_context)
            return true;
        const pa_context_state_t state = pa_context_get_state(m_context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    // Another thread is connecting (its wait let go of the Lock): share its wait.
    if (m_context && m_connecting)
        waitFor(connected);
    if (m_context) {
        const pa_context_state_t state = pa_context_get_state(m_context);
        if (state == PA_CONTEXT_READY) {
            if (!m_subscribed)
                subscribe(); // the server finished greeting us after our deadline
            if (!m_stalled)
                return m_context;
            probe();
            return nullptr;
        }
        // Still connecting: left so only by a connection that missed its deadline. The server has
        // not answered since; it is not waited for again.
        if (PA_CONTEXT_IS_GOOD(state))
            return nullptr;
        dropContext();
    }

    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Corvalen");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "com.ostrevan.corvalen");
    m_context =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(m_mainloop), "Corvalen", properties);
    pa_proplist_free(properties);
    if (!m_context)
        return nullptr;
    pa_context_set_state_callback(m_context, &PulseConnection::contextState, this);
    // No autospawn: the desktop runs the server; a missing server is reported, not started.
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        dropContext();
        return nullptr;
    }
    m_connecting = true;
    waitFor(connected);
    m_connecting = false;
    const pa_context_state_t state = pa_context_get_state(m_context);
    if (state == PA_CONTEXT_READY) {
        subscribe();
        return m_context;
    }
    if (!PA_CONTEXT_IS_GOOD(state))
        dropContext();
    return nullptr;
}

void PulseConnection::subscribe() {
    m_subscribed = true;
    pa_context_set_subscribe_callback(
        m_context,
        [](pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* self) {
            subscription(context, static_cast<int>(type), index, self);
        },
        this);
    pa_operation_unref(pa_context_subscribe(m_context,
                                            static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                                                                PA_SUBSCRIPTION_MASK_SINK |
                                                                                PA_SUBSCRIPTION_MASK_SERVER),
                                            nullptr, nullptr));
}

bool PulseConnection::waitFor(const std::function<bool()>& done) {
    if (done())
        return true;
    if (!m_context)
        return false;
    struct Alarm {
        PulseConnection* connection;
        bool rang = false;
    } alarm{this, false};
    const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(deadline).count();
    pa_time_event* event = pa_context_rttime_new(
        m_context, pa_rtclock_now() + static_cast<pa_usec_t>(limit),
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
            auto* a = static_cast<Alarm*>(data);
            a->rang = true;
            a->connection->signal();
        },
        &alarm);
    if (!event)
        return false; // no way to bound the wait: do not wait
    bool met = false;
    while (!(met = done()) && !alarm.rang)
        pa_threaded_mainloop_wait(m_mainloop);
    pa_threaded_mainloop_get_api(m_mainloop)->time_free(event);
    if (!met)
        markStalled();
    return met;
}

void PulseConnection::markStalled() {
    if (m_stalled || !m_context || pa_context_get_state(m_context) != PA_CONTEXT_READY)
        return;
    m_stalled = true;
    probe();
}

void PulseConnection::probe() {
    if (m_probing || !m_context)
        return;
    pa_operation* operation = pa_context_get_server_info(
        m_context,
        [](pa_context*, const pa_server_info* info, void* self) {
            auto* connection = static_cast<PulseConnection*>(self);
            connection->m_probing = false;
            // No info: libpulse gave up on it; the next call asks again.
            if (info)
                connection->m_stalled = false;
        },
        this);
    if (operation) {
        m_probing = true;
        pa_operation_unref(operation);
    }
}

bool PulseConnection::wait(pa_operation* operation) {
    if (!operation)
        return false;
    waitFor([&] {
        return pa_operation_get_state(operation) != PA_OPERATION_RUNNING || !m_context ||
               !PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context));
    });
    const bool finished = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
        pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return finished;
}

void PulseConnection::signal() {
    if (m_mainloop)
        pa_threaded_mainloop_signal(m_mainloop, 0);
}

namespace {

std::string orEmpty(const char* text) {
    return text ? text : "";
}

} // namespace

std::optional<PulseConnection::ServerInfo> PulseConnection::serverInfo() {
    Lock lock(*this);
    pa_context* current = context();
    if (!current)
        return std::nullopt;
    struct Query {
        PulseConnection* connection;
        std::optional<ServerInfo> info;
    } query{this, {}};
    pa_operation* operation = pa_context_get_server_info(
        current,
        [](pa_context*, const pa_server_info* info, void* data) {
            auto* q = static_cast<Query*>(data);
            if (info) {
                q->info = ServerInfo{orEmpty(info->server_name), orEmpty(info->server_version),
                                     orEmpty(info->default_sink_name), orEmpty(info->default_source_name)};
            }
            q->connection->signal();
        },
        &query);
    if (!wait(operation))
        return std::nullopt;
    return query.info;
}

std::optional<PulseConnection::DefaultDevices> PulseConnection::defaultDevices() {
    const std::optional<ServerInfo> info = serverInfo();
    if (!info)
        return std::nullopt;
    return DefaultDevices{info->defaultSink, info->defaultSource};
}

std::optional<PulseConnection::ServerIdentity> PulseConnection::serverIdentity() {
    const std::optional<ServerInfo> info = serverInfo();
    if (!info)
        return std::nullopt;
    return ServerIdentity{info->name, info->version};
}

int PulseConnection::addListener(Listener listener) {
    std::lock_guard guard(m_listenersLock);
    const int id = m_nextListener++;
    m_listeners.emplace_back(id, std::move(listener));
    return id;
}

void PulseConnection::removeListener(int id) {
    std::lock_guard guard(m_listenersLock);
    std::erase_if(m_listeners, [id](const auto& entry) { return entry.first == id; });
}
