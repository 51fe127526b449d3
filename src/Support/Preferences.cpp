#include "Support/Preferences.h"

#include "Persistence/Paths.h"
#include "Persistence/PreferencesFile.h"
#include "Support/SharedInstances.h"

#include <QCoreApplication>
#include <QFileSystemWatcher>
#include <QThread>
#include <QTimer>
#include <set>

namespace {

std::unique_ptr<Preferences>& sharedInstance() {
    static std::unique_ptr<Preferences> instance;
    return instance;
}

QString qpath(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

} // namespace

Preferences::Preferences(std::filesystem::path file, QObject* parent)
    : QObject(parent), m_file(std::move(file)), m_values(PreferencesFile::read(m_file)) {
    m_watcher = new QFileSystemWatcher(this);
    // The writer replaces the file by renaming, which ends a watch on the file itself; the folder
    // watch sees the rename, and watch() re-adds the file each time.
    connect(m_watcher, &QFileSystemWatcher::fileChanged, this, [this] { reload(); });
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] { reload(); });
    watch();
}

Preferences::~Preferences() = default;

Preferences& Preferences::standard() {
    // Readers on pool threads may be the first to ask; the instance (and its file watch) still
    // belongs to the main thread, where its changed() signal is delivered.
    static std::mutex creation;
    std::lock_guard lock(creation);
    auto& instance = sharedInstance();
    if (!instance) {
        instance = std::make_unique<Preferences>(Paths::preferencesFile());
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

std::optional<Preferences::Json> Preferences::value(const QString& key) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_values.find(key.toStdString());
    if (it == m_values.end())
        return std::nullopt;
    return *it;
}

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

qint64 Preferences::intValue(const QString& key) const {
    const auto v = value(key);
    if (v && v->is_number_integer())
        return v->get<qint64>();
    const double d = doubleValue(key);
    if (!(d > -9.2e18 && d < 9.2e18))
        return 0;
    return static_cast<qint64>(d);
}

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

void Preferences::store(Json domain) {
    {
        std::lock_guard lock(m_mutex);
        m_values = domain;
    }
    // A failed write keeps the value for this run; there is nobody to tell about it.
    (void)PreferencesFile::write(m_file, domain);
    watch();
}

void Preferences::reload() {
    Json fresh = PreferencesFile::read(m_file);
    Json old;
    {
        std::lock_guard lock(m_mutex);
        old = m_values;
        m_values = fresh;
    }
    std::set<std::string> keys;
    for (const auto& [k, v] : old.items())
        keys.insert(k);
    for (const auto& [k, v] : fresh.items())
        keys.insert(k);
    watch();
    for (const std::string& k : keys) {
        const bool before = old.contains(k), after = fresh.contains(k);
        if (before != after || (before && old[k] != fresh[k]))
            Q_EMIT changed(QString::fromStdString(k));
    }
}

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
