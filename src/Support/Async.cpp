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

QCoro::Task<bool> sleep(std::chrono::milliseconds duration, CancelToken token) {
    co_return co_await CancellableSleep{duration, token};
}

void postToMain(std::function<void()> fn) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

void waitForUtilityWork() { utilityPool().waitForDone(); }

} // namespace Async
