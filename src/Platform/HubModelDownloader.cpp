/*
 * Maps the app's speech and voice models onto model hub repositories and fetches just the files
 * each one needs through a shared HubClient. Each download method first checks whether its folder
 * already holds the model and returns without any request if so. Otherwise it opens a
 * HubClient::Transfer on the folder, lists the repository with that transfer's token, picks the
 * wanted files, and hands them to downloadFiles. Errors from the listing or the fetch pass through
 * Transfer::outcome, so a stop caused by removing the folder reaches the caller as
 * stoppedByRemoval(). prepareKokoroPhonemes makes no request: it checks espeak-ng and writes a
 * small manifest.
 */
#include "Platform/HubModelDownloader.h"

#include "Platform/ModelFiles.h"
#include "Speech/KokoroPhonemizer.h"
#include "Support/AtomicFile.h"

#include <QHash>
#include <map>

namespace {

// This repository is never listed. listWhisperFolders and downloadWhisper compare against it and
// use the table below instead.
const QString whisperRepository = QStringLiteral("openai/whisper");

// Our default repository's variant folders and the hub checkpoints they stand for.
const std::vector<std::pair<QString, QString>>& defaultWhisperVariants() {
    // First is the local variant folder name; second is the hub repository whose top-level files
    // form that checkpoint. listWhisperFolders reports the names in this order.
    static const std::vector<std::pair<QString, QString>> variants = {
        {QStringLiteral("openai_whisper-tiny"), QStringLiteral("openai/whisper-tiny")},
        {QStringLiteral("openai_whisper-base"), QStringLiteral("openai/whisper-base")},
        {QStringLiteral("openai_whisper-small"), QStringLiteral("openai/whisper-small")},
        {QStringLiteral("openai_whisper-medium"), QStringLiteral("openai/whisper-medium")},
        {QStringLiteral("openai_whisper-large-v3-v20240930"), QStringLiteral("openai/whisper-large-v3")},
        {QStringLiteral("openai_whisper-large-v3-v20240930_turbo"),
         QStringLiteral("openai/whisper-large-v3-turbo")},
    };
    return variants;
}

// Used both for a variant missing from the default table and for a listing without
// "<variant>/config.json".
CorvalenError noSuchVariant(const QString& variant, const QString& repo) {
    return CorvalenError{
        HubClient::errorCode,
        QStringLiteral("No models found matching \"%1\" in %2.").arg(variant, repo).toStdString()};
}

// The wanted files lying directly in `prefix` (a folder path ending in "/", or empty for the top).
std::vector<HubFile> checkpointFiles(const std::vector<HubFile>& listing, const QString& prefix) {
    std::vector<HubFile> selected;
    for (const HubFile& file : listing) {
        // Because the prefix ends in "/", "tiny/" matches "tiny/config.json" but not
        // "tinyX/config.json". An empty prefix matches every path.
        if (!file.path.startsWith(prefix))
            continue;
        const QString name = file.path.mid(prefix.size());
        // A name that still holds "/" lies in a subfolder and is skipped. For example, with prefix
        // "base/", "base/sub/x.bin" gives "sub/x.bin" and is skipped.
        if (!name.contains(QLatin1Char('/')) && ModelFiles::isWantedCheckpointFile(name))
            selected.push_back(file);
    }
    return selected;
}

bool hasFile(const std::vector<HubFile>& files, const QString& path) {
    // Compares the full repository path, prefix included, so callers pass prefix + name.
    return std::any_of(files.begin(), files.end(), [&](const HubFile& file) { return file.path == path; });
}

} // namespace

HubModelDownloader::HubModelDownloader(std::shared_ptr<HubClient> client) : m_client(std::move(client)) {}

HubModelDownloader& HubModelDownloader::shared() {
    // Created on first use and never deleted here, so it is still valid during shutdown.
    static HubModelDownloader* instance = new HubModelDownloader();
    return *instance;
}

QString HubModelDownloader::defaultWhisperRepository() {
    return whisperRepository;
}
QString HubModelDownloader::cohereRepository() {
    return QStringLiteral("CohereLabs/cohere-transcribe-03-2026");
}
QString HubModelDownloader::kokoroRepository() {
    return QStringLiteral("hexgrad/Kokoro-82M");
}

QStringList HubModelDownloader::kokoroVoiceFiles() {
    return {QStringLiteral("config.json"), QStringLiteral("kokoro-v1_0.pth"),
            QStringLiteral("voices/af_heart.pt")};
}

QString HubModelDownloader::kokoroPhonemeManifestName() {
    return QStringLiteral("manifest.json");
}

QString HubModelDownloader::parakeetArchiveName(int version) {
    return QStringLiteral("parakeet-tdt-0.6b-v%1.nemo").arg(version);
}

QCoro::Task<Result<QStringList>> HubModelDownloader::listWhisperFolders(QString repo, CancelToken cancel) {
    // The default repository is answered from the table without a request, so cancel plays no part
    // here.
    if (repo == whisperRepository) {
        QStringList names;
        for (const auto& [variant, checkpoint] : defaultWhisperVariants())
            names << variant;
        co_return names;
    }
    // The coroutine frame holds its own reference, so the client lives across the suspension
    // below.
    const std::shared_ptr<HubClient> client = m_client;
    auto listingTask = client->listFiles(repo, cancel);
    Result<std::vector<HubFile>> listing = co_await std::move(listingTask);
    if (!listing)
        co_return listing.error();
    QStringList names;
    for (const HubFile& file : listing.value()) {
        const QStringList pieces = file.path.split(QLatin1Char('/'));
        // A folder counts as a variant when config.json lies directly in it. "base/config.json"
        // gives "base"; a top-level "config.json" (one piece) or "a/b/config.json" (three pieces)
        // is ignored.
        if (pieces.size() == 2 && pieces[1] == QLatin1String("config.json") && !names.contains(pieces[0]))
            names << pieces[0];
    }
    co_return names;
}

QCoro::Task<Result<std::filesystem::path>>
HubModelDownloader::downloadWhisper(QString variant, QString repo, std::filesystem::path folder,
                                    std::function<void(double)> progress, CancelToken cancel) {
    // A complete folder reports full progress and returns before any Transfer is made, so no
    // request is sent.
    if (ModelFiles::isCompleteWhisperFolder(folder)) {
        if (progress)
            progress(1.0);
        co_return folder;
    }
    QString sourceRepo = repo;
    // In other repositories a variant's files live under "<variant>/". downloadFiles strips this
    // prefix so they land directly in the folder.
    QString prefix = variant + QLatin1Char('/');
    if (repo == whisperRepository) {
        const auto& variants = defaultWhisperVariants();
        const auto found = std::find_if(variants.begin(), variants.end(),
                                        [&](const auto& entry) { return entry.first == variant; });
        // An unknown default variant fails before any request.
        if (found == variants.end())
            co_return noSuchVariant(variant, repo);
        sourceRepo = found->second;
        // The checkpoint repository holds its files at the top, so nothing is stripped.
        prefix.clear();
    }
    // From here on a removal of the folder stops this download, its listing included.
    const HubClient::Transfer filling(folder, cancel);
    // From here on the listing and the download use the transfer's token, which fires on the
    // caller's cancel and on stopTransfersInto(). The Transfer stays registered until this
    // coroutine returns.
    cancel = filling.cancel();
    const std::shared_ptr<HubClient> client = m_client;
    auto listingTask = client->listFiles(sourceRepo, cancel);
    Result<std::vector<HubFile>> listing = co_await std::move(listingTask);
    // Turns a cancel caused by removing the folder into stoppedByRemoval(). Any other error passes
    // through unchanged.
    if (!listing)
        co_return filling.outcome(Result<std::filesystem::path>(listing.error()));
    const std::vector<HubFile> files = checkpointFiles(listing.value(), prefix);
    // A listing without config.json at the prefix has no usable checkpoint, so nothing is
    // downloaded.
    if (!hasFile(files, prefix + QStringLiteral("config.json")))
        co_return noSuchVariant(variant, repo);
    auto transfer = client->downloadFiles(sourceRepo, files, prefix, folder, progress, cancel);
    Result<void> fetched = co_await std::move(transfer);
    if (!fetched)
        co_return filling.outcome(Result<std::filesystem::path>(fetched.error()));
    co_return folder;
}

QCoro::Task<Result<void>> HubModelDownloader::downloadParakeet(int version, std::filesystem::path folder,
                                                               std::function<void(double)> progress,
                                                               CancelToken cancel) {
    const QString archive = parakeetArchiveName(version);
    std::error_code error;
    // Only the archive's presence is checked, not its size. An error from the check counts as
    // absent and leads to a download.
    if (std::filesystem::is_regular_file(folder / archive.toStdString(), error))
        co_return Result<void>{};
    // For example, version 2 gives repository "nvidia/parakeet-tdt-0.6b-v2" and archive
    // "parakeet-tdt-0.6b-v2.nemo".
    const QString repo = QStringLiteral("nvidia/parakeet-tdt-0.6b-v%1").arg(version);
    // From here on a removal of the folder stops this download, its listing included.
    const HubClient::Transfer filling(folder, cancel);
    cancel = filling.cancel();
    const std::shared_ptr<HubClient> client = m_client;
    auto listingTask = client->listFiles(repo, cancel);
    Result<std::vector<HubFile>> listing = co_await std::move(listingTask);
    if (!listing)
        co_return filling.outcome(Result<void>(listing.error()));
    std::vector<HubFile> files;
    // Only a top-level path equal to the archive name is taken. An archive inside a subfolder is
    // not found.
    for (const HubFile& file : listing.value())
        if (file.path == archive)
            files.push_back(file);
    if (files.empty())
        co_return CorvalenError{
            HubClient::errorCode,
            QStringLiteral("The model hub has no file %1 in %2.").arg(archive, repo).toStdString()};
    auto transfer = client->downloadFiles(repo, files, QString(), folder, std::move(progress), cancel);
    Result<void> fetched = co_await std::move(transfer);
    // A success passes through outcome unchanged.
    co_return filling.outcome(std::move(fetched));
}

bool HubModelDownloader::isCohereComplete(const std::filesystem::path& folder) {
    // The runtime reads the text's pieces from tokenizer.model, else from tokenizer.json: a folder
    // without either cannot transcribe, however complete its weights.
    std::error_code error;
    // The shared error code is not inspected. exists() gives false on an error, so the folder then
    // counts as incomplete.
    return std::filesystem::exists(folder / "config.json", error) &&
           (std::filesystem::exists(folder / "tokenizer.model", error) ||
            std::filesystem::exists(folder / "tokenizer.json", error)) &&
           ModelFiles::hasSafetensorsWeights(folder);
}

QCoro::Task<Result<void>> HubModelDownloader::downloadCohere(std::filesystem::path folder,
                                                             std::function<void(double)> progress,
                                                             CancelToken cancel) {
    if (isCohereComplete(folder)) {
        if (progress)
            progress(1.0);
        co_return Result<void>{};
    }
    const QString repo = cohereRepository();
    // From here on a removal of the folder stops this download, its listing included.
    const HubClient::Transfer filling(folder, cancel);
    cancel = filling.cancel();
    const std::shared_ptr<HubClient> client = m_client;
    auto listingTask = client->listFiles(repo, cancel);
    Result<std::vector<HubFile>> listing = co_await std::move(listingTask);
    if (!listing)
        co_return filling.outcome(Result<void>(listing.error()));
    const std::vector<HubFile> files = checkpointFiles(listing.value(), QString());
    // The listing must offer config.json and one of the two tokenizers, or the repository is
    // refused before any byte is fetched.
    if (!hasFile(files, QStringLiteral("config.json")) ||
        !(hasFile(files, QStringLiteral("tokenizer.model")) ||
          hasFile(files, QStringLiteral("tokenizer.json"))))
        co_return CorvalenError{
            HubClient::errorCode,
            QStringLiteral("The model hub’s %1 holds no checkpoint we can use.").arg(repo).toStdString()};
    auto transfer = client->downloadFiles(repo, files, QString(), folder, progress, cancel);
    Result<void> fetched = co_await std::move(transfer);
    co_return filling.outcome(std::move(fetched));
}

QCoro::Task<Result<void>> HubModelDownloader::downloadKokoroVoice(std::filesystem::path folder,
                                                                  CancelToken cancel) {
    const QStringList wanted = kokoroVoiceFiles();
    std::error_code error;
    // Each listed file must already be a regular file. If any one is missing, all are handed to
    // downloadFiles, which skips files present with their listed size.
    if (std::all_of(wanted.begin(), wanted.end(), [&](const QString& name) {
            return std::filesystem::is_regular_file(folder / name.toStdString(), error);
        }))
        co_return Result<void>{};
    const QString repo = kokoroRepository();
    // From here on a removal of the folder stops this download, its listing included.
    const HubClient::Transfer filling(folder, cancel);
    cancel = filling.cancel();
    const std::shared_ptr<HubClient> client = m_client;
    auto listingTask = client->listFiles(repo, cancel);
    Result<std::vector<HubFile>> listing = co_await std::move(listingTask);
    if (!listing)
        co_return filling.outcome(Result<void>(listing.error()));
    std::vector<HubFile> files;
    // Files are looked up by exact repository path, in the order of kokoroVoiceFiles(). The first
    // name that is missing aborts the install before anything is downloaded.
    for (const QString& name : wanted) {
        const auto found = std::find_if(listing.value().begin(), listing.value().end(),
                                        [&](const HubFile& file) { return file.path == name; });
        if (found == listing.value().end())
            co_return CorvalenError{
                HubClient::errorCode,
                QStringLiteral("The model hub has no file %1 in %2.").arg(name, repo).toStdString()};
        files.push_back(*found);
    }
    // No prefix is stripped, so "voices/af_heart.pt" lands at folder/voices/af_heart.pt. No
    // progress is reported.
    auto transfer = client->downloadFiles(repo, files, QString(), folder, {}, cancel);
    Result<void> fetched = co_await std::move(transfer);
    co_return filling.outcome(std::move(fetched));
}

Result<void> HubModelDownloader::prepareKokoroPhonemes(const std::filesystem::path& folder) {
    // Without its data espeak-ng phonemises nothing and reports nothing, so a voice installed now
    // would only ever read silence: the install fails instead, naming the package.
    if (Result<void> probed = KokoroPhonemizer::probe(); !probed)
        return probed;
    std::error_code error;
    // An existing folder is not an error here.
    std::filesystem::create_directories(folder, error);
    if (error)
        return CorvalenError{HubClient::errorCode,
                             "Couldn’t create " + folder.string() + ": " + error.message()};
    // What the read-aloud runtime needs beside the voice: phonemes come from the system's espeak-ng.
    const std::string manifest = "{\n  \"language\" : \"en-us\",\n  \"phonemizer\" : \"espeak-ng\"\n}\n";
    // The manifest is written through AtomicFile, and its result becomes the install's result.
    return AtomicFile::write(folder / kokoroPhonemeManifestName().toStdString(), manifest);
}
