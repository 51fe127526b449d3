#pragma once

#include "Engine/LoadStage.h"
#include "Engine/TranscriptionOutput.h"
#include "Platform/SpeechRuntimes.h"
#include "State/ModelRef.h"
#include "Support/CancelToken.h"
#include "Support/Result.h"

#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <set>
#include <vector>

class HubModelDownloader;

// Whisper models from the hub (downloaded on first load) or from a folder of the user's. Keeps
// at most one loaded model with what it is and the units it was loaded with. Its operations are
// awaited from the main thread; loading and transcription run on the pool. The controller runs
// one load at a time.
class WhisperEngine {
public:
    explicit WhisperEngine(std::shared_ptr<WhisperRuntime> runtime = SpeechRuntimes::whisper(),
                           HubModelDownloader* downloader = nullptr);

    using StageCallback = std::function<void(LoadStage)>;

    QCoro::Task<Result<void>> ensureLoaded(ModelRef ref, StageCallback onStage, CancelToken cancel = {});
    QCoro::Task<Result<TranscriptionOutput>> transcribe(std::vector<float> samples, QString language,
                                                        bool translate, QStringList vocabulary);
    void unload();

    bool isLoaded() const { return m_recognizer != nullptr; }
    const std::optional<ModelRef>& loadedRef() const { return m_loadedRef; }
    std::optional<ComputeUnits> loadedUnits() const { return m_loadedUnits; }

private:
    QCoro::Task<Result<void>> loadFolder(std::filesystem::path folder, ComputeUnits units,
                                         StageCallback onStage, CancelToken cancel);
    QCoro::Task<Result<std::filesystem::path>> ensureDownloaded(QString repo, QString variant,
                                                                StageCallback onStage, CancelToken cancel);

    std::shared_ptr<WhisperRuntime> m_runtime;
    HubModelDownloader* m_downloader;
    std::shared_ptr<WhisperRecognizer> m_recognizer;
    std::optional<ModelRef> m_loadedRef;
    std::optional<ComputeUnits> m_loadedUnits;
    // Folders deleted and fetched again after a failed load during this run: never twice.
    std::set<std::filesystem::path> m_refetched;
};
