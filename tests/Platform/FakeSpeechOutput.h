#pragma once

#include "Platform/SpeechOutput.h"

#include <deque>
#include <optional>

// Records what read-aloud queues and plays a buffer only when the test says so; a test can fail
// the start and announce a change of output.
class FakeSpeechOutput final : public SpeechOutput {
public:
    std::optional<CorvalenError> startFailure;
    int starts = 0;
    int stops = 0;
    bool started = false;
    std::vector<std::vector<float>> scheduled; // every buffer, in order
    std::size_t mostWaiting = 0;               // the most buffers that waited at once

    Result<void> start() override {
        ++starts;
        if (startFailure)
            return *startFailure;
        started = true;
        return {};
    }
    void schedule(std::vector<float> samples, std::function<void()> played) override {
        scheduled.push_back(samples);
        m_waiting.push_back(std::move(played));
        mostWaiting = std::max(mostWaiting, m_waiting.size());
    }
    void stop() override {
        ++stops;
        started = false;
        m_waiting.clear();
    }

    std::size_t waiting() const { return m_waiting.size(); }
    // The oldest waiting buffer has been heard to its end.
    bool playNext() {
        if (m_waiting.empty())
            return false;
        std::function<void()> played = std::move(m_waiting.front());
        m_waiting.pop_front();
        played();
        return true;
    }
    void changeConfiguration() { Q_EMIT configurationChanged(); }

private:
    std::deque<std::function<void()>> m_waiting;
};
