#pragma once

#include "Platform/GlobalShortcuts.h"

#include <cstdint>
#include <set>
#include <vector>

class X11Connection;

// Passive key grabs on the root window, each with its Caps Lock and Num Lock variants, renewed
// when the keyboard map changes.
class X11GlobalShortcuts : public GlobalShortcuts {
    Q_OBJECT

public:
    explicit X11GlobalShortcuts(X11Connection& connection, QObject* parent = nullptr);
    ~X11GlobalShortcuts() override;

    bool grab(const Shortcut& shortcut) override;
    void release(const Shortcut& shortcut) override;
    bool isTakenElsewhere(const Shortcut& shortcut) override;
    KeysDown keysDown() override;
    std::uint32_t keysymOfKeycode(std::uint32_t keycode) const override;

private:
    struct Held {
        Shortcut shortcut;
        std::vector<std::uint8_t> keycodes; // grabbed under the current map
    };

    bool grabKeys(Held& held);
    void ungrabKeys(const Held& held);
    void keymapChanged();
    void handle(const void* event);

    X11Connection& m_connection;
    int m_listener = 0;
    std::vector<Held> m_held;
    std::set<std::uint8_t> m_down; // grabbed keycodes now pressed, so auto-repeat fires nothing
};
