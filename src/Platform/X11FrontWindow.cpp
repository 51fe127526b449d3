#include "Platform/X11FrontWindow.h"

#include "Platform/X11Connection.h"

#include <QFile>
#include <xcb/res.h>

namespace {

std::optional<std::uint32_t> cardinalOf(const XcbReply<xcb_get_property_reply_t>& reply) {
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
        return std::nullopt;
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
}

std::optional<std::uint32_t> cardinalProperty(X11Connection& connection, xcb_window_t window,
                                              xcb_atom_t property, xcb_atom_t type) {
    return cardinalOf(XcbReply<xcb_get_property_reply_t>(xcb_get_property_reply(
        connection.xcb(), xcb_get_property(connection.xcb(), 0, window, property, type, 0, 1), nullptr)));
}

xcb_get_property_cookie_t askClass(X11Connection& connection, xcb_window_t window) {
    return xcb_get_property(connection.xcb(), 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
}

// The instance and class names of a WM_CLASS answer.
std::pair<QString, QString> classOf(const XcbReply<xcb_get_property_reply_t>& reply) {
    if (!reply || reply->format != 8)
        return {};
    const char* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
    const int length = xcb_get_property_value_length(reply.get());
    // Two NUL-terminated strings: the instance, then the class.
    const QByteArray bytes(value, length);
    const QList<QByteArray> parts = bytes.split('\0');
    return {parts.size() > 0 ? QString::fromLocal8Bit(parts[0]) : QString(),
            parts.size() > 1 ? QString::fromLocal8Bit(parts[1]) : QString()};
}

// `pid` is the answer to the window's _NET_WM_PID.
std::int64_t processOf(X11Connection& connection, xcb_window_t window,
                       const XcbReply<xcb_get_property_reply_t>& pid) {
    if (const auto value = cardinalOf(pid))
        return *value;
    // Windows that do not say: ask the server which local process made the client.
    const xcb_query_extension_reply_t* res = xcb_get_extension_data(connection.xcb(), &xcb_res_id);
    if (!res || !res->present)
        return 0;
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    XcbReply<xcb_res_query_client_ids_reply_t> reply(xcb_res_query_client_ids_reply(
        connection.xcb(), xcb_res_query_client_ids(connection.xcb(), 1, &spec), nullptr));
    if (!reply)
        return 0;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem;
         xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
            xcb_res_client_id_value_value_length(it.data) >= 1)
            return *xcb_res_client_id_value_value(it.data);
    }
    return 0;
}

QString processName(std::int64_t pid) {
    if (pid <= 0)
        return QString();
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(comm.readAll()).trimmed();
}

} // namespace

std::uint32_t X11FrontWindow::activeWindow(X11Connection& connection) {
    return cardinalProperty(connection, connection.root(), connection.atom("_NET_ACTIVE_WINDOW"),
                            XCB_ATOM_WINDOW)
        .value_or(0);
}

std::pair<QString, QString> X11FrontWindow::windowClass(X11Connection& connection, std::uint32_t window) {
    return classOf(XcbReply<xcb_get_property_reply_t>(
        xcb_get_property_reply(connection.xcb(), askClass(connection, window), nullptr)));
}

std::optional<RunningApplication> X11FrontWindow::frontmost() {
    const std::uint32_t window = activeWindow(m_connection);
    if (!window)
        return std::nullopt;
    // Both asked before either answer is waited for: one wait on the server, not two.
    xcb_connection_t* xcb = m_connection.xcb();
    const xcb_get_property_cookie_t pidAsked =
        xcb_get_property(xcb, 0, window, m_connection.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1);
    const xcb_get_property_cookie_t classAsked = askClass(m_connection, window);
    const XcbReply<xcb_get_property_reply_t> pid(xcb_get_property_reply(xcb, pidAsked, nullptr));
    const XcbReply<xcb_get_property_reply_t> windowClass(xcb_get_property_reply(xcb, classAsked, nullptr));
    RunningApplication application;
    application.window = window;
    application.pid = processOf(m_connection, window, pid);
    application.name = classOf(windowClass).second;
    if (application.name.isEmpty())
        application.name = processName(application.pid);
    m_connection.flush();
    return application;
}

void X11FrontWindow::activate(const RunningApplication& application) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = application.window;
    message.type = m_connection.atom("_NET_ACTIVE_WINDOW");
    message.data.data32[0] = 2; // source: a pager, which window managers obey
    message.data.data32[1] = XCB_CURRENT_TIME;
    message.data.data32[2] = activeWindow(m_connection);
    xcb_send_event(m_connection.xcb(), 0, m_connection.root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    m_connection.flush();
}

bool X11FrontWindow::isTerminated(const RunningApplication& application) {
    if (!application.window)
        return true;
    XcbReply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
        m_connection.xcb(), xcb_get_window_attributes(m_connection.xcb(), application.window), nullptr));
    m_connection.flush();
    return !attributes;
}
