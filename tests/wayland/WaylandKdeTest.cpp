// KDE's compositor (kwin_wayland 5.27 --virtual with its Xwayland): the clipboard through data
// control, and the X11 key monitor on Xwayland, whose keys are the ones KWin passes on once the
// user allows it in kwinrc.
#include "Engine/Paster.h"
#include "Harness/RunTask.h"
#include "Platform/Clipboard.h"
#include "Platform/KeyMonitor.h"
#include "Platform/KeyboardPlatform.h"
#include "Platform/X11Connection.h"
#include "WaylandAppLaunch.h"
#include "WaylandSession.h"

#include <QFile>
#include <QSaveFile>
#include <QSignalSpy>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

class WaylandKdeTest : public WaylandTestEnvironment {};

const QString kdeNotice = QStringLiteral(
    "To dictate by holding Alt, allow keys typed with Ctrl, Alt or Meta in System Settings → Legacy X11 App "
    "Support.");

} // namespace

// The user's earlier clipboard is left out here: KWin 5.27 sends a data-control client the types of
// another data-control client's copy garbled (wl-copy's, or a second connection of ours), so no
// such copy can be made to stand for the user's.
TEST_F(WaylandKdeTest, ATakesTextGoesThroughDataControlAndItsCleanUpWorks) {
    EXPECT_EQ(platform->desktop(), WaylandDesktop::kde);
    const struct {
        bool incognito;
        QByteArray afterCleanUp;
    } rows[] = {{false, "dictated words"}, {true, ""}};
    for (const auto& row : rows) {
        platform->clipboard()->clear();
        const PasteOutcome outcome =
            runTask(Paster::deliver(QStringLiteral("dictated words"), row.incognito, std::nullopt));
        EXPECT_EQ(outcome.kind, PasteOutcome::Kind::copiedOnly);
        // No window of ours has the focus, yet a Wayland program gets the text.
        EXPECT_EQ(paste(QStringLiteral("text/plain;charset=utf-8")), QByteArray("dictated words"));
        auto settling = Paster::settleCleanup();
        EXPECT_TRUE(waitFor([] { return !Paster::isCleanupPending(); }, 5000));
        EXPECT_EQ(paste(QStringLiteral("text/plain;charset=utf-8")), row.afterCleanUp) << row.incognito;
    }
}

TEST_F(WaylandKdeTest, TheNoticeAsksForKwinsAllowanceUntilTheUserGivesIt) {
    // The platform reads the user's kwinrc, watching its folder from the start.
    std::filesystem::create_directories(configHome());
    Paster::useBackends({});
    platform = KeyboardPlatform::forSession();
    ASSERT_NE(platform->monitor(), nullptr) << "the key monitor reads Xwayland";
    EXPECT_EQ(platform->startNotice(), kdeNotice);
    int told = 0;
    platform->whenNoticeChanges([&] { ++told; });

    const struct {
        const char* choice;
        bool allowed;
    } rows[] = {{"Modifiers", false}, {"Combinations", true}, {"None", false}, {"All", true}};
    for (const auto& row : rows) {
        QSaveFile file(QString::fromStdString((configHome() / "kwinrc").string()));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("[Xwayland]\nXwaylandEavesdrops=") + row.choice + "\n");
        ASSERT_TRUE(file.commit());
        EXPECT_TRUE(waitFor([&] { return platform->startNotice().isEmpty() == row.allowed; })) << row.choice;
    }
    EXPECT_GE(told, 3);
}

TEST_F(WaylandKdeTest, TheMonitorReadsXwaylandsKeys) {
    KeyMonitor* monitor = platform->monitor();
    ASSERT_NE(monitor, nullptr);
    monitor->start();
    QSignalSpy modifiers(monitor, &KeyMonitor::modifiersChanged);
    QSignalSpy keys(monitor, &KeyMonitor::keyPressed);
    // Keys straight into Xwayland (the test's stand-in for what KWin passes on).
    EXPECT_EQ(run(QStringLiteral("xdotool"),
                  {QStringLiteral("keydown"), QStringLiteral("Alt_L"), QStringLiteral("keyup"),
                   QStringLiteral("Alt_L"), QStringLiteral("key"), QStringLiteral("Escape")})
                  .exitCode,
              0);
    EXPECT_TRUE(waitFor([&] { return modifiers.count() == 2 && keys.count() == 1; }));
    ASSERT_EQ(modifiers.count(), 2);
    EXPECT_EQ(modifiers[0][0].value<KeyModifiers>(), KeyModifiers(KeyModifier::alt));
    EXPECT_TRUE(modifiers[0][1].toBool());
    EXPECT_EQ(modifiers[1][0].value<KeyModifiers>(), KeyModifiers(KeyModifier::none));
    ASSERT_EQ(keys.count(), 1);
    EXPECT_TRUE(keys[0][0].toBool()) << "Escape";
    monitor->stop();
}

TEST_F(WaylandKdeTest, OnXwaylandOurKeysAreKnownByKeyAndDirectionFromAnyDevice) {
    // Xwayland's keyboard for what KWin passes on is not the XTest device; a keystroke we had KWin
    // inject comes back through it.
    for (const bool anyDevice : {false, true}) {
        const std::unique_ptr<X11Connection> xwayland = X11Connection::open();
        ASSERT_NE(xwayland, nullptr);
        if (anyDevice)
            xwayland->matchInjectedFromAnyDevice();
        const std::uint16_t otherDevice = xwayland->xtestKeyboard() + 1;
        xwayland->noteInjected(38, true);
        xwayland->noteInjected(38, false);
        EXPECT_EQ(xwayland->takeInjected(otherDevice, 38, false), anyDevice);
        EXPECT_EQ(xwayland->takeInjected(otherDevice, 38, true), anyDevice);
        EXPECT_FALSE(xwayland->takeInjected(otherDevice, 38, true)) << "each transition counts once";
        EXPECT_FALSE(xwayland->takeInjected(otherDevice, 39, true));
    }
}

TEST_F(WaylandKdeTest, TheApplicationTellsItOnceAtStartOnlyWhileTheAllowanceIsMissing) {
    std::filesystem::create_directories(configHome());
    for (const char* choice : {"Modifiers", "Combinations"}) {
        QSaveFile file(QString::fromStdString((configHome() / "kwinrc").string()));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("[Xwayland]\nXwaylandEavesdrops=") + choice + "\n");
        ASSERT_TRUE(file.commit());
        QFile::remove(QString::fromStdString((defaultDataRoot() / "Logs" / "corvalen.log").string()));
        const WaylandAppLaunch app(defaultDataRoot());
        ASSERT_TRUE(app.waitForMessage(QStringLiteral("launch: 16"))) << choice;
        // Told once the desktop portal has said what it offers.
        ASSERT_TRUE(app.waitForMessage(QStringLiteral("portal: answered"))) << choice;
        EXPECT_EQ(app.messagesStartingWith(QStringLiteral("hotkeys: ")),
                  std::strcmp(choice, "Combinations") == 0
                      ? QStringList()
                      : QStringList{QStringLiteral("hotkeys: ") + kdeNotice})
            << choice;
    }
}

TEST_F(WaylandKdeTest, WithoutXdgCurrentDesktopTheCompositorsGlobalsTell) {
    const QByteArray desktop = qgetenv("XDG_CURRENT_DESKTOP");
    qunsetenv("XDG_CURRENT_DESKTOP");
    const std::unique_ptr<KeyboardPlatform> unnamed = KeyboardPlatform::forSession();
    qputenv("XDG_CURRENT_DESKTOP", desktop);
    EXPECT_EQ(unnamed->desktop(), WaylandDesktop::kde);
}
