// A compositor without a virtual keyboard (weston, as GNOME and KDE for this purpose) whose
// desktop portal offers GlobalShortcuts and RemoteDesktop: the session's facilities come from
// the portal, and a take's paste goes through its keyboard once the user has allowed it. The
// portal is asked without waiting: one that answers late, or never, holds up nothing.
#include "Engine/Paster.h"
#include "Harness/FakePortal.h"
#include "Harness/RunTask.h"
#include "Harness/TestEnvironment.h"
#include "Platform/GlobalShortcuts.h"
#include "Platform/InputTrust.h"
#include "Platform/KeyInjector.h"
#include "Platform/KeyboardPlatform.h"
#include "WaylandAppLaunch.h"

#include <QDBusConnection>
#include <QProcess>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

const std::vector<std::pair<int, bool>> shiftInsert{
    {0xffe1, true}, {0xff63, true}, {0xff63, false}, {0xffe1, false}};
const QString gnomeNotice = QStringLiteral("Add a shortcut in Settings → Keyboard → Custom Shortcuts that "
                                           "runs “corvalen --toggle” to start and stop "
                                           "dictation.");

class WaylandPortalTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
            GTEST_SKIP() << "no compositor (run inside scripts/wayland-session.sh)";
        // Qt opens the session bus once per process; ctest runs each case in its own.
        if (QDBusConnection(QStringLiteral("qt_default_session_bus")).isConnected())
            GTEST_SKIP() << "an earlier case in this process opened the session bus; run this case alone";
    }
    void TearDown() override {
        Paster::useBackends({});
        platform.reset();
        portal.reset();
        TestEnvironment::TearDown();
    }
    // The portal stand-in with `arguments`, on the bus the application (and this process) uses.
    void startPortal(const QStringList& arguments = {}) {
        portal = std::make_unique<FakePortal>(arguments);
        ASSERT_TRUE(portal->isRunning()) << "dbus-daemon and python3-dbus are needed for this test";
        qputenv("DBUS_SESSION_BUS_ADDRESS", portal->address().toUtf8());
    }
    // The session's facilities, as the launch makes them, with the paste path on them.
    void openPlatform(std::chrono::milliseconds portalWait = KeyboardPlatform::defaultPortalWait) {
        platform = KeyboardPlatform::forSession({}, portalWait);
        ASSERT_TRUE(platform->isWayland());
        Paster::useBackends(
            {platform->clipboard(), platform->injector(), platform->frontWindow(), platform->trust()});
    }
    bool waitForAnswer() {
        return waitFor([&] { return platform->portalsAnswered(); }, 10000);
    }
    PasteOutcome paste(const char* text) {
        return runTask(Paster::deliver(QLatin1String(text), false, std::nullopt));
    }
    static PasteOutcome copiedOnly(const char* reason) {
        return PasteOutcome::copiedOnly(QString::fromUtf8(reason) +
                                        QStringLiteral(" — text copied to clipboard."));
    }

    std::unique_ptr<FakePortal> portal;
    std::unique_ptr<KeyboardPlatform> platform;
};

} // namespace

TEST_F(WaylandPortalTest, ThePortalsShortcutsAndKeyboardServeAndThePasteTypesOnceAllowed) {
    startPortal();
    openPlatform();
    ASSERT_TRUE(waitForAnswer());
    ASSERT_NE(platform->shortcuts(), nullptr);
    EXPECT_TRUE(platform->shortcuts()->bindsByName());
    ASSERT_NE(platform->injector(), nullptr);
    EXPECT_FALSE(platform->trust()->isTrusted());

    EXPECT_EQ(paste("first"), copiedOnly("Keyboard control permission needed"));
    ASSERT_TRUE(waitFor([&] { return platform->trust()->isTrusted(); }));
    EXPECT_EQ(paste("second"), PasteOutcome::pasted());
    EXPECT_TRUE(waitFor([&] { return portal->keysyms() == shiftInsert; }));
}

// A portal the bus is still starting: nothing waits for it, a take meanwhile asks for the keyboard
// as the first take always does, and the request is made once the portal has answered.
TEST_F(WaylandPortalTest, APortalAnsweringLateHoldsNothingUpAndItsShortcutsAndKeyboardFollow) {
    startPortal({QStringLiteral("--answer-properties-after"), QStringLiteral("3000")});
    openPlatform();
    int noticeChanges = 0;
    platform->whenNoticeChanges([&] { ++noticeChanges; });
    EXPECT_FALSE(platform->portalsAnswered());
    EXPECT_EQ(platform->shortcuts(), nullptr);
    ASSERT_NE(platform->injector(), nullptr);
    EXPECT_EQ(paste("early"), copiedOnly("Keyboard control permission needed"));
    EXPECT_TRUE(portal->calls(QStringLiteral("CreateSession")).isEmpty());

    ASSERT_TRUE(waitForAnswer());
    EXPECT_EQ(noticeChanges, 1);
    ASSERT_NE(platform->shortcuts(), nullptr);
    EXPECT_TRUE(platform->shortcuts()->bindsByName());
    // The early take's request, passed on: the dialog comes without another take.
    ASSERT_TRUE(waitFor([&] { return platform->trust()->isTrusted(); }));
    EXPECT_EQ(portal->calls(QStringLiteral("Prompt")).size(), 1);
    EXPECT_EQ(paste("later"), PasteOutcome::pasted());
    EXPECT_TRUE(waitFor([&] { return portal->keysyms() == shiftInsert; }));
}

// A hung portal counts as no portal once its time is up: no shortcuts, no keyboard, and on GNOME
// the notice to bind the command.
TEST_F(WaylandPortalTest, APortalThatNeverAnswersCountsAsNoPortal) {
    startPortal({QStringLiteral("--never-answer-properties")});
    qputenv("XDG_CURRENT_DESKTOP", "GNOME");
    openPlatform(1500ms);
    EXPECT_EQ(platform->startNotice(), QString()) << "nothing is told before the answer";
    EXPECT_EQ(paste("early"), copiedOnly("Keyboard control permission needed"));

    ASSERT_TRUE(waitForAnswer());
    EXPECT_EQ(platform->shortcuts(), nullptr);
    EXPECT_EQ(platform->injector(), nullptr);
    EXPECT_FALSE(platform->trust()->isTrusted());
    EXPECT_EQ(platform->startNotice(), gnomeNotice);
    EXPECT_EQ(paste("later"), copiedOnly("This desktop doesn’t let apps paste"));
    EXPECT_TRUE(portal->calls(QStringLiteral("CreateSession")).isEmpty());
}

// The application itself: its launch ends long before the portal answers, and what the portal
// offers is taken in when it does; a portal that never answers leaves the commands and the notice.
TEST_F(WaylandPortalTest, TheApplicationsLaunchDoesNotWaitForThePortal) {
    struct Row {
        const char* name;
        QStringList portalArguments;
        const char* portalWaitMs; // how long the application gives it
        const char* answered;
        QStringList notices;
    };
    const std::vector<Row> rows{
        {"late",
         {QStringLiteral("--answer-properties-after"), QStringLiteral("6000")},
         "20000",
         "portal: answered (shortcuts: yes, keystrokes: yes)",
         {}},
        {"hung",
         {QStringLiteral("--never-answer-properties")},
         "5000",
         "portal: answered (shortcuts: no, keystrokes: no)",
         {QStringLiteral("hotkeys: ") + gnomeNotice}},
    };
    for (const Row& row : rows) {
        startPortal(row.portalArguments);
        QFile::remove(QString::fromStdString((defaultDataRoot() / "Logs" / "corvalen.log").string()));
        const WaylandAppLaunch app(
            defaultDataRoot(),
            {{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland")},
             {QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME")},
             {QStringLiteral("CORVALEN_TEST_HOOKS"), QStringLiteral("1")},
             {QStringLiteral("CORVALEN_TEST_PORTAL_WAIT_MS"), QLatin1String(row.portalWaitMs)}});
        ASSERT_TRUE(app.waitForMessage(QStringLiteral("launch: 16"), 10000)) << row.name;
        EXPECT_TRUE(app.messagesStartingWith(QStringLiteral("portal: ")).isEmpty()) << row.name;

        ASSERT_TRUE(app.waitForMessage(QString::fromUtf8(row.answered), 15000))
            << row.name << ":\n"
            << app.messages().join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(app.messagesStartingWith(QStringLiteral("hotkeys: ")), row.notices) << row.name;
        // The toggle reaches the running copy either way: through the portal's shortcut, else the command.
        if (row.notices.isEmpty()) {
            ASSERT_TRUE(
                waitFor([&] { return !portal->calls(QStringLiteral("BindShortcuts")).isEmpty(); }, 5000));
            ASSERT_TRUE(waitFor(
                [&] {
                    return portal->control(QStringLiteral("Activate"), {QStringLiteral("pushToTalk")})
                               .value(0)
                               .toUInt() == 1;
                },
                5000));
        } else {
            QProcess toggle;
            toggle.start(QStringLiteral(CORVALEN_EXECUTABLE), {QStringLiteral("--toggle")});
            ASSERT_TRUE(toggle.waitForFinished(10000)) << row.name;
            EXPECT_EQ(toggle.exitCode(), 0) << row.name;
        }
        EXPECT_TRUE(app.waitForMessage(QStringLiteral("recording start failed"), 10000)) << row.name;
    }
}
