#include "Platform/PortalInputTrust.h"

#include "Platform/RemoteDesktopSession.h"

bool PortalInputTrust::isTrusted() {
    return m_session.state() == RemoteDesktopSession::State::started;
}

void PortalInputTrust::requestTrust() {
    m_session.start();
}

void PortalInputTrust::forgetGrant() {
    m_session.forget();
}
