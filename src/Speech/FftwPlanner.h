#pragma once

#include <mutex>

// FFTW's planner and its plan destruction share global state across every plan in the process,
// so all of them, whichever model makes them, are serialised on this one lock. Executing a plan
// on new arrays needs no lock.
std::mutex& fftwPlannerMutex();
