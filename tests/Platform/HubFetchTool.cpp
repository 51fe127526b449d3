// A program that downloads one Whisper checkpoint folder from the hub and exits: the download
// tests kill it mid-transfer to see what a killed application leaves on disk.
// Usage: hub_fetch_tool REPO VARIANT FOLDER
#include "Platform/HubModelDownloader.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fputs("usage: hub_fetch_tool REPO VARIANT FOLDER\n", stderr);
        return 2;
    }
    HubModelDownloader downloader;
    int status = 1;
    auto run = [&]() -> QCoro::Task<> {
        Result<std::filesystem::path> result = co_await downloader.downloadWhisper(
            QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[1]), argv[3]);
        if (!result)
            std::fprintf(stderr, "%s\n", result.error().sentence.c_str());
        status = result ? 0 : 1;
        QCoreApplication::quit();
    };
    QTimer::singleShot(0, [&] { run(); });
    app.exec();
    return status;
}
