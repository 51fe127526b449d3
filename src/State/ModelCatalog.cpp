#include "State/ModelCatalog.h"

#include "Engine/CohereEngine.h"
#include "Engine/ParakeetEngine.h"
#include "Engine/WhisperModelFiles.h"
#include "Persistence/Paths.h"
#include "Platform/HubClient.h"
#include "Platform/HubModelDownloader.h"
#include "Platform/SystemInfo.h"
#include "Platform/VolumeSpace.h"
#include "Support/Async.h"
#include "Support/AtomicFile.h"
#include "Support/CVLog.h"
#include "Support/CancelledError.h"
#include "Support/JsonRecord.h"
#include "Support/SharedInstances.h"
#include "Support/UserFile.h"

#include <QFile>
#include <QPointer>
#include <QStringList>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace {

constexpr qint64 megabyte = 1'000'000;
constexpr auto pollInterval = std::chrono::milliseconds(700);
constexpr double polledProgressCap = 0.99;
constexpr std::size_t readChunk = 1 << 20;
constexpr int firstCohereVersion = 15;

// A row's catalogue size in bytes, saturating; none when the size is unknown. Polled progress is
// measured against it and the first free-space check asks for it.
qint64 catalogueBytes(qint64 sizeMB) {
    if (sizeMB <= 0)
        return 0;
    return sizeMB > std::numeric_limits<qint64>::max() / megabyte ? std::numeric_limits<qint64>::max()
                                                                  : sizeMB * megabyte;
}

std::unique_ptr<ModelCatalog>& sharedInstance() {
    static std::unique_ptr<ModelCatalog> instance;
    return instance;
}

std::filesystem::path customModelsFile() {
    return Paths::modelsFolder() / "custom-models.json";
}

QString text(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

bool pathExists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

QString trimSpacesAndTabs(const QString& value) {
    qsizetype start = 0;
    qsizetype end = value.size();
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && blank(value[start]))
        ++start;
    while (end > start && blank(value[end - 1]))
        --end;
    return value.mid(start, end - start);
}

// Calls fn with each regular file under the folder, following no symbolic link; an entry that
// cannot be read is skipped and the walk stops where the folder cannot be walked further.
void forEachRegularFile(const std::filesystem::path& folder,
                        const std::function<void(const std::filesystem::directory_entry&)>& fn) {
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(
        folder, std::filesystem::directory_options::skip_permission_denied, error);
    if (error)
        return;
    for (; it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error)
            break;
        std::error_code entryError;
        if (it->symlink_status(entryError).type() == std::filesystem::file_type::regular)
            fn(*it);
    }
}

} // namespace

ModelCatalog::ModelCatalog() : ModelCatalog(Services{}) {}

ModelCatalog::ModelCatalog(Services services, QObject* parent)
    : QObject(parent), m_services(std::move(services)), m_builtinVoiceModels(BuiltinModels::voiceModels()),
      m_builtinSpeechModels(BuiltinModels::speechModels()) {
    if (!m_services.volume)
        m_services.volume = std::make_shared<StorageVolumeSpace>();
    if (!m_services.downloader)
        m_services.downloader = &HubModelDownloader::shared();
    loadCustomModels();
    for (const CatalogModel& retired : BuiltinModels::retiredVoiceModels())
        if (WhisperModelFiles::isComplete(downloadFolder(retired)))
            m_legacyVoiceModels.push_back(retired);
    refreshInstallStates();
}

ModelCatalog::~ModelCatalog() {
    // Running downloads stop; their tasks see the cancel and touch nothing of ours.
    for (DownloadTask& task : m_downloadTasks)
        task.cancel.cancel();
}

ModelCatalog& ModelCatalog::shared() {
    auto& instance = sharedInstance();
    if (!instance) {
        instance = std::make_unique<ModelCatalog>();
        SharedInstances::registerReset([] { sharedInstance().reset(); });
    }
    return *instance;
}

// The file holds every model the user added; a file that cannot be used gives no rows this run
// but is never replaced by the rows known then (see saveCustomModels).
void ModelCatalog::loadCustomModels() {
    const UserFile::Contents contents = UserFile::read(customModelsFile());
    if (contents.error != 0) {
        m_customModelsFile = CustomModelsFile::leaveAlone;
        CVLog::emit("models: could not read custom-models.json (" +
                        std::generic_category().message(contents.error) +
                        "); added models are not listed this run and the file is left as it is",
                    true);
        return;
    }
    // An empty file holds nothing to keep.
    if (!contents.bytes || contents.bytes->empty())
        return;
    const std::optional<std::vector<CatalogModel>> decoded =
        decodeCatalogModels(QByteArray::fromStdString(*contents.bytes));
    if (!decoded) {
        m_customModelsFile = CustomModelsFile::keepAsideFirst;
        CVLog::emit(
            "models: custom-models.json does not decode; added models are not listed, and the file is "
            "kept aside before the list is saved again",
            true);
        return;
    }
    std::vector<CatalogModel> repaired;
    for (CatalogModel model : *decoded) {
        model.repo = normalizeHFRepo(model.repo);
        if (model.speed == 5 && model.accuracy == 5) {
            model.speed = 0;
            model.accuracy = 0;
        }
        if (model.repo.toLower().contains(QLatin1String("parakeet")))
            continue;
        repaired.push_back(std::move(model));
    }
    m_customModels = std::move(repaired);
    if (m_customModels != *decoded)
        saveCustomModels();
}

void ModelCatalog::saveCustomModels() {
    if (m_customModelsFile == CustomModelsFile::keepAsideFirst) {
        const Result<std::filesystem::path> kept = UserFile::keepAside(customModelsFile());
        if (kept) {
            CVLog::emit("models: kept the undecodable custom-models.json as " +
                        kept.value().filename().string());
            m_customModelsFile = CustomModelsFile::usable;
        } else if (kept.error().code == ENOENT) {
            m_customModelsFile = CustomModelsFile::usable;
        } else {
            m_customModelsFile = CustomModelsFile::leaveAlone;
            CVLog::emit("models: " + kept.error().sentence +
                            "; the list of added models is not saved this run",
                        true);
        }
    }
    if (m_customModelsFile == CustomModelsFile::usable) {
        nlohmann::json list = nlohmann::json::array();
        for (const CatalogModel& model : m_customModels)
            list.push_back(model.toJson());
        const Result<QByteArray> encoded = JsonRecord::encodePretty(list);
        if (encoded) {
            std::error_code ignored;
            std::filesystem::create_directories(Paths::modelsFolder(), ignored);
            (void)AtomicFile::write(customModelsFile(),
                                    std::string_view(encoded.value().constData(), encoded.value().size()));
        }
    }
    Q_EMIT customModelsChanged();
}

std::vector<CatalogModel> ModelCatalog::voiceModels() const {
    std::vector<CatalogModel> rows = m_builtinVoiceModels;
    rows.insert(rows.end(), m_legacyVoiceModels.begin(), m_legacyVoiceModels.end());
    for (const CatalogModel& model : m_customModels)
        if (model.kind == ModelKind::voice)
            rows.push_back(model);
    return rows;
}

std::vector<CatalogModel> ModelCatalog::languageModels() const {
    std::vector<CatalogModel> rows = m_builtinLanguageModels;
    for (const CatalogModel& model : m_customModels)
        if (model.kind == ModelKind::language)
            rows.push_back(model);
    return rows;
}

std::vector<CatalogModel> ModelCatalog::allListedRows() const {
    std::vector<CatalogModel> rows = voiceModels();
    const std::vector<CatalogModel> language = languageModels();
    rows.insert(rows.end(), language.begin(), language.end());
    rows.insert(rows.end(), m_builtinSpeechModels.begin(), m_builtinSpeechModels.end());
    // A retired row's folder is the user's model even while the row is not listed.
    for (const CatalogModel& retired : BuiltinModels::retiredVoiceModels())
        if (std::none_of(rows.begin(), rows.end(),
                         [&](const CatalogModel& row) { return row.id == retired.id; }))
            rows.push_back(retired);
    return rows;
}

InstallState ModelCatalog::installState(const QString& id) const {
    return m_installStates.value(id, InstallState::notInstalled());
}

void ModelCatalog::setState(const QString& id, InstallState state) {
    if (m_installStates.contains(id) && m_installStates.value(id) == state)
        return;
    m_installStates.insert(id, std::move(state));
    Q_EMIT installStatesChanged();
}

ModelRef ModelCatalog::resolve(const QString& voiceModelID) const {
    const QString id = voiceModelID.isEmpty() ? QStringLiteral("small") : voiceModelID;
    for (const CatalogModel& model : voiceModels())
        if (model.id == id) {
            if (const std::optional<ModelRef> ref = model.ref())
                return *ref;
            break;
        }
    const QString lowered = id.toLower();
    if (lowered.contains(QLatin1String("parakeet")))
        return ModelRef::parakeet(lowered.contains(QLatin1String("v2")) ? ParakeetVersion::v2
                                                                        : ParakeetVersion::v3);
    const QString repo = QString::fromLatin1(defaultModelRepository);
    static const QHash<QString, QString> aliases = {
        {QStringLiteral("tiny"), QStringLiteral("openai_whisper-tiny")},
        {QStringLiteral("base"), QStringLiteral("openai_whisper-base")},
        {QStringLiteral("medium"), QStringLiteral("openai_whisper-medium")},
        {QStringLiteral("ultra"), QStringLiteral("openai_whisper-large-v3-v20240930")},
        {QStringLiteral("turbo"), QStringLiteral("openai_whisper-large-v3-v20240930_turbo")},
    };
    if (aliases.contains(id))
        return ModelRef::huggingFace(repo, aliases.value(id));
    if (id.startsWith(QLatin1String("openai_whisper")) || id.contains(QLatin1Char('/')))
        return ModelRef::huggingFace(repo, id);
    return ModelRef::huggingFace(repo, QStringLiteral("openai_whisper-small"));
}

std::filesystem::path ModelCatalog::parakeetFolder(ParakeetVersion version) {
    return Paths::modelsFolder() /
           (version == ParakeetVersion::v2 ? "parakeet-tdt-0.6b-v2" : "parakeet-tdt-0.6b-v3");
}

bool ModelCatalog::isInstalled(const ModelRef& ref) const {
    switch (ref.kind) {
    case ModelRef::Case::huggingFace:
        return WhisperModelFiles::isComplete(
            WhisperModelFiles::folder(Paths::modelsFolder(), ref.repo, ref.variant));
    case ModelRef::Case::localFolder:
        return pathExists(ref.folder);
    case ModelRef::Case::parakeet:
        return pathExists(parakeetFolder(ref.version) /
                          ParakeetEngine::archiveName(ref.version).toStdString());
    case ModelRef::Case::cohere:
        return CohereEngine::isInstalled();
    }
    return false;
}

std::filesystem::path ModelCatalog::folder(const ModelRef& ref) const {
    switch (ref.kind) {
    case ModelRef::Case::huggingFace:
        return WhisperModelFiles::folder(Paths::modelsFolder(), ref.repo, ref.variant);
    case ModelRef::Case::localFolder:
        return ref.folder;
    case ModelRef::Case::parakeet:
        return parakeetFolder(ref.version);
    case ModelRef::Case::cohere:
        return CohereEngine::folder();
    }
    return {};
}

std::filesystem::path ModelCatalog::downloadFolder(const CatalogModel& model) const {
    if (model.engineType == QLatin1String("cohere"))
        return CohereEngine::folder();
    if (const std::optional<ParakeetVersion> version = model.parakeetVersion())
        return parakeetFolder(*version);
    return WhisperModelFiles::folder(Paths::modelsFolder(), model.repo, model.variant.value_or(model.id));
}

bool ModelCatalog::isOnDisk(const CatalogModel& model) const {
    if (model.kind == ModelKind::speech)
        return isKokoroOnDisk();
    if (model.engineType == QLatin1String("cohere"))
        return CohereEngine::isInstalled();
    if (const std::optional<ParakeetVersion> version = model.parakeetVersion())
        return pathExists(parakeetFolder(*version) / ParakeetEngine::archiveName(*version).toStdString());
    if (model.localPath)
        return pathExists(model.localPath->toStdString());
    return WhisperModelFiles::isComplete(downloadFolder(model));
}

void ModelCatalog::refreshInstallStates() {
    std::vector<CatalogModel> rows = voiceModels();
    const std::vector<CatalogModel> language = languageModels();
    rows.insert(rows.end(), language.begin(), language.end());
    rows.insert(rows.end(), m_builtinSpeechModels.begin(), m_builtinSpeechModels.end());
    for (const CatalogModel& row : rows) {
        if (installState(row.id).isDownloading())
            continue;
        setState(row.id, isOnDisk(row) ? InstallState::installed() : InstallState::notInstalled());
    }
}

bool ModelCatalog::isListedFolderOfAnotherRow(const CatalogModel& model) const {
    if (model.localPath)
        return false;
    const std::filesystem::path mine = downloadFolder(model);
    for (const CatalogModel& row : allListedRows())
        if (row.id != model.id && !row.localPath && row.kind != ModelKind::speech &&
            downloadFolder(row) == mine)
            return true;
    return false;
}

void ModelCatalog::deleteDownloadFolder(const CatalogModel& model) {
    // Two rows can name one folder (an older user row that duplicates a built-in one); the
    // files then belong to the other row as well and stay.
    if (isListedFolderOfAnotherRow(model))
        return;
    deleteFolder(downloadFolder(model));
}

void ModelCatalog::deleteFolder(const std::filesystem::path& folder) {
    // A model load may be filling the folder too: every transfer into it stops first, or it
    // would write on into a deleted folder, or bring the folder back.
    HubClient::stopTransfersInto(folder);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

QCoro::Task<std::optional<QString>> ModelCatalog::addCustomHuggingFace(QString repo, QString variant,
                                                                       QString displayName, ModelKind kind,
                                                                       CancelToken cancel) {
    repo = normalizeHFRepo(repo);
    variant = trimSpacesAndTabs(variant);
    const QStringList pieces = repo.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (pieces.size() != 2 || !isSafePathComponent(pieces[0]) || !isSafePathComponent(pieces[1]))
        co_return QStringLiteral("Repository must look like owner/name — e.g. %1.")
            .arg(QLatin1String(defaultModelRepository));
    if (!isSafePathComponent(variant))
        co_return QStringLiteral("Model name can't contain slashes or dots at the start.");
    if (repo.toLower().contains(QLatin1String("parakeet")) ||
        variant.toLower().contains(QLatin1String("parakeet")))
        co_return QStringLiteral("Parakeet models are built in — pick them from the catalog above.");

    CatalogModel model;
    model.id = QStringLiteral("custom-") + QString(repo).replace(QLatin1Char('/'), QLatin1Char('_')) +
               QLatin1Char('-') + variant;
    model.kind = kind;
    model.displayName = displayName.isEmpty() ? variant : displayName;
    model.detail = repo + QStringLiteral(" · ") + variant;
    model.repo = repo;
    model.variant = variant;
    model.isCustom = true;

    // A row whose files would share a folder with a listed row is the same model.
    auto alreadyListed = [this, &model] {
        return std::any_of(m_customModels.begin(), m_customModels.end(),
                           [&](const CatalogModel& row) { return row.id == model.id; }) ||
               isListedFolderOfAnotherRow(model);
    };
    const QString duplicate = QStringLiteral("That model is already in your catalog.");
    if (alreadyListed())
        co_return duplicate;

    QPointer<ModelCatalog> guard(this);
    auto listingTask = m_services.downloader->listWhisperFolders(repo, cancel);
    Result<QStringList> listing = co_await std::move(listingTask);
    if (!guard)
        co_return QStringLiteral("Cancelled.");
    if (listing) {
        const QStringList& names = listing.value();
        if (!names.contains(variant)) {
            QString listPart;
            if (names.isEmpty()) {
                listPart = QStringLiteral("no Whisper model folders found");
            } else {
                listPart = QStringLiteral("it has: ") + names.mid(0, 4).join(QStringLiteral(", "));
                if (names.size() >= 5)
                    listPart += QStringLiteral(", …");
            }
            co_return QStringLiteral(
                "No model folder named “%1” in %2 — %3. The repo must be laid out like %4.")
                .arg(variant, repo, listPart, QLatin1String(defaultModelRepository));
        }
    } else if (CancelledError::matches(listing.error())) {
        co_return QStringLiteral("Cancelled.");
    } else {
        CVLog::emit(QStringLiteral("could not list %1 before import: %2")
                        .arg(repo, QString::fromStdString(listing.error().sentence)),
                    true);
    }
    // Another admission of the same model may have finished while the listing ran.
    if (alreadyListed())
        co_return duplicate;
    m_customModels.push_back(model);
    saveCustomModels();
    refreshInstallStates();
    download(model);
    co_return std::nullopt;
}

std::optional<QString> ModelCatalog::addCustomLocal(const std::filesystem::path& folder,
                                                    const QString& displayName, ModelKind kind) {
    if (!WhisperModelFiles::isComplete(folder))
        return QStringLiteral(
            "That folder is missing required model files — it needs config.json, tokenizer.json "
            "and model.safetensors.");
    const std::filesystem::path normal = folder.lexically_normal();
    const QString name = QString::fromStdString(
        (normal.has_filename() ? normal.filename() : normal.parent_path().filename()).string());
    CatalogModel model;
    model.id = QStringLiteral("custom-") + name;
    model.kind = kind;
    model.displayName = displayName.isEmpty() ? name : displayName;
    model.detail = text(folder);
    model.sizeMB = folderSize(folder) / megabyte;
    model.repo = QString::fromLatin1(defaultModelRepository);
    model.localPath = text(folder);
    model.isCustom = true;
    if (std::any_of(m_customModels.begin(), m_customModels.end(),
                    [&](const CatalogModel& row) { return row.id == model.id; }))
        return QStringLiteral("A model with this folder name is already added.");
    m_customModels.push_back(model);
    saveCustomModels();
    refreshInstallStates();
    return std::nullopt;
}

void ModelCatalog::removeCustom(const CatalogModel& model) {
    if (!model.isCustom)
        return;
    // A download left running would fill the folder again and mark the removed row installed.
    stopDownload(model.id);
    if (!model.localPath)
        deleteDownloadFolder(model);
    std::erase_if(m_customModels, [&](const CatalogModel& row) { return row.id == model.id; });
    saveCustomModels();
    refreshInstallStates();
}

std::vector<std::filesystem::path> ModelCatalog::kokoroDirs() {
    return {Paths::modelsFolder() / "kokoro-82m", Paths::modelsFolder() / "kokoro-g2p"};
}

bool ModelCatalog::isKokoroOnDisk() {
    const std::vector<std::filesystem::path> dirs = kokoroDirs();
    for (const QString& name : HubModelDownloader::kokoroVoiceFiles())
        if (!pathExists(dirs[0] / name.toStdString()))
            return false;
    return pathExists(dirs[1] / HubModelDownloader::kokoroPhonemeManifestName().toStdString());
}

// Downloads.

qint64 ModelCatalog::bytesNeeded(qint64 sizeMB) {
    return HubClient::roomNeeded(catalogueBytes(sizeMB));
}

bool ModelCatalog::isCurrent(const QString& id, quint64 generation) const {
    const auto found = m_downloadTasks.constFind(id);
    return found != m_downloadTasks.constEnd() && found->generation == generation &&
           !found->cancel.isCancelled();
}

void ModelCatalog::finishTask(const QString& id, quint64 generation) {
    if (m_downloadTasks.value(id).generation == generation)
        m_downloadTasks.remove(id);
}

void ModelCatalog::download(const CatalogModel& model) {
    if (m_downloadTasks.contains(model.id))
        return;
    const qint64 need = bytesNeeded(model.sizeMB);
    const std::optional<std::int64_t> available = m_services.volume->availableBytes(Paths::modelsFolder());
    if (available && *available < need) {
        setState(model.id, InstallState::failed(HubClient::notEnoughSpace(need, *available)));
        return;
    }
    enum class Family { kokoro, cohere, parakeet, whisper };
    std::optional<Family> family;
    if (model.kind == ModelKind::speech)
        family = Family::kokoro;
    else if (model.engineType == QLatin1String("cohere"))
        family = Family::cohere;
    else if (model.parakeetVersion())
        family = Family::parakeet;
    else if (model.kind == ModelKind::voice && model.variant)
        family = Family::whisper;
    if (!family)
        return;
    if (*family == Family::cohere && SystemInfo::operatingSystemMajorVersion() < firstCohereVersion) {
        setState(model.id,
                 InstallState::failed(QStringLiteral("Cohere Transcribe needs Linux 15 or later.")));
        return;
    }
    setState(model.id, InstallState::downloading(0));
    DownloadTask task;
    task.generation = m_nextGeneration++;
    m_downloadTasks.insert(model.id, task);
    switch (*family) {
    case Family::whisper:
        runWhisper(model, task.generation, task.cancel);
        break;
    case Family::parakeet:
        runParakeet(model, task.generation, task.cancel);
        break;
    case Family::cohere:
        runCohere(model, task.generation, task.cancel);
        break;
    case Family::kokoro:
        runKokoro(model, task.generation, task.cancel);
        break;
    }
}

void ModelCatalog::stopDownload(const QString& id) {
    // The transfer stops here and now (the socket is aborted and its file work waited for), so
    // nothing is written after a deletion that follows and the task never renames a file into
    // place or touches the row again.
    if (m_downloadTasks.contains(id))
        m_downloadTasks.take(id).cancel.cancel();
    if (installState(id).isDownloading())
        setState(id, InstallState::notInstalled());
}

void ModelCatalog::cancelDownload(const CatalogModel& model) {
    if (!installState(model.id).isDownloading())
        return;
    stopDownload(model.id);
    deleteFiles(model);
}

void ModelCatalog::removeFromDisk(const CatalogModel& model) {
    stopDownload(model.id);
    deleteFiles(model);
}

void ModelCatalog::deleteFiles(const CatalogModel& model) {
    if (model.kind == ModelKind::speech) {
        deleteFolder(kokoroDirs()[0]);
        return;
    }
    deleteDownloadFolder(model);
}

qint64 ModelCatalog::diskSize(const CatalogModel& model) const {
    if (model.localPath)
        return folderSize(model.localPath->toStdString());
    if (model.kind == ModelKind::speech) {
        qint64 total = 0;
        for (const std::filesystem::path& dir : kokoroDirs())
            total += folderSize(dir);
        return total;
    }
    return folderSize(downloadFolder(model));
}

qint64 ModelCatalog::folderSize(const std::filesystem::path& folder) {
    qint64 total = 0;
    forEachRegularFile(folder, [&total](const std::filesystem::directory_entry& entry) {
        std::error_code error;
        const std::uintmax_t size = entry.file_size(error);
        if (!error)
            total += static_cast<qint64>(size);
    });
    return total;
}

qint64 ModelCatalog::prefetch(const std::filesystem::path& folder, const std::atomic<bool>* stop) {
    const auto stopped = [stop] { return stop && stop->load(std::memory_order_relaxed); };
    std::vector<char> buffer(readChunk);
    qint64 total = 0;
    forEachRegularFile(folder, [&buffer, &total, &stopped](const std::filesystem::directory_entry& entry) {
        if (stopped())
            return;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return;
        while (!stopped()) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got <= 0)
                break;
            total += got;
        }
        ::close(fd);
    });
    return total;
}

QCoro::Task<> ModelCatalog::pollProgress(QString id, quint64 generation,
                                         std::vector<std::filesystem::path> folders, qint64 expected,
                                         CancelToken stop) {
    QPointer<ModelCatalog> guard(this);
    while (!stop.isCancelled()) {
        auto bytesWork = [folders] {
            qint64 sum = 0;
            for (const std::filesystem::path& folder : folders)
                sum += folderSize(folder);
            return sum;
        };
        auto bytesTask = Async::runOffMain(std::move(bytesWork), Async::utilityPool());
        const qint64 bytes = co_await std::move(bytesTask);
        if (!guard || stop.isCancelled())
            co_return;
        if (isCurrent(id, generation) && installState(id).isDownloading()) {
            const double fraction =
                expected > 0
                    ? std::min(static_cast<double>(bytes) / static_cast<double>(expected), polledProgressCap)
                    : 0;
            setState(id, InstallState::downloading(fraction));
        }
        auto pause = Async::sleep(pollInterval, stop);
        if (!co_await std::move(pause))
            co_return;
    }
}

void ModelCatalog::finishDownload(const CatalogModel& model, quint64 generation, const Result<void>& result,
                                  const QString& failedLogLine, const QString& failureMessage,
                                  const std::function<void()>& removeWritten) {
    if (!isCurrent(model.id, generation))
        return;
    if (result) {
        setState(model.id, InstallState::installed());
        // A row the user added shows what it really takes on disk.
        for (CatalogModel& row : m_customModels)
            if (row.id == model.id && row.isCustom) {
                row.sizeMB = diskSize(row) / megabyte;
                saveCustomModels();
                break;
            }
    } else {
        if (removeWritten)
            removeWritten();
        else if (!HubClient::isTransferringInto(downloadFolder(model)))
            deleteDownloadFolder(model); // else a model load fills the folder and keeps what is there
        const QString sentence = QString::fromStdString(result.error().sentence);
        setState(model.id, InstallState::failed(failureMessage.isEmpty() ? sentence : failureMessage));
        CVLog::emit(failedLogLine + sentence, true);
    }
    finishTask(model.id, generation);
}

QCoro::Task<> ModelCatalog::runWhisper(CatalogModel model, quint64 generation, CancelToken cancel) {
    QPointer<ModelCatalog> guard(this);
    const QString id = model.id;
    std::function<void(double)> progress = [guard, id, generation](double fraction) {
        if (guard && guard->isCurrent(id, generation) && guard->installState(id).isDownloading())
            guard->setState(id, InstallState::downloading(fraction));
    };
    auto downloading = m_services.downloader->downloadWhisper(
        *model.variant, model.repo, downloadFolder(model), std::move(progress), cancel);
    Result<std::filesystem::path> fetched = co_await std::move(downloading);
    if (!guard)
        co_return;
    const Result<void> result = fetched ? Result<void>{} : Result<void>(fetched.error());
    // The hub's sentence for a variant the repository lacks says too little about why.
    QString message;
    if (!fetched &&
        QString::fromStdString(fetched.error().sentence).contains(QLatin1String("models found matching")))
        message =
            QStringLiteral("No Whisper model named \"%1\" in %2 — this repo may not contain Whisper models "
                           "in safetensors form.")
                .arg(*model.variant, model.repo);
    finishDownload(model, generation, result, QStringLiteral("model download failed: "), message, {});
}

QCoro::Task<> ModelCatalog::runParakeet(CatalogModel model, quint64 generation, CancelToken cancel) {
    QPointer<ModelCatalog> guard(this);
    const ParakeetVersion version = *model.parakeetVersion();
    const std::filesystem::path folder = parakeetFolder(version);
    CancelToken stopPoller;
    auto poller = pollProgress(model.id, generation, {folder}, catalogueBytes(model.sizeMB), stopPoller);
    auto downloading = ParakeetEngine::download(version, folder, cancel, m_services.downloader);
    Result<void> result = co_await std::move(downloading);
    stopPoller.cancel();
    // The poller ends before this task does, so nothing it holds outlives us.
    co_await std::move(poller);
    if (!guard)
        co_return;
    finishDownload(model, generation, result, QStringLiteral("parakeet download failed: "), QString(), {});
}

QCoro::Task<> ModelCatalog::runCohere(CatalogModel model, quint64 generation, CancelToken cancel) {
    QPointer<ModelCatalog> guard(this);
    const QString id = model.id;
    std::function<void(double)> progress = [guard, id, generation](double fraction) {
        if (guard && guard->isCurrent(id, generation) && guard->installState(id).isDownloading())
            guard->setState(id, InstallState::downloading(fraction));
    };
    auto downloading = CohereEngine::download(std::move(progress), cancel, m_services.downloader);
    Result<void> result = co_await std::move(downloading);
    if (!guard)
        co_return;
    finishDownload(model, generation, result, QStringLiteral("cohere download failed: "), QString(), {});
}

QCoro::Task<> ModelCatalog::runKokoro(CatalogModel model, quint64 generation, CancelToken cancel) {
    QPointer<ModelCatalog> guard(this);
    const std::vector<std::filesystem::path> dirs = kokoroDirs();
    std::vector<bool> existedBefore;
    for (const std::filesystem::path& dir : dirs)
        existedBefore.push_back(pathExists(dir));
    CancelToken stopPoller;
    auto poller = pollProgress(model.id, generation, dirs, catalogueBytes(model.sizeMB), stopPoller);
    auto downloading = m_services.downloader->downloadKokoroVoice(dirs[0], cancel);
    Result<void> result = co_await std::move(downloading);
    if (result && !cancel.isCancelled())
        result = HubModelDownloader::prepareKokoroPhonemes(dirs[1]);
    // The lexicon is part of espeak-ng's own data on Linux: nothing to fetch as a third step.
    stopPoller.cancel();
    // The poller ends before this task does, so nothing it holds outlives us.
    co_await std::move(poller);
    if (!guard)
        co_return;
    // Only the folders this download made go: a voice folder the user already had stays.
    auto removeWritten = [&dirs, &existedBefore] {
        std::error_code ignored;
        for (std::size_t i = 0; i < dirs.size(); ++i)
            if (!existedBefore[i])
                std::filesystem::remove_all(dirs[i], ignored);
    };
    finishDownload(model, generation, result, QStringLiteral("kokoro download failed: "), QString(),
                   removeWritten);
}
