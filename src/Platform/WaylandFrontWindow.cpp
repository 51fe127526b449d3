#include "Platform/WaylandFrontWindow.h"

#include "Platform/WaylandConnection.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

#include <QCoreApplication>
#include <wayland-client.h>

namespace {

using Toplevel = WaylandFrontWindow::Toplevel;

Toplevel* toplevelOf(void* data) {
    return static_cast<Toplevel*>(data);
}

const zwlr_foreign_toplevel_handle_v1_listener handleListener{
    .title = [](void*, zwlr_foreign_toplevel_handle_v1*, const char*) {},
    .app_id = [](void* data, zwlr_foreign_toplevel_handle_v1*,
                 const char* appId) { toplevelOf(data)->pendingAppId = QString::fromUtf8(appId); },
    .output_enter = [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
    .output_leave = [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
    .state =
        [](void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
            bool activated = false;
            const auto* values = static_cast<const std::uint32_t*>(states->data);
            for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i)
                activated = activated || values[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED;
            toplevelOf(data)->pendingActivated = activated;
        },
    .done =
        [](void* data, zwlr_foreign_toplevel_handle_v1*) {
            Toplevel* toplevel = toplevelOf(data);
            toplevel->appId = toplevel->pendingAppId;
            toplevel->activated = toplevel->pendingActivated;
        },
    .closed =
        [](void* data, zwlr_foreign_toplevel_handle_v1* handle) {
            // The window is gone for good; only its "terminated" answer is kept.
            toplevelOf(data)->closed = true;
            toplevelOf(data)->handle = nullptr;
            zwlr_foreign_toplevel_handle_v1_destroy(handle);
        },
    .parent = [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {},
};

} // namespace

WaylandFrontWindow::WaylandFrontWindow(WaylandConnection& connection, QStringList ownAppIds)
    : m_connection(connection), m_ownAppIds(std::move(ownAppIds)) {
    m_manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(
        connection.bind(&zwlr_foreign_toplevel_manager_v1_interface, 3));
    if (!m_manager)
        return;
    static const zwlr_foreign_toplevel_manager_v1_listener managerListener{
        .toplevel =
            [](void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
                auto* self = static_cast<WaylandFrontWindow*>(data);
                auto toplevel = std::make_unique<Toplevel>();
                toplevel->handle = handle;
                toplevel->id = self->m_nextId++;
                zwlr_foreign_toplevel_handle_v1_add_listener(handle, &handleListener, toplevel.get());
                self->m_toplevels.push_back(std::move(toplevel));
            },
        .finished =
            [](void* data, zwlr_foreign_toplevel_manager_v1* manager) {
                static_cast<WaylandFrontWindow*>(data)->m_manager = nullptr;
                zwlr_foreign_toplevel_manager_v1_destroy(manager);
            },
    };
    zwlr_foreign_toplevel_manager_v1_add_listener(m_manager, &managerListener, this);
    // The windows that exist now arrive before the answer.
    connection.roundtrip();
}

WaylandFrontWindow::~WaylandFrontWindow() {
    for (const auto& toplevel : m_toplevels)
        if (toplevel->handle)
            zwlr_foreign_toplevel_handle_v1_destroy(toplevel->handle);
    if (m_manager)
        zwlr_foreign_toplevel_manager_v1_destroy(m_manager);
}

const Toplevel* WaylandFrontWindow::front() const {
    m_connection.dispatchPending();
    for (const auto& toplevel : m_toplevels)
        if (toplevel->activated && !toplevel->closed)
            return toplevel.get();
    return nullptr;
}

WaylandFrontWindow::Toplevel* WaylandFrontWindow::find(std::uint32_t id) {
    m_connection.dispatchPending();
    for (const auto& toplevel : m_toplevels)
        if (toplevel->id == id)
            return toplevel.get();
    return nullptr;
}

QString WaylandFrontWindow::frontAppId() {
    const Toplevel* toplevel = front();
    return toplevel ? toplevel->appId : QString();
}

std::optional<RunningApplication> WaylandFrontWindow::frontmost() {
    const Toplevel* toplevel = front();
    if (!toplevel)
        return std::nullopt;
    const bool own = m_ownAppIds.contains(toplevel->appId, Qt::CaseInsensitive);
    return RunningApplication{own ? QCoreApplication::applicationPid() : 0, toplevel->appId, toplevel->id};
}

void WaylandFrontWindow::activate(const RunningApplication& application) {
    Toplevel* toplevel = find(application.window);
    if (!toplevel || toplevel->closed || !m_connection.seat())
        return;
    zwlr_foreign_toplevel_handle_v1_activate(toplevel->handle, m_connection.seat());
    m_connection.flush();
}

bool WaylandFrontWindow::isTerminated(const RunningApplication& application) {
    const Toplevel* toplevel = find(application.window);
    return !toplevel || toplevel->closed;
}
