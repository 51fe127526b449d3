#include "Support/WebService.h"

#include "Support/AppLinks.h"
#include "Support/CancelledError.h"
#include "Support/SharedCompletion.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <map>
#include <set>
#include <vector>

namespace {

std::optional<WebService::Timeouts> testTimeouts;

QNetworkAccessManager& network() {
    // Parented to the application: it goes before the event loop's objects do at exit.
    static QPointer<QNetworkAccessManager> manager;
    if (!manager)
        manager = new QNetworkAccessManager(QCoreApplication::instance());
    return *manager;
}

// Where the exchanges' resumptions are posted: theirs alone, so that endRequestsInFlight() can
// deliver them after the event loop has ended without running anything else that was queued.
QObject& resumer() {
    static QPointer<QObject> object;
    if (!object)
        object = new QObject(QCoreApplication::instance());
    return *object;
}

// How to end each exchange in flight as cancelled, by the exchange's number. Each answers whether
// it ended its exchange: one whose reply had already finished keeps its result.
std::map<int, std::function<bool()>>& inFlight() {
    static std::map<int, std::function<bool()>> ends;
    return ends;
}
int lastExchange = 0;

QNetworkRequest requestFor(const QUrl& url, std::chrono::milliseconds timeout) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Corvalen"));
    request.setTransferTimeout(static_cast<int>(timeout.count()));
    return request;
}

// Whether the whole answer arrived. Qt reports HTTP error statuses as errors too (400 as an
// invalid operation, 500 as a server error): those are answers, and the caller reads the status.
// Connection, time-out and proxy errors, a body cut short and an unparsable response are not.
bool isAnswer(const QNetworkReply& reply, int status) {
    const QNetworkReply::NetworkError error = reply.error();
    const int code = static_cast<int>(error);
    return status > 0 && !(code >= 1 && code <= 199) && error != QNetworkReply::ProtocolFailure &&
           error != QNetworkReply::ProtocolUnknownError;
}

// Whether fewer bytes arrived than the answer's Content-Length announced. Qt does not always
// notice: now and then it finishes a reply whose connection closed mid-body without an error,
// and a cut download or answer would pass for a whole one. A compressed body that Qt unpacked
// has another length than the one announced, and is left to Qt.
bool isCutShort(const QNetworkReply& reply, qint64 received) {
    const QVariant announced = reply.header(QNetworkRequest::ContentLengthHeader);
    const QByteArray encoding = reply.rawHeader("Content-Encoding").trimmed().toLower();
    return announced.isValid() && (encoding.isEmpty() || encoding == "identity") &&
           received < announced.toLongLong();
}

CorvalenError noAnswer(const QNetworkReply& reply) {
    return CorvalenError{WebService::transportFailureCode,
                         "The web service didn’t answer (" + reply.errorString().toStdString() + ")."};
}

// Where a reply's body goes: kept in memory up to a limit, or written to a file.
struct Sink {
    QFile* file = nullptr; // a download's file; only a 2xx body is written to it
    qint64 limit = WebService::maxReplyBytes;
    WebService::Progress progress;
    QByteArray body;
    qint64 received = 0;
    std::optional<CorvalenError> failure;
};

// Sends the request and waits for its end, reading the body into the sink as it arrives.
QCoro::Task<Result<int>> exchange(QNetworkReply* reply, Sink& sink, CancelToken cancel) {
    bool cancelled = false;
    SharedCompletion<bool> finished(&resumer());
    const auto status = [reply] {
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    };
    const auto fail = [reply, &sink](CorvalenError error) {
        if (!sink.failure)
            sink.failure = std::move(error);
        reply->abort();
    };
    const auto readOn = [reply, &sink, status, fail] {
        if (sink.failure || !reply->isOpen())
            return;
        const QByteArray chunk = reply->readAll();
        sink.received += chunk.size();
        if (sink.received > sink.limit) {
            fail(CorvalenError{WebService::downloadFileCode, "The download is larger than expected."});
            return;
        }
        const bool toFile = sink.file && status() >= 200 && status() <= 299;
        if (!toFile) {
            // A download's error page is only read for its status: keep what a reply may hold.
            if (sink.body.size() + chunk.size() <= WebService::maxReplyBytes)
                sink.body += chunk;
            return;
        }
        if (sink.file->write(chunk) != chunk.size()) {
            fail(CorvalenError{WebService::downloadFileCode, "Couldn’t save the download (" +
                                                                 sink.file->errorString().toStdString() +
                                                                 ")."});
            return;
        }
        if (sink.progress)
            sink.progress(sink.received,
                          reply->header(QNetworkRequest::ContentLengthHeader).isValid()
                              ? reply->header(QNetworkRequest::ContentLengthHeader).toLongLong()
                              : -1);
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, &sink, fail] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > sink.limit)
            fail(CorvalenError{WebService::downloadFileCode, "The download is larger than expected."});
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, readOn);
    QObject::connect(reply, &QNetworkReply::finished, reply,
                     [finished]() mutable { finished.complete(true); });
    // A reply that has finished has posted its resumption already, with its own result: a cancel
    // that comes before that resumption runs is too late to change it.
    const auto end = [reply, &cancelled] {
        if (reply->isFinished())
            return false;
        cancelled = true;
        reply->abort();
        return true;
    };
    const int cancelId = cancel.onCancel([end] { end(); });
    const int exchangeId = ++lastExchange;
    inFlight().emplace(exchangeId, end);
    if (!reply->isFinished())
        co_await finished;
    inFlight().erase(exchangeId);
    cancel.removeCallback(cancelId);
    readOn(); // what came with the end
    QObject::disconnect(reply, nullptr, nullptr, nullptr);
    reply->deleteLater();
    if (cancelled)
        co_return CancelledError::make();
    if (sink.failure)
        co_return *sink.failure;
    if (!isAnswer(*reply, status()))
        co_return noAnswer(*reply);
    if (isCutShort(*reply, sink.received))
        co_return CorvalenError{
            WebService::transportFailureCode,
            "The web service didn’t answer (the connection closed before the whole answer "
            "arrived)."};
    co_return status();
}

QCoro::Task<Result<WebService::Reply>> replyOf(QNetworkReply* reply) {
    Sink sink;
    const CancelToken never;
    // Named tasks, never temporaries inside a co_await: g++ 12 destroys those twice.
    auto exchanging = exchange(reply, sink, never);
    Result<int> status = co_await std::move(exchanging);
    if (!status)
        co_return status.error().code == WebService::downloadFileCode
            ? CorvalenError{WebService::transportFailureCode, "The web service’s answer was too long."}
            : status.error();
    co_return WebService::Reply{status.value(), sink.body};
}

} // namespace

WebService::Timeouts WebService::timeouts() {
    return testTimeouts.value_or(Timeouts{});
}

void WebService::setTimeoutsForTesting(std::optional<Timeouts> timeouts) {
    testTimeouts = timeouts;
}

int WebService::endRequestsInFlight() {
    std::set<int> seen;
    int ended = 0;
    for (;;) {
        // Copied first: each end may run code that starts or ends exchanges.
        std::vector<std::function<bool()>> ends;
        for (const auto& [id, end] : inFlight())
            if (seen.insert(id).second)
                ends.push_back(end);
        if (ends.empty())
            break;
        // An abort finishes its reply at once, which posts the waiting exchange's resumption; a
        // reply that had finished has posted its own, delivered here as well.
        for (const std::function<bool()>& end : ends)
            ended += end() ? 1 : 0;
        QCoreApplication::sendPostedEvents(&resumer(), QEvent::MetaCall);
    }
    return ended;
}

QCoro::Task<Result<WebService::Reply>> WebService::fetchVersionFeed() {
    QNetworkReply* reply = network().get(requestFor(AppLinks::versionJSON(), timeouts().versionFeed));
    auto reading = replyOf(reply);
    co_return co_await std::move(reading);
}

QCoro::Task<Result<WebService::Reply>> WebService::postFeedback(QByteArray report) {
    QNetworkRequest request = requestFor(AppLinks::feedback(), timeouts().feedback);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Accept", "application/json");
    QNetworkReply* reply = network().post(request, report);
    auto reading = replyOf(reply);
    co_return co_await std::move(reading);
}

QCoro::Task<Result<WebService::Download>> WebService::download(QString path, QString file, qint64 maxBytes,
                                                               Progress progress, CancelToken cancel) {
    return downloadInto(std::move(path), std::move(file), maxBytes, std::move(progress), std::move(cancel));
}

QCoro::Task<Result<WebService::Download>>
WebService::downloadInto(QString path, QString file, qint64 maxBytes, Progress progress, CancelToken cancel) {
    if (cancel.isCancelled())
        co_return CancelledError::make();
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        co_return CorvalenError{downloadFileCode,
                                "Couldn’t save the download (" + out.errorString().toStdString() + ")."};
    QUrl url = AppLinks::site();
    url.setPath(url.path().chopped(1) + path);
    Sink sink;
    sink.file = &out;
    sink.limit = maxBytes;
    sink.progress = std::move(progress);
    QNetworkReply* reply = network().get(requestFor(url, timeouts().download));
    auto exchanging = exchange(reply, sink, cancel);
    Result<int> status = co_await std::move(exchanging);
    const bool kept = status && status.value() >= 200 && status.value() <= 299 && out.flush();
    out.close();
    if (!kept)
        out.remove();
    if (!status)
        co_return status.error();
    if (status.value() >= 200 && status.value() <= 299 && !kept)
        co_return CorvalenError{downloadFileCode, "Couldn’t save the download."};
    co_return Download{status.value(), kept ? sink.received : 0};
}
