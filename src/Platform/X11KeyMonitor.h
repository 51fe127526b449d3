#pragma once

#include "Platform/KeyMonitor.h"

#include <cstdint>
#include <set>

class X11Connection;

// XInput 2 raw key and button events of the slave devices on the root window: they reach us
// whatever window has the focus and whoever grabs the keyboard, our own shortcuts' grabs
// included, and are never consumed.
class X11KeyMonitor : public KeyMonitor {
    Q_OBJECT

public:
    explicit X11KeyMonitor(X11Connection& connection, QObject* parent = nullptr);
    ~X11KeyMonitor() override;

    void start() override;
    void stop() override;
    bool isRunning() const override { return m_running; }
    KeyModifiers heldModifiers() const override;

private:
    void select(bool on);
    void handle(const void* event);

    X11Connection& m_connection;
    int m_listener = 0;
    bool m_running = false;
    // Keys the user holds down; our own keystrokes are not counted.
    std::set<std::uint32_t> m_downKeycodes;
};
