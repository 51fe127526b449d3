#include "Engine/DictationController.h"

#include "Engine/ReadAloud.h"

#include "Agent/AgentBridge.h"
#include "Engine/AudioDucker.h"
#include "Engine/ComputePolicy.h"
#include "Engine/Formatter.h"
#include "Engine/PasterDelivery.h"
#include "Engine/ReadAloud.h"
#include "Engine/TextProcessor.h"
#include "Engine/WAVWriter.h"
#include "Persistence/RecordingNotifications.h"
#include "Persistence/Store.h"
#include "Platform/MicrophoneAccess.h"
#include "State/AppState.h"
#include "State/ModelCatalog.h"
#include "Support/Async.h"
#include "Support/AtEnd.h"
#include "Support/AtomicFile.h"
#include "Support/CVLog.h"
#include "Support/CancelledError.h"
#include "Support/JsonRecord.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"
#include "Support/SharedInstances.h"

#include "BuildInfo.h"

#include <QDateTime>
#include <QLocale>
#include <cmath>

namespace {

using namespace std::chrono_literals;

constexpr int speechWindow = 480;
constexpr int loudWindowsForSpeech = 3;
constexpr auto errorResetDelay = 2500ms;
constexpr auto outcomeShownFor = 900ms;
constexpr auto shortestKeptHold = 300ms;
constexpr auto shortestSilentTake = 200ms;
constexpr auto prefetchAgain = 600s;

const QString stillPreparing = QStringLiteral("Still preparing the model — try again shortly.");

std::unique_ptr<DictationController>& sharedInstance() {
    static std::unique_ptr<DictationController> instance;
    return instance;
}

qint64 millisecondsBetween(DictationController::Clock::time_point from,
                           DictationController::Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

} // namespace

DictationController& DictationController::shared() {
    auto& instance = sharedInstance();
    if (!instance) {
        instance = std::make_unique<DictationController>();
        SharedInstances::registerReset([] { sharedInstance().reset(); });
    }
    return *instance;
}

DictationController::DictationController() : DictationController(Services{}) {}

DictationController::DictationController(Services services, QObject* parent)
    : QObject(parent), m_services(std::move(services)),
      m_recorder(std::make_unique<AudioRecorder>(m_services.audioDevices.value_or(AudioInputDevices()),
                                                 m_services.captureCapSamples)),
      m_asr(m_services.whisperRuntime ? m_services.whisperRuntime : SpeechRuntimes::whisper()),
      m_parakeet(m_services.parakeetRuntime ? m_services.parakeetRuntime : SpeechRuntimes::parakeet()),
      m_cohere(m_services.cohereRuntime ? m_services.cohereRuntime : SpeechRuntimes::cohere()) {
    if (!m_services.stopReadAloud)
        m_services.stopReadAloud = [] { ReadAloud::shared().stop(); };
    if (!m_services.delivery) {
        static PasterDelivery paster;
        m_services.delivery = &paster;
    }
    if (!m_services.microphone)
        m_services.microphone = &MicrophoneAccess::standard();
    std::shared_ptr<bool> alive = m_alive;
    m_recorder->onConfigurationChange = [this, alive] {
        if (*alive)
            inputFailed();
    };
}

DictationController::~DictationController() {
    *m_alive = false;
    stopPrefetch();
    m_recorder->onConfigurationChange = nullptr;
    for (std::optional<TaskHandle>* handle :
         {&m_pipelineTask, &m_watchdogTask, &m_errorResetTask, &m_deliveryTask})
        if (*handle)
            (*handle)->cancel.cancel();
    m_lifetime.cancel();
}

// MARK: - State

DictationState DictationController::state() const {
    return AppState::shared().dictationState();
}

void DictationController::setState(const DictationState& newState) {
    AppState::shared().setDictationState(newState);
    if (newState.is(DictationState::Kind::idle))
        endActivity();
    else
        beginActivity();
    if (m_errorResetTask) {
        m_errorResetTask->cancel.cancel();
        m_errorResetTask.reset();
    }
    if (newState.is(DictationState::Kind::error)) {
        TaskHandle handle;
        m_errorResetTask = handle;
        runErrorReset(handle);
    }
}

// Linux has no power assertion a desktop program holds to stay responsive; the bracket stays so
// the span of a take (first start or non-idle state until idle) is kept in one place.
void DictationController::beginActivity() {
    m_activity = true;
}

void DictationController::endActivity() {
    m_activity = false;
}

QCoro::Task<void> DictationController::runErrorReset(TaskHandle handle) {
    std::shared_ptr<bool> alive = m_alive;
    RunningGuard running(alive, m_runningTasks);
    const bool waited = co_await Async::sleep(errorResetDelay, handle.cancel);
    if (!*alive || !waited)
        co_return;
    if (state().is(DictationState::Kind::error))
        setState(DictationState::idle());
}

// MARK: - Gestures

DictationController::ToggleOutcome DictationController::toggleOutcome(std::optional<Session> session,
                                                                      const DictationState& state) {
    const bool loading = state.is(DictationState::Kind::loadingModel);
    const bool recording = state.is(DictationState::Kind::recording);
    if (session == Session::pushToTalk)
        return loading || recording ? ToggleOutcome::promoteToToggle : ToggleOutcome::restartAsToggle;
    if (recording)
        return ToggleOutcome::finish;
    if (loading)
        return ToggleOutcome::stillLoading;
    return ToggleOutcome::start;
}

void DictationController::toggle() {
    switch (toggleOutcome(m_session, state())) {
    case ToggleOutcome::promoteToToggle:
        m_session = Session::toggle;
        break;
    case ToggleOutcome::restartAsToggle:
        cancel();
        m_session = Session::toggle;
        startRecording();
        break;
    case ToggleOutcome::finish:
        m_session.reset();
        finishRecording();
        break;
    case ToggleOutcome::stillLoading:
        if (state().is(DictationState::Kind::loadingModel))
            setState(DictationState::error(stillPreparing));
        break;
    case ToggleOutcome::start:
        m_session = Session::toggle;
        startRecording();
        break;
    }
}

void DictationController::optionDown() {
    const DictationState current = state();
    if (m_session || current.is(DictationState::Kind::loadingModel) ||
        current.is(DictationState::Kind::recording))
        return;
    if (!m_optionPressedAt)
        m_optionPressedAt = Clock::now();
    m_session = Session::pushToTalk;
    startRecording();
}

void DictationController::optionUp() {
    const std::optional<Clock::time_point> pressedAt = m_optionPressedAt;
    m_optionPressedAt.reset();
    if (m_session != Session::pushToTalk)
        return;
    m_session.reset();
    const DictationState current = state();
    if (current.is(DictationState::Kind::recording)) {
        const Clock::time_point since = pressedAt.value_or(current.started());
        if (Clock::now() - since >= shortestKeptHold) {
            finishRecording();
            return;
        }
    }
    if (current.is(DictationState::Kind::loadingModel))
        setState(DictationState::error(stillPreparing));
    cancel();
}

void DictationController::cancel() {
    if (!m_starting && !m_recorder->isRecording()) {
        ++m_cancelled;
        m_deliveryGen.reset();
        if (m_deliveryTask)
            m_deliveryTask->cancel.cancel();
    }
    ++m_generation;
    m_starting = false;
    m_session.reset();
    m_optionPressedAt.reset();
    for (std::optional<TaskHandle>* handle : {&m_pipelineTask, &m_watchdogTask}) {
        if (*handle)
            (*handle)->cancel.cancel();
        handle->reset();
    }
    if (m_recorder->isRecording()) {
        const DictationState current = state();
        const bool incognito = m_recordingIncognito || PreferenceKeys::incognitoMode();
        if (current.is(DictationState::Kind::recording) && !incognito)
            CVLog::emit(QStringLiteral("take cancelled after %1ms on %2")
                            .arg(millisecondsBetween(current.started(), Clock::now()))
                            .arg(m_recorder->activeDeviceName()));
        m_recorder->stop();
    }
    ducker().restore();
    if (!state().is(DictationState::Kind::error))
        setState(m_deliveryGen ? DictationState::transcribing() : DictationState::idle());
}

// MARK: - Start

double DictationController::armDelay() {
    return PreferenceKeys::holdOptionArmDelay();
}

float DictationController::speechGateLevel() {
    return PreferenceKeys::speechGateLevel();
}

Mode DictationController::activeMode() const {
    const Mode* mode = Store::shared().mode(AppState::shared().activeModeKey());
    return mode ? *mode : Mode::defaultVoice();
}

AudioDucker& DictationController::ducker() {
    return m_services.ducker ? *m_services.ducker : AudioDucker::shared();
}

void DictationController::startRecording() {
    if (m_starting)
        return;
    m_starting = true;
    beginActivity();
    const int generation = ++m_generation;
    const Mode mode = activeMode();
    const bool pushToTalk = m_session == Session::pushToTalk;
    TaskHandle handle;
    m_pipelineTask = handle;
    runStart(generation, mode, pushToTalk, handle);
}

QCoro::Task<void> DictationController::runStart(int generation, Mode mode, bool pushToTalk,
                                                TaskHandle handle) {
    std::shared_ptr<bool> alive = m_alive;
    RunningGuard running(alive, m_runningTasks);
    AtEnd end([this, alive, generation, handle]() mutable {
        if (*alive && isStartCurrent(generation))
            m_starting = false;
        handle.markFinished();
    });

    if (pushToTalk) {
        const auto delay = std::chrono::milliseconds(std::lround(armDelay() * 1000));
        const bool waited = co_await Async::sleep(delay, handle.cancel);
        if (!*alive || !waited || !isStartCurrent(generation))
            co_return;
    }

    MicrophoneAccess* microphone = m_services.microphone;
    const auto ask = [microphone] { return microphone->requestAccess(); };
    const bool granted = co_await Async::runOffMain(ask);
    if (!*alive || !isStartCurrent(generation))
        co_return;
    noteStartStep(StartStep::accessChecked);
    if (!granted) {
        m_session.reset();
        setState(DictationState::error(QStringLiteral("Microphone access denied. Enable it in the system "
                                                      "settings → Privacy & Security → Microphone.")));
        co_return;
    }

    const ModelRef ref = ModelCatalog::shared().resolve(mode.voiceModelID);
    if (!isWarm(ref))
        setState(DictationState::loadingModel());
    const LoadHandle load = loadFor(ref);
    m_shownLoad = load.serial;
    auto loaded = load.outcome.operator co_await();
    const Result<void> outcome = co_await loaded;
    if (!*alive)
        co_return;
    const auto startFailed = [this](const CorvalenError& error) {
        CVLog::emit("recording start failed: " + error.sentence, true);
        ducker().restore();
        m_session.reset();
        setState(DictationState::error(QString::fromStdString(error.sentence)));
    };
    if (!outcome) {
        if (!CancelledError::matches(outcome.error()) && isStartCurrent(generation))
            startFailed(outcome.error());
        co_return;
    }
    if (!isStartCurrent(generation))
        co_return;
    noteStartStep(StartStep::loadChecked);

    m_services.stopReadAloud();
    ducker().duck();
    noteStartStep(StartStep::ducked);
    // The sound server's answers about the input take several round trips; the main thread goes
    // on meanwhile, and only the opening of the stream happens here.
    // A start overtaken meanwhile was cancelled, and the cancel put the volume back.
    const auto choose = [devices = m_recorder->devices()] { return AudioRecorder::chooseInput(devices); };
    const AudioRecorder::InputChoice input = co_await Async::runOffMain(choose);
    if (!*alive || !isStartCurrent(generation))
        co_return;
    if (Result<void> started = m_recorder->start(input); !started) {
        ducker().restore();
        startFailed(started.error());
        co_return;
    }
    noteStartStep(StartStep::recorderStarted);

    const Clock::time_point now = Clock::now();
    m_recordingStartedAt = now;
    m_recordingMode = mode;
    m_recordingIncognito = PreferenceKeys::incognitoMode();
    setState(DictationState::recording(now));

    if (!m_lastModelUse || !(m_lastModelUse->ref == ref) || now - m_lastModelUse->at >= prefetchAgain)
        prefetch(ref, m_recordingIncognito);

    if (m_watchdogTask)
        m_watchdogTask->cancel.cancel();
    TaskHandle watchdog;
    m_watchdogTask = watchdog;
    runWatchdog(generation, watchdog);
}

void DictationController::noteStartStep(StartStep step) {
    if (m_services.onStartStep)
        m_services.onStartStep(step);
}

QCoro::Task<void> DictationController::runWatchdog(int generation, TaskHandle handle) {
    std::shared_ptr<bool> alive = m_alive;
    co_await Async::sleep(m_services.watchdogLimit, handle.cancel);
    handle.markFinished();
    // A cancelled wait ends early, but the test below still decides.
    if (!*alive)
        co_return;
    if (m_generation == generation && state().is(DictationState::Kind::recording)) {
        m_session.reset();
        finishRecording();
    }
}

void DictationController::inputFailed() {
    m_session.reset();
    if (state().is(DictationState::Kind::recording)) {
        finishRecording();
        return;
    }
    CVLog::emit("input died before the take started — resetting", true);
    cancel();
    setState(DictationState::error(QStringLiteral("The microphone dropped out. Try again.")));
}

// MARK: - Display ownership

bool DictationController::showIfOwner(int generation, const DictationState& newState) {
    if (m_deliveryGen != generation)
        return false;
    bool shown = false;
    if (m_starting || m_recorder->isRecording()) {
        shown = false;
    } else if (state().is(DictationState::Kind::error) && newState.is(DictationState::Kind::pasted)) {
        shown = false;
    } else {
        setState(newState);
        shown = true;
    }
    if (m_deliveryGen == generation)
        m_deliveryGen.reset();
    return shown;
}

void DictationController::showKeepingOwnership(int generation, const DictationState& newState) {
    if (m_deliveryGen == generation && !m_starting && !m_recorder->isRecording() &&
        !state().is(DictationState::Kind::error))
        setState(newState);
}

void DictationController::flashNoSpeech(int generation) {
    if (showIfOwner(generation, DictationState::noSpeech()))
        runNoSpeechReset();
}

QCoro::Task<void> DictationController::runNoSpeechReset() {
    std::shared_ptr<bool> alive = m_alive;
    RunningGuard running(alive, m_runningTasks);
    co_await Async::sleep(outcomeShownFor, m_lifetime);
    if (*alive && state().is(DictationState::Kind::noSpeech))
        setState(DictationState::idle());
}

// MARK: - Processing and delivery

DictationController::SpeechEnergy DictationController::speechEnergy(std::span<const float> samples,
                                                                    float level) {
    SpeechEnergy energy;
    const std::size_t windows = samples.size() / speechWindow;
    for (std::size_t w = 0; w < windows; ++w) {
        float sum = 0;
        for (std::size_t i = w * speechWindow; i < (w + 1) * speechWindow; ++i)
            sum += samples[i] * samples[i];
        const float rms = std::sqrt(sum / static_cast<float>(speechWindow));
        if (rms > level)
            ++energy.loud;
        energy.peak = std::max(energy.peak, rms);
    }
    return energy;
}

void DictationController::finishRecording() {
    if (!state().is(DictationState::Kind::recording))
        return;
    if (m_watchdogTask) {
        m_watchdogTask->cancel.cancel();
        m_watchdogTask.reset();
    }

    FinishedTake take;
    take.mode = m_recordingMode ? *m_recordingMode : activeMode();
    const Clock::time_point startedAt = m_recordingStartedAt.value_or(Clock::now());
    take.samples = m_recorder->stop();
    take.stats = m_recorder->statsSnapshot();
    take.rawDevice = m_recorder->activeDeviceName();
    take.device = take.rawDevice.isEmpty() ? QStringLiteral("the microphone") : take.rawDevice;
    take.target = m_services.delivery->currentTarget();
    ducker().restore();

    take.durationMS = millisecondsBetween(startedAt, Clock::now());
    take.incognito = m_recordingIncognito || PreferenceKeys::incognitoMode();
    if (take.stats.hitCap && !take.incognito)
        CVLog::emit("take hit the 10-minute cap — the tail was trimmed");
    setState(DictationState::transcribing());

    take.generation = ++m_generation;
    m_deliveryGen = take.generation;
    m_newestDelivery = take.generation;
    take.cancelCount = m_cancelled;
    take.previous = m_deliveryTask;
    TaskHandle handle;
    m_deliveryTask = handle;
    runProcessing(std::move(take), handle);
}

QCoro::Task<void> DictationController::runProcessing(FinishedTake take, TaskHandle handle) {
    std::shared_ptr<bool> alive = m_alive;
    RunningGuard running(alive, m_runningTasks);
    const int generation = take.generation;
    AtEnd end([this, alive, generation, handle]() mutable {
        if (*alive) {
            if (generation == m_newestDelivery)
                m_deliveryTask.reset();
            if (m_deliveryGen == generation)
                m_deliveryGen.reset();
        }
        handle.markFinished();
    });
    const auto stillWanted = [this, &take] { return m_cancelled == take.cancelCount; };

    const Clock::time_point processingStart = Clock::now();
    const SpeechEnergy energy = speechEnergy(take.samples, speechGateLevel());
    const QString peak = QString::number(energy.peak, 'f', 3);

    if (energy.loud < loudWindowsForSpeech) {
        if (!take.incognito)
            CVLog::emit(
                QStringLiteral(
                    "empty take — %1 buffers, %2 frames, %3 converter errors, %4 from %5, peak window %6")
                    .arg(take.stats.buffers)
                    .arg(take.stats.frames)
                    .arg(take.stats.converterErrors)
                    .arg(take.stats.capturedFormat, take.device, peak));
        if (stillWanted()) {
            if (take.stats.buffers != 0 || std::chrono::milliseconds(take.durationMS) < shortestSilentTake) {
                if (take.stats.converterErrors == 0)
                    flashNoSpeech(generation);
                else
                    showIfOwner(
                        generation,
                        DictationState::error(
                            QStringLiteral("Couldn’t read %1’s audio (%2). Try another input in Settings.")
                                .arg(take.device, take.stats.capturedFormat)));
            } else {
                showIfOwner(generation,
                            DictationState::error(QStringLiteral("No audio from %1. Check it’s connected, "
                                                                 "then pick it under Settings → Microphone.")
                                                      .arg(take.device)));
            }
        }
        co_return;
    }

    // The first save runs beside everything below; every way out waits for it, so the audio is on
    // disk even when transcription or delivery fails or the take is cancelled.
    auto firstSave = std::make_shared<SharedCompletion<std::optional<std::filesystem::path>>>();
    runFirstSave(take.mode, take.samples, take.durationMS, take.rawDevice, take.incognito, firstSave);

    if (take.previous) {
        auto previousEnded = take.previous->finished.operator co_await();
        co_await previousEnded;
        if (!*alive)
            co_return;
    }
    if (!stillWanted()) {
        auto saved = firstSave->operator co_await();
        co_await saved;
        co_return;
    }

    const Result<TranscriptionOutput> transcribed = co_await transcribe(take.mode, take.samples);
    if (!*alive)
        co_return;
    if (!transcribed) {
        auto saved = firstSave->operator co_await();
        co_await saved;
        if (!*alive || CancelledError::matches(transcribed.error()) || !stillWanted())
            co_return;
        CVLog::emit("take failed: " + transcribed.error().sentence, true);
        showIfOwner(generation, DictationState::error(QString::fromStdString(transcribed.error().sentence)));
        co_return;
    }
    if (!stillWanted()) {
        auto saved = firstSave->operator co_await();
        co_await saved;
        co_return;
    }
    const TranscriptionOutput& output = transcribed.value();
    const qint64 transcribeMS = millisecondsBetween(processingStart, Clock::now());

    const Mode& mode = take.mode;
    QString text =
        TextProcessor::process(output.text, Store::shared().settings.replacements, mode.autocapitalizeInsert,
                               mode.removeFillerWords.value_or(false), mode.filterProfanity.value_or(false));

    qint64 formatMS = 0;
    if (!mode.languageModelID.isEmpty() && !text.isEmpty() &&
        Formatter::availability() == Formatter::Availability::available) {
        showKeepingOwnership(generation, DictationState::postProcessing());
        const Clock::time_point formatStart = Clock::now();
        const std::optional<QString> answer = co_await Formatter::format(text, mode.prompt);
        if (!*alive)
            co_return;
        if (!stillWanted()) {
            auto saved = firstSave->operator co_await();
            co_await saved;
            co_return;
        }
        formatMS = millisecondsBetween(formatStart, Clock::now());
        if (!answer && !take.incognito)
            CVLog::emit(QStringLiteral("formatting fell back to the raw transcript after %1ms").arg(formatMS),
                        true);
        text = Formatter::accept(answer, text);
    }

    if (text.isEmpty()) {
        flashNoSpeech(generation);
        auto saved = firstSave->operator co_await();
        co_await saved;
        co_return;
    }

    if (!take.incognito)
        AppState::shared().setLastResult(text);

    const auto logTake = [&](const QString& outcome) {
        if (take.incognito)
            return;
        QString line = QStringLiteral("take ok — %1ms on %2 (%3), %4 buffers/%5 frames, %6ms to transcribe, ")
                           .arg(take.durationMS)
                           .arg(take.device, take.stats.capturedFormat)
                           .arg(take.stats.buffers)
                           .arg(take.stats.frames)
                           .arg(transcribeMS);
        if (formatMS >= 1)
            line += QStringLiteral("%1ms to format, ").arg(formatMS);
        line += QStringLiteral("%1 chars, peak window %2, %3")
                    .arg(TextProcessor::characterCount(text))
                    .arg(peak, outcome);
        CVLog::emit(line);
    };

    const bool answered = AgentBridge::shared().deliverSpoken(text);
    const bool stale = m_deliveryGen != generation || m_starting;
    if (answered) {
        logTake(QStringLiteral("answered a Claude card"));
        showIfOwner(generation, DictationState::pasted());
    } else {
        // A stale take never brings its old window forward: a newer take may be typing there.
        TranscriptDelivery::Target target =
            stale || m_recorder->isRecording() ? TranscriptDelivery::Target{} : take.target;
        const TranscriptDelivery::Outcome outcome =
            co_await m_services.delivery->deliver(text, take.incognito, std::move(target));
        if (!*alive)
            co_return;
        logTake(outcome.pasted ? QStringLiteral("pasted")
                               : QStringLiteral("clipboard only (%1)").arg(outcome.reason));
        showIfOwner(generation,
                    outcome.pasted ? DictationState::pasted() : DictationState::error(outcome.reason));
    }

    auto saved = firstSave->operator co_await();
    const std::optional<std::filesystem::path> folder = co_await saved;
    if (!*alive)
        co_return;
    TakeTexts texts{output.text, text, output.segments, millisecondsBetween(processingStart, Clock::now())};
    runAfterDelivery(std::move(take), std::move(texts), folder);
}

QCoro::Task<void> DictationController::runAfterDelivery(FinishedTake take, TakeTexts texts,
                                                        std::optional<std::filesystem::path> folder) {
    std::shared_ptr<bool> alive = m_alive;
    RunningGuard running(alive, m_runningTasks);
    if (!take.incognito) {
        // Without a folder from the first save, this saves the whole take anew.
        std::vector<float> samples = folder ? std::vector<float>{} : std::move(take.samples);
        co_await saveRecording(take.mode, std::move(texts), std::move(samples), take.durationMS,
                               take.rawDevice, folder);
        if (!*alive)
            co_return;
    }
    co_await Async::sleep(outcomeShownFor, m_lifetime);
    if (!*alive)
        co_return;
    if (state().is(DictationState::Kind::pasted))
        setState(take.stats.hitCap
                     ? DictationState::error(QStringLiteral(
                           "Reached the 10-minute recording cap — the end of the take was trimmed."))
                     : DictationState::idle());
}

QCoro::Task<Result<TranscriptionOutput>> DictationController::transcribe(Mode mode,
                                                                         std::vector<float> samples) {
    const ModelRef ref = ModelCatalog::shared().resolve(mode.voiceModelID);
    std::shared_ptr<bool> alive = m_alive;
    std::optional<Result<TranscriptionOutput>> result;
    switch (ref.kind) {
    case ModelRef::Case::parakeet:
        result = co_await m_parakeet.transcribe(std::move(samples), mode.language);
        break;
    case ModelRef::Case::cohere: {
        const QString language = CohereEngine::languageFor(mode.language);
        result = co_await m_cohere.transcribe(std::move(samples), language);
        break;
    }
    case ModelRef::Case::huggingFace:
    case ModelRef::Case::localFolder:
        result = co_await m_asr.transcribe(std::move(samples), mode.language, mode.translateToEnglish,
                                           Store::shared().settings.vocabulary);
        break;
    }
    if (*alive && result->ok())
        m_lastModelUse = ModelUse{ref, Clock::now()};
    co_return std::move(*result);
}

// MARK: - Saving

QString DictationController::modelKeyDescription(const Mode& mode) {
    const ModelRef ref = ModelCatalog::shared().resolve(mode.voiceModelID);
    switch (ref.kind) {
    case ModelRef::Case::huggingFace:
        return ref.variant;
    case ModelRef::Case::localFolder:
        return QString::fromStdString(ref.folder.filename().string());
    case ModelRef::Case::parakeet:
        return ref.version == ParakeetVersion::v2 ? QStringLiteral("parakeet-tdt-0.6b-v2")
                                                  : QStringLiteral("parakeet-tdt-0.6b-v3");
    case ModelRef::Case::cohere:
        return QStringLiteral("cohere-transcribe-03-2026-q8");
    }
    return {};
}

RecordingMeta DictationController::makeRecord(const Mode& mode, const QString& raw, const QString& result,
                                              const QList<RecordingMeta::Segment>& segments,
                                              qint64 durationMS, qint64 processingMS, const QString& device,
                                              const QDateTime& now) {
    RecordingMeta meta;
    meta.appVersion = QStringLiteral(CORVALEN_VERSION);
    meta.applicationContextEnabled = false;
    // The C locale: ASCII digits whatever the user's locale.
    meta.datetime = QLocale::c().toString(now, QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
    meta.duration = durationMS;
    meta.languageModelName = QString();
    meta.languageSelected = mode.language;
    meta.literalPunctuationEnabled = mode.literalPunctuation;
    meta.modeName = mode.name;
    meta.modelKey = modelKeyDescription(mode);
    meta.modelName = mode.voiceModelID.isEmpty() ? QStringLiteral("small") : mode.voiceModelID;
    meta.processingTime = processingMS;
    meta.prompt = mode.prompt;
    meta.promptContext = RecordingMeta::PromptContext{};
    meta.promptContext.modeContext.language = mode.language;
    meta.promptContext.modeContext.type = QStringLiteral("custom");
    meta.promptContext.systemContext.language = QStringLiteral("en");
    meta.rawResult = raw;
    meta.realtimeEnabled = false;
    meta.recordingDevice = device;
    meta.result = result;
    meta.segments = segments;
    meta.separateSpeakersEnabled = false;
    meta.systemAudioEnabled = false;
    meta.translationEnabled = mode.translateToEnglish;
    return meta;
}

QCoro::Task<void> DictationController::runFirstSave(
    Mode mode, std::vector<float> samples, qint64 durationMS, QString device, bool incognito,
    std::shared_ptr<SharedCompletion<std::optional<std::filesystem::path>>> result) {
    if (incognito) {
        result->complete(std::nullopt);
        co_return;
    }
    TakeTexts noTexts;
    const std::optional<std::filesystem::path> noFolder;
    std::optional<std::filesystem::path> folder = co_await saveRecording(
        std::move(mode), std::move(noTexts), std::move(samples), durationMS, std::move(device), noFolder);
    result->complete(std::move(folder));
}

QCoro::Task<std::optional<std::filesystem::path>>
DictationController::saveRecording(Mode mode, TakeTexts texts, std::vector<float> samples, qint64 durationMS,
                                   QString device, std::optional<std::filesystem::path> updating) {
    std::shared_ptr<bool> alive = m_alive;
    RunningGuard running(alive, m_runningTasks);
    RunningGuard saving(alive, m_runningSaves);
    const RecordingMeta meta = makeRecord(mode, texts.raw, texts.result, texts.segments, durationMS,
                                          texts.processingMS, device, QDateTime::currentDateTime());
    auto work = [meta, samples = std::move(samples), updating]() -> std::optional<std::filesystem::path> {
        const auto failed = [](const CorvalenError& error) {
            CVLog::emit("failed to save recording: " + error.sentence, true);
            return std::nullopt;
        };
        if (!updating) {
            const QByteArray wav = WAVWriter::data(samples, AudioRecorder::targetRate);
            Result<std::filesystem::path> folder = Store::saveRecording(meta, wav);
            if (!folder)
                return failed(folder.error());
            return folder.value();
        }
        const Result<QByteArray> bytes = JsonRecord::encodePretty(meta.toJson());
        if (!bytes)
            return failed(bytes.error());
        // The folder is not created again: a take deleted meanwhile stays deleted.
        if (Result<void> written =
                AtomicFile::write(*updating / "meta.json", {bytes.value().constData(),
                                                            static_cast<std::size_t>(bytes.value().size())});
            !written)
            return failed(written.error());
        RecordingNotifications::shared().postRecordingSaved();
        return updating;
    };
    co_return co_await Async::runOffMain(std::move(work), Async::utilityPool());
}

QCoro::Task<void> DictationController::waitForSaves() {
    std::shared_ptr<bool> alive = m_alive;
    while (*alive && m_runningSaves > 0)
        co_await Async::sleep(5ms);
}

// MARK: - Model loading

bool DictationController::isWarm(const ModelRef& ref) const {
    switch (ref.kind) {
    case ModelRef::Case::cohere:
        return m_cohere.isLoaded() && m_cohere.loadedUnits() == ComputePolicy::cohereUnits();
    case ModelRef::Case::parakeet:
        return m_parakeet.loadedVersion() == ref.version &&
               m_parakeet.loadedUnits() == ComputePolicy::parakeetUnits();
    case ModelRef::Case::huggingFace:
    case ModelRef::Case::localFolder:
        return m_asr.loadedRef() == ref && m_asr.loadedUnits() == ComputePolicy::whisperUnits();
    }
    return false;
}

DictationController::LoadHandle DictationController::loadFor(const ModelRef& ref) {
    if (m_loadTask && m_loadTaskRef == ref)
        return *m_loadTask;
    const std::optional<LoadHandle> previous = m_loadTask;
    LoadHandle handle{m_nextLoadSerial++, {}};
    m_loadTaskRef = ref;
    m_loadTask = handle;
    // Recorded before it runs: a load that ends at once already finds itself in the record.
    runLoad(ref, previous, handle);
    return handle;
}

QCoro::Task<Result<void>> DictationController::ensureLoaded(ModelRef ref) {
    const LoadHandle load = loadFor(ref);
    auto outcome = load.outcome.operator co_await();
    co_return co_await outcome;
}

QCoro::Task<void> DictationController::runLoad(ModelRef ref, std::optional<LoadHandle> previous,
                                               LoadHandle handle) {
    std::shared_ptr<bool> alive = m_alive;
    RunningGuard running(alive, m_runningTasks);
    if (previous) {
        // Loads run one at a time; the previous one's outcome does not matter here.
        auto previousEnded = previous->outcome.operator co_await();
        co_await previousEnded;
    }
    if (!*alive) {
        handle.outcome.complete(CancelledError::make());
        co_return;
    }
    const QString marker = QString::fromLatin1(PreferenceKeys::aneLoadAttemptInFlightKey);
    if (ComputePolicy::loadNeedsCrashMarker())
        Preferences::standard().set(marker, true);
    Result<void> outcome = co_await performLoad(ref, handle.serial);
    Preferences::standard().remove(marker);
    // Forget a failed load before its waiters resume, and only when the record still holds this
    // very load: a newer load of the same model queued meanwhile must stay recorded.
    if (*alive && !outcome && m_loadTask && m_loadTask->serial == handle.serial) {
        m_loadTask.reset();
        m_loadTaskRef.reset();
    }
    handle.outcome.complete(std::move(outcome));
}

QCoro::Task<Result<void>> DictationController::performLoad(ModelRef ref, quint64 serial) {
    std::shared_ptr<bool> alive = m_alive;
    // Engines report from any thread; each report reaches the state as its own main-thread step.
    // Every argument below is a named value: g++ 12 destroys temporaries inside a co_await
    // expression, and defaulted coroutine arguments, twice.
    const WhisperEngine::StageCallback onStage = [this, alive, serial](LoadStage stage) {
        Async::postToMain([this, alive, serial, stage] {
            if (*alive)
                reportStage(serial, stage);
        });
    };
    CancelToken noCancel;
    Result<void> outcome;
    switch (ref.kind) {
    case ModelRef::Case::cohere:
        outcome = co_await m_cohere.ensureLoaded(onStage, noCancel);
        break;
    case ModelRef::Case::parakeet: {
        const std::filesystem::path folder = ModelCatalog::parakeetFolder(ref.version);
        outcome = co_await m_parakeet.ensureLoaded(ref.version, folder, onStage, noCancel);
        break;
    }
    case ModelRef::Case::huggingFace:
    case ModelRef::Case::localFolder:
        outcome = co_await m_asr.ensureLoaded(ref, onStage, noCancel);
        break;
    }
    if (!*alive || !outcome)
        co_return outcome;
    // One family in memory at a time.
    if (ref.kind != ModelRef::Case::cohere)
        m_cohere.unload();
    if (ref.kind != ModelRef::Case::parakeet)
        m_parakeet.unload();
    if (ref.kind == ModelRef::Case::cohere || ref.kind == ModelRef::Case::parakeet)
        m_asr.unload();
    co_return outcome;
}

void DictationController::reportStage(quint64 serial, LoadStage stage) {
    // Only the load the start on screen waits for may show its progress.
    if (serial != m_shownLoad || !state().is(DictationState::Kind::loadingModel))
        return;
    AppState::shared().setDictationState(stage.kind == LoadStage::Case::downloading
                                             ? DictationState::loadingModel(stage.fraction)
                                             : DictationState::loadingModel());
}

void DictationController::prefetch(const ModelRef& ref, bool incognito) {
    m_lastModelUse = ModelUse{ref, Clock::now()};
    const std::filesystem::path folder = ModelCatalog::shared().folder(ref);
    Async::utilityPool().start([folder, incognito, stop = m_prefetchStop] {
        const Clock::time_point start = Clock::now();
        const qint64 bytes = ModelCatalog::prefetch(folder, stop.get());
        if (stop->load())
            return;
        if (!incognito)
            CVLog::emit(QStringLiteral("prefetched %1 MB of model weights in %2ms")
                            .arg(bytes / 1'000'000)
                            .arg(millisecondsBetween(start, Clock::now())));
    });
}

void DictationController::stopPrefetch() {
    m_prefetchStop->store(true);
    m_prefetchStop = std::make_shared<std::atomic<bool>>(false);
}

void DictationController::warmUp() {
    ModelCatalog& catalog = ModelCatalog::shared();
    const ModelRef ref = catalog.resolve(activeMode().voiceModelID);
    if (catalog.isInstalled(ref) && !isWarm(ref))
        runWarmUp(ref);
}

QCoro::Task<void> DictationController::runWarmUp(ModelRef ref) {
    std::shared_ptr<bool> alive = m_alive;
    RunningGuard running(alive, m_runningTasks);
    const Result<void> loaded = co_await ensureLoaded(ref);
    if (!*alive)
        co_return;
    if (!loaded) {
        CVLog::emit("warm-up load failed: " + loaded.error().sentence, true);
        co_return;
    }
    prefetch(ref, false);
}
