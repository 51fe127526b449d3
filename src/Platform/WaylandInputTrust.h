#pragma once

#include "Platform/InputTrust.h"

class WaylandKeyInjector;

// The trust of a Wayland session: granted while a keystroke backend is ready. Without one this
// desktop gives programs no way to type into other windows, and no grant would change that.
class WaylandInputTrust : public InputTrust {
public:
    // `injector` may be null (the compositor offers no virtual keyboard).
    explicit WaylandInputTrust(const WaylandKeyInjector* injector) : m_injector(injector) {}

    bool isTrusted() override;
    QString untrustedReason() const override { return QStringLiteral("This desktop doesn’t let apps paste"); }
    void requestTrust() override {}
    bool isSecureInputActive() override { return false; }

private:
    const WaylandKeyInjector* m_injector;
};
