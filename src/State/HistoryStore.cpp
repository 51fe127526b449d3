#include "State/HistoryStore.h"

#include "Persistence/Paths.h"
#include "Persistence/RecordingNotifications.h"
#include "Support/Async.h"
#include "Support/JsonRecord.h"
#include "Support/PreferenceKeys.h"
#include "Support/SharedInstances.h"

#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QSet>
#include <QStandardPaths>
#include <algorithm>
#include <memory>

namespace {

std::unique_ptr<HistoryStore>& sharedInstance() {
    static std::unique_ptr<HistoryStore> instance;
    return instance;
}

QString recordingsPath() {
    return QString::fromStdString(Paths::recordingsFolder().string());
}

// Qt 6.4 moves the item into "./files" of the working folder when it cannot set up a Trash, so
// the home Trash is made first and nothing is moved when that fails. With the home Trash in place
// Qt either uses it or the Trash of the item's own volume.
bool moveToTrash(const QString& path) {
    const QString trash =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash");
    QDir dir;
    if (!dir.mkpath(trash + QStringLiteral("/files")) || !dir.mkpath(trash + QStringLiteral("/info")))
        return false;
    return QFile::moveToTrash(path);
}

// Records the statistics hand to the cache per turn of the main thread's event loop.
constexpr int cacheSlice = 250;

qint64 wordCount(const QString& text) {
    qint64 words = 0;
    bool inWord = false;
    for (const QChar c : text) {
        const bool space = c.isSpace();
        if (!space && !inWord)
            ++words;
        inWord = !space;
    }
    return words;
}

} // namespace

HistoryStore& HistoryStore::shared() {
    auto& instance = sharedInstance();
    if (!instance) {
        instance = std::make_unique<HistoryStore>();
        SharedInstances::registerReset([] { sharedInstance().reset(); });
    }
    return *instance;
}

HistoryStore::HistoryStore() {
    // One refresh 0.3 s after the last event: the several events of one saved take (folder made,
    // notice, record rewritten and noticed again) fold into few refreshes.
    m_refreshTimer.setSingleShot(true);
    m_refreshTimer.setTimerType(Qt::PreciseTimer);
    m_refreshTimer.setInterval(300);
    connect(&m_refreshTimer, &QTimer::timeout, this, &HistoryStore::refresh);

    refresh();
    watch();
    connect(&RecordingNotifications::shared(), &RecordingNotifications::recordingSaved, this,
            &HistoryStore::scheduleRefresh);
}

HistoryStore::~HistoryStore() = default;

void HistoryStore::watch() {
    // The folder under the data root now; a later move of the data root is followed by refresh()
    // but not by the watch. A folder that is not there yet is not watched, and nothing retries.
    auto* watcher = new QFileSystemWatcher(this);
    if (!watcher->addPath(recordingsPath())) {
        delete watcher;
        return;
    }
    connect(watcher, &QFileSystemWatcher::directoryChanged, this, &HistoryStore::scheduleRefresh);
    m_watcher = watcher;
}

void HistoryStore::scheduleRefresh() {
    m_refreshTimer.start();
}

void HistoryStore::refresh() {
    m_refreshTimer.stop();
    // Supersedes a background listing still running: this one is newer.
    ++m_listGeneration;
    apply(listTakes(recordingsPath()));
}

void HistoryStore::refreshInBackground() {
    rescan(QPointer<HistoryStore>(this), ++m_listGeneration, recordingsPath());
}

QCoro::Task<> HistoryStore::rescan(QPointer<HistoryStore> store, quint64 generation, QString folder) {
    auto job = [folder = std::move(folder)] { return listTakes(folder); };
    auto listing = Async::runOffMain(std::move(job), Async::utilityPool());
    QList<HistoryEntry> listed = co_await std::move(listing);
    // A refresh since, on the main thread or in the background, saw the folder later than this.
    if (!store || store->m_listGeneration != generation)
        co_return;
    store->apply(std::move(listed));
}

QList<HistoryEntry> HistoryStore::listTakes(const QString& path) {
    const QDir folder(path);
    QList<HistoryEntry> listed;
    // Hidden items too; whether an item is a folder is not asked (a stray file named by digits is
    // listed as a take whose record cannot be read).
    for (const QString& name : folder.entryList(
             QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted))
        if (std::optional<HistoryEntry> entry = HistoryEntry::fromFolder(name, folder.filePath(name)))
            listed.push_back(std::move(*entry));
    std::stable_sort(listed.begin(), listed.end(),
                     [](const HistoryEntry& a, const HistoryEntry& b) { return a.date > b.date; });
    return listed;
}

void HistoryStore::apply(QList<HistoryEntry> listed) {
    const qint64 retentionDays = PreferenceKeys::historyRetentionDays();
    if (retentionDays >= 1) {
        const QDateTime cutoff = QDateTime::currentDateTime().addDays(-retentionDays);
        if (cutoff.isValid()) {
            // Left out whether or not the move worked; a failed move is tried again next time.
            const auto expired = [&](const HistoryEntry& entry) { return entry.date < cutoff; };
            for (const HistoryEntry& entry : listed)
                if (expired(entry))
                    moveToTrash(entry.folder);
            listed.removeIf(expired);
        }
    }

    setEntries(std::move(listed));

    // A record read before the take's text existed (empty result) is dropped, so it is read again
    // once the take's record has been rewritten. Looked for first: removing walks the cache with
    // writable iterators, which copy every record while a statistics run or a search still holds
    // the cache.
    const auto stale = [&](const QString& id, const RecordingMeta& record) {
        return !m_ids.contains(id) || record.result.isEmpty();
    };
    const MetaCache& cache = m_metaCache;
    if (std::any_of(cache.keyValueBegin(), cache.keyValueEnd(),
                    [&](const auto& item) { return stale(item.first, item.second); })) {
        m_metaCache.removeIf([&](const MetaCache::iterator& it) { return stale(it.key(), it.value()); });
        Q_EMIT metaCacheChanged();
    }
    // Room for every take while the cache is still small: growing it later moves every record
    // held, in one turn of the main thread.
    if (m_metaCache.capacity() < m_entries.size() && m_metaCache.size() < 256)
        m_metaCache.reserve(m_entries.size());

    computeStatsAsync();
    Q_EMIT refreshed();
}

void HistoryStore::setEntries(QList<HistoryEntry> entries) {
    const bool sameIds = std::equal(entries.begin(), entries.end(), m_entries.begin(), m_entries.end());
    m_entries = std::move(entries);
    if (sameIds)
        return;
    m_ids.clear();
    for (const HistoryEntry& entry : m_entries)
        m_ids.insert(entry.id);
    Q_EMIT entriesChanged();
}

std::optional<RecordingMeta> HistoryStore::meta(const HistoryEntry& entry) {
    if (const auto cached = m_metaCache.constFind(entry.id); cached != m_metaCache.constEnd())
        return *cached;
    std::optional<RecordingMeta> record = readRecord(entry);
    if (!record)
        return std::nullopt;
    m_metaCache.insert(entry.id, *record);
    Q_EMIT metaCacheChanged();
    return record;
}

void HistoryStore::storeMetas(const MetaCache& batch) {
    // Records of takes that went while they were being read are not kept: the next refresh would
    // have no reason to prune them.
    bool added = false;
    for (auto it = batch.cbegin(); it != batch.cend(); ++it)
        if (m_ids.contains(it.key())) {
            m_metaCache.insert(it.key(), it.value());
            added = true;
        }
    if (added)
        Q_EMIT metaCacheChanged();
}

void HistoryStore::deleteEntry(const HistoryEntry& entry) {
    moveToTrash(entry.folder);
    refresh();
}

void HistoryStore::deleteAll() {
    const QList<HistoryEntry> listed = m_entries;
    for (const HistoryEntry& entry : listed)
        moveToTrash(entry.folder);
    refresh();
}

void HistoryStore::computeStatsAsync() {
    runStats(QPointer<HistoryStore>(this), ++m_statsGeneration, m_entries, m_metaCache);
}

QCoro::Task<> HistoryStore::runStats(QPointer<HistoryStore> store, quint64 generation,
                                     QList<HistoryEntry> entries, MetaCache cache) {
    // The job is named first: GCC 12 destroys a lambda temporary inside a co_await expression twice.
    // It lets go of its copy of the cache as it ends, so the main thread's next write to the cache
    // does not have to copy every record first.
    auto job = [entries = std::move(entries), cache = std::move(cache)]() mutable {
        StatsRun run = computeStats(entries, cache);
        cache = MetaCache();
        return run;
    };
    auto computing = Async::runOffMain(std::move(job), Async::utilityPool());
    StatsRun run = co_await std::move(computing);
    // The records read are freed on the pool: thousands of them would hold up the main thread.
    const auto release = [](MetaCache records) {
        Async::utilityPool().start([records = std::move(records)]() mutable { records = MetaCache(); });
    };
    // A superseded run still reads to its end; only its result is dropped.
    if (!store || store->m_statsGeneration != generation) {
        release(std::move(run.read));
        co_return;
    }
    // The records the cache still lacks go in a slice per turn of the event loop: a long history
    // hands back thousands of them, and rows painting or a search keep running in between.
    auto next = run.read.cbegin();
    while (next != run.read.cend()) {
        bool added = false;
        for (int n = 0; n < cacheSlice && next != run.read.cend(); ++n, ++next)
            if (!store->m_metaCache.contains(next.key())) {
                store->m_metaCache.insert(next.key(), next.value());
                added = true;
            }
        if (added)
            Q_EMIT store->metaCacheChanged();
        if (next == run.read.cend())
            break;
        auto pause = Async::sleep(std::chrono::milliseconds(0));
        co_await std::move(pause);
        if (!store || store->m_statsGeneration != generation) {
            release(std::move(run.read));
            co_return;
        }
    }
    release(std::move(run.read));
    store->m_stats = run.stats;
    Q_EMIT store->statsChanged();
}

std::optional<RecordingMeta> HistoryStore::readRecord(const HistoryEntry& entry) {
    QFile file(entry.folder + QStringLiteral("/meta.json"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return JsonRecord::decode<RecordingMeta>(file.readAll());
}

HistoryStore::StatsRun HistoryStore::computeStats(const QList<HistoryEntry>& entries, const MetaCache& cache,
                                                  const QDateTime& now) {
    StatsRun run;
    QSet<qint64> days; // local calendar days, as Julian day numbers
    qint64 words = 0;
    double minutes = 0;
    for (const HistoryEntry& entry : entries) {
        const RecordingMeta* record = nullptr;
        std::optional<RecordingMeta> read;
        if (const auto cached = cache.constFind(entry.id); cached != cache.constEnd()) {
            record = &*cached;
        } else if ((read = readRecord(entry))) {
            record = &*run.read.insert(entry.id, std::move(*read));
        } else {
            continue; // unreadable: counts only as a take
        }
        words += wordCount(record->result);
        days.insert(entry.date.toLocalTime().date().toJulianDay());
        minutes += static_cast<double>(record->duration) / 60000.0;
    }

    run.stats.totalWords = words;
    run.stats.totalDictations = entries.size();
    // Below three seconds of audio the rate means nothing.
    run.stats.averageWPM = minutes > 0.05 ? static_cast<qint64>(static_cast<double>(words) / minutes) : 0;

    // A streak that reaches yesterday still counts during a day without a take yet.
    QDate day = now.toLocalTime().date();
    if (!days.contains(day.toJulianDay()))
        day = day.addDays(-1);
    while (day.isValid() && days.contains(day.toJulianDay())) {
        ++run.stats.streakDays;
        day = day.addDays(-1);
    }
    return run;
}
