#include "Agent/HookInstaller.h"

#include "Agent/AgentFiles.h"
#include "Support/AtomicFile.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace HookInstaller {

namespace {

namespace fs = std::filesystem;

constexpr int hookTimeoutSeconds = 130;
constexpr const char* marker = "_corvalen";
constexpr const char* planAndQuestionMatcher = "ExitPlanMode|AskUserQuestion";
// After the codes of Failure.
constexpr int projectLinkedCode = 8500 + 3;

std::optional<QString>& helperOverride() {
    static std::optional<QString> path;
    return path;
}

fs::path homeFolder() {
    const char* home = std::getenv("HOME");
    return home && *home ? fs::path(home) : fs::path("/");
}

CorvalenError projectUnreadable(const fs::path& file) {
    return {static_cast<int>(Failure::unreadable) + 8500, "Could not read " + file.string() + "."};
}

CorvalenError projectMalformed(const fs::path& file) {
    return {static_cast<int>(Failure::malformed) + 8500,
            file.string() + " is not valid JSON. Corvalen changed nothing — fix the file in an editor."};
}

bool isOurGroup(const Json& group) {
    const auto it = group.find(marker);
    return it != group.end() && it->is_boolean() && it->get<bool>();
}

bool isListOfObjects(const Json& value) {
    if (!value.is_array())
        return false;
    for (const Json& element : value)
        if (!element.is_object())
            return false;
    return true;
}

// Where a write must land: a settings file kept as a symbolic link (dotfile managers do this)
// is written through to its target, so the link survives. Nothing when the link cannot be
// followed.
std::optional<fs::path> writeTarget(const fs::path& file) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(file, error);
    if (!fs::is_symlink(status))
        return file;
    fs::path target = fs::weakly_canonical(file, error);
    if (error)
        return std::nullopt;
    return target;
}

std::optional<mode_t> modeOf(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        return std::nullopt;
    return info.st_mode & 07777;
}

// The file's bytes; nothing when it cannot be read (a folder, no access).
std::optional<std::string> readBytes(const fs::path& file) {
    std::error_code error;
    if (fs::is_directory(file, error))
        return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return bytes;
}

// Pretty-printed with sorted keys, "/" as it is: the agent's files are the user's to read.
std::string serialised(const Json& value) {
    std::string bytes = value.dump(2, ' ', false, Json::error_handler_t::replace);
    bytes.push_back('\n');
    return bytes;
}

Result<void> writeFile(const fs::path& file, const Json& value) {
    const std::optional<fs::path> target = writeTarget(file);
    if (!target)
        return CorvalenError{1,
                             "Could not follow the link " + file.string() + ", so Corvalen changed nothing."};
    return AtomicFile::write(*target, serialised(value), modeOf(*target));
}

Result<void> write(const Json& settings) {
    std::error_code ignored;
    fs::create_directories(homeFolder() / ".claude", ignored);
    const fs::path file = settingsFile();
    const fs::path backup = settingsBackup();
    std::error_code error;
    if (fs::exists(file, error) && !fs::exists(fs::symlink_status(backup, error))) {
        // The one copy of the settings as they were before we first touched them; without it the
        // user could not go back, so no backup means no change.
        const std::optional<std::string> original = readBytes(file);
        if (!original || !AtomicFile::write(backup, *original, modeOf(file)))
            return CorvalenError{
                static_cast<int>(Failure::unreadable) + 8500,
                "Could not keep a backup of ~/.claude/settings.json, so Corvalen changed nothing."};
    }
    return writeFile(file, settings);
}

bool isPlainShellCharacter(QChar c) {
    if (c.unicode() >= 0x80)
        return false;
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'/' ||
           c == u'.' || c == u'_' || c == u'-' || c == u'+' || c == u',' || c == u':' || c == u'@' ||
           c == u'%';
}

constexpr const char* localSettingsName = "settings.local.json";

// An open file descriptor, closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(m_fd, other.m_fd);
        return *this;
    }

    int get() const { return m_fd; }
    // Hands the descriptor over, to be closed by the caller.
    int release() { return std::exchange(m_fd, -1); }
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd;
};

bool isLinkAt(int folderFd, const char* name) {
    struct stat info {};
    return ::fstatat(folderFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

CorvalenError projectLinked(const fs::path& link) {
    return {projectLinkedCode, link.string() +
                                   " is a symbolic link, so Corvalen wrote no rule: always-allow rules are "
                                   "only written inside the project."};
}

struct LocalFile {
    std::string bytes;
    mode_t mode = 0;
};

// The project's settings file in its opened ".claude" folder: nothing when it is missing, an
// error when it is a link or not a plain file we can read (a pipe must not block the main thread).
Result<std::optional<LocalFile>> readLocalFile(int folderFd, const fs::path& shown) {
    const Descriptor fd(
        ::openat(folderFd, localSettingsName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT)
            return std::optional<LocalFile>();
        return isLinkAt(folderFd, localSettingsName) ? projectLinked(shown) : projectUnreadable(shown);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return projectUnreadable(shown);
    LocalFile local;
    local.mode = info.st_mode & 07777;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0)
            local.bytes.append(buffer, static_cast<size_t>(n));
        else if (n == 0)
            break;
        else if (errno != EINTR)
            return projectUnreadable(shown);
    }
    return std::optional<LocalFile>(std::move(local));
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Replaces name in the opened folder atomically, as AtomicFile does by path: a temporary file
// beside it, flushed, then renamed over it. The rename replaces a link put there meanwhile
// instead of writing through it.
Result<void> replaceAt(int folderFd, const char* name, std::string_view bytes, std::optional<mode_t> mode,
                       const fs::path& shown) {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    std::string temporary;
    Descriptor fd;
    for (int attempt = 0; !fd; ++attempt) {
        temporary = "." + std::string(name) + "." + std::to_string(generator() % 1'000'000'000);
        // 0666 so that the user's umask applies to a new file, as for any file they save.
        fd = Descriptor(::openat(folderFd, temporary.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd && (errno != EEXIST || attempt > 100))
            return CorvalenError::fromErrno(errno,
                                            "Could not create a file in " + shown.parent_path().string());
    }
    bool written =
        (!mode || ::fchmod(fd.get(), *mode) == 0) && writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
    int saved = errno;
    if (::close(fd.release()) != 0 && written) {
        written = false;
        saved = errno;
    }
    if (written && ::renameat(folderFd, temporary.c_str(), folderFd, name) != 0) {
        written = false;
        saved = errno;
    }
    if (!written) {
        ::unlinkat(folderFd, temporary.c_str(), 0);
        return CorvalenError::fromErrno(saved, "Could not write " + shown.string());
    }
    return {};
}

} // namespace

QString rawValue(Event event) {
    switch (event) {
    case Event::planAndQuestion:
        return QStringLiteral("PreToolUse");
    case Event::permission:
        return QStringLiteral("PermissionRequest");
    case Event::finished:
        return QStringLiteral("Stop");
    case Event::answeredElsewhere:
        return QStringLiteral("UserPromptSubmit");
    case Event::sessionEnded:
        return QStringLiteral("SessionEnd");
    }
    return {};
}

const std::vector<Event>& allEvents() {
    static const std::vector<Event> events = {Event::planAndQuestion, Event::permission, Event::finished,
                                              Event::answeredElsewhere, Event::sessionEnded};
    return events;
}

const std::vector<Event>& housekeeping() {
    static const std::vector<Event> events = {Event::answeredElsewhere, Event::sessionEnded};
    return events;
}

CorvalenError error(Failure failure) {
    const int code = static_cast<int>(failure) + 8500;
    switch (failure) {
    case Failure::unreadable:
        return {code, "Could not read ~/.claude/settings.json."};
    case Failure::malformed:
        return {code,
                "~/.claude/settings.json is not valid JSON. Corvalen changed nothing — fix the file in an "
                "editor, then connect again."};
    case Failure::noHelper:
        return {code, "The Corvalen hook helper is missing from the installation."};
    }
    return {code, {}};
}

std::optional<QString> helperPath() {
    if (helperOverride())
        return helperOverride();
    // A build folder keeps the helper beside the program; an installation keeps it among the
    // program's private files, lib/corvalen next to bin/.
    const QString programFolder = QCoreApplication::applicationDirPath();
    for (const QString& candidate :
         {programFolder + QStringLiteral("/corvalen-agent-hook"),
          programFolder + QStringLiteral("/../lib/corvalen/corvalen-agent-hook")}) {
        const QFileInfo info(candidate);
        if (info.isFile() && info.isExecutable())
            return info.canonicalFilePath();
    }
    return std::nullopt;
}

void overrideHelperPath(std::optional<QString> path) {
    helperOverride() = std::move(path);
}

fs::path settingsFile() {
    return homeFolder() / ".claude" / "settings.json";
}
fs::path settingsBackup() {
    return homeFolder() / ".claude" / "settings.json.bak-corvalen";
}

Result<Json> read() {
    const fs::path file = settingsFile();
    std::error_code problem;
    if (!fs::exists(file, problem)) {
        if (problem && problem != std::errc::no_such_file_or_directory)
            return error(Failure::unreadable);
        return Json::object();
    }
    const std::optional<std::string> bytes = readBytes(file);
    if (!bytes)
        return HookInstaller::error(Failure::unreadable);
    if (bytes->empty())
        return Json::object();
    Json parsed = Json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object())
        return HookInstaller::error(Failure::malformed);
    return parsed;
}

Json removed(const Json& settings) {
    if (!settings.is_object() || !settings.contains("hooks") || !settings["hooks"].is_object())
        return settings;
    Json result = settings;
    Json hooks = Json::object();
    for (const auto& [event, groups] : settings["hooks"].items()) {
        if (!isListOfObjects(groups)) {
            hooks[event] = groups;
            continue;
        }
        Json kept = Json::array();
        for (const Json& group : groups)
            if (!isOurGroup(group))
                kept.push_back(group);
        if (kept.size() == groups.size())
            hooks[event] = groups;
        else if (!kept.empty())
            hooks[event] = std::move(kept);
    }
    if (hooks.empty())
        result.erase("hooks");
    else
        result["hooks"] = std::move(hooks);
    return result;
}

Result<Json> merged(const Json& settings, const QString& helper, const std::vector<Event>& events) {
    Json result = removed(settings);
    Json hooks = Json::object();
    if (result.contains("hooks")) {
        if (!result["hooks"].is_object())
            return error(Failure::malformed);
        hooks = result["hooks"];
    }
    for (const Event event : events) {
        const std::string name = rawValue(event).toStdString();
        Json group = {{marker, true},
                      {"hooks", Json::array({{{"type", "command"},
                                              {"command", shellCommand(helper).toStdString()},
                                              {"timeout", hookTimeoutSeconds}}})}};
        if (event == Event::planAndQuestion)
            group["matcher"] = planAndQuestionMatcher;
        Json& list = hooks[name];
        if (list.is_null())
            list = Json::array();
        if (!isListOfObjects(list))
            return error(Failure::malformed);
        list.push_back(std::move(group));
    }
    result["hooks"] = std::move(hooks);
    return result;
}

std::optional<QString> registeredHelper(const Json& settings) {
    if (!settings.is_object() || !settings.contains("hooks") || !settings["hooks"].is_object())
        return std::nullopt;
    std::set<QString> helpers;
    bool unreadable = false;
    for (const auto& [event, groups] : settings["hooks"].items()) {
        if (!isListOfObjects(groups))
            continue;
        for (const Json& group : groups) {
            if (!isOurGroup(group) || !group.contains("hooks") || !group["hooks"].is_array())
                continue;
            for (const Json& entry : group["hooks"]) {
                if (!entry.is_object() || !entry.contains("command") || !entry["command"].is_string())
                    continue;
                const std::optional<QString> word =
                    shellWord(QString::fromStdString(entry["command"].get<std::string>()));
                if (word)
                    helpers.insert(*word);
                else
                    unreadable = true;
            }
        }
    }
    if (unreadable || helpers.size() != 1)
        return std::nullopt;
    return *helpers.begin();
}

bool isConnected() {
    const Result<Json> settings = read();
    const std::optional<QString> helper = helperPath();
    if (!settings || !helper)
        return false;
    return registeredHelper(settings.value()) == helper;
}

Result<void> connect(const std::vector<Event>& events) {
    const std::optional<QString> helper = helperPath();
    if (!helper)
        return error(Failure::noHelper);
    Result<Json> settings = read();
    if (!settings)
        return settings.error();
    std::vector<Event> all = housekeeping();
    all.insert(all.end(), events.begin(), events.end());
    Result<Json> next = merged(settings.value(), *helper, all);
    if (!next)
        return next.error();
    return write(next.value());
}

Result<void> disconnect() {
    Result<Json> settings = read();
    if (!settings)
        return settings.error();
    return write(removed(settings.value()));
}

Result<void> appendAlwaysRule(const QString& rule, const QString& projectFolder) {
    if (projectFolder.isEmpty())
        return {};
    const fs::path project(projectFolder.toStdString());
    const fs::path folder = project / ".claude";
    const fs::path file = folder / localSettingsName;

    // The rule is for this one project. A project may ship ".claude" or the file as a link to
    // anywhere (the user's own agent settings included, which would make the rule global), so
    // neither is followed: both are opened from the project folder without following a link,
    // and the new file is renamed into the ".claude" folder opened, never into a path looked up
    // again.
    const Descriptor projectFd(::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!projectFd)
        return CorvalenError::fromErrno(errno, "Could not open the project folder " + project.string());
    Descriptor folderFd(
        ::openat(projectFd.get(), ".claude", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folderFd && errno != ENOENT)
        return isLinkAt(projectFd.get(), ".claude") ? projectLinked(folder) : projectUnreadable(file);

    Json settings = Json::object();
    std::optional<mode_t> mode;
    if (folderFd) {
        Result<std::optional<LocalFile>> existing = readLocalFile(folderFd.get(), file);
        if (!existing)
            return existing.error();
        // Only a missing file counts as empty: one we cannot read holds rules we cannot keep.
        if (const std::optional<LocalFile>& local = existing.value()) {
            mode = local->mode;
            if (!local->bytes.empty()) {
                // A tree nested without end would overflow the stack when it is copied or
                // written back; no settings file of the agent's comes near this depth.
                if (AgentFiles::nestsDeeperThan(local->bytes, AgentFiles::requestDepthLimit))
                    return projectMalformed(file);
                settings = Json::parse(local->bytes, nullptr, /*allow_exceptions=*/false);
                if (settings.is_discarded() || !settings.is_object())
                    return projectMalformed(file);
            }
        }
    }

    Json permissions = settings.contains("permissions") ? settings["permissions"] : Json::object();
    if (!permissions.is_object())
        return projectMalformed(file);
    Json allow = permissions.contains("allow") ? permissions["allow"] : Json::array();
    if (!allow.is_array())
        return projectMalformed(file);
    const std::string ruleText = rule.toStdString();
    for (const Json& existing : allow) {
        if (!existing.is_string())
            return projectMalformed(file);
        if (existing.get<std::string>() == ruleText)
            return {};
    }
    allow.push_back(ruleText);
    permissions["allow"] = std::move(allow);
    settings["permissions"] = std::move(permissions);

    if (!folderFd) {
        (void)::mkdirat(projectFd.get(), ".claude", 0777);
        folderFd =
            Descriptor(::openat(projectFd.get(), ".claude", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folderFd)
            return isLinkAt(projectFd.get(), ".claude")
                       ? projectLinked(folder)
                       : CorvalenError::fromErrno(errno, "Could not create " + folder.string());
    }
    return replaceAt(folderFd.get(), localSettingsName, serialised(settings), mode, file);
}

QString shellCommand(const QString& path) {
    bool plain = !path.isEmpty();
    for (const QChar c : path)
        plain = plain && isPlainShellCharacter(c);
    if (plain)
        return path;
    QString quoted = QStringLiteral("'");
    for (const QChar c : path) {
        if (c == u'\'')
            quoted += QStringLiteral("'\\''");
        else
            quoted += c;
    }
    return quoted + u'\'';
}

std::optional<QString> shellWord(const QString& command) {
    const QString text = command.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    QString word;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        const QChar c = text[i];
        if (c == u'\'') {
            const qsizetype end = text.indexOf(u'\'', i + 1);
            if (end < 0)
                return std::nullopt;
            word += text.mid(i + 1, end - i - 1);
            i = end + 1;
        } else if (c == u'"') {
            ++i;
            for (;;) {
                if (i >= n)
                    return std::nullopt;
                const QChar d = text[i];
                if (d == u'"') {
                    ++i;
                    break;
                }
                if (d == u'$' || d == u'`')
                    return std::nullopt;
                if (d == u'\\' && i + 1 < n &&
                    (text[i + 1] == u'"' || text[i + 1] == u'\\' || text[i + 1] == u'$' ||
                     text[i + 1] == u'`')) {
                    word += text[i + 1];
                    i += 2;
                    continue;
                }
                word += d;
                ++i;
            }
        } else if (c == u'\\') {
            if (i + 1 >= n || text[i + 1] == u'\n')
                return std::nullopt;
            word += text[i + 1];
            i += 2;
        } else if (isPlainShellCharacter(c) || (c.unicode() >= 0x80 && !c.isSpace())) {
            word += c;
            ++i;
        } else {
            // Blanks split words; anything else is an operator, an expansion or a pattern.
            return std::nullopt;
        }
    }
    return word;
}

} // namespace HookInstaller
