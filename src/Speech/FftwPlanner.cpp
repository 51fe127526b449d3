/*
 * Hands every caller the one process-wide lock, made on first use.
 */
#include "Speech/FftwPlanner.h"

std::mutex& fftwPlannerMutex() {
    static std::mutex mutex;
    return mutex;
}
