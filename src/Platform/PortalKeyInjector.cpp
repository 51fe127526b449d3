#include "Platform/PortalKeyInjector.h"

#include "Platform/RemoteDesktopSession.h"
#include "Platform/WaylandFrontWindow.h"

#include <vector>

namespace {

// X keysyms.
constexpr std::uint32_t shiftL = 0xffe1;
constexpr std::uint32_t controlL = 0xffe3;
constexpr std::uint32_t insert = 0xff63;
constexpr std::uint32_t letterC = 0x63;
constexpr std::uint32_t letterV = 0x76;

} // namespace

PortalKeyInjector::PortalKeyInjector(RemoteDesktopSession& session, WaylandFrontWindow* frontWindow)
    : m_session(session), m_frontWindow(frontWindow) {}

KeyChord PortalKeyInjector::copyChord() {
    const QString appId = m_frontWindow ? m_frontWindow->frontAppId() : QString();
    return copyChordForWindowClass(appId, appId);
}

bool PortalKeyInjector::send(KeyChord chord) {
    if (m_session.state() != RemoteDesktopSession::State::started)
        return false;
    std::vector<std::uint32_t> held;
    std::uint32_t key = 0;
    switch (chord) {
    case KeyChord::shiftInsert:
        held = {shiftL};
        key = insert;
        break;
    case KeyChord::controlV:
        held = {controlL};
        key = letterV;
        break;
    case KeyChord::controlShiftV:
        held = {controlL, shiftL};
        key = letterV;
        break;
    case KeyChord::controlC:
    case KeyChord::controlShiftC:
        // Without the window's identity the chord may be a terminal's interrupt.
        if (!m_frontWindow || m_frontWindow->frontAppId().isEmpty())
            return false;
        held = {controlL};
        if (chord == KeyChord::controlShiftC)
            held.push_back(shiftL);
        key = letterC;
        break;
    case KeyChord::controlTap:
        held = {controlL};
        break;
    }
    bool sent = true;
    for (std::uint32_t modifier : held)
        sent = m_session.sendKeysym(modifier, true) && sent;
    if (key) {
        sent = m_session.sendKeysym(key, true) && sent;
        sent = m_session.sendKeysym(key, false) && sent;
    }
    // Released even after a failed send, so no modifier is left held down in the desktop.
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        sent = m_session.sendKeysym(*it, false) && sent;
    return sent;
}
