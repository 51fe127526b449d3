// GNOME's keystroke path in headless mutter 43: the desktop portal's RemoteDesktop keyboard, which
// GNOME's portal backend turns into a remote-desktop session of mutter's own. The portal here is
// the stand-in, on mutter's session bus, forwarding as that backend does; mutter itself types the
// keys into the window that has the focus. The clipboard is the X11 one through Xwayland, which
// mutter offers to Wayland programs whatever the focus (this program is on Qt's xcb platform, as
// the application is beside Xwayland).
#include "Engine/Paster.h"
#include "Harness/ForwardingPortal.h"
#include "Harness/RunTask.h"
#include "Platform/Clipboard.h"
#include "Platform/InputTrust.h"
#include "Platform/KeyInjector.h"
#include "Platform/KeyboardPlatform.h"
#include "WaylandSession.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QGuiApplication>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace {

using Kind = WaylandTarget::Kind;

const QString mutterService = QStringLiteral("org.gnome.Mutter.RemoteDesktop");
const QString mutterSession = QStringLiteral("org.gnome.Mutter.RemoteDesktop.Session");

class WaylandGnomeRemoteDesktopTest : public WaylandTestEnvironment {
protected:
    void SetUp() override {
        WaylandTestEnvironment::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        portal = std::make_unique<ForwardingPortal>(ForwardingPortal::Compositor::mutter);
        ASSERT_TRUE(portal->isRunning()) << "python3-dbus is needed for this test";
        // The session's facilities again, now that the desktop has a portal.
        Paster::useBackends({});
        platform = KeyboardPlatform::forSession();
        ASSERT_NE(platform->injector(), nullptr);
        Paster::useBackends(
            {platform->clipboard(), platform->injector(), platform->frontWindow(), platform->trust()});
    }
    void TearDown() override {
        WaylandTestEnvironment::TearDown();
        portal.reset();
    }

    // What the user grants in the portal's dialog (the stand-in says yes at once).
    void grant() { ASSERT_TRUE(ForwardingPortal::grant(*platform->trust())); }
    // What the portal could not pass on to mutter: nothing, when all went through.
    QStringList forwardingFailures() {
        QStringList failures;
        for (const QJsonValue& entry : portal->calls(QStringLiteral("Forward"))) {
            const QJsonObject forward = entry.toObject();
            if (forward.contains(QStringLiteral("error")))
                failures << forward.value(QStringLiteral("what")).toString() + QStringLiteral(": ") +
                                forward.value(QStringLiteral("message")).toString();
        }
        return failures;
    }
    // The path of each session the portal made in mutter, in order.
    QStringList mutterSessions() {
        QStringList paths;
        for (const QJsonValue& entry : portal->calls(QStringLiteral("Forward")))
            if (const QString path = entry.toObject().value(QStringLiteral("mutter_session")).toString();
                !path.isEmpty())
                paths << path;
        return paths;
    }
    // Types "." into the terminal until one arrives, and returns what did: foot runs its shell
    // before its window has the keyboard, and nothing on GNOME tells which window has it. The key
    // goes through a remote-desktop session of the test's own, as a user's first key would.
    static QString focusTerminal(const WaylandTarget& target) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        const QDBusMessage created = bus.call(
            QDBusMessage::createMethodCall(mutterService, QStringLiteral("/org/gnome/Mutter/RemoteDesktop"),
                                           mutterService, QStringLiteral("CreateSession")));
        if (created.type() != QDBusMessage::ReplyMessage || created.arguments().isEmpty())
            return {};
        const QString path = created.arguments().constFirst().value<QDBusObjectPath>().path();
        const auto session = [&](const QString& method, const QVariantList& arguments = {}) {
            QDBusMessage call = QDBusMessage::createMethodCall(mutterService, path, mutterSession, method);
            call.setArguments(arguments);
            bus.call(call);
        };
        session(QStringLiteral("Start"));
        for (int attempt = 0; attempt < 25 && target.text().isEmpty(); ++attempt) {
            for (const bool pressed : {true, false})
                session(QStringLiteral("NotifyKeyboardKeysym"), {uint(0x2e), pressed});
            waitFor([&] { return !target.text().isEmpty(); }, 200);
        }
        session(QStringLiteral("Stop"));
        return target.text();
    }
    // Whether mutter still serves the session at `path`.
    static bool mutterServes(const QString& path) {
        QDBusMessage get = QDBusMessage::createMethodCall(
            mutterService, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << mutterSession << QStringLiteral("SessionId");
        return QDBusConnection::sessionBus().call(get, QDBus::Block, 5000).type() ==
               QDBusMessage::ReplyMessage;
    }

    std::unique_ptr<ForwardingPortal> portal;
};

} // namespace

// Shift+Insert through mutter's keyboard: the Qt field pastes CLIPBOARD, the terminal PRIMARY,
// both taken from our X11 selections; afterwards the user's clipboard and highlight are back.
TEST_F(WaylandGnomeRemoteDesktopTest, ATakesTextReachesAQtWindowAndATerminalAndTheClipboardComesBack) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    EXPECT_EQ(platform->injector()->pasteChord(), KeyChord::shiftInsert);
    grant();
    struct Row {
        const char* name;
        Kind kind;
        QString appId;
    };
    const Row rows[] = {{"Qt window", Kind::qtWindow, QStringLiteral("texttarget")},
                        {"foot running cat", Kind::terminal, QStringLiteral("footcat")}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        copy("the user's clipboard");
        copy("the user's highlight", {}, true);
        ASSERT_TRUE(waitFor([&] { return paste() == QByteArray("the user's clipboard"); }));
        WaylandTarget target({.kind = row.kind, .appId = row.appId});
        ASSERT_TRUE(target.isReady());
        const QString typedBefore = row.kind == Kind::terminal ? focusTerminal(target) : QString();
        // No window is known on GNOME: the keys go to the one with the focus.
        EXPECT_EQ(Paster::currentTarget(), std::nullopt);
        EXPECT_EQ(runTask(Paster::deliver(QStringLiteral("Hello there"), false, std::nullopt)),
                  PasteOutcome::pasted());
        EXPECT_TRUE(target.waitForText(typedBefore + QStringLiteral("Hello there")))
            << target.text().toStdString();
        EXPECT_TRUE(waitFor([] { return !Paster::isCleanupPending(); }, 10000));
        EXPECT_TRUE(waitFor([&] { return paste() == QByteArray("the user's clipboard"); }))
            << paste().toStdString();
        EXPECT_TRUE(waitFor([&] { return paste({}, true) == QByteArray("the user's highlight"); }))
            << paste({}, true).toStdString();
        EXPECT_EQ(target.text(), typedBefore + QStringLiteral("Hello there")) << "nothing typed twice";
    }
    EXPECT_EQ(forwardingFailures(), QStringList());
    EXPECT_EQ(mutterSessions().size(), 1) << "one session for the run";
}

// Mutter asks each new X11 owner what its selection holds before it offers it to Wayland
// programs; until then a paste would find the old content, so our writes count as offered only
// after that question, CLIPBOARD's and PRIMARY's each.
TEST_F(WaylandGnomeRemoteDesktopTest, OurSelectionsCountAsOfferedOnceMutterHasAskedForThem) {
    Clipboard& clipboard = *platform->clipboard();
    clipboard.write({{QStringLiteral("text/plain"), QByteArrayLiteral("written")}});
    EXPECT_FALSE(clipboard.isOffered());
    EXPECT_TRUE(waitFor([&] { return clipboard.isOffered(); }));
    EXPECT_EQ(paste(), QByteArray("written"));

    clipboard.setSelectionText(QStringLiteral("highlighted"));
    EXPECT_FALSE(clipboard.isOffered());
    EXPECT_TRUE(waitFor([&] { return clipboard.isOffered(); }));
    EXPECT_EQ(paste({}, true), QByteArray("highlighted"));
    clipboard.releaseSelection();
}

// Dropping the grant (the permission repair) closes our portal session, and with it mutter's:
// nothing is left able to type; the next grant makes a new one that types again.
TEST_F(WaylandGnomeRemoteDesktopTest, ClosingOurSessionStopsMuttersAndANewGrantTypesAgain) {
    grant();
    ASSERT_EQ(mutterSessions().size(), 1);
    const QString first = mutterSessions().constFirst();
    EXPECT_TRUE(mutterServes(first));

    platform->trust()->forgetGrant();
    EXPECT_FALSE(platform->trust()->isTrusted());
    EXPECT_TRUE(waitFor([&] { return !mutterServes(first); }));

    WaylandTarget target;
    ASSERT_TRUE(target.isReady());
    grant();
    ASSERT_EQ(mutterSessions().size(), 2);
    EXPECT_EQ(runTask(Paster::deliver(QStringLiteral("again"), false, std::nullopt)), PasteOutcome::pasted());
    EXPECT_TRUE(target.waitForText(QStringLiteral("again"))) << target.text().toStdString();
    EXPECT_EQ(forwardingFailures(), QStringList());
}
