#pragma once

#include "Platform/InputTrust.h"

class RemoteDesktopSession;

// The trust of a desktop that types for us through the RemoteDesktop portal: granted while its
// keyboard session runs. The request starts the session (the desktop asks the user); a refusal
// or a session the desktop closed takes the trust away until the next request.
class PortalInputTrust : public InputTrust {
public:
    explicit PortalInputTrust(RemoteDesktopSession& session) : m_session(session) {}

    bool isTrusted() override;
    QString untrustedReason() const override { return QStringLiteral("Keyboard control permission needed"); }
    void requestTrust() override;
    bool isSecureInputActive() override { return false; }
    void forgetGrant() override;

private:
    RemoteDesktopSession& m_session;
};
