#include "Platform/KwinEavesdrops.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QList>

namespace {

QString userConfigFolder() {
    const QString configured = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!configured.isEmpty() && QDir::isAbsolutePath(configured))
        return configured;
    return QDir::homePath() + QStringLiteral("/.config");
}

QStringList systemConfigFolders() {
    QStringList folders;
    for (const QString& folder :
         qEnvironmentVariable("XDG_CONFIG_DIRS").split(QLatin1Char(':'), Qt::SkipEmptyParts))
        if (QDir::isAbsolutePath(folder))
            folders << folder;
    if (folders.isEmpty())
        folders << QStringLiteral("/etc/xdg");
    return folders;
}

std::optional<KwinEavesdrops::Mode> readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return KwinEavesdrops::parse(file.readAll());
}

} // namespace

KwinEavesdrops::KwinEavesdrops(QObject* parent)
    : QObject(parent), m_userFile(userConfigFolder() + QStringLiteral("/kwinrc")) {
    m_watcher = new QFileSystemWatcher(this);
    // KConfig replaces the file by renaming a new one over it, which ends a watch on the file
    // itself; the folder's watch sees the rename.
    const QString folder = QFileInfo(m_userFile).absolutePath();
    if (QFileInfo::exists(folder))
        m_watcher->addPath(folder);
    if (QFileInfo::exists(m_userFile))
        m_watcher->addPath(m_userFile);
    connect(m_watcher, &QFileSystemWatcher::fileChanged, this, &KwinEavesdrops::reload);
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, &KwinEavesdrops::reload);
    reload();
}

KwinEavesdrops::~KwinEavesdrops() = default;

std::optional<KwinEavesdrops::Mode> KwinEavesdrops::parse(const QByteArray& kwinrc) {
    std::optional<Mode> found;
    bool inGroup = false;
    for (const QByteArray& rawLine : kwinrc.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        if (line.startsWith('[')) {
            inGroup = line == "[Xwayland]";
            continue;
        }
        if (!inGroup)
            continue;
        const qsizetype equals = line.indexOf('=');
        if (equals < 0)
            continue;
        QByteArray key = line.left(equals).trimmed();
        // "Key[$i]" marks an entry the user may not change; it still holds the value.
        if (const qsizetype bracket = key.indexOf('['); bracket >= 0)
            key = key.left(bracket);
        if (key != "XwaylandEavesdrops")
            continue;
        const QString value = QString::fromUtf8(line.mid(equals + 1).trimmed());
        static const QList<std::pair<QString, Mode>> names{
            {QStringLiteral("None"), Mode::none},
            {QStringLiteral("Modifiers"), Mode::modifiers},
            {QStringLiteral("Combinations"), Mode::combinations},
            {QStringLiteral("All"), Mode::all},
        };
        std::optional<Mode> mode;
        for (const auto& [name, named] : names)
            if (value.compare(name, Qt::CaseInsensitive) == 0)
                mode = named;
        bool isNumber = false;
        const int number = value.toInt(&isNumber);
        if (!mode && isNumber && number >= 0 && number < int(names.size()))
            mode = names[number].second;
        // A later line wins, as in KConfig; a value KWin cannot read leaves its default.
        found = mode.value_or(Mode::none);
    }
    return found;
}

void KwinEavesdrops::reload() {
    // A file made after we started (the first change in System Settings) is watched from then on.
    if (QFileInfo::exists(m_userFile) && !m_watcher->files().contains(m_userFile))
        m_watcher->addPath(m_userFile);
    std::optional<Mode> mode = readFile(m_userFile);
    for (const QString& folder : systemConfigFolders()) {
        if (mode)
            break;
        mode = readFile(folder + QStringLiteral("/kwinrc"));
    }
    const Mode now = mode.value_or(Mode::none);
    if (now == m_mode)
        return;
    m_mode = now;
    Q_EMIT changed();
}
