#include "Engine/WhisperEngine.h"

#include "Engine/ComputePolicy.h"
#include "Engine/EngineErrors.h"
#include "Engine/WhisperModelFiles.h"
#include "Persistence/Paths.h"
#include "Platform/HubModelDownloader.h"
#include "Support/Async.h"
#include "Support/CVLog.h"
#include "Support/CancelledError.h"

#include <QElapsedTimer>

namespace {

QString pathText(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

} // namespace

WhisperEngine::WhisperEngine(std::shared_ptr<WhisperRuntime> runtime, HubModelDownloader* downloader)
    : m_runtime(std::move(runtime)), m_downloader(downloader ? downloader : &HubModelDownloader::shared()) {}

void WhisperEngine::unload() {
    m_recognizer.reset();
    m_loadedRef.reset();
    m_loadedUnits.reset();
}

QCoro::Task<Result<void>> WhisperEngine::ensureLoaded(ModelRef ref, StageCallback onStage,
                                                      CancelToken cancel) {
    const ComputeUnits units = ComputePolicy::whisperUnits();
    if (m_recognizer && m_loadedRef == ref && m_loadedUnits == units)
        co_return Result<void>{};
    unload();

    if (ref.kind == ModelRef::Case::parakeet || ref.kind == ModelRef::Case::cohere)
        co_return EngineErrors::wrongFamily();
    if (!m_runtime->isAvailable())
        co_return SpeechRuntimes::unavailable("Whisper");

    if (ref.kind == ModelRef::Case::localFolder) {
        std::error_code error;
        if (!std::filesystem::exists(ref.folder, error))
            co_return EngineErrors::folderNotFound(ref.folder.string());
        auto loading = loadFolder(ref.folder, units, onStage, cancel);
        Result<void> loaded = co_await std::move(loading);
        if (!loaded)
            co_return loaded;
    } else {
        const std::filesystem::path folder =
            WhisperModelFiles::folder(Paths::modelsFolder(), ref.repo, ref.variant);
        auto fetchAndLoad = [&]() -> QCoro::Task<Result<void>> {
            if (WhisperModelFiles::isComplete(folder)) {
                auto loading = loadFolder(folder, units, onStage, cancel);
                co_return co_await std::move(loading);
            }
            auto downloading = ensureDownloaded(ref.repo, ref.variant, onStage, cancel);
            Result<std::filesystem::path> downloaded = co_await std::move(downloading);
            if (!downloaded)
                co_return downloaded.error();
            auto loading = loadFolder(downloaded.value(), units, onStage, cancel);
            co_return co_await std::move(loading);
        };
        auto attempt = fetchAndLoad();
        Result<void> loaded = co_await std::move(attempt);
        if (!loaded) {
            const CorvalenError& error = loaded.error();
            // A broken download is fetched again once per run; a missing runtime, a cancel or a
            // download that itself failed would only fail the same way again.
            const bool refetchable = !CancelledError::matches(error) &&
                                     error.code != SpeechRuntimes::unavailableCode &&
                                     WhisperModelFiles::isComplete(folder) && !m_refetched.contains(folder);
            if (!refetchable)
                co_return loaded;
            m_refetched.insert(folder);
            CVLog::emit(QStringLiteral("model load failed (%1) — re-downloading")
                            .arg(QString::fromStdString(error.sentence)),
                        true);
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
            auto attempt = fetchAndLoad();
            loaded = co_await std::move(attempt);
            if (!loaded)
                co_return loaded;
        }
    }
    m_loadedRef = ref;
    // The units the model was loaded with, not whatever the rule says by now.
    m_loadedUnits = units;
    co_return Result<void>{};
}

QCoro::Task<Result<void>> WhisperEngine::loadFolder(std::filesystem::path folder, ComputeUnits units,
                                                    StageCallback onStage, CancelToken cancel) {
    if (cancel.isCancelled())
        co_return CancelledError::make();
    CVLog::emit(QStringLiteral("loading model at %1").arg(pathText(folder)));
    if (onStage)
        onStage(LoadStage::optimizing());
    WhisperConfiguration configuration;
    configuration.modelFolder = folder;
    configuration.melUnits = units;
    configuration.audioEncoderUnits = units;
    configuration.textDecoderUnits = units;
    configuration.prefillUnits = ComputeUnits::cpuOnly;
    QElapsedTimer timer;
    timer.start();
    std::shared_ptr<WhisperRuntime> runtime = m_runtime;
    auto createdWork = [runtime, configuration] { return std::optional(runtime->load(configuration)); };
    auto createdTask = Async::runOffMain(std::move(createdWork), Async::speechPool());
    auto created = co_await std::move(createdTask);
    if (!created->ok())
        co_return created->error();
    CVLog::emit(QStringLiteral("model loaded in %1s").arg(timer.elapsed() / 1000));
    if (cancel.isCancelled())
        co_return CancelledError::make();
    m_recognizer = created->value();
    co_return Result<void>{};
}

QCoro::Task<Result<std::filesystem::path>>
WhisperEngine::ensureDownloaded(QString repo, QString variant, StageCallback onStage, CancelToken cancel) {
    CVLog::emit(QStringLiteral("downloading %1 from %2").arg(variant, repo));
    if (onStage)
        onStage(LoadStage::downloading(0));
    const std::filesystem::path folder = WhisperModelFiles::folder(Paths::modelsFolder(), repo, variant);
    std::function<void(double)> progress = [onStage](double fraction) {
        if (onStage)
            onStage(LoadStage::downloading(fraction));
    };
    auto downloading = m_downloader->downloadWhisper(variant, repo, folder, std::move(progress), cancel);
    co_return co_await std::move(downloading);
}

QCoro::Task<Result<TranscriptionOutput>> WhisperEngine::transcribe(std::vector<float> samples,
                                                                   QString language, bool translate,
                                                                   QStringList vocabulary) {
    if (!m_recognizer)
        co_return EngineErrors::whisperNotLoaded();
    WhisperDecodingOptions options;
    options.task =
        translate ? WhisperDecodingOptions::Task::translate : WhisperDecodingOptions::Task::transcribe;
    if (!language.isEmpty())
        options.language = language;
    if (const WhisperTokenizer* tokenizer = m_recognizer->tokenizer(); tokenizer && !vocabulary.isEmpty()) {
        const QString prompt = QLatin1Char(' ') + vocabulary.join(QStringLiteral(", "));
        std::vector<int> tokens;
        for (int id : tokenizer->encode(prompt))
            if (id < tokenizer->specialTokenBegin())
                tokens.push_back(id);
        if (!tokens.empty())
            options.promptTokens = std::move(tokens);
    }
    std::shared_ptr<WhisperRecognizer> recognizer = m_recognizer;
    auto resultsWork = [recognizer, samples = std::move(samples), options] {
        return std::optional(recognizer->transcribe(samples, options));
    };
    auto resultsTask = Async::runOffMain(std::move(resultsWork), Async::speechPool());
    auto results = co_await std::move(resultsTask);
    if (!results->ok())
        co_return results->error();
    TranscriptionOutput output;
    QStringList texts;
    for (const WhisperResult& result : results->value()) {
        texts << result.text;
        for (const WhisperSegment& segment : result.segments)
            output.segments.append(RecordingMeta::Segment{segment.end, segment.start, segment.text});
    }
    output.text = texts.join(QLatin1Char(' '));
    co_return output;
}
