#pragma once

// Pages of the desktop's own settings program.
namespace DesktopSettings {

// Opens the running desktop's sound settings (by XDG_CURRENT_DESKTOP), else pavucontrol.
// False when none of them is installed; nothing is shown then.
bool openSoundSettings();

} // namespace DesktopSettings
