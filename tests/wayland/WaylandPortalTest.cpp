// A compositor without a virtual keyboard (weston, as GNOME and KDE for this purpose) whose
// desktop portal offers GlobalShortcuts and RemoteDesktop: the session's facilities come from
// the portal, and a take's paste goes through its keyboard once the user has allowed it.
#include "Engine/Paster.h"
#include "Harness/FakePortal.h"
#include "Harness/RunTask.h"
#include "Harness/TestEnvironment.h"
#include "Platform/GlobalShortcuts.h"
#include "Platform/InputTrust.h"
#include "Platform/KeyboardPlatform.h"

#include <QDBusConnection>
#include <gtest/gtest.h>

namespace {

class WaylandPortalTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
            GTEST_SKIP() << "no compositor (run inside scripts/wayland-session.sh)";
        // Qt opens the session bus once per process; ctest runs each case in its own.
        if (QDBusConnection(QStringLiteral("qt_default_session_bus")).isConnected())
            GTEST_SKIP() << "an earlier case in this process opened the session bus; run this case alone";
        portal = std::make_unique<FakePortal>();
        ASSERT_TRUE(portal->isRunning()) << "dbus-daemon and python3-dbus are needed for this test";
        // The application's session bus is the portal's, read at its first use below.
        qputenv("DBUS_SESSION_BUS_ADDRESS", portal->address().toUtf8());
        platform = KeyboardPlatform::forSession();
        ASSERT_TRUE(platform->isWayland());
        Paster::useBackends(
            {platform->clipboard(), platform->injector(), platform->frontWindow(), platform->trust()});
    }
    void TearDown() override {
        Paster::useBackends({});
        platform.reset();
        portal.reset();
        TestEnvironment::TearDown();
    }

    std::unique_ptr<FakePortal> portal;
    std::unique_ptr<KeyboardPlatform> platform;
};

TEST_F(WaylandPortalTest, ThePortalsShortcutsAndKeyboardServeAndThePasteTypesOnceAllowed) {
    ASSERT_NE(platform->shortcuts(), nullptr);
    EXPECT_TRUE(platform->shortcuts()->bindsByName());
    ASSERT_NE(platform->injector(), nullptr);
    EXPECT_FALSE(platform->trust()->isTrusted());

    EXPECT_EQ(runTask(Paster::deliver(QStringLiteral("first"), false, std::nullopt)),
              PasteOutcome::copiedOnly(
                  QStringLiteral("Keyboard control permission needed — text copied to clipboard.")));
    ASSERT_TRUE(waitFor([&] { return platform->trust()->isTrusted(); }));
    EXPECT_EQ(runTask(Paster::deliver(QStringLiteral("second"), false, std::nullopt)),
              PasteOutcome::pasted());
    const std::vector<std::pair<int, bool>> shiftInsert{
        {0xffe1, true}, {0xff63, true}, {0xff63, false}, {0xffe1, false}};
    EXPECT_TRUE(waitFor([&] { return portal->keysyms() == shiftInsert; }));
}

} // namespace
