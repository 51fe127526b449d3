#include "Speech/FftwPlanner.h"
#include "Speech/WhisperFrontEnd.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

// FFTW's planner is shared by every plan in the process: a front end must not plan while anyone
// else, another model's front end or the voice's decoder, holds the planner.
TEST(FftwPlannerTest, AFrontEndWaitsForThePlannerAnotherModelHolds) {
    std::unique_lock held(fftwPlannerMutex());
    std::atomic<bool> made{false};
    std::thread maker([&] {
        WhisperFrontEnd frontEnd(80);
        made = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(made) << "planned while the planner was held";
    held.unlock();
    maker.join();
    EXPECT_TRUE(made);
}
