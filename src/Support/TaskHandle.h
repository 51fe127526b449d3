#pragma once

#include "Support/CancelToken.h"
#include "Support/SharedCompletion.h"

// The handle of a main-thread coroutine that runs on by itself: QCoro tasks cannot be stopped from
// outside, so the handle carries the cancel flag the task checks (and its waits wake on), and a
// completion others can await, also after the task has ended. Copies share both. Main thread only.
struct TaskHandle {
    CancelToken cancel;
    SharedCompletion<bool> finished;

    // Marks the end of the task; its awaiters resume from the event loop.
    void markFinished() { finished.complete(true); }
};
