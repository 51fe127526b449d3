#pragma once

#include "Engine/LoadStage.h"
#include "Engine/TranscriptionOutput.h"
#include "Platform/SpeechRuntimes.h"
#include "Support/CancelToken.h"
#include "Support/Result.h"

#include <QSet>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

class HubModelDownloader;

// Cohere Transcribe. It never downloads while loading: the model is installed from the Models
// page through download(). Operations are awaited from the main thread; loading and
// transcription run on the pool.
class CohereEngine {
public:
    explicit CohereEngine(std::shared_ptr<CohereRuntime> runtime = SpeechRuntimes::cohere());

    using StageCallback = std::function<void(LoadStage)>;

    QCoro::Task<Result<void>> ensureLoaded(StageCallback onStage, CancelToken cancel = {});
    // language: one of supportedLanguageCodes() (see languageFor()).
    QCoro::Task<Result<TranscriptionOutput>> transcribe(std::vector<float> samples, QString language);
    void unload();

    // The mode's language code as the model takes it: the lower-cased code when supported, else
    // English (the model has no detection).
    static QString languageFor(const QString& modeLanguage);
    static const QStringList& supportedLanguages(); // in the model's order
    static const QSet<QString>& supportedLanguageCodes();

    // "cohere-transcribe" in the models folder: the download folder and the load folder.
    static std::filesystem::path folder();
    static bool isInstalled();
    // onProgress gets min(fraction, 0.99), so 1 arrives only as the end of the download.
    static QCoro::Task<Result<void>> download(std::function<void(double)> onProgress, CancelToken cancel = {},
                                              HubModelDownloader* downloader = nullptr);

    bool isLoaded() const { return m_models != nullptr; }
    std::optional<ComputeUnits> loadedUnits() const { return m_loadedUnits; }

private:
    std::shared_ptr<CohereRuntime> m_runtime;
    std::shared_ptr<CoherePipeline> m_pipeline;
    std::shared_ptr<CohereModels> m_models;
    std::optional<ComputeUnits> m_loadedUnits;
};
