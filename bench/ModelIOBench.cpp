// Model file I/O: the page-cache warm-up of a model folder, a download from a local hub and the
// resume of a part as large left by an earlier run. For both transfers, the longest stall of the
// main thread: the gap between beats of a 1 ms timer beyond the 1 ms itself. Reports, never asserts.
//   model_io [MEGABYTES [nobeat]]   (default 1024)
// Needs python3 for the local hub (tests/fakehub/fakehub.py).
#include "AwaitTask.h"
#include "Platform/HubClient.h"
#include "State/ModelCatalog.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// Peak resident memory of this process so far, in MB.
double peakResidentMB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

void writeFile(const std::filesystem::path& path, std::size_t bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 131);
    for (std::size_t written = 0; written < bytes; written += block.size())
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - written)));
}

// Beats every millisecond on the main thread and keeps the longest gap between two beats, and the
// most CPU time the main thread used between two beats: on a busy machine a gap can also be the
// scheduler's delay, while the CPU time is work the main thread itself did.
class Heartbeat {
public:
    Heartbeat() {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { beat(); });
    }
    void start() {
        m_longest = 0;
        m_longestWork = 0;
        m_longestAt = 0;
        m_longestWorkAt = 0;
        m_clock.start();
        m_last = 0;
        m_lastCpu = threadCpuNanoseconds();
        m_timer.start();
    }
    struct Stall {
        double wallMs;  // the longest gap less the beat itself
        double workMs;  // the most main-thread CPU time between two beats
        double wallAtS; // when each began, from the start
        double workAtS;
    };
    Stall stop() {
        m_timer.stop();
        beat();
        return {std::max(0.0, m_longest / 1e6 - 1.0), m_longestWork / 1e6, m_longestAt / 1e9,
                m_longestWorkAt / 1e9};
    }

private:
    static qint64 threadCpuNanoseconds() {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<qint64>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    }
    void beat() {
        const qint64 now = m_clock.nsecsElapsed();
        const qint64 cpu = threadCpuNanoseconds();
        if (now - m_last > m_longest) {
            m_longest = now - m_last;
            m_longestAt = m_last;
        }
        if (cpu - m_lastCpu > m_longestWork) {
            m_longestWork = cpu - m_lastCpu;
            m_longestWorkAt = m_last;
        }
        m_last = now;
        m_lastCpu = cpu;
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_lastCpu = 0;
    qint64 m_longest = 0;
    qint64 m_longestWork = 0;
    qint64 m_longestAt = 0;
    qint64 m_longestWorkAt = 0;
};

// CPU seconds the main thread has used so far (user and system).
double mainThreadCpuSeconds() {
    std::ifstream stat("/proc/self/task/" + std::to_string(::getpid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; fields >> field && index <= 15; ++index)
        if (index == 14 || index == 15)
            ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 1024;
    // "nobeat": no heartbeat, whose own wake-ups cost the main thread on a slow virtual machine
    // and so slow the transfer it measures: for the throughput alone.
    const bool beating = !(argc > 2 && std::string(argv[2]) == "nobeat");
    const std::size_t bytes = megabytes * 1'000'000;
    QTemporaryDir scratch;

    // Warm-up read of a folder of 8 files (the size of a large checkpoint).
    const std::filesystem::path folder = std::filesystem::path(scratch.path().toStdString()) / "model";
    for (int i = 0; i < 8; ++i)
        writeFile(folder / ("shard-" + std::to_string(i) + ".bin"), bytes / 8);
    ModelCatalog::prefetch(folder); // bring it into the cache
    QElapsedTimer timer;
    timer.start();
    const qint64 read = ModelCatalog::prefetch(folder);
    const double prefetchSeconds = timer.nsecsElapsed() / 1e9;
    std::printf("prefetch (warm): %lld bytes in %.3f s = %.0f MB/s\n", static_cast<long long>(read),
                prefetchSeconds, read / 1e6 / prefetchSeconds);
    std::filesystem::remove_all(folder);

    // Download from a local hub.
    const std::filesystem::path hubRoot = std::filesystem::path(scratch.path().toStdString()) / "hub";
    writeFile(hubRoot / "repos/bench/model/model.safetensors", bytes);
    QProcess hub;
    hub.start(QStringLiteral("/usr/bin/python3"),
              {QStringLiteral(CORVALEN_FAKEHUB_SCRIPT), QString::fromStdString(hubRoot.string())});
    if (!hub.waitForStarted() || !hub.waitForReadyRead(10'000)) {
        std::fputs("could not start the local hub\n", stderr);
        return 1;
    }
    const int port = hub.readAllStandardOutput().split(' ').first().toInt();
    qputenv("CORVALEN_HUB_ENDPOINT", QByteArray("http://127.0.0.1:") + QByteArray::number(port));

    // What the machine alone costs the main thread: the same beat with nothing to do. On a busy
    // machine the scheduler's own delays show here and in the figures below alike.
    Heartbeat heartbeat;
    const double idleCpuBefore = mainThreadCpuSeconds();
    if (beating)
        heartbeat.start();
    QEventLoop idle;
    QTimer::singleShot(3000, &idle, &QEventLoop::quit);
    idle.exec();
    auto stallText = [beating](const Heartbeat::Stall& stall) {
        char text[160] = "no heartbeat";
        if (beating)
            std::snprintf(text, sizeof text,
                          "longest stall %.1f ms at %.2f s (longest work between beats %.1f ms at %.2f s)",
                          stall.wallMs, stall.wallAtS, stall.workMs, stall.workAtS);
        return std::string(text);
    };
    const Heartbeat::Stall idleStall = heartbeat.stop();
    std::printf("idle main thread (3 s): %s, %.2f s CPU\n", stallText(idleStall).c_str(),
                mainThreadCpuSeconds() - idleCpuBefore);

    HubClient client;
    const double memoryBefore = peakResidentMB();
    Result<std::vector<HubFile>> listing = awaitTask(client.listFiles(QStringLiteral("bench/model")));
    if (!listing) {
        std::fprintf(stderr, "%s\n", listing.error().sentence.c_str());
        return 1;
    }
    const std::filesystem::path target = std::filesystem::path(scratch.path().toStdString()) / "download";
    timer.restart();
    double cpuBefore = mainThreadCpuSeconds();
    if (beating)
        heartbeat.start();
    Result<void> fetched =
        awaitTask(client.downloadFiles(QStringLiteral("bench/model"), listing.value(), QString(), target));
    const Heartbeat::Stall downloadStall = heartbeat.stop();
    const double downloadCpu = mainThreadCpuSeconds() - cpuBefore;
    const double downloadSeconds = timer.nsecsElapsed() / 1e9;
    if (!fetched) {
        std::fprintf(stderr, "%s\n", fetched.error().sentence.c_str());
        return 1;
    }
    std::printf("download (SHA-256 checked): %zu MB in %.3f s = %.0f MB/s; main thread: %s, %.2f s CPU\n",
                megabytes, downloadSeconds, bytes / 1e6 / downloadSeconds, stallText(downloadStall).c_str(),
                downloadCpu);
    std::printf("peak resident memory: %.1f MB before the download, %.1f MB after\n", memoryBefore,
                peakResidentMB());

    // Resume: the part an earlier run left holds the first `bytes`; the hub's file is 1/16 longer.
    const std::filesystem::path downloaded = target / "model.safetensors";
    const std::filesystem::path part = target / "model.safetensors.part";
    std::filesystem::rename(downloaded, part);
    std::filesystem::remove(hubRoot / "repos/bench/model/model.safetensors");
    writeFile(hubRoot / "repos/bench/model/model.safetensors", bytes + bytes / 16);
    listing = awaitTask(client.listFiles(QStringLiteral("bench/model")));
    if (!listing) {
        std::fprintf(stderr, "%s\n", listing.error().sentence.c_str());
        return 1;
    }
    timer.restart();
    cpuBefore = mainThreadCpuSeconds();
    if (beating)
        heartbeat.start();
    fetched =
        awaitTask(client.downloadFiles(QStringLiteral("bench/model"), listing.value(), QString(), target));
    const Heartbeat::Stall resumeStall = heartbeat.stop();
    const double resumeCpu = mainThreadCpuSeconds() - cpuBefore;
    const double resumeSeconds = timer.nsecsElapsed() / 1e9;
    if (!fetched) {
        std::fprintf(stderr, "%s\n", fetched.error().sentence.c_str());
        return 1;
    }
    std::printf(
        "resume of a %zu MB part (re-hashed, %zu MB more fetched): %.3f s; main thread: %s, %.2f s CPU\n",
        megabytes, megabytes / 16, resumeSeconds, stallText(resumeStall).c_str(), resumeCpu);
    hub.kill();
    hub.waitForFinished();
    return 0;
}
