#include "Support/Async.h"

#include <QTimer>
#include <coroutine>

namespace {

// Suspends until a single-shot timer fires or the token is cancelled, whichever comes first.
struct CancellableSleep {
    std::chrono::milliseconds duration;
    CancelToken token;
    bool finished = false;
    bool cancelled = false;
    QTimer* timer = nullptr;
    int callbackId = -1;

    bool await_ready() const noexcept { return token.isCancelled(); }

    void await_suspend(std::coroutine_handle<> waiter) {
        timer = new QTimer(QCoreApplication::instance());
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, [this, waiter] {
            if (finished)
                return;
            finished = true;
            token.removeCallback(callbackId);
            timer->deleteLater();
            waiter.resume();
        });
        callbackId = token.onCancel([this, waiter] {
            if (finished)
                return;
            finished = true;
            cancelled = true;
            timer->stop();
            timer->deleteLater();
            // Resume from the event loop, not from inside cancel(): the canceller finishes first.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
        });
        timer->start(duration);
    }

    bool await_resume() const noexcept { return !cancelled && !token.isCancelled(); }
};

} // namespace

namespace Async {

QThreadPool& utilityPool() {
    // Not parented to the application object: it outlives it and waits for its work at exit.
    static QThreadPool pool;
    static const bool configured = [] {
        pool.setThreadPriority(QThread::LowPriority);
        return true;
    }();
    (void)configured;
    return pool;
}

QThreadPool& speechPool() {
    // Like the utility pool, it outlives the application object. A take still running at quit is
    // cut off by the process's end, as on any other pool.
    static QThreadPool pool;
    static const bool configured = [] {
        pool.setMaxThreadCount(1);
        pool.setExpiryTimeout(-1);
        return true;
    }();
    (void)configured;
    return pool;
}

QCoro::Task<bool> sleep(std::chrono::milliseconds duration, CancelToken token) {
    // A named awaiter, not a temporary in the co_await expression: g++ 12 destroys such
    // temporaries twice when they hold non-trivial members.
    CancellableSleep sleeper{duration, std::move(token)};
    const bool completed = co_await sleeper;
    co_return completed;
}

QCoro::Task<bool> sleep(std::chrono::milliseconds duration) {
    return sleep(duration, CancelToken{});
}

void postToMain(std::function<void()> fn) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

void waitForUtilityWork() {
    utilityPool().waitForDone();
}

} // namespace Async
