#include "Platform/WaylandDesktop.h"

#include <QStringList>

WaylandDesktop detectWaylandDesktop(const QString& currentDesktop,
                                    const std::function<bool(const char*)>& offers) {
    for (const QString& entry : currentDesktop.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QString name = entry.trimmed();
        if (name.compare(QLatin1String("GNOME"), Qt::CaseInsensitive) == 0 ||
            name.compare(QLatin1String("GNOME-Classic"), Qt::CaseInsensitive) == 0)
            return WaylandDesktop::gnome;
        if (name.compare(QLatin1String("KDE"), Qt::CaseInsensitive) == 0)
            return WaylandDesktop::kde;
    }
    // A session started by hand often lacks the variable; the compositors' private globals
    // still tell them apart.
    if (offers("gtk_shell1"))
        return WaylandDesktop::gnome;
    // (wlroots offers KDE's server-side decoration protocol too, so that one tells nothing.)
    if (offers("org_kde_kwin_fake_input") || offers("org_kde_plasma_shell"))
        return WaylandDesktop::kde;
    return WaylandDesktop::other;
}
