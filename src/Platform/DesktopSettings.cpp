#include "Platform/DesktopSettings.h"

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <array>

namespace {

struct SoundSettings {
    const char* desktop; // an entry of XDG_CURRENT_DESKTOP
    const char* program;
    const char* argument; // may be empty
};

constexpr std::array<SoundSettings, 8> soundSettings{{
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

} // namespace

bool DesktopSettings::openSoundSettings() {
    const QStringList desktops =
        qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString& desktop : desktops) {
        for (const SoundSettings& entry : soundSettings) {
            if (desktop.compare(QLatin1String(entry.desktop), Qt::CaseInsensitive) == 0 &&
                start(entry.program, entry.argument))
                return true;
        }
    }
    return start("pavucontrol", "");
}
