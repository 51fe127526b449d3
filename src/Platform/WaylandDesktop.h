#pragma once

#include <QString>
#include <functional>

// Which desktop a Wayland session belongs to, for what each of them lets a program do: GNOME
// (mutter: no protocols for keys or the clipboard, but an X11 owner's clipboard becomes the
// Wayland one whatever the focus), KDE (KWin: data control, and Xwayland fed with the keys the
// user allows), or another compositor, judged by the protocols it offers.
enum class WaylandDesktop { gnome, kde, other };

// From XDG_CURRENT_DESKTOP's entries first (a colon-separated list, as "ubuntu:GNOME"); when it
// names neither desktop, from the globals the compositor offers (`offers` answers for one
// interface name).
WaylandDesktop detectWaylandDesktop(const QString& currentDesktop,
                                    const std::function<bool(const char*)>& offers);
