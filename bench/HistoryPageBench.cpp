// The History page offscreen over 10,000 saved takes, written as history_bench writes them:
// show the page (from its creation to the list painted, the records of the rows on screen in the
// store and the page's rescan of the folder done), scroll to the end, a search while the statistics have not
// yet filled the store's cache, and each keystroke of a search once they have; the longest main-thread stall
// of each, from a 1 ms heartbeat, also less the time the thread only waited for a processor (a busy machine).
// Then the waveform of a 10-minute take. Medians of 5. Reports; never asserts.
//
//   history_page_bench [--takes N] [--runs R]
//
// Everything happens in a temporary HOME and XDG_DATA_HOME; nothing touches the user's files.

#include "MainWindow/HistoryDetailView.h"
#include "MainWindow/HistoryView.h"
#include "Persistence/Paths.h"
#include "Persistence/RecordingMeta.h"
#include "State/HistoryStore.h"
#include "Support/Async.h"
#include "Support/JsonRecord.h"
#include "Support/SharedInstances.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QListView>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string processorName() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line))
        if (line.rfind("model name", 0) == 0)
            return line.substr(line.find(':') + 2);
    return "unknown";
}

// As history_bench writes them: a sentence of dictation, three segments, a small WAV header; the
// sentence ends in the take's number so that searches can find few or many.
void writeTakes(int count) {
    const fs::path recordings = Paths::recordingsFolder();
    fs::create_directories(recordings);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString sentence = QStringLiteral(
        "So I think we should move the meeting to Thursday afternoon because half of the team is out on "
        "Wednesday and the review needs everyone in the room, and please send the draft before then.");
    for (int i = 0; i < count; ++i) {
        RecordingMeta meta;
        meta.appVersion = QStringLiteral("0.1.0");
        meta.datetime =
            QDateTime::fromSecsSinceEpoch(now - i * 600LL).toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
        meta.duration = 12'000 + (i % 7) * 1000;
        meta.processingTime = 800;
        meta.modeName = QStringLiteral("Default");
        meta.modelName = QStringLiteral("Parakeet v3");
        const QString text = sentence + QStringLiteral(" Take %1.").arg(i);
        meta.rawResult = text;
        meta.result = text;
        meta.segments = {{4.0, 0.0, text.left(60)}, {8.0, 4.0, text.mid(60, 60)}, {12.0, 8.0, text.mid(120)}};
        meta.recordingDevice = QStringLiteral("Built-in Microphone");
        const fs::path folder = recordings / std::to_string(now - i * 600LL);
        fs::create_directories(folder);
        const QByteArray json = JsonRecord::encodePretty(meta.toJson()).value();
        std::ofstream(folder / "meta.json", std::ios::binary).write(json.constData(), json.size());
        std::ofstream(folder / "output.wav", std::ios::binary).write("RIFF\0\0\0\0WAVE", 12);
    }
}

// Ten minutes of 16 kHz mono 16-bit speech-like noise, as the recorder saves a long take.
void writeLongWav(const fs::path& path) {
    const quint32 frames = 600 * 16000;
    QByteArray file;
    const auto u32 = [&file](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        file.append(b, 4);
    };
    const auto u16 = [&file](quint16 v) {
        char b[2];
        qToLittleEndian(v, b);
        file.append(b, 2);
    };
    file.append("RIFF");
    u32(36 + frames * 2);
    file.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    file.append("data");
    u32(frames * 2);
    quint32 seed = 1;
    for (quint32 i = 0; i < frames; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double envelope = 0.5 + 0.5 * std::sin(double(i) / 16000.0);
        const qint16 value = qint16(double(qint16(seed >> 16)) * 0.3 * envelope);
        char b[2];
        qToLittleEndian(value, b);
        file.append(b, 2);
    }
    std::ofstream(path, std::ios::binary).write(file.constData(), file.size());
}

// Nanoseconds this thread has spent waiting for a processor while runnable, from the kernel's
// scheduler statistics; 0 where they are not kept.
qint64 runQueueWaitNs() {
    std::ifstream stats("/proc/thread-self/schedstat");
    long long running = 0, waiting = 0;
    stats >> running >> waiting;
    return stats ? qint64(waiting) : 0;
}

// The longest gap between ticks of a 1 ms timer while it runs: how long the main thread was
// kept from its events. On a busy machine part of a gap is only the thread waiting for a
// processor; the gap less that wait is what the code itself held the thread for.
class Heartbeat {
public:
    Heartbeat() {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
    }
    void start() {
        m_longest = m_longestOwn = 0;
        m_clock.start();
        m_last = 0;
        m_lastWait = runQueueWaitNs();
        m_timer.start();
    }
    // Milliseconds; the gap up to now counts too.
    double stop() {
        tick();
        m_timer.stop();
        return double(m_longest) / 1e6;
    }
    // The longest gap less the time the thread waited for a processor in it, in milliseconds.
    double longestOwn() const { return double(m_longestOwn) / 1e6; }

private:
    void tick() {
        const qint64 now = m_clock.nsecsElapsed();
        const qint64 wait = runQueueWaitNs();
        m_longest = std::max(m_longest, now - m_last);
        m_longestOwn = std::max(m_longestOwn, now - m_last - (wait - m_lastWait));
        m_last = now;
        m_lastWait = wait;
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_lastWait = 0;
    qint64 m_longest = 0;
    qint64 m_longestOwn = 0;
};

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

bool waitFor(const std::function<bool()>& condition, int timeoutMs = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

struct Sample {
    double ms = 0;
    double stall = 0;
    double ownStall = 0; // less the waits for a processor
};

struct Report {
    std::vector<Sample> samples;
    void print(const char* what) const {
        std::vector<double> ms, stalls, own;
        for (const Sample& s : samples) {
            ms.push_back(s.ms);
            stalls.push_back(s.stall);
            own.push_back(s.ownStall);
        }
        std::sort(ms.begin(), ms.end());
        std::sort(stalls.begin(), stalls.end());
        std::sort(own.begin(), own.end());
        std::printf("%-44s median %8.1f ms  min %8.1f ms  longest stall: median %6.1f ms, max %6.1f ms"
                    "  (less waits for a processor: median %6.1f ms, max %6.1f ms)\n",
                    what, ms[ms.size() / 2], ms.front(), stalls[stalls.size() / 2], stalls.back(),
                    own[own.size() / 2], own.back());
    }
};

// Times `start` until `done` holds, with the heartbeat running.
Sample timed(Heartbeat& heartbeat, const std::function<void()>& start, const std::function<bool()>& done) {
    heartbeat.start();
    QElapsedTimer clock;
    clock.start();
    start();
    if (!waitFor(done))
        std::printf("  (did not finish within 20 s)\n");
    Sample sample;
    sample.ms = double(clock.nsecsElapsed()) / 1e6;
    sample.stall = heartbeat.stop();
    sample.ownStall = heartbeat.longestOwn();
    return sample;
}

// Whether the store holds the record of every row on screen.
bool visibleRecordsRead(HistoryView& view) {
    QListView* list = view.list();
    const QModelIndex top = list->indexAt(QPoint(0, 0));
    const QModelIndex bottom = list->indexAt(QPoint(0, list->viewport()->height() - 1));
    if (!top.isValid())
        return false;
    const int last = bottom.isValid() ? bottom.row() : int(view.filteredEntries().size()) - 1;
    for (int row = top.row(); row <= last; ++row)
        if (!HistoryStore::shared().metaCache().contains(view.filteredEntries()[row].id))
            return false;
    return true;
}

void settle() {
    Async::waitForUtilityWork();
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
}

int intArgument(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return std::max(1, std::atoi(argv[i + 1]));
    return fallback;
}

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir scratch;
    const QByteArray root = scratch.path().toUtf8();
    setenv("HOME", root.constData(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").constData(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").constData(), 1);
    setenv("LANG", "en_US.UTF-8", 1);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    const int takes = intArgument(argc, argv, "--takes", 10'000);
    const int runs = intArgument(argc, argv, "--runs", 5);
    writeTakes(takes);
    std::printf("history_page_bench: %d takes, %d runs each\n", takes, runs);
    std::printf("cpu: %s, %d threads, utility pool up to %d threads\n", processorName().c_str(),
                QThread::idealThreadCount(), Async::utilityPool().maxThreadCount());

    Heartbeat heartbeat;
    Report show, scroll, coldSearch, keystroke;
    for (int run = 0; run < runs; ++run) {
        // A fresh store each run, made as the application makes it at launch; the page opens while
        // its statistics are still reading, so the rows on screen read their records themselves.
        SharedInstances::resetAll();
        settle();
        HistoryView* view = nullptr;
        PaintWatch watch;
        bool refreshed = false;
        // The page's own rescan on showing, wherever it runs.
        QObject::connect(&HistoryStore::shared(), &HistoryStore::refreshed, [&] { refreshed = true; });
        show.samples.push_back(timed(
            heartbeat,
            [&] {
                view = new HistoryView;
                view->resize(1100, 760);
                view->list()->viewport()->installEventFilter(&watch);
                view->show();
            },
            [&] {
                return watch.painted && refreshed && view->filteredEntries().size() == takes &&
                       visibleRecordsRead(*view);
            }));

        watch.painted = false;
        QScrollBar* bar = view->list()->verticalScrollBar();
        scroll.samples.push_back(timed(
            heartbeat, [&] { bar->setValue(bar->maximum()); }, [&] { return watch.painted; }));
        bar->setValue(0);
        delete view;
        settle();

        // A search on a fresh store as soon as the page has painted: its statistics are still
        // reading when it starts.
        SharedInstances::resetAll();
        settle();
        QObject::connect(&HistoryStore::shared(), &HistoryStore::refreshed, [&] { refreshed = true; });
        view = new HistoryView;
        view->resize(1100, 760);
        watch.painted = false;
        refreshed = false;
        view->list()->viewport()->installEventFilter(&watch);
        view->show();
        waitFor([&] { return watch.painted && refreshed; });
        bool filtered = false;
        QObject::connect(view, &HistoryView::filtered, [&] { filtered = true; });
        coldSearch.samples.push_back(timed(
            heartbeat, [&] { view->setSearch(QStringLiteral("take 12")); }, [&] { return filtered; }));
        settle();

        // Each keystroke of "meeting" with every record cached (every take matches).
        view->setSearch(QString());
        settle();
        const QString word = QStringLiteral("meeting");
        for (qsizetype n = 1; n <= word.size(); ++n) {
            filtered = false;
            keystroke.samples.push_back(timed(
                heartbeat, [&] { view->setSearch(word.left(n)); }, [&] { return filtered; }));
        }
        delete view;
        settle();
    }
    show.print("show the page (to rows painted with records)");
    scroll.print("scroll to the end");
    coldSearch.print("search before the statistics filled the cache");
    keystroke.print("one keystroke, cache filled");

    const fs::path longTake = fs::path(scratch.path().toStdString()) / "long.wav";
    writeLongWav(longTake);
    std::vector<double> amplitudes;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer clock;
        clock.start();
        const QList<float> values = HistoryDetailView::loadAmplitudes(
            QString::fromStdString(longTake.string()), HistoryDetailView::buckets);
        amplitudes.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (values.size() != HistoryDetailView::buckets)
            std::printf("  (the long take gave %lld values)\n", static_cast<long long>(values.size()));
    }
    std::sort(amplitudes.begin(), amplitudes.end());
    std::printf("%-44s median %8.1f ms  min %8.1f ms (off the main thread)\n",
                "loadAmplitudes, 10-minute take", amplitudes[amplitudes.size() / 2], amplitudes.front());
    std::printf("targets: page < 200 ms, keystroke < 30 ms, no stall > 50 ms\n");
    return 0;
}
