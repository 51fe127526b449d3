#pragma once

#include "State/CatalogModel.h"
#include "State/InstallState.h"
#include "State/ModelRef.h"
#include "Support/CancelToken.h"
#include "Support/Result.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

class HubModelDownloader;
class VolumeSpace;

// The one owner of the speech-model catalogue: built-in rows, retired rows still on disk and the
// rows the user added ("custom-models.json" in the models folder); where each model lives, whether
// it is installed, which model a mode's id stands for; and the downloads with their progress,
// cancel and clean-up. Main thread only, except the static disk helpers marked "any thread".
class ModelCatalog : public QObject {
    Q_OBJECT

public:
    struct Services {
        std::shared_ptr<VolumeSpace> volume;      // default: the real volume
        HubModelDownloader* downloader = nullptr; // default: the process's downloader
    };

    ModelCatalog();
    explicit ModelCatalog(Services services, QObject* parent = nullptr);
    ~ModelCatalog() override;

    static ModelCatalog& shared();

    const std::vector<CatalogModel>& builtinVoiceModels() const { return m_builtinVoiceModels; }
    const std::vector<CatalogModel>& legacyVoiceModels() const { return m_legacyVoiceModels; }
    const std::vector<CatalogModel>& builtinLanguageModels() const { return m_builtinLanguageModels; }
    const std::vector<CatalogModel>& builtinSpeechModels() const { return m_builtinSpeechModels; }
    const std::vector<CatalogModel>& customModels() const { return m_customModels; }
    std::vector<CatalogModel> voiceModels() const;
    std::vector<CatalogModel> languageModels() const;

    const QHash<QString, InstallState>& installStates() const { return m_installStates; }
    // A row without an entry counts as not installed.
    InstallState installState(const QString& id) const;

    ModelRef resolve(const QString& voiceModelID) const;
    bool isInstalled(const ModelRef& ref) const;
    std::filesystem::path folder(const ModelRef& ref) const;
    static std::filesystem::path parakeetFolder(ParakeetVersion version);

    void refreshInstallStates();

    // Both return nothing on success, else the message to show under the form.
    QCoro::Task<std::optional<QString>> addCustomHuggingFace(QString repo, QString variant,
                                                             QString displayName, ModelKind kind,
                                                             CancelToken cancel = {});
    std::optional<QString> addCustomLocal(const std::filesystem::path& folder, const QString& displayName,
                                          ModelKind kind);
    void removeCustom(const CatalogModel& model);

    // The read-aloud voice: its weights and voice first, its phoneme manifest second.
    static std::vector<std::filesystem::path> kokoroDirs();
    static bool isKokoroOnDisk();

    // Starts installing the row and returns at once; a row already downloading is left alone.
    void download(const CatalogModel& model);
    // Stops every transfer into the row's folder first, then deletes what they wrote; the row
    // ends not installed. Does nothing for a row that is not downloading.
    void cancelDownload(const CatalogModel& model);
    // Deletes the row's files; a running download of the row is cancelled first.
    void removeFromDisk(const CatalogModel& model);
    qint64 diskSize(const CatalogModel& model) const;
    bool isDownloadRunning(const QString& id) const { return m_downloadTasks.contains(id); }

    // Bytes a row needs free before its download: its size plus the hub client's margin,
    // saturating. The client asks again with the listed sizes once the listing is in.
    static qint64 bytesNeeded(qint64 sizeMB);
    // Reads every regular file under the folder once (no symbolic link is followed) so the next
    // load finds it in the page cache; returns the bytes read. Any thread. When `stop` is given and
    // becomes true, reading ends before the next chunk (quitting should not wait for gigabytes).
    static qint64 prefetch(const std::filesystem::path& folder, const std::atomic<bool>* stop = nullptr);
    // Sum of the sizes of the regular files under the folder; 0 when it cannot be walked. Any thread.
    static qint64 folderSize(const std::filesystem::path& folder);

Q_SIGNALS:
    void installStatesChanged();
    void customModelsChanged();

private:
    struct DownloadTask {
        CancelToken cancel;
        quint64 generation = 0;
    };

    // Whether "custom-models.json" may be written: a file that did not decode is moved aside first,
    // and one that could not be read (or moved aside) is never replaced during the run.
    enum class CustomModelsFile { usable, keepAsideFirst, leaveAlone };

    void loadCustomModels();
    void saveCustomModels();
    bool isOnDisk(const CatalogModel& model) const;
    std::filesystem::path downloadFolder(const CatalogModel& model) const;
    std::vector<CatalogModel> allListedRows() const;
    bool isListedFolderOfAnotherRow(const CatalogModel& model) const;
    void deleteDownloadFolder(const CatalogModel& model);
    void deleteFolder(const std::filesystem::path& folder);
    void deleteFiles(const CatalogModel& model);
    // Cancels the row's download task, if any; a downloading row becomes not installed.
    void stopDownload(const QString& id);
    void setState(const QString& id, InstallState state);
    bool isCurrent(const QString& id, quint64 generation) const;
    void finishTask(const QString& id, quint64 generation);
    // How every download ends once its transfer is over, unless the task was cancelled or
    // replaced meanwhile: the row installed, or what it wrote removed (by default its folder),
    // the failure shown (failureMessage, else the error's sentence) and logged after the prefix.
    void finishDownload(const CatalogModel& model, quint64 generation, const Result<void>& result,
                        const QString& failedLogLine, const QString& failureMessage,
                        const std::function<void()>& removeWritten);

    QCoro::Task<> runWhisper(CatalogModel model, quint64 generation, CancelToken cancel);
    QCoro::Task<> runParakeet(CatalogModel model, quint64 generation, CancelToken cancel);
    QCoro::Task<> runCohere(CatalogModel model, quint64 generation, CancelToken cancel);
    QCoro::Task<> runKokoro(CatalogModel model, quint64 generation, CancelToken cancel);
    QCoro::Task<> pollProgress(QString id, quint64 generation, std::vector<std::filesystem::path> folders,
                               qint64 expected, CancelToken stop);

    Services m_services;
    const std::vector<CatalogModel> m_builtinVoiceModels;
    std::vector<CatalogModel> m_legacyVoiceModels;
    const std::vector<CatalogModel> m_builtinLanguageModels;
    const std::vector<CatalogModel> m_builtinSpeechModels;
    std::vector<CatalogModel> m_customModels;
    CustomModelsFile m_customModelsFile = CustomModelsFile::usable;
    QHash<QString, InstallState> m_installStates;
    QHash<QString, DownloadTask> m_downloadTasks;
    quint64 m_nextGeneration = 1;
};
