#pragma once

#include "Support/CancelToken.h"
#include "Support/Result.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

// The product's web service (the host of AppLinks): its three endpoints, "/version.json",
// "/download" and "/api/feedback". Each call answers with what the server sent, whatever the
// status, or with `transportFailure` when no complete answer came (no connection, refused, a
// failed secure handshake, no byte for the time-out, a connection dropped mid-body). Nothing is
// read from or written to a local cache. Main thread only; the transfers run in Qt's network
// thread and are awaited.
class WebService {
public:
    // The error of a request that never got a complete answer.
    static constexpr int transportFailureCode = 30;
    // The error of a download whose file could not be written, or that outgrew its limit.
    static constexpr int downloadFileCode = 31;

    struct Reply {
        int status = 0; // the HTTP status
        QByteArray body;
    };

    // Each time-out ends a request that received nothing for that long.
    struct Timeouts {
        std::chrono::milliseconds versionFeed{10'000};
        std::chrono::milliseconds download{120'000};
        std::chrono::milliseconds feedback{30'000};
    };
    static Timeouts timeouts();
    // Tests shorten them; nullopt puts the real ones back.
    static void setTimeoutsForTesting(std::optional<Timeouts> timeouts);

    // Answers that are not downloads are small; a longer body is no answer of the service.
    static constexpr qint64 maxReplyBytes = 1 << 20;

    // GET "/version.json".
    static QCoro::Task<Result<Reply>> fetchVersionFeed();
    // POST "/api/feedback" with the report (one JSON object) as the body, "Content-Type" and
    // "Accept" "application/json".
    static QCoro::Task<Result<Reply>> postFeedback(QByteArray report);

    struct Download {
        int status = 0;   // the HTTP status
        qint64 bytes = 0; // the bytes written to the file (0 unless the status is 2xx)
    };
    // Called as bytes arrive: received so far and the total announced (-1 when none).
    using Progress = std::function<void(qint64 received, qint64 total)>;
    // GET `path` of the service ("/download", "/download.minisig") into a new file `file` (mode
    // 0600; an existing file is never replaced). Only a 2xx body is written; after any other
    // status, a failure or a cancel the file does not exist. More than `maxBytes` (announced or
    // received) ends the download with downloadFileCode. A cancel ends it with CancelledError.
    static QCoro::Task<Result<Download>> download(QString path, QString file, qint64 maxBytes,
                                                  Progress progress = {}, CancelToken cancel = {});

    // For the application's quit, once its event loop has ended: aborts every request still in
    // flight, answered or not, and delivers their callers' resumptions, so that each call ends
    // with CancelledError and the code awaiting it runs to its end instead of staying suspended.
    // A request whose reply had finished, its resumption not yet run, keeps its own result.
    // Nothing else queued for the event loop runs. Requests started meanwhile are ended too.
    // Returns how many were aborted.
    static int endRequestsInFlight();

private:
    // The coroutine behind download(): g++ 12 destroys a coroutine's defaulted parameters twice.
    static QCoro::Task<Result<Download>> downloadInto(QString path, QString file, qint64 maxBytes,
                                                      Progress progress, CancelToken cancel);
};
