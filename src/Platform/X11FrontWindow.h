#pragma once

#include "Platform/FrontWindow.h"

#include <QString>
#include <utility>

class X11Connection;

// The EWMH view of the front application: _NET_ACTIVE_WINDOW, the window's _NET_WM_PID (or the
// X-Resource extension's answer) and WM_CLASS.
class X11FrontWindow : public FrontWindow {
public:
    explicit X11FrontWindow(X11Connection& connection) : m_connection(connection) {}

    std::optional<RunningApplication> frontmost() override;
    void activate(const RunningApplication& application) override;
    bool isTerminated(const RunningApplication& application) override;

    // 0 when no window is active.
    static std::uint32_t activeWindow(X11Connection& connection);
    // WM_CLASS as (instance, class); empty strings when the window has none.
    static std::pair<QString, QString> windowClass(X11Connection& connection, std::uint32_t window);

private:
    X11Connection& m_connection;
};
