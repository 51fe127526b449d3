#include "Speech/ThreadPolicy.h"

#include <algorithm>
#include <atomic>
#include <cblas.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <omp.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace {

// Marks the image started again by applyAtStart, so it neither starts itself once more nor keeps
// the variables it was given.
constexpr const char* restartedMarker = "CORVALEN_THREAD_POLICY_RESTARTED";
// Measured beside 8 busy processes with the machine already loaded: passive waiting 0.75 s for a
// 5 s Parakeet take, a 1000-iteration spin 1.0 s, 10,000 iterations 4.1 s, the default spin 46 s.
constexpr const char* waitVariable = "OMP_WAIT_POLICY";
constexpr const char* waitValue = "passive";

std::atomic<int> g_threads{0};
// Written by applyAtStart while the process has one thread, read afterwards.
std::string g_wait = "the OpenMP default (not applied at start)";

int coresWeMayUse() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

} // namespace

void ThreadPolicy::applyAtStart(char** argv) {
    if (std::getenv(restartedMarker)) {
        unsetenv(restartedMarker);
        unsetenv(waitVariable);
        g_wait = std::string(waitValue) + " (set at start)";
        return;
    }
    for (const char* users : {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT"}) {
        if (const char* value = std::getenv(users)) {
            g_wait = std::string(users) + "=" + value + " (from the environment)";
            return;
        }
    }
    setenv(waitVariable, waitValue, 1);
    setenv(restartedMarker, "1", 1);
    execv("/proc/self/exe", argv);
    const int error = errno;
    unsetenv(waitVariable);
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
    const int threads = threadCount();
    if (omp_get_max_threads() != threads)
        omp_set_num_threads(threads);
    // OpenBLAS's count is one for the whole process (a decoder may have left it at one).
    if (openblas_get_num_threads() != threads)
        openblas_set_num_threads(threads);
}

std::string ThreadPolicy::describe() {
    return std::to_string(threadCount()) + " threads, waiting " + g_wait;
}
