#include "Speech/SpinThrottle.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <sched.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

int threadsOfThisProcess() {
    return static_cast<int>(
        std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

int coresOfThisProcess() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    return CPU_COUNT(&set);
}

// The runtime starts and ends a team's threads on their own time: waits up to 10 s for the count.
int threadsOnceSettledAt(int expected) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int threads = threadsOfThisProcess();
    while (threads != expected && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        threads = threadsOfThisProcess();
    }
    return threads;
}

} // namespace

// The runtime shortens its spin only while its threads outnumber the cores, so holding the
// throttle must park a whole team of the cores' size, and letting go must end every one of its
// threads, or an idle machine would keep waiting in the short spin. It holds and lets go again,
// as a desktop's load comes and goes.
TEST(SpinThrottleTest, HoldingParksATeamOfTheCoresAndLettingGoEndsIt) {
    const int cores = coresOfThisProcess();
    const int before = threadsOfThisProcess();
    ASSERT_FALSE(SpinThrottle::held());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        SpinThrottle::hold(true, cores);
        EXPECT_TRUE(SpinThrottle::held());
        EXPECT_EQ(SpinThrottle::threads(), cores);
        EXPECT_EQ(threadsOnceSettledAt(before + cores), before + cores);
        SpinThrottle::hold(true, cores); // already held: nothing more
        EXPECT_EQ(threadsOnceSettledAt(before + cores), before + cores);

        SpinThrottle::hold(false, cores);
        EXPECT_FALSE(SpinThrottle::held());
        EXPECT_EQ(SpinThrottle::threads(), 0);
        EXPECT_EQ(threadsOnceSettledAt(before), before);
        SpinThrottle::hold(false, cores); // already let go: nothing to end
        EXPECT_FALSE(SpinThrottle::held());
    }
}
