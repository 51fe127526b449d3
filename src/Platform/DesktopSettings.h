#pragma once

// Pages of the desktop's own settings program.
namespace DesktopSettings {

// Opens the running desktop's sound settings (by XDG_CURRENT_DESKTOP), else pavucontrol.
// False when none of them is installed; nothing is shown then.
bool openSoundSettings();

// Opens where the running desktop lets programs have keys: KDE's Legacy X11 App Support page
// (kcm_kwinxwayland, through kcmshell5, else systemsettings), GNOME's keyboard settings, where
// custom shortcuts live. False on other desktops, or when the program is not installed.
bool openKeyboardSettings();

} // namespace DesktopSettings
