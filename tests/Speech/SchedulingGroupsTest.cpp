#include "Speech/SchedulingGroups.h"
#include "BusyProcesses.h"
#include "SpeechFixtures.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace {

bool autogroupsDecide() {
    return SchedulingGroups::of(getpid()).rfind("autogroup:", 0) == 0;
}

// Other processes on the machine (tests beside this one) may be runnable for a moment: the answer
// is taken as soon as it is true, within a few seconds.
bool outrankedWithin(int nice) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        if (SchedulingGroups::othersRunnableOutrankedAt(nice))
            return true;
    }
    return false;
}

} // namespace

class SchedulingGroupsTest : public SpeechTest {};

// A forked process stays in its parent's group; a new session is another group only where the
// kernel groups by sessions.
TEST_F(SchedulingGroupsTest, ASessionIsAGroupWhereAutogroupsDecide) {
    const std::string ours = SchedulingGroups::of(getpid());
    ASSERT_FALSE(ours.empty());
    BusyProcesses sameSession(1), ownSession(1, true);
    EXPECT_EQ(SchedulingGroups::of(sameSession.pids()[0]), ours);
    if (autogroupsDecide())
        EXPECT_NE(SchedulingGroups::of(ownSession.pids()[0]), ours);
    else
        EXPECT_EQ(SchedulingGroups::of(ownSession.pids()[0]), ours) << "same cgroup, whatever the session";
    EXPECT_EQ(SchedulingGroups::of(999'999'999), "") << "no such process";
}

// The first process is always there; where it never started a session (a container's, a service
// manager's), the kernel prints an empty autogroup, and it and every child that stays in its
// session (as a CI job's tests may) are in the default autogroup, not in none.
TEST_F(SchedulingGroupsTest, TheFirstProcessHasAGroupEvenInTheDefaultAutogroup) {
    const std::string first = SchedulingGroups::of(1);
    EXPECT_FALSE(first.empty());
    std::ifstream autogroup("/proc/1/autogroup");
    std::string line;
    if (first.rfind("autogroup:", 0) == 0 && autogroup && !std::getline(autogroup, line)) {
        EXPECT_EQ(first, "autogroup:default");
    }
}

// Busy threads of our own group at the default nice value are outranked by ours at a negative
// one, not at the same one; a busy program in another group is never outranked.
TEST_F(SchedulingGroupsTest, OnlyThreadsOfOurGroupAtAHigherNiceValueAreOutranked) {
    {
        BusyProcesses busy(2);
        EXPECT_TRUE(outrankedWithin(-15));
        EXPECT_FALSE(SchedulingGroups::othersRunnableOutrankedAt(0))
            << "the same nice value shares the cores";
    }
    if (!autogroupsDecide())
        GTEST_SKIP() << "sessions share this process's cpu cgroup here";
    BusyProcesses apart(1, true);
    EXPECT_FALSE(SchedulingGroups::othersRunnableOutrankedAt(-15));
}
