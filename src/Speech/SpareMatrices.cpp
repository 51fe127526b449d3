#include "Speech/SpareMatrices.h"

#include <utility>

namespace {

std::size_t capacityOf(const std::vector<Matrix>& matrices) {
    std::size_t floats = 0;
    for (const Matrix& m : matrices)
        floats += m.data.capacity();
    return floats;
}

} // namespace

std::vector<Matrix> SpareMatrices::borrow(std::size_t count) {
    std::vector<Matrix> lent;
    {
        std::lock_guard lock(m_mutex);
        lent = std::exchange(m_kept, {});
        m_keptFloats = 0;
    }
    lent.resize(count);
    return lent;
}

void SpareMatrices::giveBack(std::vector<Matrix> matrices) {
    const std::size_t floats = capacityOf(matrices);
    std::lock_guard lock(m_mutex);
    if (floats > m_keptFloats) {
        // The smaller set is freed by the caller's copy, after the lock.
        std::swap(m_kept, matrices);
        m_keptFloats = floats;
    }
}

void SpareMatrices::reshape(Matrix& m, int rows, int cols) {
    m.rows = rows;
    m.cols = cols;
    m.data.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
}
