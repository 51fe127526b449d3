#include "Platform/KeyInjector.h"

#include <QRegularExpression>
#include <QStringList>
#include <array>

namespace {

// Terminal emulators that paste with Ctrl+Shift+V, by the WM_CLASS name they set: the program's
// name, or the last part of its application id ("org.gnome.Ptyxis", "com.mitchellh.ghostty").
// A name with a part ending in "term" or "terminal" needs no entry (see namesATerminal).
constexpr std::array<const char*, 18> terminalNames{
    "alacritty", "console", "foot", "footclient",  "ghostty",    "guake",       "kgx",   "kitty", "konsole",
    "ptyxis",    "sakura",  "st",   "st-256color", "terminator", "terminology", "tilda", "tilix", "yakuake"};

// Terminals of the XTerm family: Ctrl+Shift+V means nothing to them; Shift+Insert pastes.
constexpr std::array<const char*, 6> selectionTerminals{"xterm",  "uxterm", "urxvt",
                                                        "urxvtc", "rxvt",   "rxvt-unicode"};

// The name itself and, for an application id, its last dot-separated part.
QStringList namesOf(const QString& name) {
    QStringList names{name};
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot >= 0 && dot + 1 < name.size())
        names << name.mid(dot + 1);
    return names;
}

template <std::size_t N>
bool listed(const std::array<const char*, N>& table, const QString& name) {
    for (const QString& candidate : namesOf(name)) {
        for (const char* entry : table) {
            if (candidate.compare(QLatin1String(entry), Qt::CaseInsensitive) == 0)
                return true;
        }
    }
    return false;
}

// A WM_CLASS name one of whose parts is a terminal: "Xfce4-terminal", "io.elementary.terminal",
// "cool-retro-term", "wezterm", "qterminal", and the terminal windows of editors that name
// themselves that way ("nvim-terminal").
bool namesATerminal(const QString& name) {
    static const QRegularExpression parts(QStringLiteral("[.\\-_ ]"));
    for (const QString& part : name.split(parts, Qt::SkipEmptyParts)) {
        if (part.endsWith(QLatin1String("term"), Qt::CaseInsensitive) ||
            part.endsWith(QLatin1String("terminal"), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

bool isSelectionTerminal(const QString& instance, const QString& windowClass) {
    return listed(selectionTerminals, instance) || listed(selectionTerminals, windowClass);
}

bool isTerminal(const QString& instance, const QString& windowClass) {
    return listed(terminalNames, instance) || listed(terminalNames, windowClass) ||
           namesATerminal(instance) || namesATerminal(windowClass);
}

} // namespace

KeyChord pasteChordForWindowClass(const QString& instance, const QString& windowClass) {
    if (isSelectionTerminal(instance, windowClass))
        return KeyChord::shiftInsert;
    if (isTerminal(instance, windowClass))
        return KeyChord::controlShiftV;
    return KeyChord::controlV;
}

KeyChord copyChordForWindowClass(const QString& instance, const QString& windowClass) {
    if (isSelectionTerminal(instance, windowClass) || isTerminal(instance, windowClass))
        return KeyChord::controlShiftC;
    return KeyChord::controlC;
}
