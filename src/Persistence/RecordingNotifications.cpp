#include "Persistence/RecordingNotifications.h"

#include <QCoreApplication>

RecordingNotifications& RecordingNotifications::shared() {
    static RecordingNotifications* instance = [] {
        auto* n = new RecordingNotifications;
        // May be first used from a save task; the notice object itself belongs to the main thread.
        if (QCoreApplication::instance())
            n->moveToThread(QCoreApplication::instance()->thread());
        return n;
    }();
    return *instance;
}
