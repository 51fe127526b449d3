#pragma once

#include "Support/CancelToken.h"
#include "Support/CancelledError.h"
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
// Receiving happens on the main thread (the network work itself in Qt's network thread); writing
// each ".part", hashing it and checking a part left by an earlier run happen on a worker thread,
// so a download of gigabytes never holds the main thread. Main thread only otherwise.
class HubClient {
public:
    // Marks work that is to fill a folder (a repository listing and the download after it) for
    // its whole run, so that stopTransfersInto() reaches it even before its first byte. Its token
    // is cancelled with the caller's token, or by stopTransfersInto(). Lives in the frame of that
    // work. Main thread only.
    class Transfer {
    public:
        Transfer(std::filesystem::path folder, CancelToken caller);
        ~Transfer();
        Transfer(const Transfer&) = delete;
        Transfer& operator=(const Transfer&) = delete;

        const CancelToken& cancel() const { return m_cancel; }
        const std::filesystem::path& folder() const { return m_folder; }
        // A cancel that ended this work came from stopTransfersInto(), not from its caller: the
        // caller then hears stoppedByRemoval() instead, since nobody there asked to stop.
        template <class T>
        Result<T> outcome(Result<T> result) const {
            if (!result && CancelledError::matches(result.error()) && m_stoppedFromOutside)
                return stoppedByRemoval();
            return result;
        }

    private:
        friend class HubClient;
        std::filesystem::path m_folder;
        CancelToken m_caller;
        CancelToken m_cancel;
        int m_callbackId = -1;
        bool m_stoppedFromOutside = false;
    };

    // What a download hears when its folder was deleted under it (the model's download was
    // cancelled or the model removed).
    static CorvalenError stoppedByRemoval();

    // Stops every transfer into the folder or a folder inside it, whoever started it, and returns
    // once none of them can write there any more: the caller may delete the folder right after.
    // Their callers see a cancel. Waits at most for the one chunk each has in hand.
    static void stopTransfersInto(const std::filesystem::path& folder);
    // Whether a transfer into the folder or a folder inside it is running, or waiting to.
    static bool isTransferringInto(const std::filesystem::path& folder);
    // Blocks until every piece handed to the downloads' file writers is written: quitting uses
    // this, as the process then ends without its static objects' destruction.
    static void waitForFileWork();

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
    // roomNeeded() of the missing bytes. progress receives the fraction of all bytes received,
    // on the main thread.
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
