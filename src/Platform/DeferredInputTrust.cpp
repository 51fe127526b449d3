#include "Platform/DeferredInputTrust.h"

void DeferredInputTrust::settle(InputTrust* backend) {
    m_settled = true;
    m_backend = backend;
    if (m_backend && m_requested)
        m_backend->requestTrust();
    m_requested = false;
}

bool DeferredInputTrust::isTrusted() {
    return m_backend && m_backend->isTrusted();
}

QString DeferredInputTrust::untrustedReason() const {
    if (m_backend)
        return m_backend->untrustedReason();
    // Before the answer the portal's keyboard is what is being asked for.
    return m_settled ? QStringLiteral("This desktop doesn’t let apps paste")
                     : QStringLiteral("Keyboard control permission needed");
}

void DeferredInputTrust::requestTrust() {
    if (m_backend)
        m_backend->requestTrust();
    else if (!m_settled)
        m_requested = true;
}

bool DeferredInputTrust::isSecureInputActive() {
    return m_backend && m_backend->isSecureInputActive();
}

void DeferredInputTrust::forgetGrant() {
    m_requested = false;
    if (m_backend)
        m_backend->forgetGrant();
}
