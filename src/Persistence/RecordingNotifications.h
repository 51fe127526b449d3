#pragma once

#include <QObject>

// The process-wide "Corvalen.recordingSaved" notice: emitted on the thread that saved the take
// (often a pool thread); main-thread receivers get it queued, in order.
class RecordingNotifications : public QObject {
    Q_OBJECT

public:
    static constexpr const char* recordingSavedName = "Corvalen.recordingSaved";

    static RecordingNotifications& shared();

    void postRecordingSaved() { Q_EMIT recordingSaved(); }

Q_SIGNALS:
    void recordingSaved();
};
