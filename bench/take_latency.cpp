// Take latency on a real X display and the test PulseAudio server: hold-Alt takes of several
// lengths, recorded from a pipe microphone, transcribed by a scripted recogniser that answers at
// once, and typed into the tests' TextTarget by the real paste. Measures from the raw release of
// Alt to the paste keystroke sent and to the text arriving in the window. Reports median and 95th
// percentile; asserts nothing.
//
//   eval "$(scripts/test-services.sh start /tmp/services)"; build/bench/take_latency [runs]

#include "Agent/AgentBridge.h"
#include "App/AppHotkeyGestures.h"
#include "Engine/DictationController.h"
#include "Engine/HotkeyManager.h"
#include "Engine/ParakeetEngine.h"
#include "Engine/Paster.h"
#include "Engine/PasterDelivery.h"
#include "Engine/ScriptedParakeetRuntime.h"
#include "Harness/PulseTestServer.h"
#include "LatencyReport.h"
#include "Persistence/Store.h"
#include "Platform/KeyInjector.h"
#include "Platform/KeyMonitor.h"
#include "Platform/KeyboardPlatform.h"
#include "State/AppState.h"
#include "State/ModelCatalog.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <algorithm>
#include <cstdio>
#include <fstream>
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
    DictationController::Services services;
    services.parakeetRuntime = runtime;
    services.delivery = &delivery;
    DictationController controller(std::move(services));
    controller.warmUp();
    waitUntil([&] { return !controller.hasRunningWork(); });

    TimedInjector injector(*platform->injector());
    Paster::useBackends({platform->clipboard(), &injector, platform->frontWindow(), platform->trust()});
    AppHotkeyGestures gestures(controller, AgentBridge::shared());
    HotkeyManager::install(
        {platform->shortcuts(), platform->monitor(), platform->injector(), platform->trust(), &gestures});

    QTemporaryDir folder;
    const QString logPath = folder.filePath(QStringLiteral("log"));
    QProcess target;
    target.start(QStringLiteral(CORVALEN_TEXT_TARGET), {QStringLiteral("--log"), logPath});
    QFile log(logPath);
    auto logText = [&] {
        log.close();
        if (!log.open(QIODevice::ReadOnly))
            return QByteArray();
        return log.readAll();
    };
    if (!waitUntil([&] { return logText().contains("ready "); })) {
        std::fprintf(stderr, "the target window did not come up\n");
        return 1;
    }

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
            const QByteArray expected = "text " + text + "\n";
            // A tight loop: the arrival is timed to the millisecond.
            const Clock::time_point limit = Clock::now() + std::chrono::seconds(10);
            bool arrived = false;
            while (!(arrived = logText().endsWith(expected)) && Clock::now() < limit)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            const Clock::time_point seen = Clock::now();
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
    }

    HotkeyManager::uninstall();
    target.kill();
    target.waitForFinished(3000);
    return 0;
}
