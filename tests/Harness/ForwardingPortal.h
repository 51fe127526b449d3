#pragma once

#include "Harness/FakePortal.h"

#include <QString>
#include <optional>

class InputTrust;

// The desktop-portal stand-in whose RemoteDesktop keyboard types into this session's compositor,
// as the desktop's own portal backend does: GNOME's through mutter's remote-desktop service on the
// desktop's session bus, KDE's through KWin's fake-input protocol (the client `kwinFakeInput`),
// from a private bus that then becomes this process's session bus. Made before anything in the
// process opens the session bus: Qt opens it once.
class ForwardingPortal : public FakePortal {
public:
    enum class Compositor { mutter, kwin };
    // The forwarding the desktop of this session (XDG_CURRENT_DESKTOP) has, if any.
    static std::optional<Compositor> forThisDesktop();

    explicit ForwardingPortal(Compositor compositor, const QString& kwinFakeInput = {});

    // The session bus the compositor and its desktop services are on.
    QString compositorBus() const { return m_compositorBus; }

    // What the user does in the portal's dialog (the stand-in says yes at once): asks for the
    // remote-desktop session and waits until it is trusted.
    static bool grant(InputTrust& trust, int timeoutMs = 10000);

private:
    QString m_compositorBus;
};
