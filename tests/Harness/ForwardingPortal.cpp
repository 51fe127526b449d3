#include "Harness/ForwardingPortal.h"

#include "Platform/InputTrust.h"

#include <QTest>

namespace {

QStringList portalArguments(ForwardingPortal::Compositor compositor, const QString& kwinFakeInput) {
    if (compositor == ForwardingPortal::Compositor::mutter)
        return {QStringLiteral("--forward"), QStringLiteral("mutter")};
    return {QStringLiteral("--forward"), QStringLiteral("kwin"), QStringLiteral("--kwin-fake-input"),
            kwinFakeInput};
}

} // namespace

std::optional<ForwardingPortal::Compositor> ForwardingPortal::forThisDesktop() {
    const QString desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
    if (desktop.contains(QLatin1String("GNOME")))
        return Compositor::mutter;
    if (desktop.contains(QLatin1String("KDE")))
        return Compositor::kwin;
    return std::nullopt;
}

ForwardingPortal::ForwardingPortal(Compositor compositor, const QString& kwinFakeInput)
    : FakePortal(portalArguments(compositor, kwinFakeInput),
                 compositor == Compositor::mutter ? Bus::session : Bus::own),
      m_compositorBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS")) {
    // KDE's portal is reached on a bus of its own, which the application takes for its session's.
    if (compositor == Compositor::kwin && isRunning())
        qputenv("DBUS_SESSION_BUS_ADDRESS", address().toUtf8());
}

bool ForwardingPortal::grant(InputTrust& trust, int timeoutMs) {
    trust.requestTrust();
    return QTest::qWaitFor([&] { return trust.isTrusted(); }, timeoutMs);
}
