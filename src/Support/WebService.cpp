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

namespace {

std::optional<WebService::Timeouts> testTimeouts;

QNetworkAccessManager& network() {
    // Parented to the application: it goes before the event loop's objects do at exit.
    static QPointer<QNetworkAccessManager> manager;
    if (!manager)
        manager = new QNetworkAccessManager(QCoreApplication::instance());
    return *manager;
}

QNetworkRequest requestFor(const QUrl& url, std::chrono::milliseconds timeout) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Corvalen"));
    request.setTransferTimeout(static_cast<int>(timeout.count()));
    return request;
}

// Errors Qt reports for an answer that did arrive whole with an HTTP error status: the caller
// reads the status. Everything else (connection, time-out, proxy, protocol, a cut body) means
// there is no answer.
bool isStatusOnly(QNetworkReply::NetworkError error) {
    const int code = static_cast<int>(error);
    return error == QNetworkReply::NoError || (code >= 201 && code <= 299) || (code >= 401 && code <= 499);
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
    SharedCompletion<bool> finished;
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
    const int cancelId = cancel.onCancel([reply, &cancelled] {
        cancelled = true;
        reply->abort();
    });
    if (!reply->isFinished())
        co_await finished;
    cancel.removeCallback(cancelId);
    readOn(); // what came with the end
    QObject::disconnect(reply, nullptr, nullptr, nullptr);
    reply->deleteLater();
    if (cancelled)
        co_return CancelledError::make();
    if (sink.failure)
        co_return *sink.failure;
    if (!isStatusOnly(reply->error()) || status() == 0)
        co_return noAnswer(*reply);
    co_return status();
}

QCoro::Task<Result<WebService::Reply>> replyOf(QNetworkReply* reply) {
    Sink sink;
    Result<int> status = co_await exchange(reply, sink, CancelToken());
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

QCoro::Task<Result<WebService::Reply>> WebService::fetchVersionFeed() {
    QNetworkReply* reply = network().get(requestFor(AppLinks::versionJSON(), timeouts().versionFeed));
    co_return co_await replyOf(reply);
}

QCoro::Task<Result<WebService::Reply>> WebService::postFeedback(QByteArray report) {
    QNetworkRequest request = requestFor(AppLinks::feedback(), timeouts().feedback);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Accept", "application/json");
    QNetworkReply* reply = network().post(request, report);
    co_return co_await replyOf(reply);
}

QCoro::Task<Result<WebService::Download>> WebService::download(QString path, QString file, qint64 maxBytes,
                                                               Progress progress, CancelToken cancel) {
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
    Result<int> status = co_await exchange(reply, sink, cancel);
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
