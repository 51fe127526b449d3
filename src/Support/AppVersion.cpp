#include "Support/AppVersion.h"

#include <QCoreApplication>

namespace AppVersion {

QString shortVersion() {
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("1.0") : version;
}

QString buildNumber() {
    const QString build = QStringLiteral(CORVALEN_BUILD_NUMBER);
    return build.isEmpty() ? QStringLiteral("1") : build;
}

QString text(const QString& shortVersion, const QString& build) {
    return QStringLiteral("%1 (%2)").arg(shortVersion.isEmpty() ? QStringLiteral("1.0") : shortVersion,
                                         build.isEmpty() ? QStringLiteral("1") : build);
}

QString line() {
    return QStringLiteral("Corvalen ") + text(shortVersion(), buildNumber());
}

} // namespace AppVersion
