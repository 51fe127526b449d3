// The Settings page on the offscreen platform, with 200 modes stored and the real sound server:
// milliseconds from MainWindow::show(settings) to the first painted Settings page (median and
// minimum of 20 fresh windows; target < 150 ms), and microseconds per poll round, which asks the
// sound server for its sources, the microphone status and the autostart entry (median and minimum
// of 200 rounds; target < 1 ms). Reports; never asserts.
//
//   settings_page_bench            (PULSE_SERVER names the server; without one the rounds fail fast)
//
// Everything happens in a temporary HOME, XDG_CONFIG_HOME and XDG_DATA_HOME.

#include "MainWindow/MainRootView.h"
#include "MainWindow/MainWindow.h"
#include "MainWindow/MainWindowView.h"
#include "MainWindow/SettingsView.h"
#include "Persistence/Mode.h"
#include "Persistence/Store.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

class PaintWatch : public QObject {
public:
    bool painted = false;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};

bool waitForPaintedPage(int timeoutMs = 5000) {
    QWidget* page = MainWindow::window()->rootView()->shell()->page();
    PaintWatch watch;
    for (QWidget* child : page->findChildren<QWidget*>())
        child->installEventFilter(&watch);
    page->installEventFilter(&watch);
    QElapsedTimer clock;
    clock.start();
    while (!watch.painted && clock.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return watch.painted;
}

struct Figures {
    double median = 0;
    double minimum = 0;
};

Figures figures(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    if (values.empty())
        return {};
    return {values[values.size() / 2], values.front()};
}

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The page is reached through the shell, which shows once the first-run flow is done.
    Preferences::standard().set(QLatin1String(PreferenceKeys::hasCompletedOnboardingKey), true);

    for (int i = 0; i < 200; ++i) {
        Mode mode = Mode::defaultVoice();
        mode.key = QStringLiteral("mode-bench-%1").arg(i);
        mode.name = QStringLiteral("Bench mode %1").arg(i);
        if (!Store::shared().save(mode).ok())
            std::printf("mode %d could not be saved\n", i);
    }
    std::printf("modes stored: %lld\n", qlonglong(Store::shared().orderedModes().size()));

    std::vector<double> firstPaint;
    for (int run = 0; run < 20; ++run) {
        QElapsedTimer clock;
        clock.start();
        MainWindow::show(SidebarSection::settings);
        if (!waitForPaintedPage())
            std::printf("run %d: the page never painted\n", run);
        firstPaint.push_back(double(clock.nsecsElapsed()) / 1e6);
        MainWindow::destroy();
        QCoreApplication::processEvents();
    }
    const Figures paint = figures(firstPaint);
    std::printf("settings page to first paint: median %.1f ms, min %.1f ms (20 windows, target < 150 ms)\n",
                paint.median, paint.minimum);

    MainWindow::show(SidebarSection::settings);
    waitForPaintedPage();
    auto* page = MainWindow::window()->findChild<SettingsView*>();
    std::vector<double> rounds;
    for (int round = 0; round < 200 && page; ++round) {
        QElapsedTimer clock;
        clock.start();
        const bool read = page->pollOnce();
        rounds.push_back(double(clock.nsecsElapsed()) / 1e3);
        if (!read) {
            std::printf("the window was not showing: the round read nothing\n");
            break;
        }
    }
    const Figures poll = figures(rounds);
    std::printf(
        "poll round with the server round trip: median %.0f µs, min %.0f µs (%zu rounds, target < 1000 µs)\n",
        poll.median, poll.minimum, rounds.size());
    std::printf("sources listed: %zu\n", page ? page->inputDevices().size() : size_t(0));
    MainWindow::destroy();
    return 0;
}
