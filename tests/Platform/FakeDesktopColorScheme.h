#pragma once

#include "Platform/DesktopColorScheme.h"

// A desktop whose colour scheme the test sets; setting a new one emits schemeChanged.
class FakeDesktopColorScheme final : public DesktopColorScheme {
    Q_OBJECT

public:
    Scheme scheme() const override { return m_scheme; }
    void setScheme(Scheme scheme) {
        if (scheme == m_scheme)
            return;
        m_scheme = scheme;
        Q_EMIT schemeChanged();
    }

private:
    Scheme m_scheme = Scheme::noPreference;
};
