#include "Speech/HeadTasks.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <omp.h>
#include <string>
#include <thread>
#include <vector>

// Whatever the team (one thread, teams that divide the heads or not, more threads than heads),
// every head is gathered once and every block attended once, never before its head's gathering
// has finished. Some heads gather slowly, so that threads come to heads not gathered yet.
TEST(HeadTasksTest, EveryBlockRunsOnceAfterItsHeadIsGathered) {
    struct Case {
        int heads, blocks, team;
    };
    for (const Case& c :
         {Case{8, 6, 1}, Case{8, 6, 3}, Case{8, 6, 8}, Case{4, 1, 6}, Case{12, 12, 5}, Case{1, 3, 4}}) {
        SCOPED_TRACE(std::to_string(c.heads) + " heads of " + std::to_string(c.blocks) + " blocks, team of " +
                     std::to_string(c.team));
        std::vector<std::atomic<int>> gathered(static_cast<std::size_t>(c.heads));
        std::vector<std::atomic<int>> attended(static_cast<std::size_t>(c.heads * c.blocks));
        std::atomic<int> beforeGathered{0};
        HeadTasks tasks(c.heads, c.blocks);
#pragma omp parallel num_threads(c.team)
        tasks.run(
            [&](int h) {
                if (h % 3 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                gathered[static_cast<std::size_t>(h)].fetch_add(1);
            },
            [&](int h, int b) {
                if (gathered[static_cast<std::size_t>(h)].load() != 1)
                    beforeGathered.fetch_add(1);
                attended[static_cast<std::size_t>(h * c.blocks + b)].fetch_add(1);
            });
        for (int h = 0; h < c.heads; ++h)
            EXPECT_EQ(gathered[static_cast<std::size_t>(h)].load(), 1) << "head " << h;
        for (int i = 0; i < c.heads * c.blocks; ++i)
            EXPECT_EQ(attended[static_cast<std::size_t>(i)].load(), 1)
                << "head " << i / c.blocks << ", block " << i % c.blocks;
        EXPECT_EQ(beforeGathered.load(), 0);
    }
}

// A thread held up in its own head's blocks must not hold up the attention: the others take its
// blocks once they are done with theirs.
TEST(HeadTasksTest, TheBlocksOfASlowThreadsHeadGoToTheOthers) {
    const int blocks = 10;
    std::vector<std::atomic<int>> takenBy(2 * blocks);
    for (auto& thread : takenBy)
        thread = -1;
    HeadTasks tasks(2, blocks);
#pragma omp parallel num_threads(2)
    tasks.run([](int) {},
              [&](int h, int b) {
                  const int me = omp_get_thread_num();
                  if (me == 1)
                      std::this_thread::sleep_for(std::chrono::milliseconds(20));
                  takenBy[static_cast<std::size_t>(h * blocks + b)] = me;
              });
    int othersTook = 0;
    for (int b = 0; b < blocks; ++b)
        othersTook += takenBy[static_cast<std::size_t>(blocks + b)] == 0;
    // Thread 1 owns head 1 but needs 200 ms for its blocks; thread 0 is through with head 0 at once.
    EXPECT_GE(othersTook, blocks / 2);
    for (int i = 0; i < 2 * blocks; ++i)
        EXPECT_NE(takenBy[static_cast<std::size_t>(i)], -1) << "block " << i;
}
