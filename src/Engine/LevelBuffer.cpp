#include "Engine/LevelBuffer.h"

#include <algorithm>

void LevelBuffer::push(float level) {
    std::lock_guard lock(m_lock);
    m_values[static_cast<size_t>(m_head)] = level;
    m_head = (m_head + 1) % capacity;
}

float LevelBuffer::recentMax(int n) const {
    n = std::clamp(n, 1, capacity);
    std::lock_guard lock(m_lock);
    float best = 0.0f;
    for (int i = 1; i <= n; ++i)
        best = std::max(best, m_values[static_cast<size_t>((m_head - i + capacity) % capacity)]);
    return best;
}

void LevelBuffer::reset() {
    std::lock_guard lock(m_lock);
    m_values.fill(0.0f);
    m_head = 0;
}
