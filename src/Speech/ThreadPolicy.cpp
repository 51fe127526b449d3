#include "Speech/ThreadPolicy.h"
#include "Speech/RealtimeKit.h"
#include "Speech/SchedulingGroups.h"
#include "Speech/SpinThrottle.h"

#include <algorithm>
#include <atomic>
#include <cblas.h>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <omp.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Marks the image started again by applyAtStart, so it neither starts itself once more nor keeps
// the variables it was given.
constexpr const char* restartedMarker = "CORVALEN_THREAD_POLICY_RESTARTED";
// Threads spin this many rounds at a barrier before they sleep, OpenMP's own default. Waking a
// sleeping thread costs tens of microseconds on an idle core (more in a virtual machine), and a take
// crosses thousands of barriers: a 5 s Parakeet take in bf16 on 8 idle cores took 0.17-0.23 s
// sleeping at once and 0.08-0.10 s spinning, and a 30 s take's encoder 0.23-0.27 s with this spin
// against 0.30-0.38 s with 1,000 rounds, after which the team's threads slept between regions.
// A spinning thread takes the time of its core's other program, though, which then holds the core
// for its whole slice while the team waits: beside 8 busy processes OpenMP's default took 46 s.
// So while other programs want the cores the spin is cut to the runtime's throttled 1,000 rounds
// (SpinThrottle): on a team of two the 5 s take took 0.45-0.60 s beside 8 busy processes, and
// spins of 30,000 rounds or more took it 1.4-3.5 times as long as 1,000 rounds there. The throttled count is
// the active wait policy's; under it the spin count must be given, as the policy's own is endless.
constexpr const char* waitPolicyVariable = "OMP_WAIT_POLICY";
constexpr const char* waitPolicy = "active";
constexpr const char* spinVariable = "GOMP_SPINCOUNT";
constexpr const char* spinRounds = "300000";

// The kernel's sched_attr (sched_setattr(2)); glibc 2.36 declares neither it nor the calls.
struct SchedulerAttributes {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
};

std::atomic<int> g_threads{0};
// Written by applyAtStart while the process has one thread, read afterwards.
std::string g_wait = "the OpenMP default (not applied at start)";
std::string g_slice = "the kernel's slice";

// The take's threads ahead of other programs' (raiseTeam). Given up for the process once a
// request fails, so that a desktop without the service is not asked again at every take.
std::atomic<bool> g_raisingAllowed{true};
std::atomic<bool> g_raisingGivenUp{false};
// The nice value the team has once raised: the one asked for, or the service's floor above it.
std::atomic<int> g_raisedNice{ThreadPolicy::takeNice};
std::mutex g_priorityMutex;
std::string g_priority = "not raised yet";

void notePriority(std::string state) {
    std::lock_guard lock(g_priorityMutex);
    g_priority = std::move(state);
}

int niceOf(pid_t thread) {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
    return errno == 0 ? nice : 0;
}

// The cores this process may run on, as they were before any team was bound to them (placeTeam).
const cpu_set_t& processCores() {
    static const cpu_set_t cores = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) != 0) {
            CPU_ZERO(&set);
            for (unsigned cpu = 0;
                 cpu < std::max(1u, std::thread::hardware_concurrency()) && cpu < CPU_SETSIZE; ++cpu)
                CPU_SET(cpu, &set);
        }
        return set;
    }();
    return cores;
}

int coresWeMayUse() {
    return std::max(1, CPU_COUNT(&processCores()));
}

// Binds each thread of the team the caller leads with `threads` to a core of its own (`bind`), or
// frees the team it bound before. A raised team spins between regions and so never sleeps, and
// the kernel does not move a running thread: two of its threads left on one core beside busy
// programs stayed there for whole takes, each waiting for the other at every barrier (a 5 s take
// beside 4 busy processes took 0.3-0.7 s in half the runs, against 0.09-0.10 s).
void placeTeam(int threads, bool bind) {
    thread_local int boundTeam = 0;
    if (bind ? boundTeam == threads : boundTeam == 0)
        return;
    if (!bind)
        threads = boundTeam;
    const cpu_set_t& cores = processCores();
    std::vector<int> ids;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &cores))
            ids.push_back(cpu);
    }
#pragma omp parallel num_threads(threads)
    {
        cpu_set_t own = cores;
        // The leading thread keeps every core: threads the runtime starts later inherit its set.
        if (bind && omp_get_thread_num() > 0) {
            CPU_ZERO(&own);
            CPU_SET(ids[static_cast<std::size_t>(omp_get_thread_num()) % ids.size()], &own);
        }
        sched_setaffinity(0, sizeof(own), &own);
    }
    boundTeam = bind ? threads : 0;
}

// Runnable threads of other processes: /proc/loadavg's fourth field ("runnable/existing") less
// this process's own, as our team's threads may still be spinning at the barrier of the region
// that just ended. -1 when it cannot be read.
int othersRunnable() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen, running;
    if (!(in >> one >> five >> fifteen >> running))
        return -1;
    int runnable = 0;
    const auto [end, error] = std::from_chars(running.data(), running.data() + running.size(), runnable);
    if (error != std::errc() || end == running.data() || *end != '/' || runnable < 1)
        return -1;
    return std::max(0, runnable - std::max(1, ThreadPolicy::runnableThreadsOfThisProcess()));
}

// Any other program's runnable thread cuts the spin, even where the cores seem to suffice for it
// and our team: the kernel does not always place one thread per core, and a team thread spinning on
// the core a working one shares holds up every region. Whisper small's 5 s take beside 4 busy
// processes took 2.0 s spinning long on a team of 4, against 0.27 s with the short spin.
void setWaitFor(int othersRunnable, int cores) {
    SpinThrottle::hold(othersRunnable > 0, cores);
}

bool readSchedulerAttributes(SchedulerAttributes& attributes) {
    attributes = {};
    return syscall(SYS_sched_getattr, 0, &attributes, sizeof(attributes), 0) == 0;
}

} // namespace

int ThreadPolicy::runnableThreadsOfThisProcess() {
    int runnable = 0;
    std::error_code error;
    // Threads end while they are listed and read (a pool's worker, a network thread): reading the
    // stat of one gone fails with ESRCH, which a stream's iterator would throw. getline turns it
    // into a failed read, and the thread counts as not running, which it no longer is.
    for (std::filesystem::directory_iterator task("/proc/self/task", error), end; !error && task != end;
         task.increment(error)) {
        std::ifstream in(task->path() / "stat");
        std::string stat;
        if (!std::getline(in, stat))
            continue;
        // "pid (comm) S ...": the name may hold spaces and parentheses; the state follows the last ')'.
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'R')
            ++runnable;
    }
    return runnable;
}

bool ThreadPolicy::setSlice(unsigned long long nanoseconds) {
    SchedulerAttributes attributes;
    if (!readSchedulerAttributes(attributes))
        return false;
    // Only the time-shared policies have slices; a user's real-time or idle policy is theirs.
    if (attributes.policy != SCHED_OTHER && attributes.policy != SCHED_BATCH)
        return false;
    // Everything else as it is: the call sets the nice value too, and the user may have given one.
    attributes.size = sizeof(attributes);
    attributes.runtime = nanoseconds;
    if (syscall(SYS_sched_setattr, 0, &attributes, 0) != 0)
        return false;
    // Kernels before custom slices accept the call and ignore the runtime of these policies.
    return nanoseconds == 0 || (readSchedulerAttributes(attributes) && attributes.runtime == nanoseconds);
}

unsigned long long ThreadPolicy::sliceNanoseconds() {
    SchedulerAttributes attributes;
    return readSchedulerAttributes(attributes) ? attributes.runtime : 0;
}

void ThreadPolicy::applyAtStart(char** argv) {
    // A thread that sleeps at a barrier and is woken on a core another program is using
    // waits for that program's slice to end (about 3 ms by default) unless its own is shorter:
    // then it runs at once. Threads inherit the slice, so asked for here, before any exists, it
    // covers every thread the runtime starts (and is kept across the restart below).
    static const bool shortSlice = setSlice(shortSliceNanoseconds);
    g_slice = shortSlice ? "a 0.1 ms slice" : "the kernel's slice";
    if (std::getenv(restartedMarker)) {
        unsetenv(restartedMarker);
        unsetenv(waitPolicyVariable);
        unsetenv(spinVariable);
        g_wait = std::string(spinRounds) +
                 " rounds' spin (1000 while other programs want the cores), then sleeping (set at start)";
        return;
    }
    for (const char* users : {waitPolicyVariable, spinVariable}) {
        if (const char* value = std::getenv(users)) {
            g_wait = std::string(users) + "=" + value + " (from the environment)";
            return;
        }
    }
    setenv(waitPolicyVariable, waitPolicy, 1);
    setenv(spinVariable, spinRounds, 1);
    setenv(restartedMarker, "1", 1);
    execv("/proc/self/exe", argv);
    const int error = errno;
    unsetenv(waitPolicyVariable);
    unsetenv(spinVariable);
    unsetenv(restartedMarker);
    g_wait = std::string("the OpenMP default (could not restart: ") + std::strerror(error) + ")";
}

void ThreadPolicy::setThreadCount(int threads) {
    g_threads = std::max(1, threads);
    applyToThisThread();
}

int ThreadPolicy::threadCount() {
    const int set = g_threads.load();
    if (set > 0)
        return set;
    static const int cores = coresWeMayUse();
    return cores;
}

void ThreadPolicy::applyToThisThread() {
    applyToThisThread(threadCount());
}

void ThreadPolicy::applyToThisThread(int threads) {
    if (omp_get_max_threads() != threads)
        omp_set_num_threads(threads);
    // OpenBLAS's count is one for the whole process (a decoder may have left it at one).
    if (openblas_get_num_threads() != threads)
        openblas_set_num_threads(threads);
}

int ThreadPolicy::threadCountNow() {
    const int cores = coresWeMayUse(), others = othersRunnable();
    // Ahead of every runnable thread of the other programs, the team has its cores whenever it
    // wants them, and its long spin keeps them between regions: waking from sleep in every region
    // costs more beside busy programs than on an idle machine. Beside 8 busy processes a 5 s take
    // took 1.4-1.7 times its idle time so (Parakeet and Whisper small), against about 4 times on
    // the rule below. Threads of another scheduling group, though, share the cores with ours whatever
    // our nice value, and a long spin there wastes our group's share: such a take took 40 times.
    if (raiseTeam(threadCount()) &&
        (others == 0 || SchedulingGroups::othersRunnableOutrankedAt(g_raisedNice))) {
        placeTeam(threadCount(), true);
        setWaitFor(0, cores);
        return threadCount();
    }
    // A small team on cores of the kernel's choosing finds those the others leave free.
    placeTeam(0, false);
    const int threads = threadCountNow(threadCount(), cores, others);
    setWaitFor(others, cores);
    return threads;
}

bool ThreadPolicy::raiseTeam(int threads) {
    if (!g_raisingAllowed.load() || g_raisingGivenUp.load())
        return false;
    threads = std::max(1, threads);
    // Raised once, a team stays so: the runtime keeps the same threads for the calls of the thread
    // that leads them, and threads started later inherit the value. Asking again would cost a
    // parallel region at every take, which beside busy programs waits for every thread's turn.
    thread_local int raisedTeam = 0;
    if (threads <= raisedTeam)
        return true;
    // A user who started the program with a lower priority (nice, an idle or batch policy) or a
    // real-time one keeps it.
    if (niceOf(gettid()) > 0 || sched_getscheduler(0) != SCHED_OTHER) {
        notePriority("left as the user started the program");
        return false;
    }
    std::vector<pid_t> team(static_cast<std::size_t>(threads), 0);
    int size = 1;
#pragma omp parallel num_threads(threads)
    {
        team[static_cast<std::size_t>(omp_get_thread_num())] = gettid();
        if (omp_get_thread_num() == 0)
            size = omp_get_num_threads();
    }
    team.resize(static_cast<std::size_t>(size));
    const int wanted = g_raisedNice.load();
    std::vector<pid_t> low, refused;
    for (pid_t thread : team) {
        if (niceOf(thread) > wanted)
            low.push_back(thread);
    }
    if (low.empty()) {
        raisedTeam = size;
        return true;
    }
    // Directly where the process may (a nice limit the user was given, or the capability), else
    // through the desktop's service.
    for (pid_t thread : low) {
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(thread), takeNice) != 0)
            refused.push_back(thread);
    }
    std::string failure = refused.empty() ? std::string() : RealtimeKit::raise(refused, takeNice);
    int highest = std::numeric_limits<int>::min();
    for (pid_t thread : team)
        highest = std::max(highest, niceOf(thread));
    if (!failure.empty() || highest >= 0) {
        g_raisingGivenUp = true;
        notePriority("not raised: " +
                     (failure.empty() ? std::string("the threads kept their nice value") : failure));
        return false;
    }
    g_raisedNice = highest;
    raisedTeam = size;
    notePriority("nice " + std::to_string(highest) + (refused.empty() ? "" : " (through RealtimeKit)"));
    return true;
}

void ThreadPolicy::setRaisingAllowed(bool allowed) {
    g_raisingAllowed = allowed;
}

std::string ThreadPolicy::priority() {
    std::lock_guard lock(g_priorityMutex);
    return g_priority;
}

void ThreadPolicy::setWaitNow() {
    setWaitFor(othersRunnable(), coresWeMayUse());
}

int ThreadPolicy::applyToThisThreadNow() {
    const int threads = threadCountNow();
    applyToThisThread(threads);
    return threads;
}

int ThreadPolicy::threadCountNow(int threads, int cores, int othersRunnable) {
    threads = std::max(1, threads);
    if (othersRunnable < 0)
        return threads;
    const int free = cores - othersRunnable;
    if (free >= 2)
        return std::min(free, threads);
    // Every core (or all but one) is wanted by another program. Each region of a team then waits
    // for each of its threads to get a turn on a shared core, while one thread waits for none and,
    // beside about one other program's thread per core, gets most of a core: beside 8 busy
    // processes on 8 cores a 5 s take took 0.62-0.69 s (Whisper small) and 0.35-0.37 s (Parakeet)
    // on one thread, 0.79-0.83 s and 0.54-0.57 s on two. With more programs than that each
    // thread's share of a core shrinks, and the share a team gets of the machine outweighs its
    // waits: a thread for each thread per core the others have (beside 24 busy processes, three:
    // Parakeet 0.64-0.67 s against 0.94-1.09 s on two; beside 32, four: Whisper 1.14-1.66 s
    // against 2.18-2.43 s). Whisper turbo at load 38 took 66-114 ms per token on one thread.
    // Never more threads than cores, though: those would only wait for one another.
    return std::clamp(othersRunnable / std::max(1, cores), 1, std::min(threads, std::max(1, cores)));
}

std::string ThreadPolicy::describe() {
    return std::to_string(threadCount()) + " threads, waiting " + g_wait + ", " + g_slice + ", priority " +
           priority();
}
