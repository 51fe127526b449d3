#include "Platform/Shortcut.h"
#include "Harness/TestEnvironment.h"
#include "Platform/KeyInjector.h"

#include <gtest/gtest.h>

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

TEST_F(ShortcutTest, TerminalsGetTheirOwnPasteAndCopyChords) {
    struct Row {
        const char* instance;
        const char* windowClass;
        KeyChord paste;
        KeyChord copy;
    };
    for (const Row& row :
         {Row{"xterm", "XTerm", KeyChord::shiftInsert, KeyChord::controlShiftC},
          Row{"urxvt", "URxvt", KeyChord::shiftInsert, KeyChord::controlShiftC},
          Row{"gnome-terminal-server", "Gnome-terminal", KeyChord::controlShiftV, KeyChord::controlShiftC},
          Row{"konsole", "konsole", KeyChord::controlShiftV, KeyChord::controlShiftC},
          Row{"Alacritty", "Alacritty", KeyChord::controlShiftV, KeyChord::controlShiftC},
          Row{"kitty", "kitty", KeyChord::controlShiftV, KeyChord::controlShiftC},
          Row{"Navigator", "firefox", KeyChord::controlV, KeyChord::controlC},
          Row{"", "", KeyChord::controlV, KeyChord::controlC}}) {
        EXPECT_EQ(pasteChordForWindowClass(QLatin1String(row.instance), QLatin1String(row.windowClass)),
                  row.paste)
            << row.windowClass;
        EXPECT_EQ(copyChordForWindowClass(QLatin1String(row.instance), QLatin1String(row.windowClass)),
                  row.copy)
            << row.windowClass;
    }
}
