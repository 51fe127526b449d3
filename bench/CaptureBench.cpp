// Cost of the capture path per second of audio: mono reduction, resampling to 16 kHz, the live
// level and the append, as the sound server's thread runs them, in 1024-frame reads.
//   build/bench/capture_bench
#include "../tests/Platform/FakeAudioInput.h"
#include "Engine/AudioRecorder.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>

namespace {

std::string processorName() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line))
        if (line.rfind("model name", 0) == 0)
            return line.substr(line.find(':') + 2);
    return "unknown";
}

} // namespace

int main(int argc, char** argv) {
    // Preferences are read while choosing the device: keep them away from the real user's.
    QTemporaryDir scratch;
    setenv("HOME", scratch.path().toUtf8().constData(), 1);
    setenv("XDG_CONFIG_HOME", (scratch.path() + QStringLiteral("/config")).toUtf8().constData(), 1);
    setenv("XDG_DATA_HOME", (scratch.path() + QStringLiteral("/data")).toUtf8().constData(), 1);
    QCoreApplication app(argc, argv);

    constexpr double seconds = 60;
    constexpr int readFrames = 1024;
    constexpr int runs = 7;
    std::printf("capture path, %d-frame reads, %.0f s of audio per run, %d runs, 1 thread\nCPU: %s\n",
                readFrames, seconds, runs, processorName().c_str());
    std::printf("%-16s %14s %14s %16s\n", "format", "median ms/s", "min ms/s", "real-time factor");

    struct Format {
        const char* name;
        int rate;
        int channels;
    };
    for (const Format format : {Format{"16000 Hz mono", 16000, 1}, Format{"44100 Hz stereo", 44100, 2},
                                Format{"48000 Hz stereo", 48000, 2}}) {
        FakeAudioInput input;
        input.sourceList = {{QStringLiteral("mic"), QStringLiteral("Mic"), AudioTransport::usb,
                             format.channels, static_cast<double>(format.rate), false}};
        input.defaultName = QStringLiteral("mic");
        // The signal is made once, outside the timed part: a 440 Hz sine at -26 dBFS.
        const int reads = static_cast<int>(seconds * format.rate / readFrames);
        const size_t readSize = static_cast<size_t>(readFrames * format.channels);
        std::vector<float> signal(readSize * static_cast<size_t>(reads));
        for (size_t i = 0; i < signal.size(); ++i) {
            const double t = static_cast<double>(i / static_cast<size_t>(format.channels)) / format.rate;
            signal[i] = static_cast<float>(0.05 * std::sin(2 * std::numbers::pi * 440 * t));
        }
        std::vector<float> read(readSize);
        std::vector<double> perSecond;
        for (int run = 0; run < runs; ++run) {
            AudioRecorder recorder{AudioInputDevices(input)};
            if (!recorder.start()) {
                std::fprintf(stderr, "could not start the recorder\n");
                return 1;
            }
            std::chrono::duration<double, std::milli> elapsed{0};
            for (int r = 0; r < reads; ++r) {
                // The fake hands over a vector; copying the slice into it stays outside the clock.
                std::copy_n(signal.begin() + static_cast<std::ptrdiff_t>(readSize * static_cast<size_t>(r)),
                            readSize, read.begin());
                const auto started = std::chrono::steady_clock::now();
                input.deliver(read, format.channels);
                elapsed += std::chrono::steady_clock::now() - started;
            }
            recorder.stop();
            perSecond.push_back(elapsed.count() / seconds);
        }
        std::sort(perSecond.begin(), perSecond.end());
        const double median = perSecond[perSecond.size() / 2];
        std::printf("%-16s %14.3f %14.3f %16.0fx\n", format.name, median, perSecond.front(),
                    median > 0 ? 1000.0 / median : 0.0);
    }
    return 0;
}
