// The Modes page and the language catalogue on the offscreen platform: milliseconds from building
// a Modes page over N stored modes (200 unless told) to its first painted rows, from a click on a row to
// the painted mode editor, from a click on the language button to the painted list, and to build
// the language catalogue in the interface language (median and minimum of 20 each). Reports;
// never asserts.
//
//   modes_page_bench [--modes N]
//
// Everything happens in a temporary HOME, XDG_CONFIG_HOME and XDG_DATA_HOME.

#include "MainWindow/ModeEditorView.h"
#include "MainWindow/ModesView.h"
#include "Persistence/Store.h"
#include "Support/UILocale.h"
#include "UI/LanguagePicker.h"
#include "UI/SpeechLanguages.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QListView>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

// Notes the first paint of the watched widget or any widget below it.
class PaintWatch : public QObject {
public:
    bool painted = false;

    void watch(QWidget* widget) {
        widget->installEventFilter(this);
        for (QWidget* child : widget->findChildren<QWidget*>())
            child->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};

bool waitForPaint(const PaintWatch& watch, int timeoutMs = 5000) {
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

Figures measure(int runs, const std::function<double()>& run) {
    std::vector<double> values;
    for (int i = 0; i < runs; ++i)
        values.push_back(run());
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front()};
}

void report(const char* what, const Figures& figures) {
    std::printf("%s: median %.2f ms, min %.2f ms (20 runs)\n", what, figures.median, figures.minimum);
}

void storeModes(int count) {
    Store& store = Store::shared();
    const QStringList voices = {QStringLiteral("parakeet-v3"), QStringLiteral("cohere-transcribe"),
                                QStringLiteral("small"), QStringLiteral("parakeet-v2")};
    const QStringList languages = {QStringLiteral("en"), QStringLiteral("fr"), QString(),
                                   QStringLiteral("de")};
    for (int i = 0; i < count; ++i) {
        Mode mode = ModesView::newMode(QStringLiteral("mode-bench-%1").arg(i), Mode::iconPool()[i % 10]);
        mode.name = QStringLiteral("Mode number %1").arg(i);
        mode.voiceModelID = voices[i % voices.size()];
        mode.language = languages[i % languages.size()];
        if (!store.save(mode)) {
            std::printf("could not store mode %d\n", i);
            return;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    int modes = 200;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--modes") == 0)
            modes = std::atoi(argv[i + 1]);
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    storeModes(modes);
    std::printf("modes: %lld listed\n", qlonglong(Store::shared().orderedModes().size()));

    report("Modes page built to its first painted rows", measure(20, [] {
               QElapsedTimer clock;
               clock.start();
               ModesView page;
               page.resize(1000, 700);
               // The rows are what the page is for: it counts as painted once the list's rows are.
               PaintWatch watch;
               page.list()->viewport()->installEventFilter(&watch);
               page.show();
               if (!waitForPaint(watch))
                   std::printf("no paint\n");
               return clock.nsecsElapsed() / 1e6;
           }));

    {
        ModesView page;
        page.resize(1000, 700);
        page.show();
        QCoreApplication::processEvents();
        int row = 0;
        report("row clicked to the painted mode editor", measure(20, [&] {
                   QListView* list = page.list();
                   const QRect rect = list->visualRect(list->model()->index(row++ % 8, 0));
                   QElapsedTimer clock;
                   clock.start();
                   QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
                   PaintWatch watch;
                   if (page.editor())
                       watch.watch(page.editor());
                   if (!waitForPaint(watch))
                       std::printf("no paint\n");
                   const double ms = clock.nsecsElapsed() / 1e6;
                   QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                   return ms;
               }));

        LanguagePicker* picker = page.editor()->languagePicker();
        picker->setSupported(std::nullopt, std::nullopt);
        report("language button clicked to the painted list of 101", measure(20, [&] {
                   QElapsedTimer clock;
                   clock.start();
                   QTest::mouseClick(picker, Qt::LeftButton);
                   PaintWatch watch;
                   if (picker->popover())
                       watch.watch(picker->popover());
                   if (!waitForPaint(watch))
                       std::printf("no paint\n");
                   const double ms = clock.nsecsElapsed() / 1e6;
                   picker->closePopover();
                   QCoreApplication::processEvents();
                   return ms;
               }));
    }

    const QString locale = UILocale::name();
    report(qPrintable(QStringLiteral("SpeechLanguages build (%1)").arg(locale)), measure(20, [&] {
               QElapsedTimer clock;
               clock.start();
               const QList<SpeechLanguages::Entry> entries = SpeechLanguages::build(locale);
               const double ms = clock.nsecsElapsed() / 1e6;
               if (entries.size() != 101)
                   std::printf("catalogue of %lld entries\n", qlonglong(entries.size()));
               return ms;
           }));
    report("SpeechLanguages build (fr_FR)", measure(20, [] {
               QElapsedTimer clock;
               clock.start();
               SpeechLanguages::build(QStringLiteral("fr_FR"));
               return clock.nsecsElapsed() / 1e6;
           }));
    return 0;
}
