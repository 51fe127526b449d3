#include "SpeechFixtures.h"

#include "Speech/StepBarrier.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace speechfixtures;

class StepBarrierTest : public SpeechTest {};

// No thread leaves a round before every thread has arrived, round after round, whether the others
// are still watching when the last arrives or already asleep (one thread dawdles in some rounds);
// and every thread gets through, none left asleep.
TEST_F(StepBarrierTest, NoThreadPassesBeforeTheWholeTeamArrived) {
    for (const int team : {2, 3, 8}) {
        SCOPED_TRACE("a team of " + std::to_string(team));
        constexpr int rounds = 300;
        StepBarrier barrier;
        std::atomic<int> arrivals{0}, early{0}, finished{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < team; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < rounds; ++round) {
                    if (t == round % team && round % 25 == 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    arrivals.fetch_add(1);
                    barrier.wait(team);
                    if (arrivals.load() < team * (round + 1))
                        early.fetch_add(1);
                    // Nobody arrives for the next round until all have checked this one.
                    barrier.wait(team);
                }
                finished.fetch_add(1);
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(early.load(), 0);
        EXPECT_EQ(finished.load(), team);
    }
}
