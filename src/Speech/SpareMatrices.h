#pragma once

#include "Speech/Matrix.h"

#include <cstddef>
#include <mutex>
#include <vector>

// Working matrices kept from one run of a computation to the next. A window's activations and
// attention caches are tens to hundreds of megabytes, and fresh memory costs a page fault per
// page on its first write, which in a virtual machine took longer than the whole decoding of a
// short take. The holder lends its set to one run at a time (a run on another thread meanwhile
// gets fresh matrices) and keeps the largest set given back, until it is destroyed.
class SpareMatrices {
public:
    // `count` matrices: the kept ones when there are, empty ones otherwise.
    std::vector<Matrix> borrow(std::size_t count);
    void giveBack(std::vector<Matrix> matrices);

    // Gives `m` the shape rows × cols in place: within its capacity without new memory. What it
    // held is left as it was, not cleared.
    static void reshape(Matrix& m, int rows, int cols);

private:
    std::mutex m_mutex;
    std::vector<Matrix> m_kept;
    std::size_t m_keptFloats = 0;
};
