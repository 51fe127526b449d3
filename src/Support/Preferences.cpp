/*
 * Keeps one preferences domain in memory as a JSON object that mirrors its file, with a file watch
 * that brings outside edits back in. The constructor reads the file once, and m_mutex guards
 * m_values for readers on any thread. set() and remove() change a copy and write it through
 * store() on the calling thread, while applyInBackground() updates memory at once and queues the
 * disk write on a one-thread pool; m_pendingWrites holds reloads back until those writes are
 * reported done. Every write first runs writeFile()'s check of the file on disk under m_fileMutex.
 * noteRead() records the file's state so that each new trouble is logged once.
 */
#include "Support/Preferences.h"

#include "Persistence/Paths.h"
#include "Persistence/PreferencesFile.h"
#include "Support/CVLog.h"
#include "Support/SharedInstances.h"
#include "Support/UserFile.h"

#include <QCoreApplication>
#include <QFileSystemWatcher>
#include <QThread>
#include <QTimer>
#include <cerrno>
#include <set>
#include <system_error>

namespace {

// A function-local static, so that the reset registered in standard() can destroy the instance and
// the next standard() call builds a fresh one.
std::unique_ptr<Preferences>& sharedInstance() {
    static std::unique_ptr<Preferences> instance;
    return instance;
}

// watch() uses this one conversion both to add paths to the watcher and to look them up in its
// lists, so the two always match.
QString qpath(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

} // namespace

// m_values starts as an empty object, so if the file is missing or bad every key reads as absent,
// and the data root is then not handed to Paths.
Preferences::Preferences(std::filesystem::path file, QObject* parent)
    : QObject(parent), m_file(std::move(file)), m_values(Json::object()) {
    const PreferencesFile::Contents contents = PreferencesFile::read(m_file);
    noteRead(contents);
    if (contents.isGood()) {
        m_values = contents.domain;
        Paths::rememberPreferences(m_file, m_values);
    }
    // With only one thread, queued background writes run strictly in the order they were started.
    m_writer.setMaxThreadCount(1);
    m_watcher = new QFileSystemWatcher(this);
    // The writer replaces the file by renaming, which ends a watch on the file itself; the folder
    // watch sees the rename, and watch() re-adds the file each time.
    connect(m_watcher, &QFileSystemWatcher::fileChanged, this, [this] { reload(); });
    // A change to any file in the folder also lands here; reload() then finds the values unchanged
    // and emits nothing.
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] { reload(); });
    watch();
}

// Queued write tasks capture this, so the pool must drain before the members go away.
Preferences::~Preferences() {
    m_writer.waitForDone();
}

Preferences& Preferences::standard() {
    // Readers on pool threads may be the first to ask; the instance (and its file watch) still
    // belongs to the main thread, where its changed() signal is delivered.
    static std::mutex creation;
    // Without the lock, two threads asking first at the same moment could each build an instance.
    std::lock_guard lock(creation);
    auto& instance = sharedInstance();
    if (!instance) {
        instance = std::make_unique<Preferences>(Paths::preferencesFile());
        // The watcher is a child of the instance, so it moves to the main thread along with it.
        if (QCoreApplication* app = QCoreApplication::instance();
            app && app->thread() != QThread::currentThread())
            instance->moveToThread(app->thread());
        SharedInstances::registerReset([] { sharedInstance().reset(); });
    }
    return *instance;
}

bool Preferences::contains(const QString& key) const {
    std::lock_guard lock(m_mutex);
    return m_values.contains(key.toStdString());
}

// Returns a copy made under the lock, so the caller keeps nothing that a later reload() or write
// could replace underneath it.
std::optional<Preferences::Json> Preferences::value(const QString& key) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_values.find(key.toStdString());
    if (it == m_values.end())
        return std::nullopt;
    return *it;
}

// Worked cases: " Yes " trims and lowercases to "yes", which is true; "2" parses to 2, which is
// true; "on" does not parse and is false; 0.5 is true; null, arrays and objects are false.
bool Preferences::boolValue(const QString& key) const {
    const auto v = value(key);
    if (!v)
        return false;
    if (v->is_boolean())
        return v->get<bool>();
    if (v->is_number())
        return v->get<double>() != 0.0;
    if (v->is_string()) {
        const QString s = QString::fromStdString(v->get<std::string>()).trimmed().toLower();
        return s == QLatin1String("true") || s == QLatin1String("yes") || s.toLongLong() != 0;
    }
    return false;
}

// Worked cases: " 1.5 " reads as 1.5, "abc" as 0, true as 1.0, and an array as 0.
double Preferences::doubleValue(const QString& key) const {
    const auto v = value(key);
    if (!v)
        return 0.0;
    if (v->is_number())
        return v->get<double>();
    if (v->is_boolean())
        return v->get<bool>() ? 1.0 : 0.0;
    if (v->is_string()) {
        bool ok = false;
        const double d = QString::fromStdString(v->get<std::string>()).trimmed().toDouble(&ok);
        return ok ? d : 0.0;
    }
    return 0.0;
}

// A stored integer is returned exactly, with no round trip through double. Anything else goes
// through doubleValue() and is truncated toward zero (2.9 gives 2, -2.9 gives -2). NaN and values
// outside ±9.2e18 fail the range test and read as 0, which keeps the cast inside qint64.
qint64 Preferences::intValue(const QString& key) const {
    const auto v = value(key);
    if (v && v->is_number_integer())
        return v->get<qint64>();
    const double d = doubleValue(key);
    if (!(d > -9.2e18 && d < 9.2e18))
        return 0;
    return static_cast<qint64>(d);
}

// Integers are written in decimal, and other numbers use QString::number's default format
// (0.1234567 becomes "0.123457"). Booleans, null, arrays and objects read as absent.
std::optional<QString> Preferences::stringValue(const QString& key) const {
    const auto v = value(key);
    if (!v)
        return std::nullopt;
    if (v->is_string())
        return QString::fromStdString(v->get<std::string>());
    if (v->is_number_integer())
        return QString::number(v->get<qint64>());
    if (v->is_number())
        return QString::number(v->get<double>());
    return std::nullopt;
}

// The copy is taken under the lock and changed outside it. An equal value is still written to the
// file but emits no changed().
void Preferences::set(const QString& key, Json newValue) {
    Json domain;
    {
        std::lock_guard lock(m_mutex);
        domain = m_values;
    }
    const std::string k = key.toStdString();
    const bool same = domain.contains(k) && domain[k] == newValue;
    domain[k] = std::move(newValue);
    store(std::move(domain));
    if (!same)
        Q_EMIT changed(key);
}

// erase() returns the number of keys removed, so removing an absent key writes nothing and emits
// nothing.
void Preferences::remove(const QString& key) {
    Json domain;
    {
        std::lock_guard lock(m_mutex);
        domain = m_values;
    }
    if (domain.erase(key.toStdString()) == 0)
        return;
    store(std::move(domain));
    Q_EMIT changed(key);
}

// All changes go into memory under one lock, so a reader never sees only part of them. Setting a
// key to an equal value, or removing one that is absent, is not reported. changed() fires before
// the file is written.
void Preferences::applyInBackground(const std::vector<Change>& changes) {
    std::vector<QString> changedKeys;
    {
        std::lock_guard lock(m_mutex);
        for (const Change& change : changes) {
            const std::string k = change.key.toStdString();
            const auto found = m_values.find(k);
            if (change.value) {
                if (found == m_values.end() || *found != *change.value)
                    changedKeys.push_back(change.key);
                m_values[k] = *change.value;
            } else if (found != m_values.end()) {
                m_values.erase(found);
                changedKeys.push_back(change.key);
            }
        }
    }
    // Counted before the task starts, so that a watch event which arrives while the write is in
    // flight defers reload().
    ++m_pendingWrites;
    m_writer.start([this] {
        Json latest;
        {
            std::lock_guard lock(m_mutex);
            // The snapshot is taken when the task runs, not when it was queued, so a write queued
            // earlier may already carry later changes.
            latest = m_values;
        }
        writeFile(latest);
        // The counter and the watcher belong to the main thread, so the bookkeeping is posted back
        // there.
        QMetaObject::invokeMethod(
            this,
            [this] {
                --m_pendingWrites;
                watch();
                // The deferred reload runs only after the last pending write has been reported
                // done.
                if (m_pendingWrites == 0 && m_reloadDeferred) {
                    m_reloadDeferred = false;
                    reload();
                }
            },
            Qt::QueuedConnection);
    });
    for (const QString& key : changedKeys)
        Q_EMIT changed(key);
}

// Only the pool's tasks are awaited; their queued main-thread follow-ups still need the event loop
// before m_pendingWrites drops.
void Preferences::waitForWrites() {
    m_writer.waitForDone();
}

// Memory is updated first, so readers see the value even if the write that follows fails.
void Preferences::store(Json domain) {
    {
        std::lock_guard lock(m_mutex);
        m_values = domain;
    }
    writeFile(domain);
    watch();
}

bool Preferences::writeFile(const Json& domain) {
    std::lock_guard lock(m_fileMutex);
    // Looked at again right before the write: the watch may not have reported a hand edit yet.
    const PreferencesFile::Contents onDisk = PreferencesFile::read(m_file);
    noteRead(onDisk);
    if (onDisk.status == PreferencesFile::Contents::Status::unreadable ||
        m_trouble == FileTrouble::cannotKeepAside)
        return false;
    // A file that does not parse is moved aside before it is replaced. ENOENT means the file
    // vanished in the meantime, so writing proceeds.
    if (onDisk.status == PreferencesFile::Contents::Status::malformed) {
        const Result<std::filesystem::path> kept = UserFile::keepAside(m_file);
        if (kept) {
            CVLog::emit("preferences: kept the unreadable " + m_file.filename().string() + " as " +
                        kept.value().filename().string());
        } else if (kept.error().code != ENOENT) {
            m_trouble = FileTrouble::cannotKeepAside;
            CVLog::emit("preferences: " + kept.error().sentence +
                            "; it is left as it is and changes are not saved",
                        true);
            return false;
        }
        // Clearing the trouble makes a later malformed read count as new, and it is logged again.
        m_trouble = FileTrouble::none;
    }
    // A failed write keeps the value for this run; there is nobody to tell about it.
    if (!PreferencesFile::write(m_file, domain))
        return false;
    // The data root is remembered only from a domain that actually reached disk.
    Paths::rememberPreferences(m_file, domain);
    return true;
}

// Callers after construction hold m_fileMutex, which also guards m_trouble. Once set,
// cannotKeepAside stays in force while the file remains malformed, so writes stay blocked. Logging
// happens only when the state changes into malformed or unreadable: two bad reads in a row log
// once, and a good read in between logs again.
void Preferences::noteRead(const PreferencesFile::Contents& contents) {
    using Status = PreferencesFile::Contents::Status;
    FileTrouble now = FileTrouble::none;
    if (contents.status == Status::malformed)
        now =
            m_trouble == FileTrouble::cannotKeepAside ? FileTrouble::cannotKeepAside : FileTrouble::malformed;
    else if (contents.status == Status::unreadable)
        now = FileTrouble::unreadable;
    if (now != m_trouble && now == FileTrouble::malformed)
        CVLog::emit(
            "preferences: " + m_file.string() +
                " does not parse; it is not used, and it is kept aside before the next change is saved",
            true);
    else if (now != m_trouble && now == FileTrouble::unreadable)
        CVLog::emit("preferences: could not read " + m_file.string() + " (" +
                        std::generic_category().message(contents.error) +
                        "); it is not used, and it is left as it is",
                    true);
    m_trouble = now;
}

void Preferences::reload() {
    if (m_pendingWrites > 0) {
        m_reloadDeferred = true;
        return;
    }
    // The read runs outside both locks; only the bookkeeping in noteRead() is done under
    // m_fileMutex.
    const PreferencesFile::Contents fresh = PreferencesFile::read(m_file);
    {
        std::lock_guard lock(m_fileMutex);
        noteRead(fresh);
    }
    watch();
    // A file that cannot be read or parsed keeps the values (and the data root) read before.
    if (!fresh.isGood())
        return;
    Paths::rememberPreferences(m_file, fresh.domain);
    Json old;
    {
        std::lock_guard lock(m_mutex);
        old = m_values;
        m_values = fresh.domain;
    }
    // Compares the union of both key sets. For example, old {a:1, b:2} and new {b:3, c:4} emit a,
    // b and c, in std::set order.
    std::set<std::string> keys;
    for (const auto& [k, v] : old.items())
        keys.insert(k);
    for (const auto& [k, v] : fresh.domain.items())
        keys.insert(k);
    for (const std::string& k : keys) {
        const bool before = old.contains(k), after = fresh.domain.contains(k);
        if (before != after || (before && old[k] != fresh.domain[k]))
            Q_EMIT changed(QString::fromStdString(k));
    }
}

// Creating the folder first lets the folder watch exist before the file does; errors are ignored.
// The file itself is added only while it exists, since a missing path cannot be watched.
void Preferences::watch() {
    std::error_code ignored;
    std::filesystem::create_directories(m_file.parent_path(), ignored);
    const QString folder = qpath(m_file.parent_path());
    if (!m_watcher->directories().contains(folder))
        m_watcher->addPath(folder);
    const QString file = qpath(m_file);
    if (std::filesystem::exists(m_file, ignored) && !m_watcher->files().contains(file))
        m_watcher->addPath(file);
}
