#include "Speech/RealtimeKit.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <dbus/dbus.h>
#include <memory>
#include <unistd.h>

namespace {

constexpr const char* service = "org.freedesktop.RealtimeKit1";
constexpr const char* path = "/org/freedesktop/RealtimeKit1";
// Long enough for the bus to start the service on the first request.
constexpr int replyTimeoutMilliseconds = 5000;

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

Message call(DBusConnection* connection, DBusMessage* request, std::string& failure) {
    Error error;
    Message reply(dbus_connection_send_with_reply_and_block(connection, request, replyTimeoutMilliseconds,
                                                            error.get()));
    if (!reply)
        failure = error.text();
    return reply;
}

// The service's floor for nice values; `fallback` where it does not say.
int minNiceLevel(DBusConnection* connection, int fallback) {
    Message request(dbus_message_new_method_call(service, path, "org.freedesktop.DBus.Properties", "Get"));
    const char* interface = service;
    const char* property = "MinNiceLevel";
    if (!request || !dbus_message_append_args(request.get(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING,
                                              &property, DBUS_TYPE_INVALID))
        return fallback;
    std::string failure;
    const Message reply = call(connection, request.get(), failure);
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
    if (!dbus_bus_register(connection.get(), error.get()))
        return "no system bus (" + error.text() + ")";
    // Asked below the floor, the service refuses outright; at the floor it grants what it can.
    const int granted = std::max(nice, minNiceLevel(connection.get(), nice));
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
        if (!call(connection.get(), request.get(), failure))
            return "RealtimeKit did not raise thread " + std::to_string(thread) + " (" + failure + ")";
    }
    return {};
}
