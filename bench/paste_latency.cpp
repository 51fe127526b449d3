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
    std::vector<double> toKeystroke;
    std::vector<double> toText;
    for (int run = 0; run < runs; ++run) {
        const QByteArray text = "take " + QByteArray::number(run);
        const Clock::time_point start = Clock::now();
        QCoro::waitFor(Paster::deliver(QString::fromLatin1(text), false, front));
        toKeystroke.push_back(ms(injector.sentAt - start));
        // The field keeps every take; its logged text ends with the newest.
        const QByteArray expected = text + "\n";
        while (!target.logText().endsWith(expected)) {
            if (Clock::now() - start > std::chrono::seconds(5))
                break;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        if (target.logText().endsWith(expected))
            toText.push_back(ms(Clock::now() - start));
        // Let the clean-up finish before the next take.
        QTest::qWait(1800);
    }
    report("delivery start -> paste keystroke sent (virtual keyboard)", toKeystroke);
    report("delivery start -> text in the target (virtual keyboard)", toText);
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

    std::vector<double> toKeystroke;
    std::vector<double> toText;
    for (int run = 0; run < runs; ++run) {
        const QByteArray text = "take " + QByteArray::number(run);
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
        const Clock::time_point start = released;
        QCoro::waitFor(Paster::deliver(QString::fromLatin1(text), false, front));
        toKeystroke.push_back(ms(injector.sentAt - start));
        const QByteArray expected = "text " + text + "\n";
        while (!target.logText().endsWith(expected)) {
            if (Clock::now() - start > std::chrono::seconds(5))
                break;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        if (target.logText().endsWith(expected))
            toText.push_back(ms(Clock::now() - start));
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

    report("Alt raw release -> paste keystroke sent", toKeystroke);
    report("Alt raw release -> text in the target", toText);
    report("snapshot of a 4 MB PNG clipboard", snapshot);
    return 0;
}
