#include "Harness/X11Session.h"
#include "Platform/GlobalShortcuts.h"
#include "Platform/KeyboardPlatform.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <gtest/gtest.h>

namespace {

Shortcut shortcut(const char* text) {
    return Shortcut::fromText(QLatin1String(text)).value();
}

} // namespace

class X11ShortcutsTest : public X11TestEnvironment {
protected:
    void SetUp() override {
        X11TestEnvironment::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        QObject::connect(platform->shortcuts(), &GlobalShortcuts::pressed,
                         [this](const Shortcut& pressed) { presses.push_back(pressed); });
    }
    // Plays the keys, then gives a repeated or late press the time to show up too.
    size_t pressesOf(const QStringList& xdotoolArguments, size_t expected = 1) {
        presses.clear();
        xdotool(xdotoolArguments);
        (void)QTest::qWaitFor([&] { return presses.size() >= expected; }, expected ? 3000 : 0);
        QTest::qWait(200);
        return presses.size();
    }

    std::vector<Shortcut> presses;
};

TEST_F(X11ShortcutsTest, APressFiresOnceWhateverTheLockKeysSay) {
    ASSERT_TRUE(platform->shortcuts()->grab(shortcut("Ctrl+Alt+space")));
    struct Row {
        const char* name;
        QStringList locks; // toggled before the press and again after it
    };
    for (const Row& row : {Row{"no lock", {}}, Row{"Num Lock on", {QStringLiteral("Num_Lock")}},
                           Row{"Caps Lock on", {QStringLiteral("Caps_Lock")}},
                           Row{"both on", {QStringLiteral("Num_Lock"), QStringLiteral("Caps_Lock")}}}) {
        for (const QString& lock : row.locks)
            xdotool({QStringLiteral("key"), lock});
        EXPECT_EQ(pressesOf({QStringLiteral("key"), QStringLiteral("ctrl+alt+space")}), 1u) << row.name;
        for (const QString& lock : row.locks)
            xdotool({QStringLiteral("key"), lock});
    }
    EXPECT_EQ(presses.front(), shortcut("Ctrl+Alt+space"));
}

// A key pressed again while it is down is what auto-repeat sends.
TEST_F(X11ShortcutsTest, AHeldShortcutFiresOnceUnderAutoRepeat) {
    ASSERT_TRUE(platform->shortcuts()->grab(shortcut("Ctrl+Alt+space")));
    EXPECT_EQ(pressesOf({QStringLiteral("keydown"), QStringLiteral("ctrl+alt+space"),
                         QStringLiteral("keydown"), QStringLiteral("space"), QStringLiteral("keydown"),
                         QStringLiteral("space"), QStringLiteral("keyup"), QStringLiteral("space"),
                         QStringLiteral("keyup"), QStringLiteral("ctrl+alt")}),
              1u);
    EXPECT_EQ(pressesOf({QStringLiteral("key"), QStringLiteral("ctrl+alt+space")}), 1u)
        << "the next press counts";
}

TEST_F(X11ShortcutsTest, OtherModifiersDoNotFireIt) {
    ASSERT_TRUE(platform->shortcuts()->grab(shortcut("Ctrl+Alt+space")));
    EXPECT_EQ(pressesOf({QStringLiteral("key"), QStringLiteral("ctrl+alt+shift+space")}, 0), 0u);
    platform->shortcuts()->release(shortcut("Ctrl+Alt+space"));
    EXPECT_EQ(pressesOf({QStringLiteral("key"), QStringLiteral("ctrl+alt+space")}, 0), 0u) << "released";
}

// In the German layout Y and Z swap keys: the grab must follow the key, not the old keycode.
TEST_F(X11ShortcutsTest, TheGrabFollowsAKeyboardLayoutChange) {
    ASSERT_TRUE(platform->shortcuts()->grab(shortcut("Ctrl+Alt+y")));
    EXPECT_EQ(pressesOf({QStringLiteral("key"), QStringLiteral("ctrl+alt+y")}), 1u);
    ASSERT_EQ(run(QStringLiteral("setxkbmap"), {QStringLiteral("de")}).exitCode, 0);
    const size_t afterChange = pressesOf({QStringLiteral("key"), QStringLiteral("ctrl+alt+y")});
    ASSERT_EQ(run(QStringLiteral("setxkbmap"), {QStringLiteral("us")}).exitCode, 0);
    EXPECT_EQ(afterChange, 1u);
    EXPECT_EQ(pressesOf({QStringLiteral("key"), QStringLiteral("ctrl+alt+y")}), 1u) << "and back";
}

// With a Russian layout first and US second, the Latin letter sits on the keyboard's second
// group only. Users of such layouts press Ctrl+Alt+S on the key that says S, whichever group
// is active.
TEST_F(X11ShortcutsTest, ALatinShortcutIsFoundOnTheSecondLayoutGroup) {
    ASSERT_TRUE(platform->shortcuts()->grab(shortcut("Ctrl+Alt+s")));
    ASSERT_EQ(run(QStringLiteral("setxkbmap"), {QStringLiteral("-layout"), QStringLiteral("ru,us")}).exitCode,
              0);
    const size_t underRussianFirst = pressesOf({QStringLiteral("key"), QStringLiteral("ctrl+alt+s")});
    ASSERT_EQ(run(QStringLiteral("setxkbmap"), {QStringLiteral("-layout"), QStringLiteral("us")}).exitCode,
              0);
    EXPECT_EQ(underRussianFirst, 1u);
    EXPECT_EQ(pressesOf({QStringLiteral("key"), QStringLiteral("ctrl+alt+s")}), 1u) << "and back";
}

// The window manager of the test session binds Super+F9 and nothing near it.
TEST_F(X11ShortcutsTest, AProbeFindsWhatAnotherProgramHoldsAndReleasesWhatIsFree) {
    EXPECT_TRUE(platform->shortcuts()->isTakenElsewhere(shortcut("Super+F9")));
    EXPECT_FALSE(platform->shortcuts()->grab(shortcut("Super+F9")));
    EXPECT_FALSE(platform->shortcuts()->isTakenElsewhere(shortcut("Super+F10")));

    std::unique_ptr<KeyboardPlatform> other = KeyboardPlatform::forSession();
    EXPECT_TRUE(other->shortcuts()->grab(shortcut("Super+F10"))) << "the probe let it go";
    EXPECT_TRUE(platform->shortcuts()->isTakenElsewhere(shortcut("Super+F10")));
}

// Under openbox's own configuration Alt+Space opens the window menu, so the probe finds it
// taken. A private X server keeps that configuration away from the other tests. The probe holds
// the chord for a moment, so it must not run while openbox is still taking its own: openbox's
// grab would fail and it would go on without the chord. Its startup command runs once it has
// them all.
TEST_F(X11ShortcutsTest, UnderTheDefaultWindowManagerConfigurationAltSpaceIsTaken) {
    // The server picks a free display itself and names it on standard output.
    QProcess server;
    server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                          QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.canReadLine(); }, 30000))
        << "a loaded machine can take seconds to start a server";
    const QString display = QLatin1Char(':') + QString::fromLatin1(server.readLine()).trimmed();
    QProcess windowManager;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    windowManager.setProcessEnvironment(environment);
    const QString started = QString::fromStdString((home() / "openbox-started").string());
    windowManager.start(QStringLiteral("openbox"),
                        {QStringLiteral("--config-file"), QStringLiteral("/etc/xdg/openbox/rc.xml"),
                         QStringLiteral("--startup"), QStringLiteral("touch ") + started});
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(started); }, 30000))
        << "a loaded machine can take seconds to start a window manager";

    std::unique_ptr<KeyboardPlatform> session = KeyboardPlatform::forSession(display);
    ASSERT_TRUE(session && session->isX11());
    EXPECT_TRUE(session->shortcuts()->isTakenElsewhere(shortcut("Alt+space")));
    EXPECT_FALSE(session->shortcuts()->isTakenElsewhere(shortcut("Ctrl+Alt+space")));

    session.reset();
    windowManager.kill();
    windowManager.waitForFinished(3000);
    // Terminated, not killed: the server removes its socket and lock file on the way out.
    server.terminate();
    server.waitForFinished(3000);
}
