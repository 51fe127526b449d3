// Paste latency on a real X display: from the raw release of a held Alt key to the paste
// keystroke sent, and to the text arriving in a Qt window (the tests' TextTarget); and the time
// to save a 4 MB PNG clipboard. Reports median and 95th percentile; asserts nothing.
//
//   eval "$(scripts/test-services.sh start /tmp/services)"; build/bench/paste_latency [runs]
//
// With --wayland, in a compositor with a virtual keyboard (scripts/wayland-session.sh, sway): from
// the start of the delivery, which is what a take's end (`corvalen --release`, once transcribed)
// runs, to the text in the Qt window on Qt's Wayland platform. The hop of the command through the
// single-instance socket and the transcription are not in it.
//
//   scripts/wayland-session.sh --compositor sway -- build/bench/paste_latency --wayland [runs]

#include "Engine/Paster.h"
#include "LatencyReport.h"
#include "Platform/Clipboard.h"
#include "Platform/KeyInjector.h"
#include "Platform/KeyMonitor.h"
#include "Platform/KeyboardPlatform.h"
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
// target, whose logged text ends with the newest take (given up after 5 s).
void timeDelivery(const QByteArray& text, Clock::time_point start, const TimedInjector& injector,
                  bench::TextTargetWindow& target, const std::optional<RunningApplication>& front,
                  Timings& timings) {
    QCoro::waitFor(Paster::deliver(QString::fromLatin1(text), false, front));
    timings.toKeystroke.push_back(ms(injector.sentAt - start));
    const QByteArray expected = text + "\n";
    while (!target.logText().endsWith(expected) && Clock::now() - start < std::chrono::seconds(5))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    if (target.logText().endsWith(expected))
        timings.toText.push_back(ms(Clock::now() - start));
}

// Deliveries through the session's Wayland keystroke path into TextTarget on Qt's Wayland platform.
int benchWayland(KeyboardPlatform& platform, int runs) {
    if (!platform.injector()) {
        std::fprintf(stderr, "this compositor has no keystroke path (virtual keyboard)\n");
        return 1;
    }
    TimedInjector injector(*platform.injector());
    Paster::useBackends({platform.clipboard(), &injector, platform.frontWindow(), platform.trust()});
    // Our own process is on the offscreen platform; the window we type into is a Wayland client.
    qputenv("QT_QPA_PLATFORM", "wayland");
    bench::TextTargetWindow target;
    if (!target.waitUntilReady()) {
        std::fprintf(stderr, "the target window did not come up\n");
        return 1;
    }
    const std::optional<RunningApplication> front = Paster::currentTarget();
    Timings timings;
    for (int run = 0; run < runs; ++run) {
        timeDelivery("take " + QByteArray::number(run), Clock::now(), injector, target, front, timings);
        // Let the clean-up finish before the next take.
        QTest::qWait(1800);
    }
    report("delivery start -> paste keystroke sent (virtual keyboard)", timings.toKeystroke);
    report("delivery start -> text in the target (virtual keyboard)", timings.toText);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    LatencyReport::usePrivateHome(home);
    const bool wayland = argc > 1 && std::strcmp(argv[1], "--wayland") == 0;
    if (wayland) {
        --argc;
        ++argv;
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    std::unique_ptr<KeyboardPlatform> platform = KeyboardPlatform::forSession();
    // The keystroke path of a compositor without a virtual keyboard is the portal's, once it answers.
    if (platform && !QTest::qWaitFor([&] { return platform->portalsAnswered(); }, 30000))
        return 1;
    if (wayland)
        return platform && platform->isWayland() ? benchWayland(*platform, runs) : 1;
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
