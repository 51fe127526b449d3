#pragma once

#include "Platform/HubClient.h"

#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

// Which files of which hub repository make up each model family, and fetching them. A family
// whose files are all in place is answered without any request, since the engines call these at
// every load. A running task holds the hub client, so it may outlive this object. Main thread only.
class HubModelDownloader {
public:
    explicit HubModelDownloader(std::shared_ptr<HubClient> client = std::make_shared<HubClient>());

    // The process's downloader, created on first use and kept until exit: running downloads hold
    // on to it, so tests and the application never drop it.
    static HubModelDownloader& shared();

    // The names of the Whisper model folders a repository holds: for our default repository its
    // fixed variants (no network), for any other the top-level folders that hold a config.json.
    QCoro::Task<Result<QStringList>> listWhisperFolders(QString repo, CancelToken cancel = {});

    // Fills `folder` with the Whisper checkpoint of `variant` in `repo` and returns it. A variant
    // the repository does not hold fails with a sentence containing "models found matching".
    QCoro::Task<Result<std::filesystem::path>> downloadWhisper(QString variant, QString repo,
                                                               std::filesystem::path folder,
                                                               std::function<void(double)> progress = {},
                                                               CancelToken cancel = {});

    // The ".nemo" archive of Parakeet TDT 0.6B version 2 or 3 into the folder. progress receives
    // the fraction of the archive in place, as the hub client reports it.
    QCoro::Task<Result<void>> downloadParakeet(int version, std::filesystem::path folder,
                                               std::function<void(double)> progress = {},
                                               CancelToken cancel = {});
    static QString parakeetArchiveName(int version);

    // Cohere Transcribe's safetensors checkpoint into the folder (a gated repository).
    QCoro::Task<Result<void>> downloadCohere(std::filesystem::path folder,
                                             std::function<void(double)> progress = {},
                                             CancelToken cancel = {});
    static bool isCohereComplete(const std::filesystem::path& folder);

    // The read-aloud voice in two steps: its weights and voice from the hub into the first
    // folder, then the small manifest of the grapheme-to-phoneme side (espeak-ng, from the system)
    // into the second.
    QCoro::Task<Result<void>> downloadKokoroVoice(std::filesystem::path folder, CancelToken cancel = {});
    // Fails, writing nothing, when espeak-ng cannot start its English voice.
    static Result<void> prepareKokoroPhonemes(const std::filesystem::path& folder);
    static QStringList kokoroVoiceFiles();
    static QString kokoroPhonemeManifestName();

    static QString defaultWhisperRepository();
    static QString cohereRepository();
    static QString kokoroRepository();

private:
    std::shared_ptr<HubClient> m_client;
};
