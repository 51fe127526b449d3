#pragma once

#include <string>

// How the speech runtime's threads work, decided in this one place for the BLAS, oneDNN and our
// own parallel loops (all three run on the one OpenMP runtime):
// - how they wait: a spin, then sleep. Sleeping at once makes every region on an idle machine wait
//   for its threads to wake, which doubled a short take; spinning on a core another program wants
//   takes the time the working threads need, and a take runs tens of times slower. So the spin is
//   long while the cores are free and short while other programs want them (SpinThrottle). The
//   OpenMP runtime reads its spin once, from the environment, before main() runs, so
//   `applyAtStart` sets it and starts the program image again (once) before anything else happens;
// - how many: the cores this process may run on, unless `setThreadCount` (the command line's
//   --threads) says otherwise. OpenMP keeps the count per calling thread, so each entry into the
//   runtime applies it to the thread it runs on (`applyToThisThread`);
// - how many for a take, and for each window of a decoder's steps: no more than the cores other
//   programs leave free when it starts (`threadCountNow`). Every product ends in a wait for every
//   thread of the team; beside busy programs a thread may wait milliseconds for a core, and every
//   product waits with it, so on a busy machine the smaller team is the faster. Where the others
//   leave at most one core, one thread, or one for each of their threads per core where they
//   have more: the team's share of the machine then matters more than its waits.
// - how soon a woken thread runs: a short scheduler slice (`setSlice`), so that a thread
//   woken for a parallel region on a core another program is using runs at once instead of after
//   that program's slice, which every thread of the team would wait for.
// A user's own OMP_WAIT_POLICY or GOMP_SPINCOUNT is left alone (the spin is still cut while other
// programs want the cores, where the user's is longer than the runtime's throttled one).
class ThreadPolicy {
public:
    // First thing in main(), before any other thread or parallel region exists. Either returns,
    // or replaces the process image with itself under the policy's environment (the pid, the
    // arguments and the user's environment stay; the variables it added are removed again, so
    // programs this one starts do not inherit them). If the image cannot be replaced the program
    // goes on under the runtime's default wait.
    static void applyAtStart(char** argv);

    // The slice applyAtStart asks for.
    static constexpr unsigned long long shortSliceNanoseconds = 100'000;
    // Asks the kernel for this time slice (0: its default) for the calling thread and the threads
    // it starts from now on, keeping its policy and nice value. False where the policy has no
    // slices (a real-time or idle one) or the kernel does not take custom slices (before 6.12).
    static bool setSlice(unsigned long long nanoseconds);
    // The calling thread's slice as the kernel reports it (0 where it reports none).
    static unsigned long long sliceNanoseconds();

    // Threads for the BLAS, oneDNN and our loops; the cores this process may use unless set.
    static void setThreadCount(int threads);
    static int threadCount();
    // Gives the calling thread the policy's count (the BLAS's too); cheap when it already has it.
    static void applyToThisThread();

    // Gives the calling thread this count (the BLAS's too).
    static void applyToThisThread(int threads);

    // The nice value a take's threads ask for: ahead of other programs' threads (nice 0) by about
    // thirty times their weight, so that beside busy programs every thread of the team has a core
    // whenever it wants one. RealtimeKit's default floor.
    static constexpr int takeNice = -15;
    // Gives the calling thread and the team it leads with `threads` threads takeNice (or the
    // service's floor above it): directly where the process may, else through RealtimeKit. True
    // when every thread has it; false where the user started the program at a lower priority or
    // another policy, and from the first failed request on (said by priority()). Cheap once done.
    static bool raiseTeam(int threads);
    // Off: takes keep the nice value they have (for tests of the rule below).
    static void setRaisingAllowed(bool allowed);
    // The take's priority for logs: raised to what and how, or why not.
    static std::string priority();

    // Threads for work starting now (a take, a window of decoder steps): where the team is raised
    // (raiseTeam) above every runnable thread of other programs, all in this process's scheduling
    // group (SchedulingGroups), the count above on the long spin, the team's other threads bound
    // to a core each. Otherwise the count above, at most the cores this process may use that no
    // runnable thread of another process wants now; where that leaves fewer than two, the other
    // processes' runnable threads per core, at least one. Also sets the spin for that work: short
    // while any other program's thread is runnable, long otherwise (or where the load cannot be
    // read). Reads the kernel's count of runnable threads and this process's own: meant once per
    // take or window, not per step.
    static int threadCountNow();
    // The same from figures: `threads` the policy's count, `cores` those this process may use,
    // `othersRunnable` the runnable threads of other processes.
    static int threadCountNow(int threads, int cores, int othersRunnable);
    // Sets only the spin for work starting now, as threadCountNow() does, for work that keeps the
    // thread's count (the voice's synthesis).
    static void setWaitNow();
    // Gives the calling thread threadCountNow() (the BLAS's too) and returns it.
    static int applyToThisThreadNow();
    // Threads of this process running or waiting for a core, the caller among them.
    static int runnableThreadsOfThisProcess();

    // One line for logs and benchmarks: the count and the wait in force.
    static std::string describe();
};
