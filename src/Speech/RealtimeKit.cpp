#include "Speech/RealtimeKit.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <dbus/dbus.h>
#include <memory>
#include <unistd.h>

namespace {

constexpr const char* service = "org.freedesktop.RealtimeKit1";
constexpr const char* path = "/org/freedesktop/RealtimeKit1";
// Every answer, the bus's own included, within this of the first request: long enough for the
// bus to start the service, and a bound on how long a hung bus can hold up the take that asks.
constexpr auto answersWithin = std::chrono::seconds(5);

struct ConnectionClose {
    void operator()(DBusConnection* connection) const {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionClose>;

struct MessageUnref {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// Owns a DBusError and frees it once read.
class Error {
public:
    Error() { dbus_error_init(&m_error); }
    ~Error() { dbus_error_free(&m_error); }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    DBusError* get() { return &m_error; }
    std::string text() const {
        if (!dbus_error_is_set(&m_error))
            return "no answer";
        return std::string(m_error.message ? m_error.message : m_error.name);
    }

private:
    DBusError m_error;
};

using Deadline = std::chrono::steady_clock::time_point;

long long millisecondsLeft(Deadline deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
        .count();
}

Message call(DBusConnection* connection, DBusMessage* request, Deadline deadline, std::string& failure) {
    Error error;
    // At least a millisecond: -1 would ask for libdbus's own 25 s.
    Message reply(dbus_connection_send_with_reply_and_block(
        connection, request, static_cast<int>(std::max(millisecondsLeft(deadline), 1LL)), error.get()));
    if (!reply)
        failure = error.text();
    return reply;
}

// Authenticates, then sends the greeting a bus wants first. libdbus would do both on the first
// call, but waits without end for a bus that never answers the authentication (its flush before
// every blocking call has no timeout), and 25 s for the greeting's answer.
bool greet(DBusConnection* connection, Deadline deadline, std::string& failure) {
    while (!dbus_connection_get_is_authenticated(connection)) {
        const long long left = millisecondsLeft(deadline);
        if (left <= 0) {
            failure = "it did not answer";
            return false;
        }
        if (!dbus_connection_read_write(connection, static_cast<int>(left))) {
            failure = "it closed the connection";
            return false;
        }
    }
    Message hello(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "Hello"));
    if (!hello) {
        failure = "out of memory";
        return false;
    }
    return call(connection, hello.get(), deadline, failure) != nullptr;
}

// The service's floor for nice values; `fallback` where it does not say.
int minNiceLevel(DBusConnection* connection, Deadline deadline, int fallback) {
    Message request(dbus_message_new_method_call(service, path, "org.freedesktop.DBus.Properties", "Get"));
    const char* interface = service;
    const char* property = "MinNiceLevel";
    if (!request || !dbus_message_append_args(request.get(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING,
                                              &property, DBUS_TYPE_INVALID))
        return fallback;
    std::string failure;
    const Message reply = call(connection, request.get(), deadline, failure);
    DBusMessageIter answer, variant;
    if (!reply || !dbus_message_iter_init(reply.get(), &answer) ||
        dbus_message_iter_get_arg_type(&answer) != DBUS_TYPE_VARIANT)
        return fallback;
    dbus_message_iter_recurse(&answer, &variant);
    if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_INT32)
        return fallback;
    dbus_int32_t level = 0;
    dbus_message_iter_get_basic(&variant, &level);
    return level;
}

} // namespace

std::string RealtimeKit::raise(const std::vector<pid_t>& threads, int nice) {
    if (threads.empty())
        return {};
    const Deadline deadline = std::chrono::steady_clock::now() + answersWithin;
    // The address read at each call, not once per process as libdbus's own system bus does.
    const char* configured = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string address =
        configured && *configured ? configured : "unix:path=/var/run/dbus/system_bus_socket";
    Error error;
    // A connection of our own, closed again: the program's other users of the bus never see it.
    Connection connection(dbus_connection_open_private(address.c_str(), error.get()));
    if (!connection)
        return "no system bus (" + error.text() + ")";
    dbus_connection_set_exit_on_disconnect(connection.get(), false);
    if (std::string failure; !greet(connection.get(), deadline, failure))
        return "no system bus (" + failure + ")";
    // Asked below the floor, the service refuses outright; at the floor it grants what it can.
    const int granted = std::max(nice, minNiceLevel(connection.get(), deadline, nice));
    const dbus_uint64_t process = static_cast<dbus_uint64_t>(getpid());
    for (pid_t thread : threads) {
        Message request(
            dbus_message_new_method_call(service, path, service, "MakeThreadHighPriorityWithPID"));
        const dbus_uint64_t id = static_cast<dbus_uint64_t>(thread);
        const dbus_int32_t level = granted;
        if (!request || !dbus_message_append_args(request.get(), DBUS_TYPE_UINT64, &process, DBUS_TYPE_UINT64,
                                                  &id, DBUS_TYPE_INT32, &level, DBUS_TYPE_INVALID))
            return "out of memory for the request";
        std::string failure;
        if (!call(connection.get(), request.get(), deadline, failure))
            return "RealtimeKit did not raise thread " + std::to_string(thread) + " (" + failure + ")";
    }
    return {};
}
