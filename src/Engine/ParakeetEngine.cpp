#include "Engine/ParakeetEngine.h"

#include "Engine/ComputePolicy.h"
#include "Engine/EngineErrors.h"
#include "Engine/ModelLoading.h"
#include "Platform/HubModelDownloader.h"
#include "Support/Async.h"
#include "Support/CVLog.h"

#include <QElapsedTimer>
#include <atomic>

namespace {

constexpr std::size_t shortestInput = 16'000; // one second at 16 kHz

int versionNumber(ParakeetVersion version) {
    return version == ParakeetVersion::v2 ? 2 : 3;
}

// The archive is large and arrives in small network reads, and each stage reaches the screen as
// a state change of its own: a step of a thousandth is finer than the HUD's percentage and spares
// it a hundred thousand repaints. The last fraction is shared, since the client may report from
// any thread.
std::function<void(double)> downloadProgress(const ParakeetEngine::StageCallback& onStage) {
    if (!onStage)
        return {};
    auto reported = std::make_shared<std::atomic<double>>(0.0);
    return [onStage, reported](double fraction) {
        double last = reported->load();
        do {
            if (fraction < 1.0 && fraction - last < 0.001)
                return;
            if (fraction <= last)
                return;
        } while (!reported->compare_exchange_weak(last, fraction));
        onStage(LoadStage::downloading(fraction));
    };
}

} // namespace

ParakeetEngine::ParakeetEngine(std::shared_ptr<ParakeetRuntime> runtime, HubModelDownloader* downloader)
    : m_runtime(std::move(runtime)), m_downloader(downloader ? downloader : &HubModelDownloader::shared()) {}

const QSet<QString>& ParakeetEngine::supportedLanguageCodes() {
    static const QSet<QString> codes = [] {
        QSet<QString> set;
        for (const char* code :
             {"en", "es", "fr", "de", "it", "pt", "ro", "nl", "da", "sv", "fi", "hu", "et", "lv",
              "lt", "mt", "pl", "cs", "sk", "sl", "hr", "bs", "ru", "uk", "be", "bg", "sr", "el"})
            set.insert(QString::fromLatin1(code));
        return set;
    }();
    return codes;
}

QString ParakeetEngine::archiveName(ParakeetVersion version) {
    return HubModelDownloader::parakeetArchiveName(versionNumber(version));
}

void ParakeetEngine::unload() {
    m_manager.reset();
    m_loadedVersion.reset();
    m_loadedUnits.reset();
}

QCoro::Task<Result<void>> ParakeetEngine::download(ParakeetVersion version, std::filesystem::path folder,
                                                   CancelToken cancel, HubModelDownloader* downloader) {
    HubModelDownloader& hub = downloader ? *downloader : HubModelDownloader::shared();
    auto downloading = hub.downloadParakeet(versionNumber(version), folder, {}, cancel);
    co_return co_await std::move(downloading);
}

QCoro::Task<Result<void>> ParakeetEngine::ensureLoaded(ParakeetVersion version, std::filesystem::path folder,
                                                       StageCallback onStage, CancelToken cancel) {
    const ComputeUnits units = ComputePolicy::parakeetUnits();
    if (m_manager && m_loadedVersion == version && m_loadedUnits == units)
        co_return Result<void>{};
    unload();
    if (!m_runtime->isAvailable())
        co_return SpeechRuntimes::unavailable("Parakeet");

    std::error_code error;
    const bool present = std::filesystem::exists(folder / archiveName(version).toStdString(), error);
    if (onStage)
        onStage(present ? LoadStage::optimizing() : LoadStage::downloading(0));
    CVLog::emit(QStringLiteral("parakeet %1 at %2")
                    .arg(present ? QStringLiteral("loading") : QStringLiteral("downloading+loading"),
                         QString::fromStdString(folder.string())));
    QElapsedTimer timer;
    timer.start();

    auto downloading =
        m_downloader->downloadParakeet(versionNumber(version), folder, downloadProgress(onStage), cancel);
    Result<void> downloaded = co_await std::move(downloading);
    if (!downloaded)
        co_return downloaded;
    std::shared_ptr<ParakeetRuntime> runtime = m_runtime;
    const int number = versionNumber(version);
    std::function<Result<std::shared_ptr<ParakeetRecognizer>>()> load = [runtime, folder, number, units] {
        return runtime->load(folder, number, units);
    };
    std::function<void()> loadedStage = [onStage] {
        if (onStage)
            onStage(LoadStage::optimizing());
    };
    auto loading = ModelLoading::offMain(std::move(load), cancel, std::move(loadedStage),
                                         QStringLiteral("parakeet"), timer);
    Result<std::shared_ptr<ParakeetRecognizer>> loaded = co_await std::move(loading);
    if (!loaded)
        co_return loaded.error();
    m_manager = loaded.value();
    m_loadedVersion = version;
    m_loadedUnits = units;
    co_return Result<void>{};
}

QCoro::Task<Result<TranscriptionOutput>> ParakeetEngine::transcribe(std::vector<float> samples,
                                                                    QString language) {
    if (!m_manager)
        co_return EngineErrors::parakeetNotLoaded();
    const std::size_t count = samples.size();
    if (samples.size() < shortestInput)
        samples.resize(shortestInput, 0.0f);
    std::optional<QString> hint;
    if (supportedLanguageCodes().contains(language.toLower()))
        hint = language.toLower();
    std::shared_ptr<ParakeetRecognizer> manager = m_manager;
    auto textWork = [manager, samples = std::move(samples), hint]() -> std::optional<Result<QString>> {
        Result<std::unique_ptr<ParakeetDecoderState>> state =
            manager->makeDecoderState(manager->decoderLayerCount());
        if (!state)
            return Result<QString>(state.error());
        return manager->transcribe(samples, *state.value(), hint);
    };
    auto textTask = Async::runOffMain(std::move(textWork), Async::speechPool());
    auto text = co_await std::move(textTask);
    if (!text->ok())
        co_return text->error();
    TranscriptionOutput output;
    output.text = text->value();
    if (!output.text.isEmpty())
        output.segments.append(
            RecordingMeta::Segment{static_cast<double>(count) / 16'000.0, 0.0, output.text});
    co_return output;
}
