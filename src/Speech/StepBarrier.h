#pragma once

#include <atomic>

// Where the threads of a decoder step meet between its stages. OpenMP's barrier under the passive
// wait (ThreadPolicy) puts every early thread to sleep in the kernel at once, and waking a team
// that way costs tens of microseconds, more than a stage of a small model's step. Here an early
// thread first watches for the last one for a few microseconds (the stages are even, so the team
// usually arrives within that), and only then sleeps; a thread that is not on a core costs the
// others no more than that short watch. For one team inside one parallel region: every thread
// of the team calls wait() with the team's size, the same number of times.
class StepBarrier {
public:
    StepBarrier() = default;
    StepBarrier(const StepBarrier&) = delete;
    StepBarrier& operator=(const StepBarrier&) = delete;

    void wait(int threads);

private:
    std::atomic<int> m_arrived{0};
    std::atomic<int> m_generation{0};
};
