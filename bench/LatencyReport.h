#pragma once

// What the latency benchmarks share: the session's injector noting when a keystroke went out,
// and the report line of median and 95th percentile.

#include "Platform/KeyInjector.h"

#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace LatencyReport {

// Points HOME and the XDG folders into `home`, so nothing reaches the user's own folders (not even
// a log line or a take), and keeps Qt on X11, where the keys and the paste are measured.
inline void usePrivateHome(const QTemporaryDir& home) {
    setenv("HOME", home.path().toUtf8().constData(), 1);
    setenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8().constData(), 1);
    setenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8().constData(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
}

using Clock = std::chrono::steady_clock;

// The session's injector, noting when the paste keystroke has gone out.
class TimedInjector : public KeyInjector {
public:
    explicit TimedInjector(KeyInjector& inner) : m_inner(inner) {}
    KeyChord pasteChord() override { return m_inner.pasteChord(); }
    KeyChord copyChord() override { return m_inner.copyChord(); }
    bool send(KeyChord chord) override {
        const bool sent = m_inner.send(chord);
        sentAt = Clock::now();
        return sent;
    }
    Clock::time_point sentAt;

private:
    KeyInjector& m_inner;
};

inline double ms(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

inline void report(const std::string& what, std::vector<double> values) {
    if (values.empty()) {
        std::printf("%-46s no samples\n", what.c_str());
        return;
    }
    std::sort(values.begin(), values.end());
    const double median = values[values.size() / 2];
    const double p95 = values[std::min(values.size() - 1, size_t(double(values.size()) * 0.95))];
    std::printf("%-46s median %8.2f ms   p95 %8.2f ms   min %8.2f ms   (%zu runs)\n", what.c_str(), median,
                p95, values.front(), values.size());
}

} // namespace LatencyReport
