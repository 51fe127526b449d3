#pragma once

#include "State/HistoryEntry.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <qcoro/qcorotask.h>

class HistoryStore;
struct RecordingMeta;

// The records of the History rows as they come into view, read on the utility pool and handed to
// the store in batches, so that painting a row never waits on the disk. A row whose record is not
// in the store's cache asks for it here and paints a placeholder until it arrives; the requests of
// one paint are read together. A record that cannot be read is tried again once the store has
// looked at the folder anew. Main thread.
class HistoryRecordLoader : public QObject {
    Q_OBJECT

public:
    explicit HistoryRecordLoader(HistoryStore& history, QObject* parent = nullptr);
    ~HistoryRecordLoader() override;

    enum class State { loaded, loading, unreadable };
    struct Lookup {
        State state = State::loading;
        // Set while loaded; valid until the store's cache next changes.
        const RecordingMeta* record = nullptr;
    };
    // The take's record when the store has it; otherwise its read is queued (once) and the answer
    // says whether it is on its way or could not be read.
    Lookup lookup(const HistoryEntry& entry);
    // Whether reads are queued or running.
    bool isReading() const { return m_reading || !m_queued.isEmpty(); }

Q_SIGNALS:
    // The rows may paint differently: a batch came back (its records are in the store, its
    // unreadable takes known), or unreadable takes are to be tried again.
    void recordsChanged();

private:
    void scheduleBatch();
    void startBatch();
    static QCoro::Task<> readBatch(QPointer<HistoryRecordLoader> loader, QList<HistoryEntry> batch);

    HistoryStore& m_history;
    QList<HistoryEntry> m_queued;
    QSet<QString> m_asked; // queued or being read
    QSet<QString> m_unreadable;
    bool m_scheduled = false;
    bool m_reading = false;
};
