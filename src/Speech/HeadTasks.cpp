/*
 * Splits attention work per head among the threads of an OpenMP parallel region, which run must be
 * called from, since it reads the team size and the caller's thread number. Each head's Progress
 * pairs an atomic block counter, shared by every thread that takes blocks, with a gathered flag
 * that the owner sets. The two loops over the caller's own heads come first. A polling sweep over
 * the other heads then runs until every counter has run out.
 */
#include "Speech/HeadTasks.h"

#include <omp.h>
#include <thread>

HeadTasks::HeadTasks(int heads, int blocks)
    : m_heads(heads), m_blocks(blocks),
      m_progress(std::make_unique<Progress[]>(static_cast<std::size_t>(heads))) {}

void HeadTasks::run(const std::function<void(int)>& gather, const std::function<void(int, int)>& attend) {
    if (m_heads == 0)
        return;
    const int team = omp_get_num_threads(), me = omp_get_thread_num();
    for (int h = me; h < m_heads; h += team) {
        gather(h);
        // The release store pairs with the acquire load in the sweep, so a thread that sees the
        // flag also sees everything gather(h) wrote.
        m_progress[static_cast<std::size_t>(h)].gathered.store(true, std::memory_order_release);
    }
    for (int h = me; h < m_heads; h += team)
        takeBlocks(h, attend);
    // The others' heads, from the next one on, so that the threads that finish first do not all
    // start on the same head.
    for (bool waiting = true; waiting;) {
        waiting = false;
        for (int i = 1; i <= m_heads; ++i) {
            // Starts one head past the caller's and ends on its own: with 4 heads, thread 1 visits
            // 2, 3, 0, 1.
            const int h = (me + i) % m_heads;
            Progress& head = m_progress[static_cast<std::size_t>(h)];
            if (head.nextBlock.load(std::memory_order_relaxed) >= m_blocks)
                continue;
            if (!head.gathered.load(std::memory_order_acquire)) {
                waiting = true;
                continue;
            }
            takeBlocks(h, attend);
        }
        if (waiting)
            std::this_thread::yield();
    }
}

void HeadTasks::takeBlocks(int head, const std::function<void(int, int)>& attend) {
    Progress& progress = m_progress[static_cast<std::size_t>(head)];
    // fetch_add gives each block number to one thread only. Every call overshoots once, so a
    // counter ends above m_blocks, which the sweep's test of at or past m_blocks allows.
    for (int b; (b = progress.nextBlock.fetch_add(1, std::memory_order_relaxed)) < m_blocks;)
        attend(head, b);
}
