#pragma once

#include "Support/CancelToken.h"
#include "Support/Result.h"

#include <QString>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <vector>

class QNetworkAccessManager;
class VolumeSpace;

// One file of a hub repository as its listing describes it.
struct HubFile {
    QString path;     // inside the repository, "/"-separated
    qint64 size = -1; // -1 when the listing gave none
    QString sha256;   // lower-case hex; empty when the listing gave none (small git files)
};

// The model hub's public HTTP API: repository listings and file downloads. The endpoint is
// CORVALEN_HUB_ENDPOINT when set, else the public hub.
//
// Downloads stream each file to "<name>.part" beside its final name, check it against the listed
// size and SHA-256, and only then rename it, so a folder never holds a final name with partial
// content. Redirects are followed by hand (at most 5, never from https to http) so that the
// user's hub token goes to the hub's own host and nowhere else; a dropped connection resumes with
// a Range request, up to 3 times. One download per folder runs at a time, process-wide: a second
// waits for the first and then finds its files present. Before the first byte, the folder's volume
// must have room for the listed bytes still missing plus a margin: a catalogue size that
// understates the real files must not fill the disk.
//
// Main thread only; the network work itself happens in Qt's network thread.
class HubClient {
public:
    // volume: where free space is asked; by default the real volume.
    explicit HubClient(std::shared_ptr<VolumeSpace> volume = {});
    ~HubClient();

    static constexpr int errorCode = 10;

    // Free bytes a download of `bytes` needs: those plus a margin for the rest of the system,
    // saturating; a negative size counts 0.
    static qint64 roomNeeded(qint64 bytes);
    // What the user reads when the volume has less than `need` free.
    static QString notEnoughSpace(qint64 need, qint64 available);

    // Read at each request, so a changed environment applies to the next one.
    static QUrl endpoint();

    // Every file of the repository's main branch (all pages). Entries whose path has a component
    // that is not a safe folder name are left out and logged.
    QCoro::Task<Result<std::vector<HubFile>>> listFiles(QString repo, CancelToken cancel = {});

    // Fetches the files into the folder, each at its repository path with `stripPrefix` removed
    // from the front. Files already present at their final name with the listed size are not
    // fetched again. Fails before any request, writing nothing, when the folder's volume has not
    // roomNeeded() of the missing bytes. progress receives the exact fraction of all bytes that
    // are in place.
    QCoro::Task<Result<void>> downloadFiles(QString repo, std::vector<HubFile> files, QString stripPrefix,
                                            std::filesystem::path folder,
                                            std::function<void(double)> progress = {},
                                            CancelToken cancel = {});

    // The user's hub token: HF_TOKEN, else ~/.cache/huggingface/token; empty when neither.
    static QString userToken();

private:
    struct Response;
    struct Sink;
    QCoro::Task<Response> get(QUrl url, qint64 rangeStart, Sink* sink, CancelToken cancel);
    QCoro::Task<Result<void>> downloadOne(const QString& repo, const HubFile& file,
                                          const std::filesystem::path& target,
                                          std::function<void(qint64)> onBytes, CancelToken cancel);
    static bool isHubHost(const QUrl& url);
    static CorvalenError failure(const Response& response, const QString& repo, const QString& what);

    std::unique_ptr<QNetworkAccessManager> m_network;
    std::shared_ptr<VolumeSpace> m_volume;
};
