// Take latency on a real X display and the test PulseAudio server, with the model warm.
// (1) Hold-Alt takes of several lengths, recorded from a pipe microphone, transcribed by a
// scripted recogniser that answers at once, and typed into the tests' TextTarget by the real
// paste: from the raw release of Alt to the text handed to the paste, the paste keystroke sent and
// the text arriving in the window.
// (2) The start: from the toggle gesture to the first sample the recorder keeps, while the
// microphone plays in real time, split at the ends of the controller's own start steps (access
// check, load check, ducking, recorder start, then the wait for the first sample).
// (0) Before those, the first take after the launch's own preparations (the HUD and the sounds
// observing the state, as the application registers them), in a fresh cache folder: the longest
// time the main thread did not answer a 1 ms heartbeat, from the toggle to the take's return to
// idle, and the state it happened in; also less the time the thread only waited for a processor.
// (1) also measures the longest main-thread stall from the release of Alt to the text arriving.
// (3) Last, the recorder's stop while a burst of audio arrives (a busy machine's backlog).
// Reports median and 95th percentile; asserts nothing.
//
//   eval "$(scripts/test-services.sh start /tmp/services)"
//   dbus-run-session -- build/bench/take_latency [runs]
// (A desktop has a session bus; without one, Qt's accessibility bridge waits for it on the first
// card and the first take's figure measures that instead.)

#include "Agent/AgentBridge.h"
#include "App/AppHotkeyGestures.h"
#include "Engine/AudioRecorder.h"
#include "Engine/DictationController.h"
#include "Engine/HotkeyManager.h"
#include "Engine/ParakeetEngine.h"
#include "Engine/Paster.h"
#include "Engine/PasterDelivery.h"
#include "Engine/ScriptedParakeetRuntime.h"
#include "HUD/HUDController.h"
#include "HUD/WaveformView.h"
#include "Harness/PulseTestServer.h"
#include "Harness/StateNames.h"
#include "LatencyReport.h"
#include "Persistence/Store.h"
#include "Platform/KeyInjector.h"
#include "Platform/KeyMonitor.h"
#include "Platform/KeyboardPlatform.h"
#include "State/AppState.h"
#include "State/ModelCatalog.h"
#include "Support/Async.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"
#include "Support/SoundPlayer.h"
#include "TextTargetWindow.h"

#include <QApplication>
#include <QFile>
#include <QImageReader>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUuid>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace LatencyReport;

// The application's delivery, noting when the controller hands it the text.
class TimedDelivery : public TranscriptDelivery {
public:
    Target currentTarget() override { return m_inner.currentTarget(); }
    QCoro::Task<Outcome> deliver(QString text, bool incognito, Target target) override {
        calledAt = Clock::now();
        return m_inner.deliver(std::move(text), incognito, std::move(target));
    }
    Clock::time_point calledAt;

private:
    PasterDelivery m_inner;
};

bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
    return QTest::qWaitFor(condition, timeoutMs);
}

bool isState(DictationState::Kind kind) {
    return AppState::shared().dictationState().kind() == kind;
}

// A microphone that keeps playing: 10 ms of tone every 10 ms, as a real one delivers while the
// take starts. A listener of its own keeps the source running, so the source reads each chunk as
// it comes; without one the pipe would hold back a second of old audio for the take's first read.
class LiveMicrophone {
public:
    explicit LiveMicrophone(TestMicrophone& mic) {
        const std::string device = "--device=" + mic.name().toStdString();
        m_listener = spawn({"parec", device.c_str(), "--raw"}, nullptr);
        m_listening = m_listener > 0 && waitUntil([&] { return isRunning(mic.name()); });
        m_thread = std::thread([this, &mic] { play(mic); });
    }
    ~LiveMicrophone() {
        m_stop = true;
        m_thread.join();
        if (m_listener > 0) {
            kill(m_listener, SIGTERM);
            waitpid(m_listener, nullptr, 0);
        }
    }
    bool isListening() const { return m_listening; }

private:
    // Started without copying this process: a fork would leave every page of the benchmark, the
    // application under test included, copy-on-write, and the first write to each after it is a
    // page fault on the main thread that the stall figures would count as the application's.
    static pid_t spawn(std::vector<const char*> argv, std::string* output) {
        argv.push_back(nullptr);
        int pipe[2] = {-1, -1};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (output && ::pipe2(pipe, O_CLOEXEC) == 0)
            posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
        else
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()), environ) !=
            0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (output && pipe[0] >= 0) {
            ::close(pipe[1]);
            char buffer[4096];
            for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
                output->append(buffer, std::size_t(n));
            ::close(pipe[0]);
            if (pid > 0)
                waitpid(pid, nullptr, 0);
        }
        return pid;
    }
    static bool isRunning(const QString& source) {
        std::string sources;
        spawn({"pactl", "list", "short", "sources"}, &sources);
        for (const QString& line : QString::fromStdString(sources).split(QLatin1Char('\n')))
            if (line.contains(source) && line.contains(QLatin1String("RUNNING")))
                return true;
        return false;
    }

    void play(TestMicrophone& mic) {
        const std::vector<float> chunk = mic.sine(440, 0.3, 0.01);
        Clock::time_point next = Clock::now();
        while (!m_stop) {
            mic.write(chunk);
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    }

    pid_t m_listener = -1;
    bool m_listening = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Milliseconds this thread has spent waiting for a processor while runnable, from the kernel's
// scheduler statistics; 0 where they are not kept.
double runQueueWaitMs() {
    std::ifstream stats("/proc/thread-self/schedstat");
    long long running = 0, waiting = 0;
    stats >> running >> waiting;
    return stats ? double(waiting) / 1e6 : 0;
}

// A 1 ms timer on the main thread. A gap between two ticks longer than the period is time the
// thread spent on something else: the longest gap is the longest stall a user could meet. On a
// busy machine part of a gap is only the thread waiting for a processor; the gap less that wait
// is what the code itself held the thread for.
class Heartbeat {
public:
    Heartbeat() {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
    }
    void start() {
        m_longest = m_longestOwn = 0;
        m_stalls.clear();
        m_started = m_last = Clock::now();
        m_lastWait = runQueueWaitMs();
        m_timer.start();
    }
    // Every gap of 10 ms or more: when it ended (ms after start()), how long, how much of it was
    // not a wait for a processor, and the state then.
    struct Stall {
        double at;
        double length;
        double own;
        DictationState::Kind during;
    };
    const std::vector<Stall>& stalls() const { return m_stalls; }
    void stop() {
        tick();
        m_timer.stop();
    }
    double longest() const { return m_longest; }
    DictationState::Kind longestDuring() const { return m_during; }
    double longestOwn() const { return m_longestOwn; }
    DictationState::Kind longestOwnDuring() const { return m_ownDuring; }

private:
    void tick() {
        const Clock::time_point now = Clock::now();
        const double wait = runQueueWaitMs();
        const double gap = ms(now - m_last);
        const double own = gap - (wait - m_lastWait);
        const DictationState::Kind during = AppState::shared().dictationState().kind();
        if (gap > m_longest) {
            m_longest = gap;
            m_during = during;
        }
        if (own > m_longestOwn) {
            m_longestOwn = own;
            m_ownDuring = during;
        }
        if (gap >= 10)
            m_stalls.push_back({ms(now - m_started), gap, own, during});
        m_last = now;
        m_lastWait = wait;
    }

    QTimer m_timer;
    Clock::time_point m_started;
    Clock::time_point m_last;
    double m_lastWait = 0;
    std::vector<Stall> m_stalls;
    double m_longest = 0;
    double m_longestOwn = 0;
    DictationState::Kind m_during = DictationState::Kind::idle;
    DictationState::Kind m_ownDuring = DictationState::Kind::idle;
};

// Runs the event loop until the condition holds or the time is up, sleeping until the next event.
// Only while the heartbeat runs, whose 1 ms timer wakes it: QTest's waits nap 10 ms at a time,
// and each nap would show as a stall of the code under measurement.
bool waitWithHeartbeat(const std::function<bool()>& condition, int timeoutMs) {
    const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool holds = false;
    while (!(holds = condition()) && Clock::now() < limit)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return holds;
}

// Part (0): one toggle take of about a second, typed into the target window.
void measureFirstTake(DictationController& controller, TestMicrophone& mic, ScriptedParakeetRuntime& runtime,
                      bench::TextTargetWindow& target) {
    LiveMicrophone live(mic);
    runtime.script({QStringLiteral("first take"), nullptr});
    Heartbeat heartbeat;
    heartbeat.start();
    controller.toggle();
    const bool recorded = waitWithHeartbeat([] { return isState(DictationState::Kind::recording); }, 10000);
    const Clock::time_point second = Clock::now() + std::chrono::seconds(1);
    waitWithHeartbeat([&] { return Clock::now() >= second; }, 2000);
    controller.toggle();
    const bool typed = waitWithHeartbeat([&] { return target.logText().contains("First take"); }, 10000);
    waitWithHeartbeat([&] { return isState(DictationState::Kind::idle) && !controller.hasRunningWork(); },
                      10000);
    heartbeat.stop();
    if (!recorded || !typed)
        std::fprintf(stderr, "first take: %s\n", recorded ? "the text did not arrive" : "it never recorded");
    std::printf("%-46s %8.2f ms   (while %s)\n", "first take: longest main-thread stall", heartbeat.longest(),
                kindName(heartbeat.longestDuring()));
    std::printf("%-46s %8.2f ms   (while %s)\n", "first take: the same, less waits for a processor",
                heartbeat.longestOwn(), kindName(heartbeat.longestOwnDuring()));
    for (const Heartbeat::Stall& stall : heartbeat.stalls())
        std::printf("    stall of %6.2f ms (%6.2f ms less waits for a processor) ending %7.1f ms after the "
                    "toggle, while %s\n",
                    stall.length, stall.own, stall.at, kindName(stall.during));
    QProcess::startDetached(QStringLiteral("xdotool"),
                            {QStringLiteral("key"), QStringLiteral("ctrl+a"), QStringLiteral("BackSpace")});
    QTest::qWait(1800);
}

// Part (2): toggle() starts a take with the model warm; the controller reports the end of each
// start step; the first kept sample is seen by polling the recorder in a tight loop. The take is
// cancelled at once, so nothing is transcribed or saved.
void measureStart(DictationController& controller, TestMicrophone& mic,
                  std::map<DictationController::StartStep, Clock::time_point>& steps, int runs) {
    using Step = DictationController::StartStep;
    std::vector<double> access, load, ducking, recorder, firstSample, total;
    LiveMicrophone live(mic);
    if (!live.isListening())
        std::fprintf(stderr, "the microphone has no listener of its own: the first reads may be old audio\n");
    for (int run = 0; run < runs; ++run) {
        steps.clear();
        const Clock::time_point gesture = Clock::now();
        controller.toggle();
        const Clock::time_point limit = gesture + std::chrono::seconds(5);
        bool captured = false;
        while (!(captured = steps.contains(Step::recorderStarted) &&
                            controller.recorder().statsSnapshot().frames > 0) &&
               Clock::now() < limit)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        const Clock::time_point sample = Clock::now();
        controller.cancel();
        if (captured && steps.size() == 4) {
            access.push_back(ms(steps[Step::accessChecked] - gesture));
            load.push_back(ms(steps[Step::loadChecked] - steps[Step::accessChecked]));
            ducking.push_back(ms(steps[Step::ducked] - steps[Step::loadChecked]));
            recorder.push_back(ms(steps[Step::recorderStarted] - steps[Step::ducked]));
            firstSample.push_back(ms(sample - steps[Step::recorderStarted]));
            total.push_back(ms(sample - gesture));
        } else {
            std::fprintf(stderr, "start run %d: no sample within 5 s (state %d)\n", run,
                         int(AppState::shared().dictationState().kind()));
        }
        waitUntil([&] { return isState(DictationState::Kind::idle) && !controller.hasRunningWork(); });
    }
    report("start: toggle -> access checked", access);
    report("start: access -> load checked", load);
    report("start: load -> ducked", ducking);
    report("start: ducked -> recorder started", recorder);
    report("start: recorder -> first sample kept", firstSample);
    report("start: toggle -> first sample kept (total)", total);
}

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    LatencyReport::usePrivateHome(home);
    QApplication app(argc, argv);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    if (const auto reason = PulseTestServer::unavailableReason()) {
        std::fprintf(stderr, "take_latency needs the test sound server: %s\n", qPrintable(*reason));
        return 1;
    }
    std::unique_ptr<KeyboardPlatform> platform = KeyboardPlatform::forSession();
    if (!platform || !platform->isX11()) {
        std::fprintf(stderr, "take_latency needs an X11 display (DISPLAY)\n");
        return 1;
    }

    // The take: our own microphone, an installed model, a recogniser that answers at once.
    TestMicrophone mic({QStringLiteral("benchmic_") + QUuid::createUuid().toString(QUuid::Id128).left(8)});
    if (!mic.isLoaded()) {
        std::fprintf(stderr, "could not add a microphone to the test sound server\n");
        return 1;
    }
    Preferences::standard().set(QLatin1String(PreferenceKeys::inputDeviceUIDKey), mic.name().toStdString());
    const std::filesystem::path archive = ModelCatalog::parakeetFolder(ParakeetVersion::v3) /
                                          ParakeetEngine::archiveName(ParakeetVersion::v3).toStdString();
    std::filesystem::create_directories(archive.parent_path());
    std::ofstream(archive) << "nemo";
    Mode mode = Mode::defaultVoice();
    mode.key = QStringLiteral("bench");
    mode.name = QStringLiteral("Bench");
    mode.language = QStringLiteral("en");
    mode.voiceModelID = QStringLiteral("parakeet-v3");
    (void)Store::shared().save(mode);
    AppState::shared().setActiveModeKey(mode.key);
    auto runtime = std::make_shared<ScriptedParakeetRuntime>();
    TimedDelivery delivery;
    std::map<DictationController::StartStep, Clock::time_point> startSteps;
    DictationController::Services services;
    services.parakeetRuntime = runtime;
    services.delivery = &delivery;
    DictationController* started = nullptr;
    int keptDuringStart = 0;
    services.onStartStep = [&](DictationController::StartStep step) {
        startSteps[step] = Clock::now();
        if (step == DictationController::StartStep::recorderStarted &&
            started->recorder().statsSnapshot().frames > 0)
            ++keptDuringStart;
    };
    DictationController controller(std::move(services));
    started = &controller;

    // What the application's launch sets up for takes, in its order: keys and paste, the model's
    // warm-up, the state observer (HUD, then sounds) with what it prepares, the HUD's first render.
    TimedInjector injector(*platform->injector());
    Paster::useBackends({platform->clipboard(), &injector, platform->frontWindow(), platform->trust()});
    Async::utilityPool().start([] { (void)QImageReader::supportedImageFormats(); });
    AppHotkeyGestures gestures(controller, AgentBridge::shared());
    HotkeyManager::install(
        {platform->shortcuts(), platform->monitor(), platform->injector(), platform->trust(), &gestures});
    controller.warmUp();
    AppState::shared().addStateObserver([](const DictationState& state) {
        HUDController::shared().handle(state);
        SoundPlayer::react(state);
    });
    SoundPlayer::prepare();
    WaveformView::setLevelSource(&controller.recorder().levels());
    HUDController::shared().prewarm();
    HUDController::shared().handle(AppState::shared().dictationState());
    waitUntil([&] { return !controller.hasRunningWork(); });

    bench::TextTargetWindow target;
    if (!target.waitUntilReady()) {
        std::fprintf(stderr, "the target window did not come up\n");
        return 1;
    }

    measureFirstTake(controller, mic, *runtime, target);

    keptDuringStart = 0;
    measureStart(controller, mic, startSteps, runs);
    std::printf("start: first sample already kept when the recorder start returned in %d of %d runs\n",
                keptDuringStart, runs);

    // The raw release as the key monitor sees it; the key handling hears the same event.
    Clock::time_point released;
    QObject::connect(platform->monitor(), &KeyMonitor::modifiersChanged, [&](KeyModifiers held, bool) {
        if (!held)
            released = Clock::now();
    });

    for (const double seconds : {1.0, 5.0, 60.0}) {
        std::vector<double> toDelivery;
        std::vector<double> toKeystroke;
        std::vector<double> toText;
        std::vector<double> endStall;
        std::vector<double> endStallOwn;
        for (int run = 0; run < runs; ++run) {
            const QByteArray text = "Take " + QByteArray::number(run);
            runtime->script({QString::fromLatin1(text), nullptr});
            QProcess::startDetached(QStringLiteral("xdotool"),
                                    {QStringLiteral("keydown"), QStringLiteral("Alt_L")});
            if (!waitUntil([] { return isState(DictationState::Kind::recording); }, 5000))
                continue;
            const qint64 before = controller.recorder().statsSnapshot().frames;
            mic.write(mic.sine(440, 0.3, seconds));
            waitUntil([&] {
                return controller.recorder().statsSnapshot().frames >= before + qint64(seconds * 16000) - 800;
            });
            // Held at least the 0.3 s a push-to-talk take needs.
            QTest::qWait(300);
            released = {};
            injector.sentAt = {};
            delivery.calledAt = {};
            QProcess::startDetached(QStringLiteral("xdotool"),
                                    {QStringLiteral("keyup"), QStringLiteral("Alt_L")});
            // Started once the fork above has returned: its time is the benchmark's, not the take's.
            Heartbeat heartbeat;
            heartbeat.start();
            const QByteArray expected = "text " + text + "\n";
            // A tight loop: the arrival is timed to the millisecond.
            const Clock::time_point limit = Clock::now() + std::chrono::seconds(10);
            bool arrived = false;
            while (!(arrived = target.logText().endsWith(expected)) && Clock::now() < limit)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            const Clock::time_point seen = Clock::now();
            heartbeat.stop();
            endStall.push_back(heartbeat.longest());
            endStallOwn.push_back(heartbeat.longestOwn());
            if (released != Clock::time_point{} && injector.sentAt > released) {
                toDelivery.push_back(ms(delivery.calledAt - released));
                toKeystroke.push_back(ms(injector.sentAt - released));
                if (arrived)
                    toText.push_back(ms(seen - released));
            }
            // Clear the field, and let the clipboard clean-up and the take's saves end.
            QProcess::startDetached(
                QStringLiteral("xdotool"),
                {QStringLiteral("key"), QStringLiteral("ctrl+a"), QStringLiteral("BackSpace")});
            QTest::qWait(1800);
            waitUntil([&] { return isState(DictationState::Kind::idle) && !controller.hasRunningWork(); });
        }
        const std::string label = std::to_string(int(seconds)) + " s take: Alt release -> ";
        report(label + "text handed to the paste", toDelivery);
        report(label + "paste keystroke", toKeystroke);
        report(label + "text in the target", toText);
        const std::string end = std::to_string(int(seconds)) + " s take: ";
        report(end + "longest main-thread stall, release -> text", endStall);
        report(end + "the same, less waits for a processor", endStallOwn);
        if (!endStall.empty())
            std::printf("%-46s %8.2f ms\n", (end + "longest of all runs").c_str(),
                        *std::max_element(endStall.begin(), endStall.end()));
    }

    // (3) The end of a take while a burst of audio is still arriving, as a busy machine delivers
    // its backlog: the main thread's time in the recorder's stop, right after the server has read
    // seconds of audio at once from the microphone.
    for (const auto& [rate, channels] : {std::pair{16000, 1}, std::pair{48000, 2}}) {
        TestMicrophone burstMic(
            {QStringLiteral("burstmic_") + QUuid::createUuid().toString(QUuid::Id128).left(8), rate,
             channels});
        Preferences::standard().set(QLatin1String(PreferenceKeys::inputDeviceUIDKey),
                                    burstMic.name().toStdString());
        std::vector<double> stops;
        for (int run = 0; run < runs; ++run) {
            AudioRecorder recorder;
            if (!burstMic.isLoaded() || !recorder.start())
                break;
            burstMic.write(burstMic.sine(440, 0.1, 0.2));
            QTest::qWait(300);
            // Returns once the server has read it all; most of it is still on its way to us.
            burstMic.write(burstMic.sine(440, 0.1, 10));
            const Clock::time_point stopping = Clock::now();
            (void)recorder.stop();
            stops.push_back(ms(Clock::now() - stopping));
        }
        report("stop during a 10 s burst, " + std::to_string(rate) + " Hz / " + std::to_string(channels) +
                   " ch",
               stops);
        if (!stops.empty())
            std::printf("%-46s %8.2f ms\n", "  longest of all runs",
                        *std::max_element(stops.begin(), stops.end()));
    }

    HotkeyManager::uninstall();
    return 0;
}
