#include "Engine/HotkeyConflicts.h"
#include "Engine/HotkeyRecorder.h"
#include "Harness/TestEnvironment.h"
#include "Platform/FakeKeyboard.h"

#include <gtest/gtest.h>

namespace {

Shortcut shortcut(const char* text) {
    return Shortcut::fromText(QLatin1String(text)).value();
}

const QString claimed = QStringLiteral("Another app has already claimed this shortcut system-wide.");

} // namespace

class HotkeyConflictsTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        previousDesktop = qgetenv("XDG_CURRENT_DESKTOP");
        qputenv("XDG_CURRENT_DESKTOP", "openbox");
        HotkeyRecorder::shared().setGlobalShortcuts(&grabs);
    }
    void TearDown() override {
        HotkeyConflicts::setOwnActions({});
        qputenv("XDG_CURRENT_DESKTOP", previousDesktop);
        TestEnvironment::TearDown();
    }

    FakeGlobalShortcuts grabs;
    QByteArray previousDesktop;
};

// Each row is one test of the four, or the boundary of one (rows need the exact modifiers).
TEST_F(HotkeyConflictsTest, TheFirstTestThatFindsAConflictGivesTheSentence) {
    struct Row {
        const char* shortcut;
        const char* desktop;
        std::optional<QString> sentence;
    };
    grabs.takenElsewhere = {shortcut("Super+F9"), shortcut("Alt+space")};
    HotkeyConflicts::setOwnActions({{QStringLiteral("Quit Corvalen"), shortcut("Ctrl+q")}});
    const std::vector<Row> rows{
        {"Alt+space", "openbox",
         QStringLiteral("Most desktops open the window menu with Alt+Space (KDE Plasma opens KRunner) — "
                        "expect a fight.")},
        {"Ctrl+Alt+F3", "openbox", QStringLiteral("Ctrl+Alt+F1 to F12 switch to the text consoles.")},
        {"Shift+Ctrl+Alt+F3", "openbox", std::nullopt},
        {"Alt+F4", "openbox", QStringLiteral("Alt+F4 closes the active window.")},
        {"Shift+Caps_Lock", "openbox",
         QStringLiteral("Lock keys can’t be shortcuts — pressing one changes the keyboard’s state.")},
        {"Super+l", "ubuntu:GNOME",
         QStringLiteral(
             "GNOME already uses this shortcut. Pick another, or change it in the system settings → "
             "Keyboard → Keyboard Shortcuts.")},
        {"Super+l", "openbox", std::nullopt},
        {"Ctrl+Alt+l", "XFCE",
         QStringLiteral(
             "Xfce already uses this shortcut. Pick another, or change it in the system settings → "
             "Keyboard → Keyboard Shortcuts.")},
        {"Ctrl+q", "openbox", QStringLiteral("Corvalen’s own “Quit Corvalen” menu item uses this shortcut.")},
        {"Ctrl+Shift+q", "openbox", std::nullopt},
        {"Super+F9", "openbox", claimed},
        {"Super+F10", "openbox", std::nullopt},
    };
    for (const Row& row : rows) {
        qputenv("XDG_CURRENT_DESKTOP", row.desktop);
        EXPECT_EQ(HotkeyConflicts::check(shortcut(row.shortcut)), row.sentence)
            << row.shortcut << " on " << row.desktop;
    }
}

TEST_F(HotkeyConflictsTest, AFreeShortcutIsProbedAndFoundFree) {
    EXPECT_EQ(HotkeyConflicts::check(shortcut("Super+F10")), std::nullopt);
    ASSERT_EQ(grabs.probed.size(), 1u);
    EXPECT_EQ(grabs.probed.front(), shortcut("Super+F10"));
}

// A probe of our own shortcut would replace our grab and then drop it, so ours are not probed;
// their own grab's result says whether someone else was first.
TEST_F(HotkeyConflictsTest, OurOwnShortcutsReportTheirOwnGrab) {
    EXPECT_EQ(HotkeyConflicts::check(shortcut("Ctrl+Alt+s")), std::nullopt) << "held by us, nobody else";
    EXPECT_TRUE(grabs.probed.empty());

    grabs.takenElsewhere = {shortcut("Super+F9")};
    HotkeyRecorder::shared().setShortcut(ShortcutName::pushToTalk, shortcut("Super+F9"));
    EXPECT_EQ(HotkeyConflicts::check(shortcut("Super+F9")), claimed)
        << "the window manager held the toggle first";
    EXPECT_TRUE(grabs.probed.empty());
}
