// Listing and statistics over many saved takes: how long the History page's list refresh takes on
// the main thread, and how long the statistics take off it, with no record cached (first start)
// and with every record cached (every later refresh). Reports; never asserts.
//
//   history_bench [--takes N] [--runs R]
//
// Everything happens in a temporary HOME and XDG_DATA_HOME; nothing touches the user's files.

#include "Persistence/Paths.h"
#include "Persistence/RecordingMeta.h"
#include "State/HistoryStore.h"
#include "Support/Async.h"
#include "Support/JsonRecord.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThreadPool>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Figures {
    double median = 0;
    double min = 0;
};

// The median and minimum of runs of work, in milliseconds; after each run, untimed, the cleanup.
Figures measure(int runs, const std::function<void()>& work, const std::function<void()>& cleanup = {}) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        work();
        ms.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        if (cleanup)
            cleanup();
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.front()};
}

void settle() {
    Async::waitForUtilityWork();
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
}

std::string processorName() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line))
        if (line.rfind("model name", 0) == 0)
            return line.substr(line.find(':') + 2);
    return "unknown";
}

// A take as the pipeline writes it: a sentence of dictation, three segments, a small WAV header.
void writeTakes(int count) {
    namespace fs = std::filesystem;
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
        meta.rawResult = sentence;
        meta.result = sentence;
        meta.segments = {
            {4.0, 0.0, sentence.left(60)}, {8.0, 4.0, sentence.mid(60, 60)}, {12.0, 8.0, sentence.mid(120)}};
        meta.recordingDevice = QStringLiteral("Built-in Microphone");
        const fs::path folder = recordings / std::to_string(now - i * 600LL);
        fs::create_directories(folder);
        const QByteArray json = JsonRecord::encodePretty(meta.toJson()).value();
        std::ofstream(folder / "meta.json", std::ios::binary).write(json.constData(), json.size());
        std::ofstream(folder / "output.wav", std::ios::binary).write("RIFF\0\0\0\0WAVE", 12);
    }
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
    QCoreApplication app(argc, argv);

    const int takes = intArgument(argc, argv, "--takes", 10'000);
    const int runs = intArgument(argc, argv, "--runs", 9);

    QElapsedTimer setup;
    setup.start();
    writeTakes(takes);
    std::printf("history_bench: %d takes written in %.0f ms\n", takes, static_cast<double>(setup.elapsed()));
    std::printf("cpu: %s, %d threads, utility pool up to %d threads\n", processorName().c_str(),
                QThread::idealThreadCount(), Async::utilityPool().maxThreadCount());

    // First use: construction lists the folder, then the statistics read every record.
    QElapsedTimer first;
    first.start();
    HistoryStore& store = HistoryStore::shared();
    const double constructed = static_cast<double>(first.nsecsElapsed()) / 1e6;
    settle();
    const double firstStats = static_cast<double>(first.nsecsElapsed()) / 1e6;
    std::printf("first use: construction %.2f ms on the main thread, statistics ready after %.1f ms "
                "(%lld takes, %lld words, %lld wpm)\n",
                constructed, firstStats, static_cast<long long>(store.stats().totalDictations),
                static_cast<long long>(store.stats().totalWords),
                static_cast<long long>(store.stats().averageWPM));

    // The statistics run each refresh starts is waited for outside the timing.
    const Figures refresh = measure(
        runs, [&] { store.refresh(); }, settle);
    std::printf("refresh() on the main thread (list, sort, prune):  median %8.2f ms  min %8.2f ms\n",
                refresh.median, refresh.min);

    const QList<HistoryEntry> entries = store.entries();
    HistoryStore::MetaCache cache;
    for (const HistoryEntry& entry : entries)
        if (std::optional<RecordingMeta> record = store.meta(entry))
            cache.insert(entry.id, *record);

    const Figures cold = measure(runs, [&] { HistoryStore::computeStats(entries, {}); });
    std::printf("computeStats, nothing cached (reads every record): median %8.2f ms  min %8.2f ms\n",
                cold.median, cold.min);
    const Figures warm = measure(runs, [&] { HistoryStore::computeStats(entries, cache); });
    std::printf("computeStats, every record cached:                 median %8.2f ms  min %8.2f ms\n",
                warm.median, warm.min);

    const Figures rows = measure(runs, [&] {
        for (int i = 0; i < 50 && i < entries.size(); ++i)
            store.meta(entries[i]);
    });
    std::printf("meta(for:) of the 50 rows on screen, cached:         median %8.3f ms  min %8.3f ms\n",
                rows.median, rows.min);
    return 0;
}
