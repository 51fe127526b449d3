#pragma once

#include <atomic>
#include <functional>
#include <memory>

// Shares an attention's heads, and each head's blocks of query rows, among the threads of a
// parallel region. Each thread gathers the operands of the heads it owns (head h belongs to
// thread h mod team) and takes their blocks first, while those operands are still in its cache:
// a block's products took about twice as long reading them from another core's. Then it takes the
// blocks left of the others' heads, each once its owner has gathered it, so that a slow thread
// holds no one up.
class HeadTasks {
public:
    HeadTasks(int heads, int blocks);

    // Called by every thread of the region, once. gather(h) runs once for every head, and
    // attend(h, b) once for every block, after gather(h) has finished. Returns when no block is
    // left to take; blocks that other threads took may still be running, until the region ends.
    void run(const std::function<void(int head)>& gather,
             const std::function<void(int head, int block)>& attend);

private:
    // One cache line each: every thread polls them.
    struct alignas(64) Progress {
        std::atomic<int> nextBlock{0};
        std::atomic<bool> gathered{false};
    };

    void takeBlocks(int head, const std::function<void(int, int)>& attend);

    int m_heads, m_blocks;
    std::unique_ptr<Progress[]> m_progress;
};
