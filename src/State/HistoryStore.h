#pragma once

#include "Persistence/RecordingMeta.h"
#include "State/DictationStats.h"
#include "State/HistoryEntry.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <optional>
#include <qcoro/qcorotask.h>

class QFileSystemWatcher;

// The live list of saved takes under "recordings", newest first. It keeps itself current without
// polling: a change of the folder's own list of items, or the recording-saved notice, leads to
// one refresh 0.3 s after the last of them. Takes past the retention preference go to the Trash.
// Statistics are computed off the main thread over copies; the metadata records read there are
// kept, so the pages find most records without touching the disk. Main thread only, except
// computeStats.
class HistoryStore : public QObject {
    Q_OBJECT

public:
    using MetaCache = QHash<QString, RecordingMeta>;
    struct StatsRun {
        DictationStats stats;
        MetaCache read; // the records the run had to read from disk
    };

    static HistoryStore& shared();

    HistoryStore();
    ~HistoryStore() override;

    const QList<HistoryEntry>& entries() const { return m_entries; }
    const DictationStats& stats() const { return m_stats; }

    // Lists the folder at once, applies retention, prunes the cache and starts the statistics.
    void refresh();
    // The same, with the folder listed on the utility pool and the rest done on the main thread
    // when the list is in; a refresh() meanwhile supersedes it. For a page that shows what the
    // store holds at once: a long history's listing takes a while.
    void refreshInBackground();
    // The take's record from the cache, else read (and kept) now; nothing when it cannot be read.
    std::optional<RecordingMeta> meta(const HistoryEntry& entry);
    // The records read so far, by take id. Readers that read records themselves (the search, off
    // the main thread) hand them back through storeMetas.
    const MetaCache& metaCache() const { return m_metaCache; }
    // Keeps a batch of records read elsewhere, for takes still listed; one metaCacheChanged for
    // the batch when anything was added.
    void storeMetas(const MetaCache& batch);
    // Moves the take to the Trash (a failure leaves it listed), then refreshes.
    void deleteEntry(const HistoryEntry& entry);
    // Moves every listed take to the Trash, then refreshes once.
    void deleteAll();

    // Pure and safe on any thread: the statistics of the entries, reading every record the cache
    // does not hold. "Today" and "yesterday" are the local calendar days of now.
    static StatsRun computeStats(const QList<HistoryEntry>& entries, const MetaCache& cache,
                                 const QDateTime& now = QDateTime::currentDateTime());
    // Pure and safe on any thread: the take's "meta.json" read and decoded; nothing when it
    // cannot be.
    static std::optional<RecordingMeta> readRecord(const HistoryEntry& entry);

Q_SIGNALS:
    // Only when the listed ids change.
    void entriesChanged();
    // After every computation.
    void statsChanged();
    void metaCacheChanged();
    // After every rescan of the folder, whatever it changed.
    void refreshed();

private:
    void watch();
    void scheduleRefresh();
    void computeStatsAsync();
    void setEntries(QList<HistoryEntry> entries);
    // Safe on any thread: the takes in the folder, newest first.
    static QList<HistoryEntry> listTakes(const QString& folder);
    void apply(QList<HistoryEntry> listed);
    static QCoro::Task<> rescan(QPointer<HistoryStore> store, quint64 generation, QString folder);
    static QCoro::Task<> runStats(QPointer<HistoryStore> store, quint64 generation,
                                  QList<HistoryEntry> entries, MetaCache cache);

    QList<HistoryEntry> m_entries;
    QSet<QString> m_ids; // of m_entries
    DictationStats m_stats;
    MetaCache m_metaCache;
    QFileSystemWatcher* m_watcher = nullptr;
    QTimer m_refreshTimer;
    // A newer computation supersedes any running one; the superseded result is dropped.
    quint64 m_statsGeneration = 0;
    // A newer listing supersedes a background one still running.
    quint64 m_listGeneration = 0;
};
