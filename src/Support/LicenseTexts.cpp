#include "Support/LicenseTexts.h"

#include "BuildInfo.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace {

const QStringList& textFilter() {
    static const QStringList filter{QStringLiteral("*.txt")};
    return filter;
}

bool holdsTexts(const QString& path) {
    return !QDir(path).entryList(textFilter(), QDir::Files).isEmpty();
}

} // namespace

std::optional<QString> LicenseTexts::folder(const QString& programFolder) {
    const QString installed = QDir::cleanPath(programFolder + QStringLiteral("/../share/doc/corvalen"));
    if (holdsTexts(installed))
        return installed;
    // A development build runs from its build folder, where nothing is installed yet; only such
    // a build looks at the folder it was built in.
    if (QLatin1String(CORVALEN_INSTALL_KIND) == QLatin1String("development")) {
        const QString built = QStringLiteral(CORVALEN_BUILD_LICENSE_DIR);
        if (holdsTexts(built))
            return built;
    }
    return std::nullopt;
}

std::optional<QString> LicenseTexts::folder() {
    return folder(QCoreApplication::applicationDirPath());
}

QString LicenseTexts::combined(const QString& folder) {
    QString out;
    const QDir dir(folder);
    for (const QString& name : dir.entryList(textFilter(), QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        if (!out.isEmpty())
            out += QLatin1Char('\n');
        out += QStringLiteral("==== %1 ====\n\n").arg(name) + QString::fromUtf8(file.readAll());
    }
    return out;
}
