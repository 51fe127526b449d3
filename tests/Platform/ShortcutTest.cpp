#include "Platform/Shortcut.h"
#include "Harness/TestEnvironment.h"
#include "Platform/KeyInjector.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

class ShortcutTest : public TestEnvironment {};

TEST_F(ShortcutTest, TextsReadAndWriteBackInOneForm) {
    struct Row {
        const char* text;
        std::optional<QString> stored; // none: not a shortcut
        QString display;
    };
    const std::vector<Row> rows{
        {"Ctrl+Alt+space", QStringLiteral("Ctrl+Alt+space"), QStringLiteral("Ctrl+Alt+Space")},
        {"alt+SPACE", QStringLiteral("Alt+space"), QStringLiteral("Alt+Space")},
        {"Super+Shift+Control+Alt+S", QStringLiteral("Ctrl+Alt+Shift+Super+s"),
         QStringLiteral("Ctrl+Alt+Shift+Super+S")},
        {"Meta+F9", QStringLiteral("Super+F9"), QStringLiteral("Super+F9")},
        {"Escape", QStringLiteral("Escape"), QStringLiteral("Escape")},
        {"Ctrl+plus", QStringLiteral("Ctrl+plus"), QStringLiteral("Ctrl+Plus")},
        {"Caps_Lock", QStringLiteral("Caps_Lock"), QStringLiteral("Caps_Lock")},
        {"", std::nullopt, {}},
        {"Ctrl+", std::nullopt, {}},
        {"Ctrl+Ctrl+a", std::nullopt, {}},
        {"Hyper+a", std::nullopt, {}},
        {"Ctrl+Alt_L", std::nullopt, {}},
        {"Shift+ISO_Level3_Shift", std::nullopt, {}},
        {"Ctrl+NoSuchKey", std::nullopt, {}},
    };
    for (const Row& row : rows) {
        const std::optional<Shortcut> shortcut = Shortcut::fromText(QLatin1String(row.text));
        ASSERT_EQ(shortcut.has_value(), row.stored.has_value()) << row.text;
        if (!shortcut)
            continue;
        EXPECT_EQ(shortcut->text(), *row.stored) << row.text;
        EXPECT_EQ(shortcut->displayText(), row.display) << row.text;
        EXPECT_EQ(Shortcut::fromText(shortcut->text()), shortcut) << row.text << " reads back equal";
    }
}

// What a desktop's shortcut dialog reports it bound, in its own words, as our shortcuts.
TEST_F(ShortcutTest, TriggerDescriptionsReadAsTheShortcutsTheyName) {
    struct Row {
        const char* description;
        std::vector<const char*> shortcuts; // stored forms
    };
    const std::vector<Row> rows{
        {"CTRL+ALT+space", {"Ctrl+Alt+space"}},
        {"LOGO+d", {"Super+d"}},
        {"Meta+D", {"Super+d"}},
        {"Ctrl+Alt+Space", {"Ctrl+Alt+space"}},
        {"NUM+SHIFT+F5", {"Shift+F5"}},
        {"Meta+D, Ctrl+Alt+S", {"Super+d", "Ctrl+Alt+s"}},
        {"Meta+D, Meta+d", {"Super+d"}},
        {"LOGO+NoSuchKey, ALT+q", {"Alt+q"}},
        {"", {}},
        {"Press any key", {}},
        {"LOGO+Alt_L", {}},
    };
    for (const Row& row : rows) {
        std::vector<Shortcut> expected;
        for (const char* text : row.shortcuts)
            expected.push_back(*Shortcut::fromText(QLatin1String(text)));
        EXPECT_EQ(Shortcut::fromTriggerDescription(QLatin1String(row.description)), expected)
            << row.description;
    }
}

// Instance and class as the programs set them on X11 (and XWayland), in any case.
TEST_F(ShortcutTest, ARecorderKeepsChordsAndLoneFunctionKeysOnly) {
    using namespace KeyModifier;
    struct Row {
        const char* name;
        std::uint32_t keysym;
        KeyModifiers modifiers;
        std::optional<QString> stored; // none: the recorder keeps listening
    };
    const Row rows[] = {
        {"Ctrl with a letter, taken in lower case", XKB_KEY_K, KeyModifiers(control | shift),
         QStringLiteral("Ctrl+Shift+k")},
        {"Alt with space", XKB_KEY_space, alt, QStringLiteral("Alt+space")},
        {"Super with a function key", XKB_KEY_F9, super, QStringLiteral("Super+F9")},
        {"a function key alone", XKB_KEY_F24, none, QStringLiteral("F24")},
        {"a function key with Shift only", XKB_KEY_F5, shift, std::nullopt},
        {"a letter alone", XKB_KEY_a, none, std::nullopt},
        {"a letter with Shift only", XKB_KEY_a, shift, std::nullopt},
        {"a modifier on its way to a chord", XKB_KEY_Control_L, control, std::nullopt},
        {"AltGr", XKB_KEY_ISO_Level3_Shift, alt, std::nullopt},
        {"no symbol", XKB_KEY_NoSymbol, control, std::nullopt},
    };
    for (const Row& row : rows) {
        const std::optional<Shortcut> recorded = Shortcut::recorded(row.keysym, row.modifiers);
        EXPECT_EQ(recorded ? std::optional(recorded->text()) : std::nullopt, row.stored) << row.name;
    }
}

TEST_F(ShortcutTest, TerminalsGetTheirOwnPasteAndCopyChords) {
    struct Row {
        const char* instance;
        const char* windowClass;
        KeyChord paste;
        KeyChord copy;
    };
    constexpr KeyChord shiftV = KeyChord::controlShiftV, shiftC = KeyChord::controlShiftC;
    const std::vector<Row> rows{
        {"xterm", "XTerm", KeyChord::shiftInsert, shiftC},
        {"uxterm", "UXTerm", KeyChord::shiftInsert, shiftC},
        {"urxvt", "URxvt", KeyChord::shiftInsert, shiftC},
        {"org.gnome.Ptyxis", "org.gnome.Ptyxis", shiftV, shiftC},
        {"ptyxis", "Ptyxis", shiftV, shiftC},
        {"ghostty", "com.mitchellh.ghostty", shiftV, shiftC},
        {"Alacritty", "Alacritty", shiftV, shiftC},
        {"foot", "foot", shiftV, shiftC},
        {"footclient", "footclient", shiftV, shiftC},
        {"wezterm-gui", "org.wezfurlong.wezterm", shiftV, shiftC},
        {"tilix", "Tilix", shiftV, shiftC},
        {"com.gexperts.Tilix", "com.gexperts.Tilix", shiftV, shiftC},
        {"terminator", "Terminator", shiftV, shiftC},
        {"kitty", "kitty", shiftV, shiftC},
        {"konsole", "konsole", shiftV, shiftC},
        {"org.kde.konsole", "org.kde.konsole", shiftV, shiftC},
        {"gnome-terminal-server", "Gnome-terminal", shiftV, shiftC},
        {"org.gnome.Terminal", "org.gnome.Terminal", shiftV, shiftC},
        {"org.gnome.Console", "org.gnome.Console", shiftV, shiftC},
        {"xfce4-terminal", "Xfce4-terminal", shiftV, shiftC},
        {"io.elementary.terminal", "Io.elementary.terminal", shiftV, shiftC},
        {"KITTY", "", shiftV, shiftC},
        {"", "ALACRITTY", shiftV, shiftC},
        // An editor's terminal window that says so in its class; the editor's own window does not.
        {"nvim", "nvim-terminal", shiftV, shiftC},
        {"emacs", "Emacs", KeyChord::controlV, KeyChord::controlC},
        {"code", "Code", KeyChord::controlV, KeyChord::controlC},
        {"Navigator", "firefox", KeyChord::controlV, KeyChord::controlC},
        {"libreoffice", "libreoffice-writer", KeyChord::controlV, KeyChord::controlC},
        {"determination", "Determination", KeyChord::controlV, KeyChord::controlC},
        {"", "", KeyChord::controlV, KeyChord::controlC},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(pasteChordForWindowClass(QLatin1String(row.instance), QLatin1String(row.windowClass)),
                  row.paste)
            << row.instance << " / " << row.windowClass;
        EXPECT_EQ(copyChordForWindowClass(QLatin1String(row.instance), QLatin1String(row.windowClass)),
                  row.copy)
            << row.instance << " / " << row.windowClass;
    }
}
