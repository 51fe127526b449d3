#include "Platform/DesktopSettings.h"

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <array>

namespace {

struct SettingsProgram {
    const char* desktop; // an entry of XDG_CURRENT_DESKTOP
    const char* program;
    const char* argument; // may be empty
};

constexpr std::array<SettingsProgram, 8> soundSettings{{
    {"GNOME", "gnome-control-center", "sound"},
    {"Unity", "gnome-control-center", "sound"},
    {"Budgie", "gnome-control-center", "sound"},
    {"KDE", "systemsettings", "kcm_pulseaudio"},
    {"X-Cinnamon", "cinnamon-settings", "sound"},
    {"MATE", "mate-volume-control", ""},
    {"XFCE", "pavucontrol", ""},
    {"LXQt", "pavucontrol-qt", ""},
}};

bool start(const char* program, const char* argument) {
    const QString path = QStandardPaths::findExecutable(QString::fromLatin1(program));
    if (path.isEmpty())
        return false;
    QStringList arguments;
    if (*argument)
        arguments << QString::fromLatin1(argument);
    return QProcess::startDetached(path, arguments);
}

QStringList currentDesktops() {
    return qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'), Qt::SkipEmptyParts);
}

constexpr std::array<SettingsProgram, 3> keyboardSettings{{
    {"KDE", "kcmshell5", "kcm_kwinxwayland"},
    {"KDE", "systemsettings", "kcm_kwinxwayland"},
    {"GNOME", "gnome-control-center", "keyboard"},
}};

} // namespace

bool DesktopSettings::openSoundSettings() {
    const QStringList desktops = currentDesktops();
    for (const QString& desktop : desktops) {
        for (const SettingsProgram& entry : soundSettings) {
            if (desktop.compare(QLatin1String(entry.desktop), Qt::CaseInsensitive) == 0 &&
                start(entry.program, entry.argument))
                return true;
        }
    }
    return start("pavucontrol", "");
}

bool DesktopSettings::openKeyboardSettings() {
    for (const QString& desktop : currentDesktops()) {
        for (const SettingsProgram& entry : keyboardSettings) {
            if (desktop.compare(QLatin1String(entry.desktop), Qt::CaseInsensitive) == 0 &&
                start(entry.program, entry.argument))
                return true;
        }
    }
    return false;
}
