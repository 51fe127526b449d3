#pragma once

#include "Platform/KeyInjector.h"

class X11Connection;

// XTest keystrokes, found by keysym under the current keyboard map. Each transition is noted in
// the connection's ledger first, so the key monitor does not take it for the user's.
class X11KeyInjector : public KeyInjector {
public:
    explicit X11KeyInjector(X11Connection& connection) : m_connection(connection) {}

    KeyChord pasteChord() override;
    KeyChord copyChord() override;
    bool send(KeyChord chord) override;

private:
    X11Connection& m_connection;
};
