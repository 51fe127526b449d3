#include "Updates/UpdateInstaller.h"

#include "BuildInfo.h"
#include "Platform/Workspace.h"
#include "Support/AppLinks.h"
#include "Support/Async.h"
#include "Support/CVLog.h"
#include "Support/CancelledError.h"
#include "Support/WebService.h"
#include "UpdateKey.h"
#include "Updates/ReleaseManifest.h"
#include "Updates/UpdateArchive.h"
#include "Updates/UpdateSignature.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QSaveFile>
#include <QUuid>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// A tarball larger than what may be unpacked is no release of ours; stop before it fills the disk.
constexpr qint64 maxDownloadBytes = static_cast<qint64>(UpdateArchive::maxUnpackedBytes);
constexpr qint64 maxSignatureBytes = 64 * 1024;
constexpr char signatureSuffix[] = ".minisig";

// The script waits for this process, then swaps by renames inside APP's parent folder, so APP is
// at every moment either the old folder or the new one, whole: the old tree is removed only after
// the new one is in place, and a failed step puts the old one back. NEW and OLD take the script's
// own process id, so a folder left by an earlier run is never taken for this run's.
constexpr char swapScriptText[] = R"SH(#!/bin/sh
# Corvalen update swap. Written by UpdateInstaller; removes itself when done.
PID="$1"
APP="$2"
SRC="$3"
MOUNT="$4"
IMAGE="$5"

while kill -0 "$PID" 2>/dev/null; do
    sleep 0.2
done

NEW="$APP.update-$$"
OLD="$APP.old-$$"
rm -rf "$NEW" "$OLD"
if cp -a "$SRC" "$NEW"; then
    if mv -T "$APP" "$OLD"; then
        if mv -T "$NEW" "$APP"; then
            rm -rf "$OLD"
        else
            mv -T "$OLD" "$APP"
            rm -rf "$NEW"
        fi
    else
        rm -rf "$NEW"
    fi
else
    rm -rf "$NEW"
fi

rm -rf "$MOUNT"
rm -f "$IMAGE" "$IMAGE.minisig"
rm -f "$0"
rmdir "${IMAGE%/*}" 2>/dev/null

# Reopen whichever folder is whole: the new one in place, else the old one wherever it stayed.
if [ -x "$APP/bin/corvalen" ]; then
    setsid "$APP/bin/corvalen" </dev/null >/dev/null 2>&1 &
elif [ -x "$OLD/bin/corvalen" ]; then
    setsid "$OLD/bin/corvalen" </dev/null >/dev/null 2>&1 &
fi
)SH";

std::string nativePath(const QString& path) {
    return QFile::encodeName(path).toStdString();
}
QString fromNative(const std::filesystem::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

// Writable for this user and not marked read-only by its owner: as root every folder passes
// access(), yet a folder without any write bit, or on a read-only mount, is not ours to replace.
bool isWritableFolder(const std::filesystem::path& folder, struct stat& info) {
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    if (access(folder.c_str(), W_OK | X_OK) != 0 || (info.st_mode & 0222) == 0)
        return false;
    struct statvfs volume {};
    return statvfs(folder.c_str(), &volume) == 0 && !(volume.f_flag & ST_RDONLY);
}

void removeTree(const std::filesystem::path& folder) {
    if (folder.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

std::optional<std::filesystem::path> makeWorkFolder(const std::filesystem::path& root) {
    std::string pattern = (root / (std::string(UpdateInstaller::workFolderPrefix) + "XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        return std::nullopt;
    return std::filesystem::path(pattern);
}

QString uuidText() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

} // namespace

UpdateInstaller::Setup UpdateInstaller::standardSetup() {
    Setup setup;
    const std::filesystem::path bin = nativePath(QCoreApplication::applicationDirPath());
    setup.app = bin.parent_path();
    setup.installKind = QString::fromLatin1(CORVALEN_INSTALL_KIND);
    setup.publicKey = QString::fromLatin1(CORVALEN_UPDATE_PUBLIC_KEY);
    setup.temporaryRoot = nativePath(QDir::tempPath());
    // As the tray's Quit does: exit(), since the main window refuses to close (it hides).
    setup.quit = [] { QCoreApplication::exit(0); };
    setup.openInBrowser = [](const QUrl& url) { Workspace::shared().openUrl(url); };
    return setup;
}

UpdateInstaller& UpdateInstaller::shared() {
    static UpdateInstaller* instance = new UpdateInstaller(standardSetup(), QCoreApplication::instance());
    return *instance;
}

UpdateInstaller::UpdateInstaller(Setup setup, QObject* parent) : QObject(parent), m_setup(std::move(setup)) {}

UpdateInstaller::~UpdateInstaller() = default;

void UpdateInstaller::install(const QString& version) {
    if (m_phase.isBusy())
        return;
    m_version = version;
    auto running = run(version);
    Q_UNUSED(running);
}

void UpdateInstaller::setPhase(const Phase& phase) {
    if (phase == m_phase)
        return;
    m_phase = phase;
    Q_EMIT phaseChanged();
}

QString UpdateInstaller::fileNameVersion(const QString& version) {
    QString safe;
    for (QChar c : version) {
        if (safe.size() >= 64)
            break;
        const bool allowed = (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') ||
                             (c >= u'a' && c <= u'z') || c == u'.' || c == u'_' || c == u'-';
        safe += allowed ? c : QChar(u'_');
    }
    return safe;
}

QString UpdateInstaller::swapScript() {
    return QString::fromUtf8(swapScriptText);
}

std::optional<UpdateInstaller::Refusal> UpdateInstaller::replaceRefusal() const {
    if (m_setup.installKind == QLatin1String("package"))
        return Refusal{QStringLiteral("Corvalen was installed by your package manager. Update it there."),
                       false};
    const Refusal elsewhere{
        QStringLiteral("Corvalen can’t replace itself where it is installed. Download the "
                       "update from ") +
        AppLinks::site().host() + QStringLiteral(" instead.")};
    // Sandboxed or self-mounting formats run from a copy the application cannot swap.
    for (const char* variable : {"FLATPAK_ID", "SNAP", "APPIMAGE"})
        if (qEnvironmentVariableIsSet(variable))
            return elsewhere;
    if (m_setup.installKind != QLatin1String("release") || !ReleaseManifest::read(m_setup.app))
        return elsewhere;
    struct stat app {};
    struct stat parent {};
    // The swap renames APP inside its parent: both writable, and on one file system.
    if (!isWritableFolder(m_setup.app, app) || !isWritableFolder(m_setup.app.parent_path(), parent) ||
        app.st_dev != parent.st_dev)
        return elsewhere;
    return std::nullopt;
}

QCoro::Task<> UpdateInstaller::run(QString version) {
    QPointer<UpdateInstaller> self(this);
    if (const std::optional<Refusal> refusal = replaceRefusal()) {
        setPhase(Phase::failed(refusal->sentence));
        if (refusal->opensDownload && m_setup.openInBrowser)
            m_setup.openInBrowser(AppLinks::download());
        co_return;
    }
    setPhase({Phase::Kind::downloading, {}});

    const QString downloadFailed =
        QStringLiteral("The download didn’t finish. Check your connection, or grab it "
                       "from ") +
        AppLinks::site().host() + QStringLiteral(".");
    const std::optional<std::filesystem::path> work = makeWorkFolder(m_setup.temporaryRoot);
    if (!work) {
        CVLog::emit(
            QStringLiteral("update %1 download failed: no private folder in %2: %3")
                .arg(version, fromNative(m_setup.temporaryRoot), QString::fromLocal8Bit(strerror(errno))),
            true);
        setPhase(Phase::failed(downloadFailed));
        co_return;
    }
    const std::filesystem::path image =
        *work / nativePath(QStringLiteral("Corvalen-") + fileNameVersion(version) + QLatin1Char('-') +
                           uuidText() + QStringLiteral(".tar.xz"));
    const std::filesystem::path signatureFile = image.string() + signatureSuffix;

    auto gettingImage =
        WebService::download(QStringLiteral("/download"), fromNative(image), maxDownloadBytes);
    Result<WebService::Download> fetched = co_await std::move(gettingImage);
    if (fetched && fetched.value().status >= 200 && fetched.value().status <= 299) {
        auto gettingSignature = WebService::download(QStringLiteral("/download.minisig"),
                                                     fromNative(signatureFile), maxSignatureBytes);
        fetched = co_await std::move(gettingSignature);
    }
    if (!self)
        co_return;
    // Only the application's quit ends a download this way: no failure to report, and the
    // cancelled download has already removed its file.
    if (!fetched && CancelledError::matches(fetched.error())) {
        removeTree(*work);
        setPhase({Phase::Kind::idle, {}});
        co_return;
    }
    if (!fetched || fetched.value().status < 200 || fetched.value().status > 299) {
        const QString description = fetched
                                        ? QStringLiteral("the server answered %1").arg(fetched.value().status)
                                        : QString::fromStdString(fetched.error().sentence);
        CVLog::emit(QStringLiteral("update %1 download failed: %2").arg(version, description), true);
        removeTree(*work);
        setPhase(Phase::failed(downloadFailed));
        co_return;
    }

    setPhase({Phase::Kind::verifying, {}});
    const std::filesystem::path mount = *work / "unpacked";
    const std::string publicKey = m_setup.publicKey.toStdString();
    const std::string expected = version.toStdString();
    auto checking = Async::runOffMain(
        [image, signatureFile, mount, publicKey, expected]() -> Result<std::filesystem::path> {
            const std::optional<UpdateSignature::PublicKey> key = UpdateSignature::parsePublicKey(publicKey);
            if (!key)
                return CorvalenError{UpdateSignature::errorCode,
                                     "Verification isn’t available on this computer."};
            std::string signature;
            {
                QFile file(fromNative(signatureFile));
                if (file.open(QIODevice::ReadOnly))
                    signature = file.read(maxSignatureBytes).toStdString();
            }
            // The signature first: nothing is unpacked from a file that is not ours.
            if (Result<void> signedByUs = UpdateSignature::verify(image, signature, *key); !signedByUs)
                return signedByUs.error();
            std::error_code error;
            if (!std::filesystem::create_directory(mount, error))
                return CorvalenError{UpdateSignature::errorCode,
                                     "The download couldn’t be opened as an archive."};
            Result<std::filesystem::path> unpacked = UpdateArchive::unpack(image, mount);
            if (!unpacked)
                return unpacked;
            if (Result<void> right = ReleaseManifest::checkVersion(unpacked.value(), expected); !right)
                return right.error();
            return unpacked;
        });
    const Result<std::filesystem::path> checked = co_await std::move(checking);
    if (!self)
        co_return;
    if (!checked) {
        const QString sentence = QString::fromStdString(checked.error().sentence);
        removeTree(*work);
        CVLog::emit(QStringLiteral("update %1 refused: %2").arg(version, sentence), true);
        setPhase(Phase::failed(sentence));
        co_return;
    }

    CVLog::emit(QStringLiteral("update %1 verified — swapping the folder and relaunching").arg(version));
    setPhase({Phase::Kind::installing, {}});
    const QString script = fromNative(
        *work / nativePath(QStringLiteral("corvalen-update-") + uuidText() + QStringLiteral(".sh")));
    QString handOverError;
    {
        QSaveFile file(script);
        if (!file.open(QIODevice::WriteOnly) || file.write(swapScript().toUtf8()) < 0 || !file.commit())
            handOverError = file.errorString();
        else if (!QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                    QFileDevice::ExeOwner))
            handOverError = QStringLiteral("the script’s permissions could not be set");
    }
    if (handOverError.isEmpty()) {
        // Its own session: the script outlives this process and the terminal or session leader
        // that started it.
        QProcess process;
        process.setProgram(QStringLiteral("setsid"));
        process.setArguments({QStringLiteral("/bin/sh"), script,
                              QString::number(QCoreApplication::applicationPid()), fromNative(m_setup.app),
                              fromNative(checked.value()), fromNative(mount), fromNative(image)});
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        if (!process.startDetached())
            handOverError = process.errorString();
    }
    if (!handOverError.isEmpty()) {
        removeTree(*work);
        setPhase(Phase::failed(QStringLiteral("Couldn’t start the install: ") + handOverError));
        co_return;
    }
    if (m_setup.quit)
        m_setup.quit();
}
