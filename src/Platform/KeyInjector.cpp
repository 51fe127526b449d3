#include "Platform/KeyInjector.h"

#include <QStringList>
#include <array>

namespace {

// WM_CLASS names of terminal emulators, compared in lower case with the instance or the class.
constexpr std::array<const char*, 24> terminalClasses{"gnome-terminal",
                                                      "gnome-terminal-server",
                                                      "konsole",
                                                      "alacritty",
                                                      "kitty",
                                                      "xfce4-terminal",
                                                      "mate-terminal",
                                                      "tilix",
                                                      "terminator",
                                                      "lxterminal",
                                                      "qterminal",
                                                      "terminology",
                                                      "guake",
                                                      "tilda",
                                                      "sakura",
                                                      "st",
                                                      "st-256color",
                                                      "foot",
                                                      "wezterm",
                                                      "org.wezfurlong.wezterm",
                                                      "yakuake",
                                                      "cool-retro-term",
                                                      "kgx",
                                                      "deepin-terminal"};

constexpr std::array<const char*, 5> selectionTerminals{"xterm", "uxterm", "urxvt", "rxvt", "rxvt-unicode"};

template <std::size_t N>
bool matches(const std::array<const char*, N>& table, const QString& instance, const QString& windowClass) {
    for (const char* name : table) {
        if (instance.compare(QLatin1String(name), Qt::CaseInsensitive) == 0 ||
            windowClass.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

KeyChord pasteChordForWindowClass(const QString& instance, const QString& windowClass) {
    if (matches(selectionTerminals, instance, windowClass))
        return KeyChord::shiftInsert;
    if (matches(terminalClasses, instance, windowClass))
        return KeyChord::controlShiftV;
    return KeyChord::controlV;
}

KeyChord copyChordForWindowClass(const QString& instance, const QString& windowClass) {
    if (matches(selectionTerminals, instance, windowClass) || matches(terminalClasses, instance, windowClass))
        return KeyChord::controlShiftC;
    return KeyChord::controlC;
}
