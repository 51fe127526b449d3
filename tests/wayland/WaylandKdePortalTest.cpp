// KDE's keystroke path: the RemoteDesktop portal, whose KDE backend types the keys through KWin's
// fake-input protocol. The fake portal forwards every keysym it is given to this session's
// kwin_wayland the same way (tests/wayland/KwinFakeInput.cpp), so the keys of a take's paste are
// KWin's keys: they reach real windows, and, with the user's allowance, Xwayland's keyboard, where
// the key monitor reads the user's Alt.
#include "Engine/Paster.h"
#include "Harness/FakePortal.h"
#include "Harness/RunTask.h"
#include "Platform/InputTrust.h"
#include "Platform/KeyboardPlatform.h"
#include "WaylandSession.h"

#include <QDBusConnection>
#include <gtest/gtest.h>

namespace {

class WaylandKdePortalTest : public WaylandTestEnvironment {
protected:
    // The platform is made only once the application's session bus is the fake portal's.
    void SetUp() override {
        TestEnvironment::SetUp();
        if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
            GTEST_SKIP() << "no compositor (run inside scripts/wayland-session.sh)";
        // Qt opens the session bus once per process; ctest runs each case in its own.
        if (QDBusConnection(QStringLiteral("qt_default_session_bus")).isConnected())
            GTEST_SKIP() << "an earlier case in this process opened the session bus; run this case alone";
        portal = std::make_unique<FakePortal>(QStringList{QStringLiteral("--forward"), QStringLiteral("kwin"),
                                                          QStringLiteral("--kwin-fake-input"),
                                                          QStringLiteral(KWIN_FAKE_INPUT)});
        ASSERT_TRUE(portal->isRunning())
            << "the fake portal, or its client of KWin's fake input, did not start";
        qputenv("DBUS_SESSION_BUS_ADDRESS", portal->address().toUtf8());
        platform = KeyboardPlatform::forSession();
        ASSERT_TRUE(platform->isWayland());
        ASSERT_EQ(platform->desktop(), WaylandDesktop::kde);
        ASSERT_NE(platform->injector(), nullptr) << "KWin has no virtual keyboard: the portal types";
        Paster::useBackends(
            {platform->clipboard(), platform->injector(), platform->frontWindow(), platform->trust()});
        // The user allows the remote-desktop session in the portal's dialog.
        platform->trust()->requestTrust();
        ASSERT_TRUE(waitFor([&] { return platform->trust()->isTrusted(); }));
    }
    void TearDown() override {
        Paster::useBackends({});
        WaylandTestEnvironment::TearDown();
        portal.reset();
    }

    // The keys the client of KWin's fake input has typed, as "sent KEYSYM STATE".
    QStringList typedIntoKwin() {
        QVariantList reply = portal->control(QStringLiteral("ForwarderAnswers"));
        return reply.isEmpty() ? QStringList() : reply.constFirst().toStringList();
    }

    std::unique_ptr<FakePortal> portal;
};

} // namespace

// The clipboard the user had is a Qt window's copy: a copy of a data-control client would reach
// us with its types garbled by KWin 5.27.
TEST_F(WaylandKdePortalTest, ATakesTextReachesAQtWindowThroughKwinAndTheClipboardComesBack) {
    WaylandTarget target({.kind = WaylandTarget::Kind::qtWindow,
                          .appId = QStringLiteral("texttarget"),
                          .copy = QStringLiteral("the user's clipboard")});
    ASSERT_TRUE(target.isReady());
    const QString utf8 = QStringLiteral("text/plain;charset=utf-8");
    ASSERT_TRUE(waitFor([&] { return paste(utf8) == "the user's clipboard"; }));

    EXPECT_EQ(runTask(Paster::deliver(QStringLiteral("Hello there"), false, std::nullopt)),
              PasteOutcome::pasted());
    EXPECT_TRUE(target.waitForText(QStringLiteral("Hello there"))) << target.text().toStdString();
    EXPECT_TRUE(waitFor([] { return !Paster::isCleanupPending(); }, 10000));
    EXPECT_EQ(paste(utf8), QByteArray("the user's clipboard"));
    EXPECT_EQ(target.text(), QStringLiteral("Hello there")) << "nothing typed twice";
    // Shift+Insert, each transition typed by KWin's fake input.
    const QString shiftInsert = QStringLiteral("sent 65505 1, sent 65379 1, sent 65379 0, sent 65505 0");
    EXPECT_TRUE(waitFor([&] { return typedIntoKwin().mid(1).join(QStringLiteral(", ")) == shiftInsert; }))
        << typedIntoKwin().join(QStringLiteral(", ")).toStdString();
}
