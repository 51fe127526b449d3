#include "Platform/WaylandConnection.h"

#include "Support/CVLog.h"

#include <QSocketNotifier>
#include <algorithm>
#include <poll.h>
#include <wayland-client.h>

std::unique_ptr<WaylandConnection> WaylandConnection::open() {
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return nullptr;
    wl_display* display = wl_display_connect(nullptr);
    if (!display)
        return nullptr;
    std::unique_ptr<WaylandConnection> connection(new WaylandConnection);
    connection->m_display = display;
    connection->m_registry = wl_display_get_registry(display);
    static const wl_registry_listener registryListener{
        .global =
            [](void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
                static_cast<WaylandConnection*>(data)->onGlobal(name, interface, version);
            },
        // Seats and managers that go away make their objects inert; nothing here depends on it.
        .global_remove = [](void*, wl_registry*, std::uint32_t) {},
    };
    wl_registry_add_listener(connection->m_registry, &registryListener, connection.get());
    if (wl_display_roundtrip(display) < 0)
        return nullptr;
    connection->m_seat = static_cast<wl_seat*>(connection->bind(&wl_seat_interface, 5));
    connection->m_notifier =
        new QSocketNotifier(wl_display_get_fd(display), QSocketNotifier::Read, connection.get());
    QObject::connect(connection->m_notifier, &QSocketNotifier::activated, connection.get(),
                     [raw = connection.get()] { raw->dispatchPending(); });
    return connection;
}

WaylandConnection::~WaylandConnection() {
    delete m_notifier;
    if (m_seat)
        wl_proxy_destroy(reinterpret_cast<wl_proxy*>(m_seat));
    if (m_registry)
        wl_registry_destroy(m_registry);
    if (m_display)
        wl_display_disconnect(m_display);
}

void WaylandConnection::onGlobal(std::uint32_t name, const char* interface, std::uint32_t version) {
    // The first seat is the one the keys and the clipboard belong to.
    m_globals.try_emplace(interface, Global{name, version});
}

void* WaylandConnection::bind(const wl_interface* interface, std::uint32_t version,
                              std::uint32_t minimumVersion) {
    const auto found = m_globals.find(interface->name);
    if (found == m_globals.end() || found->second.version < minimumVersion)
        return nullptr;
    return wl_registry_bind(m_registry, found->second.name, interface,
                            std::min(version, found->second.version));
}

bool WaylandConnection::isAlive() const {
    return wl_display_get_error(m_display) == 0;
}

bool WaylandConnection::flush() {
    if (!isAlive())
        return false;
    // A full socket buffer is sent later by libwayland; only a failed connection is an error.
    return wl_display_flush(m_display) >= 0 || errno == EAGAIN;
}

void WaylandConnection::roundtrip() {
    if (isAlive() && wl_display_roundtrip(m_display) < 0)
        CVLog::emit(QStringLiteral("wayland: the compositor closed our connection"), true);
}

void WaylandConnection::dispatchPending() {
    if (!isAlive()) {
        m_notifier->setEnabled(false);
        return;
    }
    while (wl_display_prepare_read(m_display) != 0)
        wl_display_dispatch_pending(m_display);
    wl_display_flush(m_display);
    pollfd ready{wl_display_get_fd(m_display), POLLIN, 0};
    if (poll(&ready, 1, 0) > 0)
        wl_display_read_events(m_display);
    else
        wl_display_cancel_read(m_display);
    wl_display_dispatch_pending(m_display);
    if (!isAlive()) {
        CVLog::emit(QStringLiteral("wayland: the compositor closed our connection"), true);
        m_notifier->setEnabled(false);
    }
}
