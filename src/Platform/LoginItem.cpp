#include "Platform/LoginItem.h"

#include "Support/AtomicFile.h"

#include <QFile>
#include <QStringList>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace {

fs::path homeFolder() {
    const char* home = std::getenv("HOME");
    return home && *home ? fs::path(home) : fs::path("/");
}

// The desktop's rule for an XDG variable: set, absolute and not empty, else the default.
fs::path xdgConfigHome() {
    const char* value = std::getenv("XDG_CONFIG_HOME");
    if (value && *value == '/')
        return value;
    return homeFolder() / ".config";
}

std::vector<fs::path> xdgConfigDirs() {
    const char* value = std::getenv("XDG_CONFIG_DIRS");
    const QString list = value && *value ? QString::fromLocal8Bit(value) : QStringLiteral("/etc/xdg");
    std::vector<fs::path> folders;
    for (const QString& folder : list.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        if (folder.startsWith(QLatin1Char('/')))
            folders.emplace_back(folder.toStdString());
    return folders;
}

struct EntryState {
    bool exists = false;
    bool startsAtLogin = false;
};

// Reads the keys of the "[Desktop Entry]" group only: other groups (actions) may repeat key
// names with other meanings.
EntryState readEntry(const fs::path& path) {
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    EntryState state{true, true};
    bool inMainGroup = false;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray& raw : lines) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('[')) {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup || line.startsWith('#'))
            continue;
        const qsizetype equals = line.indexOf('=');
        if (equals < 0)
            continue;
        const QByteArray key = line.left(equals).trimmed();
        const QByteArray value = line.mid(equals + 1).trimmed();
        if (key == "Hidden" && value == "true")
            state.startsAtLogin = false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false")
            state.startsAtLogin = false;
    }
    return state;
}

CorvalenError writeFailure(const std::string& what) {
    return CorvalenError{0, "Launch at login could not be changed: " + what};
}

} // namespace

namespace LoginItem {

fs::path userFolder() {
    return xdgConfigHome() / "autostart";
}

std::vector<fs::path> searchFolders() {
    std::vector<fs::path> folders{userFolder()};
    for (const fs::path& folder : xdgConfigDirs())
        folders.push_back(folder / "autostart");
    return folders;
}

QString quotedProgram(const QString& program) {
    QString quoted;
    for (QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    // The Exec value is a string value first: its own escaping doubles every backslash.
    quoted.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
    quoted.replace(QStringLiteral("%"), QStringLiteral("%%"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QByteArray entry(const QString& program) {
    // A line break in the path would end the key; the desktop could not run such a path anyway.
    QString exec = quotedProgram(program);
    exec.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return QByteArrayLiteral("[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Corvalen\n"
                             "Exec=") +
           exec.toUtf8() +
           QByteArrayLiteral(" --login-item\n"
                             "Terminal=false\n"
                             "X-GNOME-Autostart-enabled=true\n");
}

bool isEnabled() {
    for (const fs::path& folder : searchFolders()) {
        const EntryState state = readEntry(folder / fileName);
        if (state.exists)
            return state.startsAtLogin;
    }
    return false;
}

Result<void> setEnabled(bool enabled, const QString& program) {
    const fs::path folder = userFolder();
    const fs::path file = folder / fileName;
    std::error_code error;
    if (enabled) {
        fs::create_directories(folder, error);
        if (error)
            return writeFailure("the folder " + folder.string() + " cannot be made (" + error.message() +
                                ").");
        const QByteArray bytes = entry(program);
        return AtomicFile::write(file, std::string_view(bytes.constData(), size_t(bytes.size())));
    }

    if (fs::exists(fs::symlink_status(file))) {
        fs::remove(file, error);
        if (error)
            return writeFailure(file.string() + " cannot be removed (" + error.message() + ").");
    }
    // An entry of our name in a system folder (a package's) still starts us: a user entry that
    // says Hidden=true is how the desktop lets a user turn such an entry off.
    if (!isEnabled())
        return {};
    fs::create_directories(folder, error);
    if (error)
        return writeFailure("the folder " + folder.string() + " cannot be made (" + error.message() + ").");
    const QByteArray bytes = entry(program) + QByteArrayLiteral("Hidden=true\n");
    return AtomicFile::write(file, std::string_view(bytes.constData(), size_t(bytes.size())));
}

} // namespace LoginItem
