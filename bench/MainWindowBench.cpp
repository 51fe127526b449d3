// The main window on the offscreen platform with 10,000 saved takes: milliseconds from
// MainWindow::show() to the first painted Home page (median and minimum of 20 fresh windows),
// milliseconds per section switch, and the resident memory after the first show, after 200
// switches and after 50 hide/show cycles (it should not grow). Reports; never asserts.
//
//   main_window_bench [--takes N]
//
// Everything happens in a temporary HOME, XDG_CONFIG_HOME and XDG_DATA_HOME.

#include "MainWindow/MainRootView.h"
#include "MainWindow/MainWindow.h"
#include "MainWindow/MainWindowView.h"
#include "Persistence/Paths.h"
#include "Persistence/RecordingMeta.h"
#include "State/AppState.h"
#include "State/HistoryStore.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

namespace {

// Notes the first paint of any widget below the watched one.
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

long residentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

void writeTakes(int count) {
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (int i = 0; i < count; ++i) {
        const qint64 when = now - qint64(i) * 600;
        const std::filesystem::path folder = Paths::recordingsFolder() / std::to_string(when);
        std::filesystem::create_directories(folder);
        RecordingMeta meta;
        meta.result = QStringLiteral("Take number %1, a sentence of about a dozen words to count.").arg(i);
        meta.rawResult = meta.result;
        meta.modeName = QStringLiteral("Voice to Text");
        meta.duration = 4000;
        meta.datetime = QDateTime::fromSecsSinceEpoch(when).toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
        std::ofstream(folder / "meta.json") << meta.toJson().dump();
    }
}

// The page shown now, watched until it has painted.
bool waitForPaintedPage(int timeoutMs = 5000) {
    MainWindow* window = MainWindow::window();
    QWidget* page = window->rootView()->shell()->page();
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

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    int takes = 10000;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--takes") == 0)
            takes = std::atoi(argv[i + 1]);
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    // The shell, not the first-run flow, is what is measured.
    Preferences::standard().set(QLatin1String(PreferenceKeys::hasCompletedOnboardingKey), true);
    writeTakes(takes);
    HistoryStore::shared().refresh();
    QElapsedTimer loading;
    loading.start();
    while ((HistoryStore::shared().entries().size() < takes ||
            HistoryStore::shared().stats().totalDictations < takes) &&
           loading.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::printf("takes: %lld listed, statistics over %lld\n",
                qlonglong(HistoryStore::shared().entries().size()),
                qlonglong(HistoryStore::shared().stats().totalDictations));

    // Show to the first painted Home, each time with a fresh window.
    std::vector<double> firstPaint;
    long rssFirst = 0;
    for (int run = 0; run < 20; ++run) {
        MainWindow::destroy();
        AppState::shared().setMainSection(SidebarSection::home);
        QElapsedTimer clock;
        clock.start();
        MainWindow::show();
        if (!waitForPaintedPage())
            std::printf("run %d: no paint\n", run);
        firstPaint.push_back(clock.nsecsElapsed() / 1e6);
        if (run == 0)
            rssFirst = residentKiB();
    }
    std::printf("show to painted Home: median %.1f ms, min %.1f ms (20 fresh windows)\n", median(firstPaint),
                *std::min_element(firstPaint.begin(), firstPaint.end()));
    std::printf("RSS after the first show: %ld KiB\n", rssFirst);

    // Section switches, each to a painted page.
    const QList<SidebarSection> sections = SidebarSections::allCases();
    std::vector<double> switches;
    for (int i = 0; i < 200; ++i) {
        QElapsedTimer clock;
        clock.start();
        AppState::shared().setMainSection(sections[(i + 1) % sections.size()]);
        waitForPaintedPage();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        switches.push_back(clock.nsecsElapsed() / 1e6);
        if (i == 49 || i == 99)
            std::printf("RSS after %d switches: %ld KiB\n", i + 1, residentKiB());
    }
    std::printf("section switch to a painted page: median %.2f ms, min %.2f ms (200 switches)\n",
                median(switches), *std::min_element(switches.begin(), switches.end()));
    std::printf("RSS after 200 switches: %ld KiB\n", residentKiB());

    for (int i = 0; i < 50; ++i) {
        MainWindow::window()->close();
        QCoreApplication::processEvents();
        MainWindow::show();
        QCoreApplication::processEvents();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::printf("RSS after 50 hide/show cycles: %ld KiB\n", residentKiB());
    MainWindow::destroy();
    return 0;
}
