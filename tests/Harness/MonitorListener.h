#pragma once

#include "Harness/AudioTestSupport.h"

#include <QByteArray>
#include <QProcess>
#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

// What the test sound server plays, heard on its output's monitor.
namespace MonitorListening {

constexpr int listenRate = 16000;

// parec on the test output's monitor: everything the server plays, as 16 kHz mono float.
class Listener {
public:
    Listener() {
        m_process.start(QStringLiteral("parec"),
                        {QStringLiteral("-d"), QStringLiteral("testspeaker.monitor"), QStringLiteral("--raw"),
                         QStringLiteral("--format=float32le"), QStringLiteral("--rate=16000"),
                         QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=10")});
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput,
                         [this] { m_bytes.append(m_process.readAllStandardOutput()); });
    }
    ~Listener() {
        m_process.kill();
        m_process.waitForFinished();
    }
    bool started() {
        return waitUntil([this] { return m_bytes.size() > 4 * listenRate / 10; });
    }
    std::vector<float> heard() const {
        std::vector<float> out(std::size_t(m_bytes.size() / 4));
        std::memcpy(out.data(), m_bytes.constData(), out.size() * 4);
        return out;
    }
    // The last `ms` milliseconds heard (less when less was heard).
    std::vector<float> last(int ms) const {
        const std::vector<float> all = heard();
        const std::size_t count = std::min(all.size(), std::size_t(listenRate * ms / 1000));
        return std::vector<float>(all.end() - std::ptrdiff_t(count), all.end());
    }
    // Whether the last `ms` milliseconds were silent.
    bool silentFor(int ms) const { return rms(last(ms)) < 0.005; }
    bool hearsSound() const { return !silentFor(30); }
    // Whether the last 0.15 s is a tone near `hz`.
    bool hears(double hz) const {
        const std::vector<float> samples = last(150);
        return rms(samples) > 0.05 && std::abs(frequency(samples, listenRate) - hz) < hz * 0.05;
    }

private:
    QProcess m_process;
    QByteArray m_bytes;
};

// The span from the first to the last sample louder than silence, and the longest silent stretch
// inside it, in seconds.
struct Span {
    double length = 0;
    double longestGap = 0;
};
inline Span soundSpan(const std::vector<float>& samples) {
    constexpr float loud = 0.02f;
    std::size_t first = samples.size(), last = 0, gap = 0, longest = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) > loud) {
            if (first == samples.size())
                first = i;
            last = i;
            longest = std::max(longest, gap);
            gap = 0;
        } else if (first != samples.size()) {
            ++gap;
        }
    }
    if (first == samples.size())
        return {};
    return {double(last - first + 1) / listenRate, double(longest) / listenRate};
}

} // namespace MonitorListening
