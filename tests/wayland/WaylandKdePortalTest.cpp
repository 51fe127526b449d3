// KDE's keystroke path: the RemoteDesktop portal, whose KDE backend types the keys through KWin's
// fake-input protocol. The fake portal forwards every keysym it is given to this session's
// kwin_wayland the same way (tests/wayland/KwinFakeInput.cpp), so the keys of a take's paste are
// KWin's keys: they reach real windows, and, with the user's allowance, Xwayland's keyboard, where
// the key monitor reads the user's Alt.
#include "Engine/HotkeyGestures.h"
#include "Engine/HotkeyManager.h"
#include "Engine/Paster.h"
#include "Harness/ForwardingPortal.h"
#include "Harness/RunTask.h"
#include "Platform/InputTrust.h"
#include "Platform/KeyInjector.h"
#include "Platform/KeyMonitor.h"
#include "Platform/KeyboardPlatform.h"
#include "Platform/X11Connection.h"
#include "Platform/X11KeyMonitor.h"
#include "State/AppState.h"
#include "WaylandSession.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <gtest/gtest.h>
#include <ostream>
#include <xkbcommon/xkbcommon-keysyms.h>

namespace {

// What the keyboard asked of the dictation controller.
class CountingGestures final : public HotkeyGestures {
public:
    void toggleDictation() override { ++toggles; }
    void optionDown() override {
        ++optionDowns;
        pushToTalk = true;
    }
    void optionUp() override {
        ++optionUps;
        pushToTalk = false;
    }
    void cancelDictation() override {
        ++cancels;
        pushToTalk = false;
    }
    void clearOptionPress() override {}
    bool isPushToTalkSession() const override { return pushToTalk; }
    void toggleReadAloud() override {}
    void stopReadAloud() override {}
    void dismissCurrentAgentCard() override {}

    int toggles = 0;
    int optionDowns = 0;
    int optionUps = 0;
    int cancels = 0;
    bool pushToTalk = false;
};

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
        portal = std::make_unique<ForwardingPortal>(ForwardingPortal::Compositor::kwin,
                                                    QStringLiteral(KWIN_FAKE_INPUT));
        ASSERT_TRUE(portal->isRunning())
            << "the fake portal, or its client of KWin's fake input, did not start";
        platform = KeyboardPlatform::forSession();
        ASSERT_TRUE(platform->isWayland());
        ASSERT_EQ(platform->desktop(), WaylandDesktop::kde);
        ASSERT_NE(platform->injector(), nullptr) << "KWin has no virtual keyboard: the portal types";
        Paster::useBackends(
            {platform->clipboard(), platform->injector(), platform->frontWindow(), platform->trust()});
        // The user allows the remote-desktop session in the portal's dialog.
        ASSERT_TRUE(ForwardingPortal::grant(*platform->trust()));
    }
    void TearDown() override {
        HotkeyManager::uninstall();
        Paster::useBackends({});
        WaylandTestEnvironment::TearDown();
        portal.reset();
    }

    // The keys the client of KWin's fake input has typed, as "sent KEYSYM STATE".
    QStringList typedIntoKwin() {
        QVariantList reply = portal->control(QStringLiteral("ForwarderAnswers"));
        return reply.isEmpty() ? QStringList() : reply.constFirst().toStringList();
    }

    // Sets KWin's "Legacy X11 App Support" choice as System Settings does: its kwinrc, then a
    // reconfigure over the session bus.
    bool allowXwaylandToRead(const char* choice) {
        QFile saved(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/compositor.env"));
        if (!saved.open(QIODevice::ReadOnly))
            return false;
        QString home;
        for (const QByteArray& line : saved.readAll().split('\n'))
            if (line.startsWith("HOME="))
                home = QString::fromUtf8(line.mid(5));
        if (home.isEmpty() || !QDir().mkpath(home + QStringLiteral("/.config")))
            return false;
        // KWin runs as the session's user.
        QFile::setPermissions(home + QStringLiteral("/.config"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                  QFileDevice::ReadOther | QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                  QFileDevice::ExeGroup);
        QSaveFile kwinrc(home + QStringLiteral("/.config/kwinrc"));
        if (!kwinrc.open(QIODevice::WriteOnly))
            return false;
        kwinrc.write(QByteArray("[Xwayland]\nXwaylandEavesdrops=") + choice + "\n");
        if (!kwinrc.commit())
            return false;
        QFile::setPermissions(kwinrc.fileName(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
        QDBusConnection bus =
            QDBusConnection::connectToBus(portal->compositorBus(), QStringLiteral("kwin-session"));
        const QDBusMessage reply = bus.call(
            QDBusMessage::createMethodCall(QStringLiteral("org.kde.KWin"), QStringLiteral("/KWin"),
                                           QStringLiteral("org.kde.KWin"), QStringLiteral("reconfigure")),
            QDBus::Block, 5000);
        return reply.type() == QDBusMessage::ReplyMessage;
    }

    std::unique_ptr<ForwardingPortal> portal;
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

// foot cannot run under kwin --virtual (it dies of SIGFPE at the output's -1×-1 mm size), so the
// terminal is xterm on Xwayland: KWin gives it our keys, and it pastes PRIMARY on Shift+Insert.
TEST_F(WaylandKdePortalTest, ATakesTextReachesAnXwaylandTerminalThroughKwin) {
    QTemporaryDir folder;
    const QString ready = folder.filePath(QStringLiteral("ready"));
    const QString log = folder.filePath(QStringLiteral("log"));
    QProcess terminal;
    terminal.start(QStringLiteral("xterm"),
                   {QStringLiteral("-class"), QStringLiteral("xtermcat"), QStringLiteral("-e"),
                    QStringLiteral("sh"), QStringLiteral("-c"),
                    QStringLiteral("stty -icanon -echo && touch \"$1\" && exec cat > \"$2\""),
                    QStringLiteral("sh"), ready, log});
    ASSERT_TRUE(terminal.waitForStarted(5000));
    ASSERT_TRUE(waitFor([&] { return QFile::exists(ready); }, 10000));
    QTest::qWait(500); // KWin activates the new window

    EXPECT_EQ(runTask(Paster::deliver(QStringLiteral("Hello there"), false, std::nullopt)),
              PasteOutcome::pasted());
    const auto typed = [&] {
        QFile file(log);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    EXPECT_TRUE(waitFor([&] { return typed() == "Hello there"; })) << typed().toStdString();
    terminal.kill();
    terminal.waitForFinished(2000);
}

// What the user allows Xwayland to read in System Settings, and whether KWin then passes on our
// Shift+Insert, typed without Ctrl, Alt or Meta (our Ctrl tap is passed on with either).
struct Allowance {
    const char* choice;
    bool passesPaste;
};

void PrintTo(const Allowance& allowance, std::ostream* out) {
    *out << allowance.choice;
}

class WaylandKdeAllowanceTest : public WaylandKdePortalTest, public testing::WithParamInterface<Allowance> {};

// With the user's allowance KWin passes our own keys on to Xwayland too: the Ctrl tap at a
// hold-Alt take's start, and with "All" the paste's Shift+Insert. Xwayland has one
// keyboard for all KWin passes on, so only the ledger, by key and direction, tells them from the
// user's.
TEST_P(WaylandKdeAllowanceTest, OurOwnKeysComingBackThroughXwaylandNeitherEndNorStartAHoldAltTake) {
    const Allowance allowance = GetParam();
    WaylandTarget target;
    ASSERT_TRUE(target.isReady());
    ASSERT_TRUE(allowXwaylandToRead(allowance.choice));

    // A second reader of Xwayland's keys, knowing nothing of ours, sees them come back.
    const std::unique_ptr<X11Connection> xwayland = X11Connection::open();
    ASSERT_NE(xwayland, nullptr);
    X11KeyMonitor observer(*xwayland);
    observer.start();
    QSignalSpy observed(&observer, &KeyMonitor::modifiersChanged);
    // KWin applies the choice a moment after the reconfigure.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            platform->injector()->send(KeyChord::controlTap);
            return waitFor([&] { return observed.count() >= 2; }, 300);
        },
        10000))
        << "KWin never passed our keys on to Xwayland";
    QTest::qWait(1100); // the taps' entries in the ledger run out

    CountingGestures gestures;
    HotkeyManager::install(
        {platform->shortcuts(), platform->monitor(), platform->injector(), platform->trust(), &gestures});
    QSignalSpy keysBack(&observer, &KeyMonitor::keyPressed);
    observed.clear();

    // The user holds Alt (into Xwayland, as KWin passes the user's keys on).
    ASSERT_EQ(run(QStringLiteral("xdotool"), {QStringLiteral("keydown"), QStringLiteral("Alt_L")}).exitCode,
              0);
    ASSERT_TRUE(waitFor([&] { return gestures.optionDowns == 1; }));
    // Recording: a Ctrl tap keeps the Alt release from opening a menu bar.
    AppState::shared().setDictationState(DictationState::recording({}));
    // Our keys go through KWin and back out of Xwayland: on a busy machine, with other sessions
    // beside this one, that round takes seconds, and KWin then does not always pass our lone Ctrl
    // tap on (seen with "Combinations"). What this case holds to is that the keys that do come back
    // neither end nor start the take.
    constexpr int roundTripMs = 15000;
    if (!waitFor([&] { return observed.count() >= 3; }, roundTripMs))
        std::fprintf(stderr, "note: KWin did not pass our Ctrl tap on to Xwayland this time\n");
    AppState::shared().setDictationState(DictationState::transcribing());
    const qsizetype beforePaste = observed.count();
    EXPECT_EQ(runTask(Paster::deliver(QStringLiteral("held words"), false, std::nullopt)),
              PasteOutcome::pasted());
    EXPECT_TRUE(target.waitForText(QStringLiteral("held words"))) << target.text().toStdString();
    if (allowance.passesPaste) {
        ASSERT_TRUE(waitFor([&] { return observed.count() >= beforePaste + 2 && keysBack.count() >= 1; },
                            roundTripMs))
            << "our Shift down and up, and Insert";
        EXPECT_EQ(keysBack.constFirst().at(1).toUInt(), std::uint32_t(XKB_KEY_Insert));
    }
    QTest::qWait(300);
    EXPECT_EQ(gestures.cancels, 0) << "our own keys ended the take";
    EXPECT_EQ(gestures.optionDowns, 1);
    EXPECT_EQ(gestures.optionUps, 0);
    EXPECT_EQ(gestures.toggles, 0);

    // The user's own keys still count.
    ASSERT_EQ(run(QStringLiteral("xdotool"), {QStringLiteral("keyup"), QStringLiteral("Alt_L")}).exitCode, 0);
    EXPECT_TRUE(waitFor([&] { return gestures.optionUps == 1; }));
    observer.stop();
}

INSTANTIATE_TEST_SUITE_P(KwinPassesOn, WaylandKdeAllowanceTest,
                         testing::Values(Allowance{"Combinations", false}, Allowance{"All", true}),
                         [](const testing::TestParamInfo<Allowance>& info) {
                             return std::string(info.param.choice);
                         });
