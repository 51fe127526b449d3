#pragma once

#include "Engine/AudioInputDevices.h"
#include "Engine/AudioRecorder.h"
#include "Engine/CohereEngine.h"
#include "Engine/ParakeetEngine.h"
#include "Engine/TranscriptDelivery.h"
#include "Engine/TranscriptionOutput.h"
#include "Engine/WhisperEngine.h"
#include "Persistence/Mode.h"
#include "State/DictationState.h"
#include "State/ModelRef.h"
#include "Support/Result.h"
#include "Support/SharedCompletion.h"
#include "Support/TaskHandle.h"

#include <QList>
#include <QObject>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <span>
#include <vector>

class AudioDucker;
class MicrophoneAccess;

// The life of a dictation take: the gestures (toggle, Alt held alone, cancel), the start with the
// microphone check and the shared model load, the recording with its watchdog, the speech gate,
// the two saves, transcription, clean-up, optional rewriting, the hand-off to a pending agent card
// or the paste, and the return to idle. Takes are transcribed and delivered in the order they were
// recorded; a newer gesture always wins over stale work, which is recognised by the generation and
// cancel counters after every wait. Main thread only.
class DictationController : public QObject {
    Q_OBJECT

public:
    using Clock = std::chrono::steady_clock;

    enum class Session { pushToTalk, toggle };
    enum class ToggleOutcome { promoteToToggle, restartAsToggle, finish, start, stillLoading };

    // The steps of a start, reported as each one ends.
    enum class StartStep { accessChecked, loadChecked, ducked, recorderStarted };

    struct SpeechEnergy {
        int loud = 0;
        float peak = 0;
    };

    // What the controller works with; anything left empty is the application's own.
    struct Services {
        std::optional<AudioInputDevices> audioDevices;
        qint64 captureCapSamples = AudioRecorder::standardCapSamples;
        AudioDucker* ducker = nullptr;
        MicrophoneAccess* microphone = nullptr;
        TranscriptDelivery* delivery = nullptr;
        std::shared_ptr<WhisperRuntime> whisperRuntime;
        std::shared_ptr<ParakeetRuntime> parakeetRuntime;
        std::shared_ptr<CohereRuntime> cohereRuntime;
        std::function<void()> stopReadAloud;
        // The recording limit; shorter only in tests.
        std::chrono::milliseconds watchdogLimit = std::chrono::seconds(600);
        // Told the end of each step of a start that goes on to record; only the start-latency
        // benchmark sets it, to time the steps on the real path.
        std::function<void(StartStep)> onStartStep;
    };

    static DictationController& shared();

    DictationController();
    explicit DictationController(Services services, QObject* parent = nullptr);
    ~DictationController() override;

    // The gestures.
    void toggle();
    void optionDown();
    void optionUp();
    void cancel();

    // Prepares the active mode's model in the background when it is installed; returns at once.
    void warmUp();

    // How the current take was started; none when no take is under way. The key monitors read it.
    std::optional<Session> session() const { return m_session; }
    // The key monitors forget the Alt press before deciding whether to cancel.
    void clearOptionPress() { m_optionPressedAt.reset(); }

    AudioRecorder& recorder() { return *m_recorder; }
    const WhisperEngine& whisperEngine() const { return m_asr; }
    const ParakeetEngine& parakeetEngine() const { return m_parakeet; }
    const CohereEngine& cohereEngine() const { return m_cohere; }

    // Quitting: waits until every save under way has reached the disk, so no take is cut mid-write.
    QCoro::Task<void> waitForSaves();
    // Quitting: the model files' read-ahead under way stops before its next chunk. Later takes
    // prefetch again.
    void stopPrefetch();
    // Whether any of the controller's own tasks (start, processing, saves, loads, resets) still runs.
    bool hasRunningWork() const { return m_runningTasks > 0; }

    static ToggleOutcome toggleOutcome(std::optional<Session> session, const DictationState& state);
    static double armDelay();
    static float speechGateLevel();
    // Windows of 480 samples from the first on; a window counts as loud when its RMS (single
    // precision) is strictly above the level.
    static SpeechEnergy speechEnergy(std::span<const float> samples, float level);
    // The model's name in a take's record.
    static QString modelKeyDescription(const Mode& mode);
    // A take's record as it is written at the moment `now` (local time).
    static RecordingMeta makeRecord(const Mode& mode, const QString& raw, const QString& result,
                                    const QList<RecordingMeta::Segment>& segments, qint64 durationMS,
                                    qint64 processingMS, const QString& device, const QDateTime& now);

private:
    struct ModelUse {
        ModelRef ref;
        Clock::time_point at;
    };
    struct LoadHandle {
        quint64 serial = 0;
        SharedCompletion<Result<void>> outcome;
    };
    // The values a processing task takes when the recording ends.
    struct FinishedTake {
        int generation = 0;
        std::vector<float> samples;
        AudioRecorder::Stats stats;
        QString device;
        QString rawDevice;
        TranscriptDelivery::Target target;
        qint64 durationMS = 0;
        bool incognito = false;
        Mode mode;
        int cancelCount = 0;
        std::optional<TaskHandle> previous;
    };
    struct TakeTexts {
        QString raw;
        QString result;
        QList<RecordingMeta::Segment> segments;
        qint64 processingMS = 0;
    };

    DictationState state() const;
    void setState(const DictationState& state);
    void beginActivity();
    void endActivity();

    void startRecording();
    void noteStartStep(StartStep step);
    QCoro::Task<void> runStart(int generation, Mode mode, bool pushToTalk, TaskHandle handle);
    QCoro::Task<void> runWatchdog(int generation, TaskHandle handle);
    QCoro::Task<void> runErrorReset(TaskHandle handle);
    void inputFailed();
    void finishRecording();
    QCoro::Task<void> runProcessing(FinishedTake take, TaskHandle handle);
    QCoro::Task<void> runAfterDelivery(FinishedTake take, TakeTexts texts,
                                       std::optional<std::filesystem::path> folder);
    QCoro::Task<Result<TranscriptionOutput>> transcribe(Mode mode, std::vector<float> samples);

    bool showIfOwner(int generation, const DictationState& state);
    void showKeepingOwnership(int generation, const DictationState& state);
    void flashNoSpeech(int generation);
    QCoro::Task<void> runNoSpeechReset();

    QCoro::Task<std::optional<std::filesystem::path>>
    saveRecording(Mode mode, TakeTexts texts, std::vector<float> samples, qint64 durationMS, QString device,
                  std::optional<std::filesystem::path> updating);
    QCoro::Task<void>
    runFirstSave(Mode mode, std::vector<float> samples, qint64 durationMS, QString device, bool incognito,
                 std::shared_ptr<SharedCompletion<std::optional<std::filesystem::path>>> result);

    bool isWarm(const ModelRef& ref) const;
    // The load of ref that is running or has succeeded, or a new one queued behind the last.
    LoadHandle loadFor(const ModelRef& ref);
    QCoro::Task<Result<void>> ensureLoaded(ModelRef ref);
    QCoro::Task<void> runLoad(ModelRef ref, std::optional<LoadHandle> previous, LoadHandle handle);
    QCoro::Task<Result<void>> performLoad(ModelRef ref, quint64 serial);
    void reportStage(quint64 serial, LoadStage stage);
    void prefetch(const ModelRef& ref, bool incognito);
    QCoro::Task<void> runWarmUp(ModelRef ref);

    Mode activeMode() const;
    bool isStartCurrent(int generation) const { return m_generation == generation; }
    AudioDucker& ducker();

    // Counts a running task for hasRunningWork(); lives in the coroutine frame, which may outlive
    // the controller.
    class RunningGuard {
    public:
        RunningGuard(std::shared_ptr<bool> alive, int& counter)
            : m_alive(std::move(alive)), m_counter(&counter) {
            ++*m_counter;
        }
        ~RunningGuard() {
            if (*m_alive)
                --*m_counter;
        }
        RunningGuard(const RunningGuard&) = delete;
        RunningGuard& operator=(const RunningGuard&) = delete;

    private:
        std::shared_ptr<bool> m_alive;
        int* m_counter;
    };

    Services m_services;

    // The take's fields, in the order of their meaning: capture, engines, tasks, take, counters,
    // processing, loads.
    std::unique_ptr<AudioRecorder> m_recorder;
    WhisperEngine m_asr;
    ParakeetEngine m_parakeet;
    CohereEngine m_cohere;
    std::optional<TaskHandle> m_pipelineTask;
    std::optional<TaskHandle> m_watchdogTask;
    std::optional<Clock::time_point> m_recordingStartedAt;
    std::optional<Mode> m_recordingMode;
    bool m_recordingIncognito = false;
    std::optional<ModelUse> m_lastModelUse;
    std::optional<TaskHandle> m_errorResetTask;
    bool m_activity = false;
    std::optional<Session> m_session;
    std::optional<Clock::time_point> m_optionPressedAt;
    bool m_starting = false;
    int m_generation = 0;
    int m_cancelled = 0;
    std::optional<TaskHandle> m_deliveryTask;
    std::optional<int> m_deliveryGen;
    int m_newestDelivery = 0;
    std::optional<LoadHandle> m_loadTask;
    std::optional<ModelRef> m_loadTaskRef;

    // The load whose stages the start being shown waits for (stages of any other load are not
    // this take's progress).
    quint64 m_shownLoad = 0;
    quint64 m_nextLoadSerial = 1;
    int m_runningTasks = 0;
    int m_runningSaves = 0;
    // Read by the prefetches under way on the pool; replaced by a fresh flag at each stop.
    std::shared_ptr<std::atomic<bool>> m_prefetchStop = std::make_shared<std::atomic<bool>>(false);
    // Wakes every wait when the controller goes away; tasks that resume later see `alive` false.
    CancelToken m_lifetime;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
