// Paste latency on a real X display: from the raw release of a held Alt key to the paste
// keystroke sent, and to the text arriving in a Qt window (the tests' TextTarget); and the time
// to save a 4 MB PNG clipboard. Reports median and 95th percentile; asserts nothing.
//
//   eval "$(scripts/test-services.sh start /tmp/services)"; build/bench/paste_latency [runs]
//
// With --wayland, inside a headless compositor of scripts/wayland-session.sh, through the
// session's keystroke path into TextTarget on Qt's Wayland platform: the compositor's virtual
// keyboard (sway), or the RemoteDesktop portal (mutter, kwin), granted before the timed runs as
// the user's "Grant…" or first take would. The portal there is the tests' stand-in
// (tests/fakeportal), which forwards the keys to mutter's remote-desktop service or KWin's fake
// input as the desktop's portal backend does, one Python process in place of the desktop's two.
// Each run is a `corvalen --hold` (untimed) and a `corvalen --release`, the real executable
// handing the command to this program through the single-instance socket and the command going
// through the key handling as in the application; the take's end there starts the delivery at
// once. Timed: from starting `corvalen --release` to the command's gesture, and to the text in
// the window; from the delivery's start to the paste keystroke sent, and to the text. Not in it:
// the recording's stop and the transcription, which a take adds between the gesture and the
// delivery (bench/take_latency times those).
//
//   scripts/wayland-session.sh --compositor sway -- build/bench/paste_latency --wayland [runs]
//   scripts/wayland-session.sh --compositor mutter -- build/bench/paste_latency --wayland [runs]
//   scripts/wayland-session.sh --compositor kwin -- build/bench/paste_latency --wayland [runs]

#include "App/SingleInstance.h"
#include "Engine/HotkeyGestures.h"
#include "Engine/HotkeyManager.h"
#include "Engine/Paster.h"
#include "Harness/ForwardingPortal.h"
#include "LatencyReport.h"
#include "Platform/Clipboard.h"
#include "Platform/InputTrust.h"
#include "Platform/KeyInjector.h"
#include "Platform/KeyMonitor.h"
#include "Platform/KeyboardPlatform.h"
#include "Support/CVLog.h"
#include "TextTargetWindow.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using namespace LatencyReport;

bool runTool(const QString& program, const QStringList& arguments, const QByteArray& input = {}) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(5000))
        return false;
    process.write(input);
    process.closeWriteChannel();
    return QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 20000) &&
           process.exitCode() == 0;
}

QByteArray noisePng(int targetBytes) {
    // Noise does not compress: 4 bytes a pixel give about the size asked for.
    const int side = int(std::sqrt(double(targetBytes) / 4.0));
    QImage image(side, side, QImage::Format_ARGB32);
    for (int y = 0; y < side; ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < side; ++x)
            line[x] = QRandomGenerator::global()->generate();
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG", 0);
    return bytes;
}

struct Timings {
    std::vector<double> toKeystroke;
    std::vector<double> toText;
};

// One take's delivery of `text`, timed from `start`: to its paste keystroke, and to the text in the
// target, whose logged text ends with the newest take (given up after 5 s). When the text arrived.
std::optional<Clock::time_point> timeDelivery(const QByteArray& text, Clock::time_point start,
                                              const TimedInjector& injector, bench::TextTargetWindow& target,
                                              const std::optional<RunningApplication>& front,
                                              Timings& timings) {
    QCoro::waitFor(Paster::deliver(QString::fromLatin1(text), false, front));
    timings.toKeystroke.push_back(ms(injector.sentAt - start));
    const QByteArray expected = text + "\n";
    while (!target.logText().endsWith(expected) && Clock::now() - start < std::chrono::seconds(5))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    if (!target.logText().endsWith(expected))
        return std::nullopt;
    const Clock::time_point arrived = Clock::now();
    timings.toText.push_back(ms(arrived - start));
    return arrived;
}

// The application's gestures as far as a hold-Alt take's keys go: when Alt went down and up.
class AltGestures final : public HotkeyGestures {
public:
    void toggleDictation() override {}
    void optionDown() override { held = true; }
    void optionUp() override {
        held = false;
        releasedAt = Clock::now();
    }
    void cancelDictation() override {}
    void clearOptionPress() override {}
    bool isPushToTalkSession() const override { return held; }
    void toggleReadAloud() override {}
    void stopReadAloud() override {}
    void dismissCurrentAgentCard() override {}

    bool held = false;
    Clock::time_point releasedAt;
};

// `corvalen --WORD` as a compositor's key binding runs it, started now; this program keeps
// answering the socket meanwhile.
class Command {
public:
    explicit Command(const char* word) {
        m_process.start(QStringLiteral(CORVALEN_EXECUTABLE), {QStringLiteral("--") + QLatin1String(word)});
    }
    ~Command() {
        if (!QTest::qWaitFor([&] { return m_process.state() == QProcess::NotRunning; }, 5000))
            m_process.kill();
        m_process.waitForFinished(1000);
    }
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

private:
    QProcess m_process;
};

// Deliveries through the session's Wayland keystroke path into TextTarget on Qt's Wayland platform,
// each started by a press-and-release binding's commands.
int benchWayland(KeyboardPlatform& platform, const std::string& path, int runs) {
    if (!platform.injector()) {
        std::fprintf(stderr, "this compositor has no keystroke path (virtual keyboard or portal)\n");
        return 1;
    }
    // The portal's keyboard types only once the user has allowed the session.
    if (!platform.trust()->isTrusted() && !ForwardingPortal::grant(*platform.trust())) {
        std::fprintf(stderr, "the remote-desktop session was not granted\n");
        return 1;
    }
    TimedInjector injector(*platform.injector());
    Paster::useBackends({platform.clipboard(), &injector, platform.frontWindow(), platform.trust()});

    // This program is the running copy the commands reach, and acts on them as the application does.
    SingleInstance instance;
    if (!instance.acquire()) {
        std::fprintf(stderr, "another copy holds the single-instance socket\n");
        return 1;
    }
    instance.setHandler([](const QString& line) {
        const std::optional<HotkeyCommand> command = HotkeyManager::commandNamed(line);
        if (!command)
            return QStringLiteral("error: unknown command");
        CVLog::emit(QStringLiteral("command: ") + line);
        HotkeyManager::perform(*command);
        return QStringLiteral("ok");
    });
    AltGestures gestures;
    HotkeyManager::install({.trust = platform.trust(), .gestures = &gestures});

    // Our own process is on the offscreen or xcb platform; the window we type into is a Wayland client.
    qputenv("QT_QPA_PLATFORM", "wayland");
    bench::TextTargetWindow target;
    if (!target.waitUntilReady()) {
        std::fprintf(stderr, "the target window did not come up\n");
        return 1;
    }
    const std::optional<RunningApplication> front = Paster::currentTarget();
    Timings delivery;
    std::vector<double> releaseToGesture;
    std::vector<double> releaseToText;
    for (int run = 0; run < runs; ++run) {
        {
            Command hold("hold");
            if (!QTest::qWaitFor([&] { return gestures.held; }, 5000)) {
                std::fprintf(stderr, "run %d: corvalen --hold did not arrive\n", run);
                continue;
            }
        }
        gestures.releasedAt = {};
        const Clock::time_point start = Clock::now();
        Command release("release");
        while (gestures.releasedAt == Clock::time_point{} && Clock::now() - start < std::chrono::seconds(5))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        if (gestures.releasedAt == Clock::time_point{}) {
            std::fprintf(stderr, "run %d: corvalen --release did not arrive\n", run);
            continue;
        }
        releaseToGesture.push_back(ms(gestures.releasedAt - start));
        if (const std::optional<Clock::time_point> arrived = timeDelivery(
                "take " + QByteArray::number(run), gestures.releasedAt, injector, target, front, delivery))
            releaseToText.push_back(ms(*arrived - start));
        // Let the clean-up finish before the next take.
        QTest::qWait(1800);
    }
    HotkeyManager::uninstall();
    const std::string suffix = " (" + path + ")";
    report("corvalen --release -> Alt up gesture" + suffix, releaseToGesture);
    report("corvalen --release -> text in the target" + suffix, releaseToText);
    report("delivery start -> paste keystroke sent" + suffix, delivery.toKeystroke);
    report("delivery start -> text in the target" + suffix, delivery.toText);
    return 0;
}

// The session's keystroke path: the compositor's virtual keyboard, or the desktop portal's keyboard
// forwarded to mutter or KWin.
enum class KeysPath { virtualKeyboard, mutterPortal, kwinPortal };

KeysPath keysPathOfThisDesktop() {
    const std::optional<ForwardingPortal::Compositor> compositor = ForwardingPortal::forThisDesktop();
    if (!compositor)
        return KeysPath::virtualKeyboard;
    return *compositor == ForwardingPortal::Compositor::mutter ? KeysPath::mutterPortal
                                                               : KeysPath::kwinPortal;
}

std::string nameOf(KeysPath path) {
    switch (path) {
    case KeysPath::mutterPortal:
        return "portal, mutter";
    case KeysPath::kwinPortal:
        return "portal, kwin";
    case KeysPath::virtualKeyboard:
        break;
    }
    return "virtual keyboard";
}

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    LatencyReport::usePrivateHome(home);
    const bool wayland = argc > 1 && std::strcmp(argv[1], "--wayland") == 0;
    // GNOME's and KDE's keystrokes go through the desktop portal.
    const KeysPath keysPath = wayland ? keysPathOfThisDesktop() : KeysPath::virtualKeyboard;
    if (wayland) {
        --argc;
        ++argv;
        // On GNOME our clipboard is the X11 one through Xwayland, as the application's is there.
        qputenv("QT_QPA_PLATFORM", keysPath == KeysPath::mutterPortal ? "xcb" : "offscreen");
    }
    QGuiApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    // The portal's stand-in comes before anything here opens the session bus.
    std::unique_ptr<ForwardingPortal> portal;
    if (keysPath != KeysPath::virtualKeyboard) {
        portal = std::make_unique<ForwardingPortal>(keysPath == KeysPath::mutterPortal
                                                        ? ForwardingPortal::Compositor::mutter
                                                        : ForwardingPortal::Compositor::kwin,
                                                    QStringLiteral(KWIN_FAKE_INPUT));
        if (!portal->isRunning()) {
            std::fprintf(stderr,
                         "the desktop portal's stand-in did not start (python3-dbus, kwin_fake_input)\n");
            return 1;
        }
    }
    std::unique_ptr<KeyboardPlatform> platform = KeyboardPlatform::forSession();
    // The keystroke path of a compositor without a virtual keyboard is the portal's, once it answers.
    if (platform && !QTest::qWaitFor([&] { return platform->portalsAnswered(); }, 30000))
        return 1;
    if (wayland) {
        if (!platform || !platform->isWayland())
            return 1;
        const int status = benchWayland(*platform, nameOf(keysPath), runs);
        Paster::useBackends({});
        platform.reset();
        return status;
    }
    if (!platform || !platform->isX11()) {
        std::fprintf(stderr, "paste_latency needs an X11 display (DISPLAY)\n");
        return 1;
    }
    TimedInjector injector(*platform->injector());
    Paster::useBackends({platform->clipboard(), &injector, platform->frontWindow(), platform->trust()});

    bench::TextTargetWindow target;
    if (!target.waitUntilReady()) {
        std::fprintf(stderr, "the target window did not come up\n");
        return 1;
    }
    const std::optional<RunningApplication> front = Paster::currentTarget();

    Clock::time_point released;
    bool altDown = false;
    QObject::connect(platform->monitor(), &KeyMonitor::modifiersChanged, [&](KeyModifiers held, bool) {
        altDown = held & KeyModifier::alt;
        if (!held)
            released = Clock::now();
    });
    platform->monitor()->start();

    Timings timings;
    for (int run = 0; run < runs; ++run) {
        released = {};
        QProcess::startDetached(QStringLiteral("xdotool"),
                                {QStringLiteral("keydown"), QStringLiteral("Alt_L")});
        if (!QTest::qWaitFor([&] { return altDown; }, 3000))
            continue;
        QProcess::startDetached(QStringLiteral("xdotool"),
                                {QStringLiteral("keyup"), QStringLiteral("Alt_L")});
        // Deliver the moment the raw release arrives, as the take's end would.
        while (released == Clock::time_point{})
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        timeDelivery("take " + QByteArray::number(run), released, injector, target, front, timings);
        // Clear the field for the next run and let the clean-up finish.
        QProcess::startDetached(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+a"),
                                                            QStringLiteral("BackSpace")});
        QTest::qWait(1800);
    }

    std::vector<double> snapshot;
    const QByteArray png = noisePng(4 * 1024 * 1024);
    if (runTool(QStringLiteral("sh"),
                {QStringLiteral("-c"),
                 QStringLiteral("xclip -selection clipboard -t image/png -i >/dev/null 2>&1")},
                png)) {
        for (int i = 0; i < 5; ++i) {
            const Clock::time_point start = Clock::now();
            const ClipboardSnapshot saved = Paster::rawItems(*platform->clipboard());
            snapshot.push_back(ms(Clock::now() - start));
            if (i == 0)
                std::printf("snapshot of %lld-byte PNG holds %zu formats\n",
                            static_cast<long long>(png.size()), saved.size());
        }
    }

    report("Alt raw release -> paste keystroke sent", timings.toKeystroke);
    report("Alt raw release -> text in the target", timings.toText);
    report("snapshot of a 4 MB PNG clipboard", snapshot);
    return 0;
}
