#include "Platform/HubClient.h"

#include "Platform/ModelFiles.h"
#include "Platform/VolumeSpace.h"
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
#include <QUrlQuery>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace {

constexpr int maxRedirects = 5;
constexpr int maxResumes = 3;
constexpr int maxListingPages = 10'000;
constexpr qint64 readBufferSize = 1 << 20;
constexpr qint64 maxListingBody = 64 << 20;
constexpr qint64 hashChunk = 1 << 20;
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

QString folderKey(const std::filesystem::path& folder) {
    return QString::fromStdString(std::filesystem::absolute(folder).lexically_normal().string());
}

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
    std::function<bool(QByteArrayView chunk)> write; // false stops the transfer
};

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
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
            const int status = statusOf();
            const bool isBody = status == 200 || status == 206;
            if (sink && isBody) {
                if (!begun) {
                    begun = true;
                    sink->begin(status);
                }
                while (reply->bytesAvailable() > 0) {
                    const QByteArray chunk = reply->read(readBufferSize);
                    if (!sink->write(chunk)) {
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
        });
        QObject::connect(reply, &QNetworkReply::finished, reply, [&finished] { finished.complete(true); });
        const int cancelId = cancel.onCancel([reply, &response] {
            response.cancelled = true;
            reply->abort();
        });
        if (!reply->isFinished())
            co_await finished;
        cancel.removeCallback(cancelId);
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
    std::error_code ioError;
    std::filesystem::create_directories(target.parent_path(), ioError);
    const std::filesystem::path partPath = target.string() + ".part";
    const QString partName = QString::fromStdString(partPath.string());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 have = 0;

    // A part left by an interrupted run is resumed, its bytes hashed again first.
    if (std::filesystem::exists(partPath, ioError)) {
        const auto partSize = static_cast<qint64>(std::filesystem::file_size(partPath, ioError));
        QFile existing(partName);
        if (ioError || (file.size >= 0 && partSize > file.size) || !existing.open(QIODevice::ReadOnly)) {
            std::filesystem::remove(partPath, ioError);
        } else {
            while (!existing.atEnd()) {
                const QByteArray chunk = existing.read(hashChunk);
                if (chunk.isEmpty())
                    break;
                hash.addData(chunk);
                have += chunk.size();
            }
        }
    }
    QFile out(partName);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Append))
        co_return CorvalenError{
            errorCode,
            QStringLiteral("Couldn’t write %1: %2").arg(partName, out.errorString()).toStdString()};
    if (have > 0)
        onBytes(have);

    const QUrl hub = endpoint();
    QUrl url = hub;
    url.setPath(hub.path() + QLatin1Char('/') + encodedPath(repo) + QStringLiteral("/resolve/main/") +
                encodedPath(file.path));
    bool writeFailed = false;
    Sink sink;
    sink.begin = [&](int status) {
        // A server that ignores the Range header sends everything again.
        if (status == 200 && have > 0) {
            out.resize(0);
            out.seek(0);
            hash.reset();
            onBytes(-have);
            have = 0;
        }
    };
    sink.write = [&](QByteArrayView chunk) {
        if (cancel.isCancelled())
            return false;
        if (out.write(chunk.data(), chunk.size()) != chunk.size()) {
            writeFailed = true;
            return false;
        }
        hash.addData(chunk);
        have += chunk.size();
        onBytes(chunk.size());
        return true;
    };

    for (int resumes = 0;;) {
        if (file.size >= 0 && have == file.size && have > 0)
            break;
        auto request = get(url, have, &sink, cancel);
        const Response response = co_await std::move(request);
        if (response.cancelled || cancel.isCancelled())
            co_return CancelledError::make();
        if (writeFailed)
            co_return CorvalenError{
                errorCode,
                QStringLiteral("Couldn’t write %1: %2").arg(partName, out.errorString()).toStdString()};
        if (response.status == 416 && file.size >= 0 && have == file.size)
            break;
        if (response.status != 200 && response.status != 206)
            co_return failure(response, repo, file.path);
        const bool short_ = file.size >= 0 && have < file.size;
        if (response.error == QNetworkReply::NoError && !short_)
            break;
        if (resumes >= maxResumes)
            co_return failure(response, repo, file.path);
        ++resumes;
        CVLog::emit(QStringLiteral("download of %1 interrupted at %2 bytes (%3) — resuming")
                        .arg(file.path)
                        .arg(have)
                        .arg(response.errorString));
    }
    out.flush();
    out.close();

    auto discard = [&](const QString& sentence) {
        std::filesystem::remove(partPath, ioError);
        return CorvalenError{errorCode, sentence.toStdString()};
    };
    if (file.size >= 0 && have != file.size)
        co_return discard(QStringLiteral("%1 arrived with %2 bytes instead of %3. Try the download again.")
                              .arg(file.path)
                              .arg(have)
                              .arg(file.size));
    if (!file.sha256.isEmpty() && QString::fromLatin1(hash.result().toHex()) != file.sha256)
        co_return discard(
            QStringLiteral("%1 arrived damaged (its checksum does not match). Try the download again.")
                .arg(file.path));
    // A cancelled download never puts a final name in place.
    if (cancel.isCancelled())
        co_return CancelledError::make();
    std::filesystem::rename(partPath, target, ioError);
    if (ioError)
        co_return discard(
            QStringLiteral("Couldn’t finish %1: %2")
                .arg(QString::fromStdString(target.string()), QString::fromStdString(ioError.message())));
    co_return Result<void>{};
}

QCoro::Task<Result<void>> HubClient::downloadFiles(QString repo, std::vector<HubFile> files,
                                                   QString stripPrefix, std::filesystem::path folder,
                                                   std::function<void(double)> progress, CancelToken cancel) {
    const QString key = folderKey(folder);
    while (folderLocks().contains(key)) {
        const SharedCompletion<bool> other = folderLocks().value(key);
        co_await other;
    }
    if (cancel.isCancelled())
        co_return CancelledError::make();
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
            co_return CancelledError::make();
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
            co_return fetched;
        // Files without a listed size count what actually arrived.
        if (file.size >= 0)
            done = before + file.size;
    }
    if (progress)
        progress(1.0);
    co_return Result<void>{};
}
