#pragma once

#include "Engine/LoadStage.h"
#include "Engine/TranscriptionOutput.h"
#include "Platform/SpeechRuntimes.h"
#include "State/ParakeetVersion.h"
#include "Support/CancelToken.h"
#include "Support/Result.h"

#include <QSet>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

class HubModelDownloader;

// Parakeet TDT 0.6B, version 2 or 3, from its ".nemo" archive; the archive is fetched at the
// first load when it is missing. Operations are awaited from the main thread; loading and
// transcription run on the pool.
class ParakeetEngine {
public:
    explicit ParakeetEngine(std::shared_ptr<ParakeetRuntime> runtime = SpeechRuntimes::parakeet(),
                            HubModelDownloader* downloader = nullptr);

    using StageCallback = std::function<void(LoadStage)>;

    QCoro::Task<Result<void>> ensureLoaded(ParakeetVersion version, std::filesystem::path folder,
                                           StageCallback onStage, CancelToken cancel = {});
    // language: the mode's code in any case; a code outside the supported set gives no hint.
    QCoro::Task<Result<TranscriptionOutput>> transcribe(std::vector<float> samples, QString language);
    void unload();

    // The version's files into the folder, without loading; what the catalogue's download runs.
    static QCoro::Task<Result<void>> download(ParakeetVersion version, std::filesystem::path folder,
                                              CancelToken cancel = {},
                                              HubModelDownloader* downloader = nullptr);
    // The archive whose presence marks the version as on disk.
    static QString archiveName(ParakeetVersion version);
    static const QSet<QString>& supportedLanguageCodes();

    bool isLoaded() const { return m_manager != nullptr; }
    std::optional<ParakeetVersion> loadedVersion() const { return m_loadedVersion; }
    std::optional<ComputeUnits> loadedUnits() const { return m_loadedUnits; }

private:
    std::shared_ptr<ParakeetRuntime> m_runtime;
    HubModelDownloader* m_downloader;
    std::shared_ptr<ParakeetRecognizer> m_manager;
    std::optional<ComputeUnits> m_loadedUnits;
    std::optional<ParakeetVersion> m_loadedVersion;
};
