#include "Speech/StepBarrier.h"

#include <immintrin.h>

namespace {

// About 5 µs of watching: a pause instruction takes tens of cycles on current processors.
constexpr int watches = 200;

} // namespace

void StepBarrier::wait(int threads) {
    if (threads <= 1)
        return;
    const int generation = m_generation.load(std::memory_order_acquire);
    if (m_arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == threads) {
        // The last to arrive opens the next round; no one arrives again before it has.
        m_arrived.store(0, std::memory_order_relaxed);
        m_generation.fetch_add(1, std::memory_order_release);
        m_generation.notify_all();
        return;
    }
    for (int i = 0; i < watches; ++i) {
        if (m_generation.load(std::memory_order_acquire) != generation)
            return;
        _mm_pause();
    }
    while (m_generation.load(std::memory_order_acquire) == generation)
        m_generation.wait(generation, std::memory_order_acquire);
}
