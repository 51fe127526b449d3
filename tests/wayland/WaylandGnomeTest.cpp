// GNOME's compositor alone (headless mutter 43 with its Xwayland): no protocol types keys or
// reaches the clipboard without the focus, but mutter takes an X11 owner's clipboard as the
// Wayland one whatever the focus. This program is on Qt's xcb platform, as the application is
// when Xwayland is there, so Qt's clipboard is the X11 one.
#include "Engine/Paster.h"
#include "Harness/RunTask.h"
#include "Platform/Clipboard.h"
#include "Platform/EvdevKeyMonitor.h"
#include "Platform/KeyboardPlatform.h"
#include "WaylandAppLaunch.h"
#include "WaylandSession.h"

#include <QGuiApplication>
#include <gtest/gtest.h>

namespace {

class WaylandGnomeTest : public WaylandTestEnvironment {};

} // namespace

TEST_F(WaylandGnomeTest, ItIsGnomeAndTellsWhichShortcutToAdd) {
    EXPECT_EQ(platform->desktop(), WaylandDesktop::gnome);
    EXPECT_EQ(platform->injector(), nullptr);
    // Only the keyboards' devices could tell of Alt held alone here, and only once switched on.
    ASSERT_NE(platform->keyboardReader(), nullptr);
    EXPECT_EQ(platform->monitor(), platform->keyboardReader());
    EXPECT_FALSE(platform->keyboardReader()->readingAllowed());
    EXPECT_EQ(platform->startNotice(),
              QStringLiteral("Add a shortcut in Settings → Keyboard → Custom Shortcuts that runs “corvalen "
                             "--toggle” to start and stop dictation."));
}

TEST_F(WaylandGnomeTest, ATakesTextReachesWaylandClientsThroughXwaylandAndTheClipboardComesBack) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    // The user's clipboard, copied in a Wayland program, is what we read through Xwayland.
    copy("the user’s own");
    EXPECT_TRUE(waitFor([&] { return platform->clipboard()->text() == QStringLiteral("the user’s own"); }));

    const PasteOutcome outcome =
        runTask(Paster::deliver(QStringLiteral("dictated words"), false, std::nullopt));
    EXPECT_EQ(outcome.kind, PasteOutcome::Kind::copiedOnly);
    // No window of ours has the focus, yet a Wayland program gets the text. Mutter hands an X
    // selection on to Wayland once it has seen the new owner: a read at once can still find the
    // one before (it did once in CI).
    const QString utf8 = QStringLiteral("text/plain;charset=utf-8");
    EXPECT_TRUE(waitFor([&] { return paste(utf8) == QByteArray("dictated words"); }))
        << paste(utf8).toStdString();

    auto settling = Paster::settleCleanup();
    EXPECT_TRUE(waitFor([] { return !Paster::isCleanupPending(); }, 5000));
    EXPECT_TRUE(waitFor([&] { return paste(utf8) == QByteArray("the user’s own"); }))
        << paste(utf8).toStdString();
}

TEST_F(WaylandGnomeTest, TheApplicationTellsItOnceAtStart) {
    const WaylandAppLaunch app(defaultDataRoot());
    ASSERT_TRUE(app.waitForMessage(QStringLiteral("launch: 16")));
    // Told once the desktop portal has said what it offers.
    ASSERT_TRUE(app.waitForMessage(QStringLiteral("portal: answered")));
    EXPECT_EQ(
        app.messagesStartingWith(QStringLiteral("hotkeys: ")),
        QStringList{QStringLiteral("hotkeys: Add a shortcut in Settings → Keyboard → Custom Shortcuts that "
                                   "runs “corvalen --toggle” to start and stop dictation.")});
}

TEST_F(WaylandGnomeTest, WithoutXdgCurrentDesktopTheCompositorsGlobalsTell) {
    const QByteArray desktop = qgetenv("XDG_CURRENT_DESKTOP");
    qunsetenv("XDG_CURRENT_DESKTOP");
    const std::unique_ptr<KeyboardPlatform> unnamed = KeyboardPlatform::forSession();
    qputenv("XDG_CURRENT_DESKTOP", desktop);
    EXPECT_EQ(unnamed->desktop(), WaylandDesktop::gnome);
}
