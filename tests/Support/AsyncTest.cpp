#include "Support/Async.h"
#include "Harness/TestEnvironment.h"
#include "Support/SharedCompletion.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <qcoro/qcorotask.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

class AsyncTest : public TestEnvironment {};

TEST_F(AsyncTest, RunOffMainRunsOnAPoolThreadAndResumesOnTheMainThread) {
    QThread* main = QThread::currentThread();
    QThread* worker = nullptr;
    QThread* resumedOn = nullptr;
    auto task = [&]() -> QCoro::Task<int> {
        const int value = co_await Async::runOffMain([&] {
            worker = QThread::currentThread();
            return 42;
        });
        resumedOn = QThread::currentThread();
        co_return value;
    };
    EXPECT_EQ(QCoro::waitFor(task()), 42);
    EXPECT_NE(worker, main);
    EXPECT_EQ(resumedOn, main);
}

// A result is handed over, not copied: the future's copy of a large result would be freed later,
// when its watcher goes, in a turn of the main thread's loop.
TEST_F(AsyncTest, RunOffMainMovesTheResultToTheAwaiterWithoutACopy) {
    struct Counted {
        std::shared_ptr<std::atomic<int>> copies = std::make_shared<std::atomic<int>>(0);
        std::vector<int> payload;
        Counted() = default;
        Counted(const Counted& other) : copies(other.copies), payload(other.payload) { ++*copies; }
        Counted(Counted&&) = default;
        Counted& operator=(const Counted& other) {
            copies = other.copies;
            payload = other.payload;
            ++*copies;
            return *this;
        }
        Counted& operator=(Counted&&) = default;
    };
    auto task = []() -> QCoro::Task<Counted> {
        auto work = Async::runOffMain([] {
            Counted made;
            made.payload.assign(1000, 7);
            return made;
        });
        Counted value = co_await std::move(work);
        co_return value;
    };
    const Counted result = QCoro::waitFor(task());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(result.payload.size(), 1000u);
    EXPECT_EQ(*result.copies, 0);
}

TEST_F(AsyncTest, SleepReportsWhetherItWasCancelled) {
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(QCoro::waitFor(Async::sleep(30ms)));
    EXPECT_GE(clock.elapsed(), 29);

    CancelToken token;
    QTimer::singleShot(20ms, [&] { token.cancel(); });
    clock.restart();
    EXPECT_FALSE(QCoro::waitFor(Async::sleep(10s, token)));
    EXPECT_LT(clock.elapsed(), 5000) << "a cancel wakes the sleeper at once";

    clock.restart();
    EXPECT_FALSE(QCoro::waitFor(Async::sleep(10s, token))) << "already cancelled";
    EXPECT_LT(clock.elapsed(), 1000);
}

TEST_F(AsyncTest, CancelAfterTheSleepEndedChangesNothing) {
    CancelToken token;
    EXPECT_TRUE(QCoro::waitFor(Async::sleep(1ms, token)));
    token.cancel();
    QTest::qWait(20); // a stale wake-up would crash or resume twice here
    EXPECT_TRUE(token.isCancelled());
}

TEST_F(AsyncTest, SharedCompletionAnswersEveryAwaiterInOrderAndLateOnesAtOnce) {
    SharedCompletion<QString> load;
    std::vector<QString> got;
    auto waiter = [&](QString who) -> QCoro::Task<> {
        const QString value = co_await load;
        got.push_back(who + QLatin1Char(':') + value);
    };
    auto a = waiter(QStringLiteral("a"));
    auto b = waiter(QStringLiteral("b"));
    EXPECT_TRUE(got.empty());
    load.complete(QStringLiteral("ready"));
    EXPECT_TRUE(got.empty()) << "awaiters resume from the event loop, not inside complete()";
    load.complete(QStringLiteral("ignored"));
    ASSERT_TRUE(waitFor([&] { return got.size() == 2; }));
    EXPECT_EQ(got[0], QStringLiteral("a:ready"));
    EXPECT_EQ(got[1], QStringLiteral("b:ready"));

    // After completion an awaiter gets the result without waiting for the event loop.
    auto late = waiter(QStringLiteral("late"));
    ASSERT_EQ(got.size(), size_t(3));
    EXPECT_EQ(got[2], QStringLiteral("late:ready"));
    EXPECT_TRUE(load.isFinished());
}

TEST_F(AsyncTest, PostToMainRunsOnTheMainThreadInOrder) {
    std::vector<int> order;
    QThread* main = QThread::currentThread();
    bool allOnMain = true;
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i)
            Async::postToMain([&, i] {
                allOnMain = allOnMain && QThread::currentThread() == main;
                order.push_back(i);
            });
    });
    poster.join();
    ASSERT_TRUE(waitFor([&] { return order.size() == 100; }));
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
    EXPECT_TRUE(allOnMain);
}

TEST_F(AsyncTest, UtilityWorkRunsAtLowPriorityAndCanBeAwaitedAtQuit) {
    std::atomic<int> done{0};
    QThread::Priority priority = QThread::InheritPriority;
    for (int i = 0; i < 4; ++i)
        Async::utilityPool().start([&] {
            priority = QThread::currentThread()->priority();
            QThread::msleep(20);
            ++done;
        });
    Async::waitForUtilityWork();
    EXPECT_EQ(done.load(), 4);
    EXPECT_EQ(priority, QThread::LowPriority);
}

// The speech runtimes keep a team of threads per thread that starts their parallel work, and run
// slowly while more than one team exists: every piece of speech work, however it is queued, runs
// on the same one thread, which stays between pieces.
TEST_F(AsyncTest, SpeechWorkRunsOnOneThreadThatStaysBetweenPieces) {
    std::vector<std::thread::id> ranOn;
    auto piece = [&]() -> QCoro::Task<void> {
        auto work = Async::runOffMain(
            [] {
                // Long enough that the pieces queued together would overlap on a larger pool.
                std::this_thread::sleep_for(20ms);
                return std::this_thread::get_id();
            },
            Async::speechPool());
        ranOn.push_back(co_await std::move(work));
    };
    auto together = [&]() -> QCoro::Task<void> {
        auto first = piece();
        auto second = piece();
        auto third = piece();
        co_await std::move(first);
        co_await std::move(second);
        co_await std::move(third);
    };
    QCoro::waitFor(together());
    // A later piece, queued once the pool had nothing left to do.
    QTest::qWait(50);
    QCoro::waitFor(piece());
    ASSERT_EQ(ranOn.size(), 4u);
    for (const std::thread::id& id : ranOn)
        EXPECT_EQ(id, ranOn.front());
    EXPECT_NE(ranOn.front(), std::this_thread::get_id());
}
