#pragma once

#include "Support/CancelToken.h"
#include "Support/Result.h"

#include <QString>
#include <qcoro/qcorotask.h>

// The desktop's on-device language model, which rewrites a transcript under instructions. Every
// request gets a fresh session; nothing is kept between requests. Main thread: respond() is
// awaited there and does its heavy work off it.
class SystemLanguageModel {
public:
    enum class Availability {
        available,
        deviceNotEligible, // this computer cannot run the model
        switchedOff,       // the user has turned the model off
        modelNotReady,     // still being downloaded or prepared
        otherReason,
    };

    virtual ~SystemLanguageModel() = default;

    // Asked anew at every call, since the model can come and go at any time. Any thread.
    virtual Availability availability() const = 0;

    // The model's answer to the request in a new session with these instructions, or the error
    // that kept it from answering. A cancelled token asks the model to stop; the task must then
    // end promptly, and whatever it returns is ignored.
    virtual QCoro::Task<Result<QString>> respond(QString request, QString instructions,
                                                 CancelToken cancel) = 0;
};
