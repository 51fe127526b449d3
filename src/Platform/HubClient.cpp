#include "Platform/HubClient.h"

#include "Platform/ModelFiles.h"
#include "Platform/VolumeSpace.h"
#include "Support/Async.h"
#include "Support/CVLog.h"
#include "Support/CancelledError.h"
#include "Support/SharedCompletion.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStringList>
#include <QThreadPool>
#include <QUrlQuery>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <utility>

namespace {

constexpr int maxRedirects = 5;
constexpr int maxResumes = 3;
constexpr int maxListingPages = 10'000;
constexpr qint64 readBufferSize = 4 << 20;
// Body bytes handed to a sink at once: fewer, larger pieces wake the main thread and the writer
// less often, and a quarter of the reply's buffer keeps the sender going meanwhile.
constexpr qint64 sinkChunk = readBufferSize / 4;
constexpr qint64 maxListingBody = 64 << 20;
constexpr qint64 hashChunk = 1 << 20;
// Received bytes waiting for the file: past the high mark the receiver leaves the rest in the
// network buffer (so the sender slows down) until the writer is back under the low mark.
constexpr qint64 queueHighWater = 16 << 20;
constexpr qint64 queueLowWater = 4 << 20;
constexpr std::size_t maxSpareBuffers = 24;
constexpr qint64 freeSpaceMargin = 500'000'000;
constexpr qint64 gigabyte = 1'000'000'000;

QString defaultEndpoint() {
    const QByteArray configured = qgetenv("CORVALEN_HUB_ENDPOINT");
    if (!configured.isEmpty())
        return QString::fromUtf8(configured);
    return QStringLiteral("https://huggingface.co");
}

bool isSafeRelativePath(const QString& path) {
    const QStringList pieces = path.split(QLatin1Char('/'));
    for (const QString& piece : pieces)
        if (!ModelFiles::isSafeName(piece))
            return false;
    return !pieces.isEmpty();
}

QString encodedPath(const QString& path) {
    QStringList pieces;
    for (const QString& piece : path.split(QLatin1Char('/')))
        pieces << QString::fromLatin1(QUrl::toPercentEncoding(piece));
    return pieces.join(QLatin1Char('/'));
}

// Downloads into one folder run one at a time, process-wide (main thread only).
QHash<QString, SharedCompletion<bool>>& folderLocks() {
    static QHash<QString, SharedCompletion<bool>> locks;
    return locks;
}

struct FolderLock {
    QString key;
    ~FolderLock() {
        if (key.isEmpty())
            return;
        SharedCompletion<bool> done = folderLocks().take(key);
        done.complete(true);
    }
};

std::filesystem::path normalFolder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::path normal = std::filesystem::absolute(folder, error).lexically_normal();
    if (error)
        normal = folder.lexically_normal();
    // "a/b/" ends in an empty name; it is the same folder as "a/b".
    return normal.has_filename() ? normal : normal.parent_path();
}

QString folderKey(const std::filesystem::path& folder) {
    return QString::fromStdString(normalFolder(folder).string());
}

bool isSameOrInside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    const std::filesystem::path a = normalFolder(inner);
    const std::filesystem::path b = normalFolder(outer);
    return std::mismatch(b.begin(), b.end(), a.begin(), a.end()).first == b.end();
}

// Every running transfer, process-wide (main thread only).
std::vector<HubClient::Transfer*>& runningTransfers() {
    static std::vector<HubClient::Transfer*> transfers;
    return transfers;
}

QString systemError(int number) {
    return QString::fromLocal8Bit(std::strerror(number));
}

// The writers' own threads: a long model load on the global pool must not hold up the file.
QThreadPool& fileWorkPool() {
    static QThreadPool pool;
    return pool;
}

// The file side of one download. Received chunks are appended to the ".part" file and hashed on
// a worker thread, in the order they came; the main thread only hands them over and awaits the
// two steps that answer (opening, finishing). stop() drops what is queued and returns once the
// piece in hand is done, so nothing touches the file after it. Main thread, except the jobs.
class PartWriter : public std::enable_shared_from_this<PartWriter> {
public:
    explicit PartWriter(std::filesystem::path part) : m_part(std::move(part)) {}
    ~PartWriter() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    PartWriter(const PartWriter&) = delete;
    PartWriter& operator=(const PartWriter&) = delete;

    // Opens the part for appending and answers the bytes it holds. A part an earlier run left,
    // no longer than maxSize (-1: any length), is kept and hashed whole first; a longer or
    // unreadable one is started over.
    SharedCompletion<Result<qint64>> open(qint64 maxSize) {
        SharedCompletion<Result<qint64>> answer;
        m_answers.push_back([answer]() mutable { answer.complete(CancelledError::make()); });
        if (!enqueue(0, [this, maxSize, answer] { answerOnMain(answer, openPart(maxSize)); }))
            answer.complete(CancelledError::make());
        return answer;
    }

    void append(QByteArray chunk) {
        const qint64 size = chunk.size();
        (void)enqueue(size, [this, chunk = std::move(chunk)]() mutable {
            write(chunk);
            recycle(std::move(chunk));
        });
    }

    // A buffer that held an earlier chunk, when one is free: its memory is already mapped, where
    // a fresh megabyte costs the main thread hundreds of page faults.
    QByteArray spareBuffer() {
        const std::lock_guard lock(m_mutex);
        if (m_spare.empty())
            return {};
        QByteArray buffer = std::move(m_spare.back());
        m_spare.pop_back();
        return buffer;
    }

    // Empties the part: the server sent the whole file instead of the rest.
    void restart() {
        (void)enqueue(0, [this] {
            if (m_failed || m_fd < 0)
                return;
            if (::ftruncate(m_fd, 0) != 0)
                fail(errno);
            m_hash.reset();
        });
    }

    // Answers the SHA-256 of everything written (lower-case hex) once it is all in the file and
    // the file is closed, or the first write failure.
    SharedCompletion<Result<QString>> finish() {
        SharedCompletion<Result<QString>> answer;
        m_answers.push_back([answer]() mutable { answer.complete(CancelledError::make()); });
        const bool queued = enqueue(0, [this, answer] {
            if (m_fd >= 0 && ::close(m_fd) != 0 && !m_failed)
                fail(errno);
            m_fd = -1;
            if (m_failed)
                answerOnMain(answer, Result<QString>(failure()));
            else
                answerOnMain(answer, Result<QString>(QString::fromLatin1(m_hash.result().toHex())));
        });
        if (!queued)
            answer.complete(CancelledError::make());
        return answer;
    }

    bool hasFailed() const { return m_failed; }
    bool isBacklogged() const {
        const std::lock_guard lock(m_mutex);
        return m_backlogged;
    }
    // Called on the main thread when a backlog has shrunk below the low mark.
    void setOnDrained(std::function<void()> onDrained) { m_onDrained = std::move(onDrained); }

    void stop() {
        m_stopRequested = true;
        {
            std::unique_lock lock(m_mutex);
            m_stopped = true;
            m_jobs.clear();
            m_queuedBytes = 0;
            m_idle.wait(lock, [this] { return !m_busy; });
        }
        // No job runs now or later: the file is ours.
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        for (auto& answer : m_answers)
            answer();
        m_answers.clear();
    }

private:
    struct Job {
        qint64 bytes = 0;
        std::function<void()> work;
    };

    template <class T>
    static void answerOnMain(SharedCompletion<T> answer, T value) {
        Async::postToMain([answer, value]() mutable { answer.complete(std::move(value)); });
    }

    // False when the writer has been stopped: the work is dropped.
    bool enqueue(qint64 bytes, std::function<void()> work) {
        const std::lock_guard lock(m_mutex);
        if (m_stopped)
            return false;
        m_jobs.push_back(Job{bytes, std::move(work)});
        m_queuedBytes += bytes;
        if (m_queuedBytes > queueHighWater)
            m_backlogged = true;
        if (!m_scheduled) {
            m_scheduled = true;
            fileWorkPool().start([self = shared_from_this()] { self->drain(); });
        }
        return true;
    }

    // Worker thread: runs the queued jobs in order until none is left.
    void drain() {
        for (;;) {
            Job job;
            {
                const std::lock_guard lock(m_mutex);
                if (m_jobs.empty() || m_stopped) {
                    m_scheduled = false;
                    return;
                }
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
                m_busy = true;
            }
            job.work();
            bool drained = false;
            {
                const std::lock_guard lock(m_mutex);
                m_busy = false;
                if (!m_stopped) {
                    m_queuedBytes -= job.bytes;
                    if (m_backlogged && m_queuedBytes <= queueLowWater) {
                        m_backlogged = false;
                        drained = true;
                    }
                }
            }
            m_idle.notify_all();
            if (drained)
                Async::postToMain([weak = weak_from_this()] {
                    const std::shared_ptr<PartWriter> self = weak.lock();
                    if (self && self->m_onDrained)
                        self->m_onDrained();
                });
        }
    }

    // Worker thread.
    Result<qint64> openPart(qint64 maxSize) {
        std::error_code error;
        std::filesystem::create_directories(m_part.parent_path(), error);
        qint64 have = 0;
        if (std::filesystem::exists(m_part, error)) {
            const auto size = static_cast<qint64>(std::filesystem::file_size(m_part, error));
            if (error || (maxSize >= 0 && size > maxSize) || !hashExisting(have)) {
                have = 0;
                m_hash.reset();
                std::filesystem::remove(m_part, error);
            }
        }
        if (m_stopRequested)
            return CancelledError::make();
        m_fd = ::open(m_part.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (m_fd < 0)
            return CorvalenError{HubClient::errorCode,
                                 QStringLiteral("Couldn’t write %1: %2")
                                     .arg(QString::fromStdString(m_part.string()), systemError(errno))
                                     .toStdString()};
        return have;
    }

    // Worker thread. Reads the part through the hash; false when it cannot be read to its end.
    bool hashExisting(qint64& have) {
        const int fd = ::open(m_part.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        std::vector<char> buffer(static_cast<std::size_t>(hashChunk));
        bool complete = false;
        while (!m_stopRequested) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                complete = got == 0;
                break;
            }
            m_hash.addData(QByteArrayView(buffer.data(), got));
            have += got;
        }
        ::close(fd);
        return complete;
    }

    // Worker thread.
    void write(const QByteArray& chunk) {
        if (m_failed || m_fd < 0)
            return;
        const char* data = chunk.constData();
        qint64 left = chunk.size();
        while (left > 0) {
            const ssize_t put = ::write(m_fd, data, static_cast<std::size_t>(left));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                fail(put < 0 ? errno : ENOSPC);
                return;
            }
            data += put;
            left -= put;
        }
        m_hash.addData(chunk);
    }

    // Worker thread.
    void recycle(QByteArray buffer) {
        const std::lock_guard lock(m_mutex);
        if (m_spare.size() < maxSpareBuffers && buffer.isDetached())
            m_spare.push_back(std::move(buffer));
    }

    void fail(int number) {
        const std::lock_guard lock(m_mutex);
        if (m_failed)
            return;
        m_failure = QStringLiteral("Couldn’t write %1: %2")
                        .arg(QString::fromStdString(m_part.string()), systemError(number));
        m_failed = true;
    }
    CorvalenError failure() const {
        const std::lock_guard lock(m_mutex);
        return CorvalenError{HubClient::errorCode, m_failure.toStdString()};
    }

    const std::filesystem::path m_part;
    // Touched by the job in hand only (stop() waits for it before closing).
    int m_fd = -1;
    QCryptographicHash m_hash{QCryptographicHash::Sha256};

    mutable std::mutex m_mutex;
    std::condition_variable m_idle;
    std::deque<Job> m_jobs;
    std::vector<QByteArray> m_spare;
    qint64 m_queuedBytes = 0;
    bool m_backlogged = false;
    bool m_scheduled = false;
    bool m_busy = false;
    bool m_stopped = false;
    QString m_failure;
    std::atomic<bool> m_failed{false};
    std::atomic<bool> m_stopRequested{false};

    // Main thread.
    std::function<void()> m_onDrained;
    std::vector<std::function<void()>> m_answers; // what a stop answers in place of the jobs
};

// The "next" address of a paged listing, from its Link header.
QUrl nextPage(const QByteArray& link, const QUrl& current) {
    static const QRegularExpression pattern(QStringLiteral(R"(<([^>]+)>\s*;\s*rel\s*=\s*"?next"?)"));
    const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(link));
    if (!match.hasMatch())
        return {};
    return current.resolved(QUrl(match.captured(1)));
}

} // namespace

struct HubClient::Response {
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;
    QByteArray hubErrorCode;
    QByteArray link;
    QByteArray body;
    bool cancelled = false;
    bool sinkFailed = false;
    bool tooManyRedirects = false;
    bool insecureRedirect = false;
};

// Receives the body of a 200 or 206 answer as it arrives.
struct HubClient::Sink {
    std::function<void(int status)> begin;
    std::function<QByteArray()> buffer;          // a buffer to read the next piece into, if any
    std::function<bool(QByteArray chunk)> write; // false stops the transfer
    std::function<bool()> isFull;                // true: leave the rest in the reply for now
    std::function<void()> resume;                // set by get() while it reads: read on after isFull
};

HubClient::Transfer::Transfer(std::filesystem::path folder, CancelToken caller)
    : m_folder(std::move(folder)), m_caller(std::move(caller)) {
    runningTransfers().push_back(this);
    m_callbackId = m_caller.onCancel([token = m_cancel]() mutable { token.cancel(); });
}

HubClient::Transfer::~Transfer() {
    if (m_callbackId >= 0)
        m_caller.removeCallback(m_callbackId);
    std::erase(runningTransfers(), this);
}

CorvalenError HubClient::stoppedByRemoval() {
    return CorvalenError{errorCode, "This model’s download was cancelled or the model removed — download it "
                                    "again to use it."};
}

void HubClient::waitForFileWork() {
    fileWorkPool().waitForDone();
}

bool HubClient::isTransferringInto(const std::filesystem::path& folder) {
    return std::any_of(runningTransfers().begin(), runningTransfers().end(),
                       [&](const Transfer* transfer) { return isSameOrInside(transfer->folder(), folder); });
}

void HubClient::stopTransfersInto(const std::filesystem::path& folder) {
    // Cancelling runs their stop steps at once, each waiting for its own file work; copies, since
    // those steps may end transfers.
    std::vector<CancelToken> reached;
    for (Transfer* transfer : runningTransfers())
        if (isSameOrInside(transfer->folder(), folder)) {
            if (!transfer->m_caller.isCancelled())
                transfer->m_stoppedFromOutside = true;
            reached.push_back(transfer->cancel());
        }
    for (CancelToken& token : reached)
        token.cancel();
}

QUrl HubClient::endpoint() {
    return QUrl(defaultEndpoint());
}

HubClient::HubClient(std::shared_ptr<VolumeSpace> volume)
    : m_network(std::make_unique<QNetworkAccessManager>()),
      m_volume(volume ? std::move(volume) : std::make_shared<StorageVolumeSpace>()) {}

HubClient::~HubClient() = default;

qint64 HubClient::roomNeeded(qint64 bytes) {
    if (bytes <= 0)
        return freeSpaceMargin;
    if (bytes > std::numeric_limits<qint64>::max() - freeSpaceMargin)
        return std::numeric_limits<qint64>::max();
    return bytes + freeSpaceMargin;
}

QString HubClient::notEnoughSpace(qint64 need, qint64 available) {
    return QStringLiteral("Needs about %1 GB free — %2 GB available.")
        .arg(need / gigabyte + 1)
        .arg(available / gigabyte);
}

QString HubClient::userToken() {
    const QByteArray fromEnvironment = qgetenv("HF_TOKEN").trimmed();
    if (!fromEnvironment.isEmpty())
        return QString::fromUtf8(fromEnvironment);
    QFile file(QString::fromLocal8Bit(qgetenv("HOME")) + QStringLiteral("/.cache/huggingface/token"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.read(4096)).trimmed();
}

bool HubClient::isHubHost(const QUrl& url) {
    const QUrl hub = endpoint();
    return url.scheme() == hub.scheme() && url.host().compare(hub.host(), Qt::CaseInsensitive) == 0 &&
           url.port(url.scheme() == QLatin1String("https") ? 443 : 80) ==
               hub.port(hub.scheme() == QLatin1String("https") ? 443 : 80);
}

QCoro::Task<HubClient::Response> HubClient::get(QUrl url, qint64 rangeStart, Sink* sink, CancelToken cancel) {
    const QString token = userToken();
    for (int hop = 0;; ++hop) {
        Response response;
        if (cancel.isCancelled()) {
            response.cancelled = true;
            co_return response;
        }
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Corvalen"));
        // The token belongs to the hub: a redirect to a storage host never sees it.
        if (!token.isEmpty() && isHubHost(url))
            request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        if (rangeStart > 0)
            request.setRawHeader("Range", "bytes=" + QByteArray::number(rangeStart) + "-");

        QNetworkReply* reply = m_network->get(request);
        reply->setReadBufferSize(readBufferSize);
        bool begun = false;
        SharedCompletion<bool> finished;

        auto statusOf = [reply] {
            return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        };
        auto readOn = [&] {
            const int status = statusOf();
            const bool isBody = status == 200 || status == 206;
            if (sink && isBody) {
                if (!begun) {
                    begun = true;
                    sink->begin(status);
                }
                while (reply->bytesAvailable() > 0 && !response.sinkFailed) {
                    // A slow disk: what stays in the reply's bounded buffer holds the sender back.
                    if (sink->isFull && sink->isFull())
                        return;
                    // Larger pieces wake the writer less often; what is left at the end is read
                    // once the reply has finished.
                    if (reply->bytesAvailable() < sinkChunk)
                        return;
                    QByteArray chunk = sink->buffer ? sink->buffer() : QByteArray();
                    chunk.resize(sinkChunk);
                    chunk.resize(std::max<qint64>(reply->read(chunk.data(), sinkChunk), 0));
                    if (!sink->write(std::move(chunk))) {
                        response.sinkFailed = true;
                        reply->abort();
                        return;
                    }
                }
                return;
            }
            const QByteArray chunk = reply->readAll();
            if (response.body.size() + chunk.size() <= maxListingBody)
                response.body += chunk;
        };
        QObject::connect(reply, &QNetworkReply::readyRead, reply, readOn);
        if (sink)
            sink->resume = readOn;
        QObject::connect(reply, &QNetworkReply::finished, reply, [&finished] { finished.complete(true); });
        const int cancelId = cancel.onCancel([reply, &response] {
            response.cancelled = true;
            reply->abort();
        });
        if (!reply->isFinished())
            co_await finished;
        cancel.removeCallback(cancelId);
        if (sink)
            sink->resume = nullptr;
        QObject::disconnect(reply, nullptr, nullptr, nullptr);
        // What is left after the last readyRead (a body delivered with finished).
        if (!response.cancelled && !response.sinkFailed && reply->bytesAvailable() > 0) {
            const int status = statusOf();
            if (sink && (status == 200 || status == 206)) {
                if (!begun)
                    sink->begin(status);
                if (!sink->write(reply->readAll()))
                    response.sinkFailed = true;
            } else {
                response.body += reply->readAll();
            }
        }

        response.status = statusOf();
        response.error = reply->error();
        response.errorString = reply->errorString();
        response.hubErrorCode = reply->rawHeader("X-Error-Code");
        response.link = reply->rawHeader("Link");
        const QByteArray location = reply->rawHeader("Location");
        reply->deleteLater();
        if (cancel.isCancelled())
            response.cancelled = true;
        if (response.cancelled || response.sinkFailed)
            co_return response;

        const bool isRedirect = response.status == 301 || response.status == 302 || response.status == 303 ||
                                response.status == 307 || response.status == 308;
        if (!isRedirect || location.isEmpty())
            co_return response;
        if (hop >= maxRedirects) {
            response.tooManyRedirects = true;
            co_return response;
        }
        const QUrl next = url.resolved(QUrl::fromEncoded(location));
        if (url.scheme() == QLatin1String("https") && next.scheme() != QLatin1String("https")) {
            response.insecureRedirect = true;
            co_return response;
        }
        url = next;
    }
}

CorvalenError HubClient::failure(const Response& response, const QString& repo, const QString& what) {
    if (response.cancelled)
        return CancelledError::make();
    QString sentence;
    if (response.hubErrorCode == "GatedRepo") {
        sentence =
            userToken().isEmpty()
                ? QStringLiteral("%1 is gated on the model hub — accept the model’s terms on its page at "
                                 "huggingface.co, then save your hub access token (in HF_TOKEN or "
                                 "~/.cache/huggingface/token) and try again.")
                      .arg(repo)
                : QStringLiteral("Your hub token can’t open %1 — accept the model’s terms on its page at "
                                 "huggingface.co with the same account, then try again.")
                      .arg(repo);
    } else if (response.hubErrorCode == "RepoNotFound") {
        sentence = QStringLiteral("The model hub has no repository %1.").arg(repo);
    } else if (response.hubErrorCode == "EntryNotFound") {
        sentence = QStringLiteral("The model hub has no file %1 in %2.").arg(what, repo);
    } else if (response.tooManyRedirects) {
        sentence = QStringLiteral("The model hub redirected %1 too many times. Try again later.").arg(what);
    } else if (response.insecureRedirect) {
        sentence = QStringLiteral("The model hub sent %1 to an insecure address, so it was not downloaded.")
                       .arg(what);
    } else if (response.status == 404) {
        sentence = QStringLiteral("The model hub has no %1 in %2.").arg(what, repo);
    } else if (response.status >= 400) {
        sentence = QStringLiteral("The model hub answered HTTP %1 for %2. Try again later.")
                       .arg(response.status)
                       .arg(what);
    } else {
        sentence = QStringLiteral("Couldn’t reach the model hub (%1). Check your connection and try again.")
                       .arg(response.errorString);
    }
    return CorvalenError{errorCode, sentence.toStdString()};
}

QCoro::Task<Result<std::vector<HubFile>>> HubClient::listFiles(QString repo, CancelToken cancel) {
    const QUrl hub = endpoint();
    QUrl url = hub;
    url.setPath(hub.path() + QStringLiteral("/api/models/") + encodedPath(repo) +
                QStringLiteral("/tree/main"));
    url.setQuery(QStringLiteral("recursive=true"));
    std::vector<HubFile> files;
    for (int page = 0; page < maxListingPages && url.isValid(); ++page) {
        auto request = get(url, 0, nullptr, cancel);
        const Response response = co_await std::move(request);
        if (response.cancelled)
            co_return CancelledError::make();
        if (response.status != 200)
            co_return failure(response, repo, QStringLiteral("listing"));
        try {
            const nlohmann::json entries = nlohmann::json::parse(
                response.body.constData(), response.body.constData() + response.body.size());
            if (!entries.is_array())
                throw std::runtime_error("listing is not a list");
            for (const nlohmann::json& entry : entries) {
                if (!entry.is_object() || entry.value("type", std::string()) != "file")
                    continue;
                HubFile file;
                file.path = QString::fromStdString(entry.at("path").get<std::string>());
                if (entry.contains("size") && entry["size"].is_number_integer())
                    file.size = entry["size"].get<qint64>();
                if (entry.contains("lfs") && entry["lfs"].is_object() && entry["lfs"].contains("oid") &&
                    entry["lfs"]["oid"].is_string())
                    file.sha256 = QString::fromStdString(entry["lfs"]["oid"].get<std::string>()).toLower();
                if (!isSafeRelativePath(file.path)) {
                    CVLog::emit(
                        QStringLiteral("hub listing of %1: skipped unsafe path %2").arg(repo, file.path),
                        true);
                    continue;
                }
                files.push_back(std::move(file));
            }
        } catch (const std::exception& error) {
            CVLog::emit(
                QStringLiteral("hub listing of %1 unreadable: %2").arg(repo, QString::fromUtf8(error.what())),
                true);
            co_return CorvalenError{
                errorCode, QStringLiteral("The model hub’s listing of %1 could not be read. Try again later.")
                               .arg(repo)
                               .toStdString()};
        }
        url = nextPage(response.link, url);
    }
    co_return files;
}

QCoro::Task<Result<void>> HubClient::downloadOne(const QString& repo, const HubFile& file,
                                                 const std::filesystem::path& target,
                                                 std::function<void(qint64)> onBytes, CancelToken cancel) {
    const std::filesystem::path partPath = target.string() + ".part";
    const auto writer = std::make_shared<PartWriter>(partPath);
    // A cancel stops the file work there and then: nothing is written after it returns.
    struct Detach {
        CancelToken cancel;
        std::shared_ptr<PartWriter> writer;
        int id;
        ~Detach() {
            cancel.removeCallback(id);
            writer->setOnDrained({});
            writer->stop();
        }
    } const detach{cancel, writer, cancel.onCancel([writer] { writer->stop(); })};

    // A part left by an interrupted run is resumed, its bytes hashed again first.
    const SharedCompletion<Result<qint64>> opening = writer->open(file.size);
    const Result<qint64> opened = co_await opening;
    if (cancel.isCancelled())
        co_return CancelledError::make();
    if (!opened)
        co_return opened.error();
    qint64 have = opened.value();
    if (have > 0)
        onBytes(have);

    const QUrl hub = endpoint();
    QUrl url = hub;
    url.setPath(hub.path() + QLatin1Char('/') + encodedPath(repo) + QStringLiteral("/resolve/main/") +
                encodedPath(file.path));
    Sink sink;
    sink.begin = [&](int status) {
        // A server that ignores the Range header sends everything again.
        if (status == 200 && have > 0) {
            writer->restart();
            onBytes(-have);
            have = 0;
        }
    };
    sink.write = [&](QByteArray chunk) {
        if (cancel.isCancelled() || writer->hasFailed())
            return false;
        const qint64 size = chunk.size();
        writer->append(std::move(chunk));
        have += size;
        onBytes(size);
        return true;
    };
    sink.isFull = [&] { return writer->isBacklogged(); };
    sink.buffer = [&] { return writer->spareBuffer(); };
    writer->setOnDrained([&sink] {
        if (sink.resume)
            sink.resume();
    });

    std::optional<CorvalenError> failed;
    for (int resumes = 0;;) {
        if (file.size >= 0 && have == file.size && have > 0)
            break;
        auto request = get(url, have, &sink, cancel);
        const Response response = co_await std::move(request);
        if (response.cancelled || cancel.isCancelled())
            co_return CancelledError::make();
        if (writer->hasFailed())
            break; // the writer's own sentence follows
        if (response.status == 416 && file.size >= 0 && have == file.size)
            break;
        if (response.status != 200 && response.status != 206) {
            failed = failure(response, repo, file.path);
            break;
        }
        const bool short_ = file.size >= 0 && have < file.size;
        if (response.error == QNetworkReply::NoError && !short_)
            break;
        if (resumes >= maxResumes) {
            failed = failure(response, repo, file.path);
            break;
        }
        ++resumes;
        CVLog::emit(QStringLiteral("download of %1 interrupted at %2 bytes (%3) — resuming")
                        .arg(file.path)
                        .arg(have)
                        .arg(response.errorString));
    }
    // What arrived is in the file before anything is decided: a later run resumes from it.
    const SharedCompletion<Result<QString>> finishing = writer->finish();
    const Result<QString> digest = co_await finishing;
    if (cancel.isCancelled())
        co_return CancelledError::make();
    if (!digest)
        co_return digest.error();
    if (failed)
        co_return *failed;

    auto discard = [partPath](QString sentence) -> QCoro::Task<Result<void>> {
        // Unlinking gigabytes can take a while on some file systems.
        auto removing = Async::runOffMain([partPath] {
            std::error_code ignored;
            std::filesystem::remove(partPath, ignored);
        });
        co_await std::move(removing);
        co_return CorvalenError{errorCode, sentence.toStdString()};
    };
    if (file.size >= 0 && have != file.size) {
        auto discarding =
            discard(QStringLiteral("%1 arrived with %2 bytes instead of %3. Try the download again.")
                        .arg(file.path)
                        .arg(have)
                        .arg(file.size));
        co_return co_await std::move(discarding);
    }
    if (!file.sha256.isEmpty() && digest.value() != file.sha256) {
        auto discarding = discard(
            QStringLiteral("%1 arrived damaged (its checksum does not match). Try the download again.")
                .arg(file.path));
        co_return co_await std::move(discarding);
    }
    // A cancelled download never puts a final name in place.
    if (cancel.isCancelled())
        co_return CancelledError::make();
    std::error_code ioError;
    std::filesystem::rename(partPath, target, ioError);
    if (ioError) {
        auto discarding = discard(
            QStringLiteral("Couldn’t finish %1: %2")
                .arg(QString::fromStdString(target.string()), QString::fromStdString(ioError.message())));
        co_return co_await std::move(discarding);
    }
    co_return Result<void>{};
}

QCoro::Task<Result<void>> HubClient::downloadFiles(QString repo, std::vector<HubFile> files,
                                                   QString stripPrefix, std::filesystem::path folder,
                                                   std::function<void(double)> progress, CancelToken cancel) {
    // Whatever the caller's token, stopTransfersInto() reaches this transfer, waiting included.
    const Transfer transfer(folder, cancel);
    cancel = transfer.cancel();
    const QString key = folderKey(folder);
    while (folderLocks().contains(key)) {
        const SharedCompletion<bool> other = folderLocks().value(key);
        co_await other;
    }
    if (cancel.isCancelled())
        co_return transfer.outcome(Result<void>(CancelledError::make()));
    folderLocks().insert(key, SharedCompletion<bool>{});
    const FolderLock lock{key};

    auto saturatingAdd = [](qint64 sum, qint64 bytes) {
        return sum > std::numeric_limits<qint64>::max() - bytes ? std::numeric_limits<qint64>::max()
                                                                : sum + bytes;
    };
    qint64 total = 0;
    qint64 missing = 0;
    for (const HubFile& file : files) {
        if (!file.path.startsWith(stripPrefix) || !isSafeRelativePath(file.path.mid(stripPrefix.size())))
            co_return CorvalenError{
                errorCode, QStringLiteral("The model hub listed an unsafe file name (%1), so nothing was "
                                          "downloaded.")
                               .arg(file.path)
                               .toStdString()};
        const qint64 size = std::max<qint64>(file.size, 0);
        total = saturatingAdd(total, size);
        const std::filesystem::path target = folder / file.path.mid(stripPrefix.size()).toStdString();
        std::error_code ioError;
        if (!std::filesystem::is_regular_file(target, ioError) ||
            static_cast<qint64>(std::filesystem::file_size(target, ioError)) != file.size)
            missing = saturatingAdd(missing, size);
    }
    // The listing gives the real sizes, which the catalogue's estimate may understate: the room is
    // asked again, for what is still to come, before anything is written.
    if (missing > 0) {
        const qint64 need = roomNeeded(missing);
        const std::optional<std::int64_t> available = m_volume->availableBytes(folder);
        if (available && *available < need)
            co_return CorvalenError{errorCode, notEnoughSpace(need, *available).toStdString()};
    }
    qint64 done = 0;
    auto report = [&](qint64 delta) {
        done += delta;
        if (progress && total > 0)
            progress(std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0));
    };
    for (const HubFile& file : files) {
        if (cancel.isCancelled())
            co_return transfer.outcome(Result<void>(CancelledError::make()));
        const std::filesystem::path target = folder / file.path.mid(stripPrefix.size()).toStdString();
        std::error_code ioError;
        if (std::filesystem::is_regular_file(target, ioError) &&
            (file.size < 0 ||
             static_cast<qint64>(std::filesystem::file_size(target, ioError)) == file.size)) {
            report(std::max<qint64>(file.size, 0));
            continue;
        }
        const qint64 before = done;
        auto fetch = downloadOne(repo, file, target, report, cancel);
        Result<void> fetched = co_await std::move(fetch);
        if (!fetched)
            co_return transfer.outcome(std::move(fetched));
        // Files without a listed size count what actually arrived.
        if (file.size >= 0)
            done = before + file.size;
    }
    if (progress)
        progress(1.0);
    co_return Result<void>{};
}
