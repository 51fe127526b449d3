#include "Platform/PortalKeyInjector.h"

#include "Platform/RemoteDesktopSession.h"
#include "Platform/WaylandFrontWindow.h"

#include <utility>
#include <vector>

namespace {

// X keysyms.
constexpr std::uint32_t shiftL = 0xffe1;
constexpr std::uint32_t controlL = 0xffe3;
constexpr std::uint32_t insert = 0xff63;
constexpr std::uint32_t letterC = 0x63;
constexpr std::uint32_t letterV = 0x76;

} // namespace

PortalKeyInjector::PortalKeyInjector(RemoteDesktopSession& session, WaylandFrontWindow* frontWindow,
                                     KeyNote noteKey)
    : m_session(session), m_frontWindow(frontWindow), m_noteKey(std::move(noteKey)) {}

bool PortalKeyInjector::sendKey(std::uint32_t keysym, bool pressed) {
    if (m_session.state() != RemoteDesktopSession::State::started)
        return false;
    // Before the key can come back: the desktop acts on it only after this turn of the event loop.
    if (m_noteKey)
        m_noteKey(keysym, pressed);
    return m_session.sendKeysym(keysym, pressed);
}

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
        sent = sendKey(modifier, true) && sent;
    if (key) {
        sent = sendKey(key, true) && sent;
        sent = sendKey(key, false) && sent;
    }
    // Released even after a failed send, so no modifier is left held down in the desktop.
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        sent = sendKey(*it, false) && sent;
    return sent;
}
