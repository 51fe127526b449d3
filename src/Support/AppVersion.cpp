#include "Support/AppVersion.h"

#include "BuildInfo.h"

#include <QCoreApplication>

namespace AppVersion {

QString shortVersion() {
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("1.0") : version;
}

QString buildNumber() {
    return QStringLiteral(CORVALEN_BUILD);
}

QString text(const QString& shortVersion, const QString& build) {
    return QStringLiteral("%1 (%2)").arg(shortVersion.isEmpty() ? QStringLiteral("1.0") : shortVersion,
                                         build.isEmpty() ? QStringLiteral("1") : build);
}

QString line() {
    return QStringLiteral("Corvalen ") + text(shortVersion(), buildNumber());
}

} // namespace AppVersion
