#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

// Replaces the running release folder with the newer version the update check announced:
// checks that this install may replace itself, downloads the tarball ("/download") and its
// minisign signature ("/download.minisig") from the web service into a private folder, verifies the signature
// before anything is unpacked, unpacks it under the archive rules, checks the version it holds, and hands
// over to a swap script that waits for this process to end, puts the new folder in place by renames and
// reopens whichever folder is whole. Only the `release` install kind replaces itself. Main thread; the
// signature check and the unpacking run on a pool.
class UpdateInstaller : public QObject {
    Q_OBJECT

public:
    struct Phase {
        enum class Kind { idle, downloading, verifying, installing, failed };
        Kind kind = Kind::idle;
        QString failure; // the sentence shown to the user, for `failed`

        static Phase failed(const QString& sentence) { return {Kind::failed, sentence}; }
        bool isBusy() const {
            return kind == Kind::downloading || kind == Kind::verifying || kind == Kind::installing;
        }
        bool operator==(const Phase&) const = default;
    };

    // Where and how this installer works; standardSetup() is the running application's.
    struct Setup {
        std::filesystem::path app; // APP: the release folder, the one above bin/
        QString installKind;       // "development", "package" or "release"
        QString publicKey;         // the minisign public key whose signatures are accepted
        QUrl download;             // the tarball; its signature is this address + ".minisig"
        std::filesystem::path temporaryRoot;
        std::chrono::milliseconds transferTimeout{120'000}; // without a byte, not for the whole
        std::function<void()> quit;                         // ends the application after hand-over
        std::function<void(const QUrl&)> openInBrowser;
    };
    static Setup standardSetup();

    static UpdateInstaller& shared();

    explicit UpdateInstaller(Setup setup, QObject* parent = nullptr);
    ~UpdateInstaller() override;

    // Starts an installation of the announced version; ignored while one is running.
    virtual void install(const QString& version);

    Phase phase() const { return m_phase; }
    QString version() const { return m_version; }

    // Why this install cannot replace itself, or none when it can. `opensDownload` tells whether
    // the download page is opened for the user instead (never for a package).
    struct Refusal {
        QString sentence;
        bool opensDownload = true;
    };
    std::optional<Refusal> replaceRefusal() const;

    // The version as it may stand in a file name: anything but 0-9 A-Z a-z . _ - becomes "_",
    // at most 64 characters, so a feed's "/" or ".." can never name another path.
    static QString fileNameVersion(const QString& version);

    // The swap script's text; its arguments are PID APP SRC MOUNT IMAGE.
    static QString swapScript();

    // The private folders of installations are made under the temporary root with this prefix.
    static constexpr char workFolderPrefix[] = "corvalen-update-";

Q_SIGNALS:
    void phaseChanged();

protected:
    void setPhase(const Phase& phase);

private:
    QCoro::Task<> run(QString version);

    Setup m_setup;
    Phase m_phase;
    QString m_version;
};
