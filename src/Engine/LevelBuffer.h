#pragma once

#include <array>
#include <mutex>

// The last 120 input levels (0...1) of the microphone: the recorder pushes one per converted
// buffer on the audio thread, the waveform views read the recent maximum on the main thread.
// Thread-safe; its lock is its own and is never held together with the recorder's.
class LevelBuffer final {
public:
    static constexpr int capacity = 120;

    void push(float level);
    // The largest of the newest n levels (n clamped to 1...120), never below 0.
    float recentMax(int n) const;
    void reset();

private:
    mutable std::mutex m_lock;
    std::array<float, capacity> m_values{};
    int m_head = 0;
};
