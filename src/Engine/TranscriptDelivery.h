#pragma once

#include <QString>
#include <any>
#include <qcoro/qcorotask.h>

// Where a finished transcript goes when no coding-agent card takes it: typed into the window that
// was in front when the recording ended. The dictation controller reaches the paste path only
// through this, so its tests can record what would be typed. Main thread only.
class TranscriptDelivery {
public:
    // The window the text is meant for; empty means "whatever is in front".
    using Target = std::any;

    struct Outcome {
        bool pasted = true;
        QString reason; // why the text was only left on the clipboard
    };

    virtual ~TranscriptDelivery() = default;

    virtual Target currentTarget() = 0;
    virtual QCoro::Task<Outcome> deliver(QString text, bool incognito, Target target) = 0;
};
