#pragma once

#include "Support/Result.h"

#include <QString>
#include <filesystem>
#include <vector>

// Launch at login through an XDG autostart entry: "com.ostrevan.corvalen.desktop" in the user's
// "$XDG_CONFIG_HOME/autostart", which starts the program with "--login-item". Only the Settings
// switch writes it; the rest of the time it is only read, since the user (or the desktop's own
// startup settings) may change it at any time. Main thread.
namespace LoginItem {

inline constexpr char fileName[] = "com.ostrevan.corvalen.desktop";

// "$XDG_CONFIG_HOME/autostart" (default "~/.config/autostart").
std::filesystem::path userFolder();
// The user's folder first, then "autostart" in each folder of "$XDG_CONFIG_DIRS" (default
// "/etc/xdg"): the order in which the desktop looks for the entry.
std::vector<std::filesystem::path> searchFolders();

// The program as one argument of a desktop entry's Exec key: in double quotes, with '"', '`',
// '$' and '\' escaped by a backslash, every backslash then doubled (the value's own escaping),
// and '%' written "%%" (field codes).
QString quotedProgram(const QString& program);
// The whole entry that starts the program at login.
QByteArray entry(const QString& program);

// Whether the desktop will start us at login: the first entry of our name along searchFolders()
// says neither "Hidden=true" nor "X-GNOME-Autostart-enabled=false". False when there is none.
bool isEnabled();
// On: writes our entry for the program, atomically (replacing a disabled one of ours). Off:
// removes our entry, and when an entry of the same name still starts us from a system folder,
// writes one that hides it. Fails when the folder or file cannot be written; nothing else is
// changed then.
Result<void> setEnabled(bool enabled, const QString& program);

} // namespace LoginItem
