#include "Platform/PortalGlobalShortcuts.h"

#include "Engine/HotkeyManager.h"
#include "Engine/HotkeyRecorder.h"
#include "Engine/Permissions.h"
#include "Harness/FakePortal.h"
#include "Harness/TestEnvironment.h"
#include "Platform/PortalOffers.h"
#include "Platform/PortalRegistry.h"

#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace {

class PortalGlobalShortcutsTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        ASSERT_TRUE(portal.isRunning()) << "dbus-daemon and python3-dbus are needed for this test";
        bus = std::make_unique<QDBusConnection>(portal.connect());
    }
    void TearDown() override {
        HotkeyRecorder::shared().setGlobalShortcuts(nullptr);
        shortcuts.reset();
        TestEnvironment::TearDown();
    }

    // The backend handed to the named shortcuts, with an action counter per name.
    void install() {
        shortcuts = std::make_unique<PortalGlobalShortcuts>(*bus);
        HotkeyRecorder& recorder = HotkeyRecorder::shared();
        recorder.onKeyDown(ShortcutName::pushToTalk, [this] { ++toggles; });
        recorder.onKeyDown(ShortcutName::readAloud, [this] { ++readings; });
        recorder.setGlobalShortcuts(shortcuts.get());
    }
    // The session named by the portal's `index`th call of `method`.
    QString sessionOf(const QString& method, qsizetype index) {
        return portal.calls(method).at(index).toObject().value(QStringLiteral("session")).toString();
    }
    bool waitForBinds(int count) {
        return QTest::qWaitFor([&] { return portal.calls(QStringLiteral("BindShortcuts")).size() >= count; },
                               5000);
    }
    bool waitForTrigger(ShortcutName name, const QString& text) {
        return QTest::qWaitFor([&] { return HotkeyRecorder::shared().boundTrigger(name) == text; }, 5000);
    }
    // What the last BindShortcuts asked for: id → preferred trigger.
    std::map<QString, QString> lastPreferred() {
        std::map<QString, QString> preferred;
        const QJsonArray binds = portal.calls(QStringLiteral("BindShortcuts"));
        if (binds.isEmpty())
            return preferred;
        for (const QJsonValue& entry : binds.last().toObject().value(QStringLiteral("shortcuts")).toArray()) {
            const QJsonArray pair = entry.toArray();
            preferred[pair.at(0).toString()] =
                pair.at(1).toObject().value(QStringLiteral("preferred_trigger")).toString();
        }
        return preferred;
    }

    FakePortal portal;
    std::unique_ptr<QDBusConnection> bus;
    std::unique_ptr<PortalGlobalShortcuts> shortcuts;
    int toggles = 0;
    int readings = 0;
};

TEST_F(PortalGlobalShortcutsTest, BindsBothNamesWithTheirPreferredTriggersAndShowsTheDesktopsKeys) {
    // The desktop's dialog settles on other keys for the toggle than the ones asked for.
    portal.control(QStringLiteral("SetTrigger"), {QStringLiteral("pushToTalk"), QStringLiteral("Meta+D")});
    install();
    ASSERT_TRUE(waitForBinds(1));
    const std::map<QString, QString> expected{
        {QStringLiteral("pushToTalk"), QStringLiteral("CTRL+ALT+space")},
        {QStringLiteral("readAloud"), QStringLiteral("CTRL+ALT+s")}};
    EXPECT_EQ(lastPreferred(), expected);
    EXPECT_TRUE(waitForTrigger(ShortcutName::pushToTalk, QStringLiteral("Meta+D")));
    EXPECT_TRUE(waitForTrigger(ShortcutName::readAloud, QStringLiteral("CTRL+ALT+s")));
    // The keys that act are the desktop's, not the ones asked for.
    EXPECT_EQ(HotkeyRecorder::shared().activeShortcuts(ShortcutName::pushToTalk),
              std::vector<Shortcut>{*Shortcut::fromText(QStringLiteral("Super+d"))});
    // The desktop settles conflicts; no other program's keys are probed.
    EXPECT_FALSE(shortcuts->isTakenElsewhere(*Shortcut::fromText(QStringLiteral("Ctrl+Alt+space"))));
    EXPECT_TRUE(HotkeyRecorder::shared().isGrabbed(ShortcutName::pushToTalk));
}

TEST_F(PortalGlobalShortcutsTest, TheUsersOwnShortcutIsWhatTheDesktopIsAskedForAndAClearedOneIsNotBound) {
    install();
    ASSERT_TRUE(waitForBinds(1));
    HotkeyRecorder::shared().setShortcut(ShortcutName::pushToTalk,
                                         Shortcut::fromText(QStringLiteral("Super+Shift+F5")));
    HotkeyRecorder::shared().setShortcut(ShortcutName::readAloud, std::nullopt);
    const std::map<QString, QString> expected{
        {QStringLiteral("pushToTalk"), QStringLiteral("SHIFT+LOGO+F5")}};
    ASSERT_TRUE(QTest::qWaitFor([&] { return lastPreferred() == expected; }, 5000));
    // Two changes in a row: the session made for the first one is closed, not left holding keys.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return portal.control(QStringLiteral("OpenSessions")).value(0).toUInt() == 1; }, 5000));
}

TEST_F(PortalGlobalShortcutsTest, ActivatedRunsTheNamesActionOnceAndDeactivatedOnlyLetsTheKeysGo) {
    install();
    ASSERT_TRUE(waitForTrigger(ShortcutName::pushToTalk, QStringLiteral("CTRL+ALT+space")));

    ASSERT_EQ(portal.control(QStringLiteral("Activate"), {QStringLiteral("pushToTalk")}).value(0).toUInt(),
              1u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return toggles == 1; }, 5000));
    EXPECT_EQ(readings, 0);
    // The paste waits while the shortcut's keys are held: they would join its keystroke.
    EXPECT_TRUE(shortcuts->keysDown().key);

    portal.control(QStringLiteral("Deactivate"), {QStringLiteral("pushToTalk")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shortcuts->keysDown().key; }, 5000));
    EXPECT_EQ(toggles, 1);

    portal.control(QStringLiteral("Activate"), {QStringLiteral("readAloud")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return readings == 1; }, 5000));
    EXPECT_EQ(toggles, 1);
}

TEST_F(PortalGlobalShortcutsTest, RebindingClosesTheOldSessionAndItsKeysNoLongerAct) {
    install();
    ASSERT_TRUE(waitForBinds(1));
    const QString first = sessionOf(QStringLiteral("BindShortcuts"), 0);
    ASSERT_TRUE(waitForTrigger(ShortcutName::pushToTalk, QStringLiteral("CTRL+ALT+space")));

    HotkeyRecorder::shared().rebind();
    ASSERT_TRUE(waitForBinds(2));
    ASSERT_TRUE(waitForTrigger(ShortcutName::pushToTalk, QStringLiteral("CTRL+ALT+space")));
    ASSERT_EQ(portal.calls(QStringLiteral("Close")).size(), 1);
    EXPECT_EQ(sessionOf(QStringLiteral("Close"), 0), first);

    // One session left: one press, one toggle.
    ASSERT_EQ(portal.control(QStringLiteral("Activate"), {QStringLiteral("pushToTalk")}).value(0).toUInt(),
              1u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return toggles >= 1; }, 5000));
    QTest::qWait(200);
    EXPECT_EQ(toggles, 1);
}

TEST_F(PortalGlobalShortcutsTest, TheRepairBindsAgainInANewSession) {
    shortcuts = std::make_unique<PortalGlobalShortcuts>(*bus);
    HotkeyManager::install({shortcuts.get(), nullptr, nullptr, nullptr, nullptr});
    ASSERT_TRUE(waitForBinds(1));
    const QString first = sessionOf(QStringLiteral("BindShortcuts"), 0);

    Permissions::repair();
    ASSERT_TRUE(waitForBinds(2));
    EXPECT_NE(sessionOf(QStringLiteral("BindShortcuts"), 1), first);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !portal.calls(QStringLiteral("Close")).isEmpty(); }, 5000));
    EXPECT_EQ(sessionOf(QStringLiteral("Close"), 0), first);
    HotkeyManager::uninstall();
}

TEST_F(PortalGlobalShortcutsTest, WhileARecorderCapturesNoActivationActs) {
    install();
    ASSERT_TRUE(waitForTrigger(ShortcutName::pushToTalk, QStringLiteral("CTRL+ALT+space")));
    HotkeyRecorder::shared().setCapturing(true);
    portal.control(QStringLiteral("Activate"), {QStringLiteral("pushToTalk")});
    QTest::qWait(300);
    EXPECT_EQ(toggles, 0);
}

TEST_F(PortalGlobalShortcutsTest, TheAppIdIsRegisteredBeforeAnyOtherPortalCall) {
    PortalRegistry::registerApp(*bus, QStringLiteral("com.ostrevan.corvalen"));
    // As at a launch: what the portal offers is asked next, then its shortcuts are bound.
    const PortalOffers offers(*bus, std::chrono::seconds(5));
    ASSERT_TRUE(QTest::qWaitFor([&] { return offers.isAnswered(); }, 10000));
    ASSERT_TRUE(offers.answer().globalShortcuts);
    install();
    ASSERT_TRUE(waitForBinds(1));
    const QJsonArray log = portal.log();
    ASSERT_FALSE(log.isEmpty());
    // The portal refuses a registration after another call; it was accepted, and came first.
    EXPECT_EQ(log.at(0).toObject().value(QStringLiteral("call")).toString(), QStringLiteral("Register"));
    EXPECT_EQ(log.at(0).toObject().value(QStringLiteral("app_id")).toString(),
              QStringLiteral("com.ostrevan.corvalen"));
}

TEST(PortalGlobalShortcutsOffer, APortalWithoutTheInterfaceOrRegistryIsNotUsedAndNothingBreaks) {
    FakePortal portal({QStringLiteral("--no-global-shortcuts"), QStringLiteral("--no-registry")});
    ASSERT_TRUE(portal.isRunning());
    QDBusConnection bus = portal.connect();
    PortalRegistry::registerApp(bus, QStringLiteral("com.ostrevan.corvalen"));
    const PortalOffers offers(bus, std::chrono::seconds(5));
    ASSERT_TRUE(QTest::qWaitFor([&] { return offers.isAnswered(); }, 10000));
    EXPECT_FALSE(offers.answer().globalShortcuts);
    EXPECT_TRUE(portal.calls(QStringLiteral("Register")).isEmpty());
}

} // namespace
