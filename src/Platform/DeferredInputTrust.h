#pragma once

#include "Platform/InputTrust.h"

// The trust of a Wayland session whose keystroke backend the desktop portal's answer decides
// (no virtual keyboard): untrusted until then. A request made meanwhile is kept and passed on to
// the backend once it is known, so the first take's paste still asks the user, only later.
class DeferredInputTrust : public InputTrust {
public:
    // The answer: the backend's trust, or null when the portal has no keyboard to offer. Not owned;
    // it must outlive this.
    void settle(InputTrust* backend);
    bool isSettled() const { return m_settled; }

    bool isTrusted() override;
    QString untrustedReason() const override;
    void requestTrust() override;
    bool isSecureInputActive() override;
    void forgetGrant() override;

private:
    bool m_settled = false;
    bool m_requested = false;
    InputTrust* m_backend = nullptr;
};
