#include "Engine/HotkeyConflicts.h"

#include "Engine/HotkeyRecorder.h"
#include "Platform/GlobalShortcuts.h"

#include <QStringList>
#include <array>

namespace {

struct KnownShortcut {
    const char* shortcut; // as Shortcut::fromText reads it
    bool anyModifiers;    // the key conflicts whatever modifiers come with it
    const char* message;
};

// In order; the first equal row wins.
constexpr std::array<KnownShortcut, 22> known{{
    {"Alt+space", false,
     "Most desktops open the window menu with Alt+Space (KDE Plasma opens KRunner) — expect a fight."},
    {"Super+space", false, "GNOME and KDE Plasma use Super+Space to switch input sources."},
    {"Ctrl+space", false, "Input methods (IBus, Fcitx) use Ctrl+Space to switch input sources."},
    {"Alt+Tab", false, "Alt+Tab is the desktop’s window switcher."},
    {"Alt+F2", false, "Alt+F2 opens the desktop’s run dialog."},
    {"Alt+F4", false, "Alt+F4 closes the active window."},
    {"Ctrl+Alt+t", false, "Ctrl+Alt+T opens a terminal on most desktops."},
    {"Caps_Lock", true, "Lock keys can’t be shortcuts — pressing one changes the keyboard’s state."},
    {"Num_Lock", true, "Lock keys can’t be shortcuts — pressing one changes the keyboard’s state."},
    {"Scroll_Lock", true, "Lock keys can’t be shortcuts — pressing one changes the keyboard’s state."},
    {"Ctrl+Alt+F1", false, "Ctrl+Alt+F1 to F12 switch to the text consoles."},
    {"Ctrl+Alt+F2", false, "Ctrl+Alt+F1 to F12 switch to the text consoles."},
    {"Ctrl+Alt+F3", false, "Ctrl+Alt+F1 to F12 switch to the text consoles."},
    {"Ctrl+Alt+F4", false, "Ctrl+Alt+F1 to F12 switch to the text consoles."},
    {"Ctrl+Alt+F5", false, "Ctrl+Alt+F1 to F12 switch to the text consoles."},
    {"Ctrl+Alt+F6", false, "Ctrl+Alt+F1 to F12 switch to the text consoles."},
    {"Ctrl+Alt+F7", false, "Ctrl+Alt+F1 to F12 switch to the text consoles."},
    {"Ctrl+Alt+F8", false, "Ctrl+Alt+F1 to F12 switch to the text consoles."},
    {"Ctrl+Alt+F9", false, "Ctrl+Alt+F1 to F12 switch to the text consoles."},
    {"Ctrl+Alt+F10", false, "Ctrl+Alt+F1 to F12 switch to the text consoles."},
    {"Ctrl+Alt+F11", false, "Ctrl+Alt+F1 to F12 switch to the text consoles."},
    {"Ctrl+Alt+F12", false, "Ctrl+Alt+F1 to F12 switch to the text consoles."},
}};

struct DesktopDefaults {
    const char* desktop; // an entry of XDG_CURRENT_DESKTOP
    const char* name;    // as the sentence names it
    std::array<const char*, 12> shortcuts;
};

// Defaults each desktop ships with, beyond the well-known table.
constexpr std::array<DesktopDefaults, 5> desktopDefaults{{
    {"GNOME",
     "GNOME",
     {"Super+a", "Super+l", "Super+d", "Super+v", "Super+Tab", "Super+h", "Super+Up", "Super+Down", "Alt+F1",
      "Alt+F7", "Alt+F8", "Ctrl+Alt+Delete"}},
    {"KDE",
     "KDE Plasma",
     {"Super+l", "Ctrl+Alt+l", "Super+d", "Super+v", "Super+w", "Super+Tab", "Alt+F1", "Alt+F3", "Ctrl+F1",
      "Ctrl+F2", "Ctrl+Alt+Delete", "Super+e"}},
    {"XFCE",
     "Xfce",
     {"Ctrl+Alt+l", "Ctrl+Alt+d", "Ctrl+Alt+Delete", "Ctrl+Alt+Escape", "Alt+F1", "Alt+F3", "Alt+F6",
      "Alt+F7", "Alt+F8", "Ctrl+Alt+Left", "Ctrl+Alt+Right", "Super+e"}},
    {"X-Cinnamon",
     "Cinnamon",
     {"Ctrl+Alt+l", "Super+d", "Super+l", "Ctrl+Alt+Delete", "Ctrl+Alt+Up", "Ctrl+Alt+Down", "Ctrl+Alt+Left",
      "Ctrl+Alt+Right", "Alt+F1", "Alt+F7", "Alt+F8", "Super+e"}},
    {"MATE",
     "MATE",
     {"Ctrl+Alt+l", "Ctrl+Alt+d", "Ctrl+Alt+Delete", "Alt+F1", "Alt+F7", "Alt+F8", "Alt+F10", "Ctrl+Alt+Left",
      "Ctrl+Alt+Right", "Ctrl+Alt+Up", "Ctrl+Alt+Down", "Super+e"}},
}};

std::vector<HotkeyConflicts::OwnAction>& ownActions() {
    static std::vector<HotkeyConflicts::OwnAction> actions;
    return actions;
}

std::optional<QString> knownConflict(const Shortcut& shortcut) {
    for (const KnownShortcut& row : known) {
        const std::optional<Shortcut> rowShortcut = Shortcut::fromText(QLatin1String(row.shortcut));
        const bool equal = rowShortcut && (row.anyModifiers ? rowShortcut->keysym == shortcut.keysym
                                                            : *rowShortcut == shortcut);
        if (equal)
            return QString::fromUtf8(row.message);
    }
    return std::nullopt;
}

std::optional<QString> desktopConflict(const Shortcut& shortcut) {
    const QStringList desktops =
        qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString& desktop : desktops) {
        for (const DesktopDefaults& defaults : desktopDefaults) {
            if (desktop.compare(QLatin1String(defaults.desktop), Qt::CaseInsensitive) != 0)
                continue;
            for (const char* text : defaults.shortcuts) {
                if (Shortcut::fromText(QLatin1String(text)) == shortcut)
                    return QStringLiteral(
                               "%1 already uses this shortcut. Pick another, or change it in the system "
                               "settings → Keyboard → Keyboard Shortcuts.")
                        .arg(QLatin1String(defaults.name));
            }
        }
    }
    return std::nullopt;
}

std::optional<QString> ownActionConflict(const Shortcut& shortcut) {
    for (const HotkeyConflicts::OwnAction& action : ownActions()) {
        if (action.shortcut == shortcut)
            return QStringLiteral("Corvalen’s own “%1” menu item uses this shortcut.").arg(action.title);
    }
    return std::nullopt;
}

const QString claimedElsewhere = QStringLiteral("Another app has already claimed this shortcut system-wide.");

std::optional<QString> grabConflict(const Shortcut& shortcut) {
    HotkeyRecorder& recorder = HotkeyRecorder::shared();
    // Our own shortcuts cannot be probed (the trial would replace our grab); their own grab
    // says whether another program was there first.
    for (ShortcutName name : {ShortcutName::pushToTalk, ShortcutName::readAloud}) {
        if (recorder.shortcut(name) == shortcut) {
            if (recorder.globalShortcuts() && !recorder.isGrabbed(name) && !recorder.isCapturing())
                return claimedElsewhere;
            return std::nullopt;
        }
    }
    GlobalShortcuts* shortcuts = recorder.globalShortcuts();
    if (shortcuts && shortcuts->isTakenElsewhere(shortcut))
        return claimedElsewhere;
    return std::nullopt;
}

} // namespace

std::optional<QString> HotkeyConflicts::check(const Shortcut& shortcut) {
    if (auto sentence = knownConflict(shortcut))
        return sentence;
    if (auto sentence = desktopConflict(shortcut))
        return sentence;
    if (auto sentence = ownActionConflict(shortcut))
        return sentence;
    return grabConflict(shortcut);
}

void HotkeyConflicts::setOwnActions(std::vector<OwnAction> actions) {
    ownActions() = std::move(actions);
}
