#pragma once

#include "Platform/FrontWindow.h"

#include <QStringList>
#include <cstdint>
#include <memory>
#include <vector>

class WaylandConnection;
struct zwlr_foreign_toplevel_handle_v1;
struct zwlr_foreign_toplevel_manager_v1;

// The window in front through the wlroots foreign-toplevel protocol: the activated toplevel, its
// application id as the name, and activation on request. Wayland tells no process ids: windows
// of this program (their application id one of `ownAppIds`, in any case) get this process's id,
// so the paste path can tell them apart. Main thread only.
class WaylandFrontWindow : public FrontWindow {
public:
    WaylandFrontWindow(WaylandConnection& connection, QStringList ownAppIds);
    ~WaylandFrontWindow() override;

    // Whether the compositor offers the protocol.
    bool isReady() const { return m_manager != nullptr; }
    // The activated window's application id; empty when none is known.
    QString frontAppId();

    std::optional<RunningApplication> frontmost() override;
    void activate(const RunningApplication& application) override;
    bool isTerminated(const RunningApplication& application) override;

    struct Toplevel {
        zwlr_foreign_toplevel_handle_v1* handle = nullptr;
        std::uint32_t id = 0;
        QString appId;
        bool activated = false;
        bool closed = false;
        // What arrives before the next "done".
        QString pendingAppId;
        bool pendingActivated = false;
    };

private:
    const Toplevel* front() const;
    Toplevel* find(std::uint32_t id);

    WaylandConnection& m_connection;
    QStringList m_ownAppIds;
    zwlr_foreign_toplevel_manager_v1* m_manager = nullptr;
    std::vector<std::unique_ptr<Toplevel>> m_toplevels;
    std::uint32_t m_nextId = 1;
};
