#pragma once

#include "Support/CancelToken.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <chrono>
#include <functional>
#include <memory>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>
#include <type_traits>

// The asynchronous helpers every area uses. Shared state lives on the main thread; blocking work
// goes to a pool and is awaited from the main thread, resuming there.
//
// Call a coroutine in a statement of its own and co_await the named task afterwards
// (`auto task = f(x); auto value = co_await std::move(task);`): GCC 12 destroys the temporaries
// of a co_await expression twice, which frees shared state while the callee still uses it.
namespace Async {

// Low-priority pool for "utility" work: saves of takes, statistics, page-cache read-ahead.
QThreadPool& utilityPool();

// One thread, kept for the life of the process, for the speech runtimes: their loads, takes and
// the voice's synthesis. OpenMP gives each thread that starts parallel work a team of its own and
// keeps it while that thread lives; while the process holds more teams' threads than cores it cuts
// every thread's spin at a barrier to almost nothing, so each parallel region waits for sleeping
// threads to wake, as if no spin were asked for. Work that wandered over a pool's threads left a
// team on each. One thread keeps one team, warm from take to take.
QThreadPool& speechPool();

// Runs fn on the pool and resumes the awaiting coroutine on the thread that awaited (the main
// thread). fn must not touch main-thread state. The result is moved to the awaiter, never copied.
template <class F>
auto runOffMain(F fn, QThreadPool& pool = *QThreadPool::globalInstance())
    -> QCoro::Task<std::invoke_result_t<F>> {
    using Result = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<Result>) {
        co_await QtConcurrent::run(&pool, std::move(fn));
    } else {
        // A future keeps its own copy of the result until its watcher is deleted, on a later turn
        // of the main thread's loop, which would then free a large result there. The future holds
        // a pointer instead, and the value is moved out of it.
        auto boxed = [fn = std::move(fn)]() mutable { return std::make_shared<Result>(fn()); };
        std::shared_ptr<Result> result = co_await QtConcurrent::run(&pool, std::move(boxed));
        co_return std::move(*result);
    }
}

// Waits for the duration on the main thread's event loop. Returns true when the time passed and
// false when the token was cancelled first (at once when it already was).
// (No default argument: g++ 12 destroys a coroutine's defaulted by-value parameter twice.)
QCoro::Task<bool> sleep(std::chrono::milliseconds duration, CancelToken token);
QCoro::Task<bool> sleep(std::chrono::milliseconds duration);

// Queues fn to run on the main thread; calls from one thread run in the order they were made.
void postToMain(std::function<void()> fn);

// Blocks until every task queued on the utility pool has finished: quitting uses this so that no
// save is cut off mid-write.
void waitForUtilityWork();

} // namespace Async
