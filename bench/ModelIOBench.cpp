// Model file I/O: the page-cache warm-up of a model folder and a download from a local hub.
// Reports, never asserts.
//   model_io [MEGABYTES]   (default 1024)
// Needs python3 for the local hub (tests/fakehub/fakehub.py).
#include "Platform/HubClient.h"
#include "State/ModelCatalog.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <fstream>
#include <sys/resource.h>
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

template <class T>
T wait(QCoro::Task<T> task) {
    std::optional<T> out;
    auto wrapper = [&out](QCoro::Task<T> inner) -> QCoro::Task<> { out.emplace(co_await std::move(inner)); };
    auto running = wrapper(std::move(task));
    while (!out)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    return std::move(*out);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 1024;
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

    HubClient client;
    const double memoryBefore = peakResidentMB();
    Result<std::vector<HubFile>> listing = wait(client.listFiles(QStringLiteral("bench/model")));
    if (!listing) {
        std::fprintf(stderr, "%s\n", listing.error().sentence.c_str());
        return 1;
    }
    const std::filesystem::path target = std::filesystem::path(scratch.path().toStdString()) / "download";
    timer.restart();
    Result<void> fetched =
        wait(client.downloadFiles(QStringLiteral("bench/model"), listing.value(), QString(), target));
    const double downloadSeconds = timer.nsecsElapsed() / 1e9;
    if (!fetched) {
        std::fprintf(stderr, "%s\n", fetched.error().sentence.c_str());
        return 1;
    }
    std::printf("download (SHA-256 checked): %zu MB in %.3f s = %.0f MB/s\n", megabytes, downloadSeconds,
                bytes / 1e6 / downloadSeconds);
    std::printf("peak resident memory: %.1f MB before the download, %.1f MB after\n", memoryBefore,
                peakResidentMB());
    hub.kill();
    hub.waitForFinished();
    return 0;
}
