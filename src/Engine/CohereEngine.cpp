/*
 * Runs the Cohere speech model. download() fetches its files into a fixed models folder.
 * ensureLoaded() loads them off the main thread with the compute units ComputePolicy picks,
 * keeping them together with those units. transcribe() runs the long-form pipeline on the speech
 * pool and returns trimmed text with one segment. The pipeline is made once, and the loaded models
 * are held by shared_ptr. Worker lambdas copy both pointers, so unload() during a transcription
 * does not free what the worker uses.
 */
#include "Engine/CohereEngine.h"

#include "Engine/ComputePolicy.h"
#include "Engine/EngineErrors.h"
#include "Engine/ModelLoading.h"
#include "Persistence/Paths.h"
#include "Platform/HubModelDownloader.h"
#include "Platform/SystemInfo.h"
#include "Support/Async.h"
#include "Support/CVLog.h"

#include <QElapsedTimer>
#include <algorithm>

namespace {

// Below this operating-system major version, both download() and ensureLoaded() fail with the
// needsMacOS15 error.
constexpr int firstSupportedVersion = 15;
// This limit and the two below are passed unchanged to every transcribeLong call.
constexpr int maxNewTokens = 108;
constexpr float repetitionPenalty = 1.1f;
constexpr int noRepeatNgramSize = 3;
// Index of the decoder passed to every load.
constexpr int firstDecoderVariant = 0;

} // namespace

// The runtime is dereferenced at once, so a null runtime cannot be passed. The pipeline is made
// once with a default mel configuration and reused for every load and transcription.
CohereEngine::CohereEngine(std::shared_ptr<CohereRuntime> runtime)
    : m_runtime(std::move(runtime)), m_pipeline(m_runtime->makePipeline(CohereMelConfiguration{})) {}

// The order matters: the first code, "en", is the fallback in languageFor().
const QStringList& CohereEngine::supportedLanguages() {
    static const QStringList codes = {QStringLiteral("en"), QStringLiteral("fr"), QStringLiteral("de"),
                                      QStringLiteral("es"), QStringLiteral("it"), QStringLiteral("pt"),
                                      QStringLiteral("nl"), QStringLiteral("pl"), QStringLiteral("el"),
                                      QStringLiteral("ar"), QStringLiteral("ja"), QStringLiteral("zh"),
                                      QStringLiteral("vi"), QStringLiteral("ko")};
    return codes;
}

const QSet<QString>& CohereEngine::supportedLanguageCodes() {
    // Built once from the list, for quick membership tests.
    static const QSet<QString> codes(supportedLanguages().begin(), supportedLanguages().end());
    return codes;
}

// Matching ignores case: "FR" gives "fr"; an unsupported or empty code gives "en".
QString CohereEngine::languageFor(const QString& modeLanguage) {
    const QString lowered = modeLanguage.toLower();
    return supportedLanguageCodes().contains(lowered) ? lowered : supportedLanguages().first();
}

std::filesystem::path CohereEngine::folder() {
    return Paths::modelsFolder() / "cohere-transcribe";
}

bool CohereEngine::isInstalled() {
    return HubModelDownloader::isCohereComplete(folder());
}

// Drops this engine's references and the recorded units, so the next ensureLoaded() loads again.
void CohereEngine::unload() {
    m_models.reset();
    m_loadedUnits.reset();
}

QCoro::Task<Result<void>> CohereEngine::download(std::function<void(double)> onProgress, CancelToken cancel,
                                                 HubModelDownloader* downloader) {
    if (SystemInfo::operatingSystemMajorVersion() < firstSupportedVersion)
        co_return EngineErrors::needsMacOS15();
    HubModelDownloader& hub = downloader ? *downloader : HubModelDownloader::shared();
    // Caps progress at 0.99, so the downloader never reports 1.0 itself; a missing callback is
    // tolerated.
    std::function<void(double)> capped = [onProgress](double fraction) {
        if (onProgress)
            onProgress(std::min(fraction, 0.99));
    };
    auto downloading = hub.downloadCohere(folder(), std::move(capped), cancel);
    co_return co_await std::move(downloading);
}

QCoro::Task<Result<void>> CohereEngine::ensureLoaded(StageCallback onStage, CancelToken cancel) {
    const ComputeUnits units = ComputePolicy::cohereUnits();
    // A cached load is reused only while ComputePolicy still asks for the same units; a change of
    // units forces a reload.
    if (m_models && m_loadedUnits == units)
        co_return Result<void>{};
    // Unloads before the checks, so any failure below leaves the engine with no models.
    unload();
    if (SystemInfo::operatingSystemMajorVersion() < firstSupportedVersion)
        co_return EngineErrors::needsMacOS15();
    if (!m_runtime->isAvailable())
        co_return SpeechRuntimes::unavailable("Cohere");
    if (!isInstalled())
        co_return EngineErrors::cohereNotDownloaded();
    if (onStage)
        onStage(LoadStage::optimizing());
    const std::filesystem::path modelFolder = folder();
    CVLog::emit(QStringLiteral("cohere loading at %1 (%2)")
                    .arg(QString::fromStdString(modelFolder.string()), ComputePolicy::describe()));
    QElapsedTimer timer;
    timer.start();
    std::shared_ptr<CoherePipeline> pipeline = m_pipeline;
    // The lambda copies the pipeline, folder and units rather than using this, because it runs off
    // the main thread. The same folder is given for all three paths.
    std::function<Result<std::shared_ptr<CohereModels>>()> load = [pipeline, modelFolder, units] {
        return pipeline->load(modelFolder, modelFolder, modelFolder, firstDecoderVariant, units);
    };
    auto loading = ModelLoading::offMain(std::move(load), cancel, std::function<void()>(),
                                         QStringLiteral("cohere"), timer);
    Result<std::shared_ptr<CohereModels>> loaded = co_await std::move(loading);
    if (!loaded)
        co_return loaded.error();
    // Models and units are stored together and only on success, so the cache test above compares
    // like with like.
    m_models = loaded.value();
    m_loadedUnits = units;
    if (const std::string held = m_models->description(); !held.empty())
        CVLog::emit(QStringLiteral("cohere weights: ") + QString::fromStdString(held));
    co_return Result<void>{};
}

QCoro::Task<Result<TranscriptionOutput>> CohereEngine::transcribe(std::vector<float> samples,
                                                                  QString language) {
    if (!m_models)
        co_return EngineErrors::cohereNotLoaded();
    const std::size_t count = samples.size();
    std::shared_ptr<CoherePipeline> pipeline = m_pipeline;
    std::shared_ptr<CohereModels> models = m_models;
    // The samples move into the worker; count was read before the move and stays valid for the
    // segment below.
    auto resultWork = [pipeline, models, samples = std::move(samples), language] {
        return std::optional(pipeline->transcribeLong(samples, *models, language, maxNewTokens,
                                                      repetitionPenalty, noRepeatNgramSize));
    };
    auto resultTask = Async::runOffMain(std::move(resultWork), Async::speechPool());
    auto result = co_await std::move(resultTask);
    // The worker wraps its result in std::optional, so the Result is reached through ->.
    if (!result->ok())
        co_return result->error();
    const CohereTranscription& transcription = result->value();
    CVLog::emit(QStringLiteral("cohere %1: encoder %2ms, decoder %3ms")
                    .arg(language)
                    .arg(static_cast<qint64>(transcription.encoderSeconds * 1000))
                    .arg(static_cast<qint64>(transcription.decoderSeconds * 1000)));
    if (transcription.cutPasses > 0)
        CVLog::emit(QStringLiteral("cohere: %1 passes reached the token limit and were heard again in halves")
                        .arg(transcription.cutPasses));
    TranscriptionOutput output;
    output.text = transcription.text.trimmed();
    if (!output.text.isEmpty())
        output.segments.append(
            RecordingMeta::Segment{static_cast<double>(count) / 16'000.0, 0.0, output.text});
    co_return output;
}
