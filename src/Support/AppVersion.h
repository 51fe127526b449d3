#pragma once

#include <QString>

// The running version as the windows show it: the application's version ("1.0" when none is
// set) and the build number fixed at configure time ("?" when nobody numbered the build).
namespace AppVersion {

QString shortVersion();
QString buildNumber();
// "2.3 (41)": the version and the build in parentheses; empty parts take the defaults.
QString text(const QString& shortVersion, const QString& build);
// "Corvalen 2.3 (41)" for the running program.
QString line();

} // namespace AppVersion
