#include "MainWindow/HistoryRecordLoader.h"

#include "Persistence/RecordingMeta.h"
#include "State/HistoryStore.h"
#include "Support/Async.h"

namespace {

// The rows of a few screens at most: a long scroll asks for many, and the rows on screen now
// should not wait behind thousands that went by.
constexpr qsizetype batchLimit = 128;

} // namespace

HistoryRecordLoader::HistoryRecordLoader(HistoryStore& history, QObject* parent)
    : QObject(parent), m_history(history) {
    // The store looked at the folder again: a record that could not be read may be there now.
    connect(&m_history, &HistoryStore::refreshed, this, [this] {
        if (m_unreadable.isEmpty())
            return;
        m_unreadable.clear();
        Q_EMIT recordsChanged();
    });
}

HistoryRecordLoader::~HistoryRecordLoader() = default;

HistoryRecordLoader::Lookup HistoryRecordLoader::lookup(const HistoryEntry& entry) {
    const HistoryStore::MetaCache& cache = m_history.metaCache();
    if (const auto cached = cache.constFind(entry.id); cached != cache.constEnd())
        return {State::loaded, &*cached};
    if (m_unreadable.contains(entry.id))
        return {State::unreadable, nullptr};
    if (!m_asked.contains(entry.id)) {
        m_asked.insert(entry.id);
        m_queued.append(entry);
        scheduleBatch();
    }
    return {State::loading, nullptr};
}

void HistoryRecordLoader::scheduleBatch() {
    // On the next turn of the event loop, so that every row of one paint goes in one batch.
    if (m_scheduled || m_reading)
        return;
    m_scheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_scheduled = false;
            startBatch();
        },
        Qt::QueuedConnection);
}

void HistoryRecordLoader::startBatch() {
    if (m_reading || m_queued.isEmpty())
        return;
    // The latest requests first: they are the rows on screen now.
    const qsizetype from = std::max<qsizetype>(0, m_queued.size() - batchLimit);
    QList<HistoryEntry> batch = m_queued.mid(from);
    m_queued.remove(from, m_queued.size() - from);
    m_reading = true;
    readBatch(QPointer<HistoryRecordLoader>(this), std::move(batch));
}

QCoro::Task<> HistoryRecordLoader::readBatch(QPointer<HistoryRecordLoader> loader,
                                             QList<HistoryEntry> batch) {
    auto job = [batch] {
        HistoryStore::MetaCache read;
        for (const HistoryEntry& entry : batch)
            if (std::optional<RecordingMeta> record = HistoryStore::readRecord(entry))
                read.insert(entry.id, std::move(*record));
        return read;
    };
    auto reading = Async::runOffMain(std::move(job), Async::utilityPool());
    HistoryStore::MetaCache read = co_await std::move(reading);
    if (!loader)
        co_return;
    loader->m_reading = false;
    loader->m_history.storeMetas(read);
    for (const HistoryEntry& entry : batch) {
        loader->m_asked.remove(entry.id);
        if (!read.contains(entry.id))
            loader->m_unreadable.insert(entry.id);
    }
    Q_EMIT loader->recordsChanged();
    if (loader)
        loader->startBatch();
}
