/*
 * Checks SerialQueue from the outside. Items given to run() must execute one after another, in
 * submission order, on a single thread that is not the caller's. Each returned task carries the
 * item's value or its exception. Shutdown, whether called directly or done by destruction, lets
 * the running item finish, cancels the waiting ones with CancellationError and drops later run()
 * and post() calls. Posted items keep their place in the same order as awaited ones. A last test
 * checks that every copy of a CancellationToken shares one flag across threads.
 */
#include "base/Async.h"
#include "base/CancellationToken.h"
#include "base/SerialQueue.h"
#include "testing/AsyncTest.h"

#include <QtCore/QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kavro {
namespace {

using kavro::testing::runTask;

// A type of its own lets the test tell the item's thrown exception apart from any other failure
// when it comes back through the task.
class QueueError : public Error {
public:
    QueueError()
        : Error(QStringLiteral("Item failed."))
    {
    }
};

TEST(SerialQueue, RunsItemsOneAtATimeInOrderOnOneThread)
{
    SerialQueue queue(QStringLiteral("Test.serial"));
    EXPECT_EQ(queue.name(), QStringLiteral("Test.serial"));

    // Every item shares this record through a shared_ptr, so the lambdas stay valid on whatever
    // thread runs them. The mutex guards order and threads. The running counter means any moment
    // with two items in progress sets overlapped.
    struct Log {
        std::mutex mutex;
        std::vector<int> order;
        std::vector<QThread*> threads;
        std::atomic<int> running{0};
        std::atomic<bool> overlapped{false};
    };
    auto log = std::make_shared<Log>();

    std::vector<QCoro::Task<int>> tasks;
    for (int i = 0; i < 40; ++i) {
        // All 40 items are queued before any task is awaited, so the queue alone decides their
        // order, not the test waiting on each result.
        tasks.push_back(queue.run([log, i]() {
            // fetch_add returns the count from before this item joined, so anything but 0 means
            // another item was still inside its body.
            if (log->running.fetch_add(1) != 0)
                log->overlapped = true;
            // Items 0, 8, 16, 24 and 32 sleep, which widens the window in which a second item
            // could start if the queue ran items concurrently.
            if (i % 8 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            {
                std::lock_guard lock(log->mutex);
                log->order.push_back(i);
                log->threads.push_back(QThread::currentThread());
            }
            log->running.fetch_sub(1);
            // Item 13 throws after logging, so the test sees whether one failing item stops or
            // reorders the 26 items after it.
            if (i == 13)
                throw QueueError();
            return i * 2;
        }));
    }
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        // Task 13 must rethrow QueueError. Every other task yields i * 2, e.g. 78 for item 39.
        if (i == 13)
            EXPECT_THROW(runTask(std::move(tasks[static_cast<size_t>(i)])), QueueError);
        else
            EXPECT_EQ(runTask(std::move(tasks[static_cast<size_t>(i)])), i * 2);
    }

    std::vector<int> expected(40);
    for (int i = 0; i < 40; ++i)
        expected[static_cast<size_t>(i)] = i;
    EXPECT_EQ(log->order, expected);
    EXPECT_FALSE(log->overlapped.load());
    ASSERT_FALSE(log->threads.empty());
    // Every recorded thread must equal the first one, and none may be the test's own thread.
    for (QThread* thread : log->threads) {
        EXPECT_EQ(thread, log->threads.front());
        EXPECT_NE(thread, QThread::currentThread());
    }
}

TEST(SerialQueue, ShutdownFinishesTheRunningItemAndCancelsTheRest)
{
    auto queue = std::make_unique<SerialQueue>(QStringLiteral("Test.shutdown"));
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto laterRan = std::make_shared<std::atomic<bool>>(false);

    // The item spins until release is set, so it is certain to be running when the queue is
    // destroyed.
    auto running = queue->run([started, release]() {
        started->store(true);
        while (!release->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return QStringLiteral("finished");
    });
    // Queued behind the spinning item, this one is still waiting when shutdown happens.
    auto waiting = queue->run([laterRan]() { laterRan->store(true); });

    // Waiting for the first item to start keeps reset() from cancelling it before it ran.
    while (!started->load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // reset() blocks the test thread until the running item returns, so the release has to come
    // from another thread, here after 50 ms.
    std::thread releaser([release]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release->store(true);
    });
    queue.reset(); // waits for the running item
    releaser.join();

    // The running item's value still arrives after the queue object is gone. The waiting item's
    // task fails and its body never ran.
    EXPECT_EQ(runTask(std::move(running)), QStringLiteral("finished"));
    EXPECT_THROW(runTask(std::move(waiting)), CancellationError);
    EXPECT_FALSE(laterRan->load());

    SerialQueue closed(QStringLiteral("Test.closed"));
    // A second shutdown must be harmless. A run() on a shut queue yields a task that throws
    // instead of executing.
    closed.shutdown();
    closed.shutdown();
    EXPECT_THROW(runTask(closed.run([]() { return 1; })), CancellationError);
}

TEST(SerialQueue, PostedItemsKeepTheirPlaceBetweenAwaitedOnesAndAreDroppedAfterShutdown)
{
    auto queue = std::make_unique<SerialQueue>(QStringLiteral("Test.post"));
    auto order = std::make_shared<std::vector<int>>();
    auto first = queue->run([order]() { order->push_back(1); });
    // post() is called from another thread and joined before the third run(), so the posted item
    // is queued strictly between the two awaited ones.
    std::thread poster([&queue, order]() { queue->post([order]() { order->push_back(2); }); });
    poster.join();
    auto third = queue->run([order]() {
        order->push_back(3);
        return order->size();
    });
    runTask(std::move(first));
    // The third item returns the vector size after its own push. A result of 3 proves items 1 and
    // 2 had already run.
    EXPECT_EQ(runTask(std::move(third)), 3u);
    EXPECT_EQ(*order, (std::vector<int>{1, 2, 3}));

    auto ranAfter = std::make_shared<std::atomic<bool>>(false);
    queue->shutdown();
    // An item posted after shutdown must be dropped. reset() then destroys the queue, and the flag
    // shows the item never ran.
    queue->post([ranAfter]() { ranAfter->store(true); });
    queue.reset();
    EXPECT_FALSE(ranAfter->load());
}

TEST(CancellationToken, CopiesShareOneFlagAcrossThreads)
{
    const CancellationToken token;
    // Both the copy and the move from it must still refer to token's flag.
    CancellationToken copy = token;
    CancellationToken moved = std::move(copy);
    EXPECT_FALSE(moved.isCancelled());
    EXPECT_NO_THROW(token.throwIfCancelled());

    // A worker polls its own copy; the main thread cancels through another.
    auto task = runOnWorker([worker = token]() {
        for (int i = 0; i < 10000; ++i) {
            worker.throwIfCancelled();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return QStringLiteral("ran to the end");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // After a 5 ms head start, cancelling through moved must reach the worker's own copy. The
    // worker then throws at its next check instead of running all 10000 one-millisecond steps.
    moved.cancel();
    try {
        runTask(std::move(task));
        FAIL() << "the worker did not see the cancellation";
    } catch (const CancellationError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("The operation was cancelled."));
    }
    EXPECT_TRUE(token.isCancelled());
    EXPECT_TRUE(copy.isCancelled()); // moved-from: still the same flag
    // Cancelling again is allowed and leaves the flag set.
    moved.cancel();
    EXPECT_TRUE(moved.isCancelled());
}

} // namespace
} // namespace kavro
