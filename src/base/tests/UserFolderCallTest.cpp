#include "base/UserFolderCall.h"

#include "base/Files.h"

#include "testing/AsyncTest.h"
#include "testing/BuildSlowdown.h"
#include "testing/WorkerPoolHold.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QScopeGuard>
#include <QtCore/QThread>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <thread>

namespace kavro {
namespace {

using namespace std::chrono_literals;
using kavro::testing::runTask;

// A call held inside the system until release(); shared with the thread
// that is held, which may outlive the test's own frame. A test releases it
// on every way out (a guard), so that a failed check leaves no folder stuck
// for the tests after it in the process.
struct Gate {
    std::promise<void> opening;
    std::shared_future<void> opened = opening.get_future().share();
    std::atomic<bool> entered = false;
    std::atomic<bool> wentOn = false;
    std::atomic<bool> returned = false;
    std::atomic<bool> released = false;

    void release()
    {
        if (!released.exchange(true))
            opening.set_value();
    }
};

// Releases `gate` when the test's frame ends, however it ends.
auto releasedAtTheEnd(const std::shared_ptr<Gate>& gate)
{
    return qScopeGuard([gate] { gate->release(); });
}

// A job that enters the gate, waits there, then takes one more step.
auto heldJob(const std::shared_ptr<Gate>& gate)
{
    return [gate] {
        const auto leave = qScopeGuard([gate] { gate->returned = true; });
        gate->entered = true;
        gate->opened.wait();
        userfolder::noteProgress();
        gate->wentOn = true;
    };
}

bool waitFor(const std::function<bool()>& condition)
{
    return QTest::qWaitFor(condition, int(kavro::testing::scaledForThisBuild(10000ms).count()));
}

TEST(UserFolderCall, RunsOnAThreadOfItsOwnAndCarriesTheOutcome)
{
    // Every shared worker is busy: the call does not need one.
    kavro::testing::WorkerPoolHold hold;
    QThread* const main = QThread::currentThread();
    const auto thread = runTask(runInUserFolder(QStringLiteral("/share/a"), [] { return QThread::currentThread(); }));
    EXPECT_NE(thread, main);
    try {
        runTask(runInUserFolder(QStringLiteral("/share/a"), []() -> int { throw FileError(FileError::Kind::notFound, FileOperation::write, QStringLiteral("/share/a/x")); }));
        FAIL() << "the job's exception was not rethrown";
    } catch (const FileError& error) {
        EXPECT_EQ(error.kind(), FileError::Kind::notFound);
    }
}

TEST(UserFolderCall, ACallWithoutProgressIsGivenUpAfterItsLimitAndHoldsItsFolder)
{
    const QString folder = QStringLiteral("/share/stalled");
    const QString other = QStringLiteral("/share/other");
    const auto gate = std::make_shared<Gate>();
    const auto release = releasedAtTheEnd(gate);
    // Long enough that a healthy call's start on a loaded machine (a new
    // thread, its first step) is never taken for a stall.
    const auto limit = kavro::testing::scaledForThisBuild(std::chrono::milliseconds(2000));

    // Slow but moving: a step every tenth of the limit, for more than twice
    // the limit in all.
    const int steps = runTask(runInUserFolder(
        folder,
        [limit] {
            for (int i = 0; i < 25; ++i) {
                std::this_thread::sleep_for(limit / 10);
                userfolder::noteProgress();
            }
            return 25;
        },
        {}, limit), 60s + 30 * limit);
    EXPECT_EQ(steps, 25);

    QElapsedTimer waited;
    waited.start();
    EXPECT_THROW(runTask(runInUserFolder(folder, heldJob(gate), {}, limit), 60s + 10 * limit), FolderNotAnsweringError);
    EXPECT_GE(waited.elapsed(), limit.count());
    EXPECT_TRUE(gate->entered);
    EXPECT_TRUE(userfolder::isStuck(folder));
    EXPECT_EQ(userfolder::stuckCalls(), 1);

    // A new try into that folder is told at once and starts nothing; another
    // folder is not held.
    std::atomic<bool> ran = false;
    try {
        runTask(runInUserFolder(folder, [&ran] { ran = true; }, {}, 1h));
        ADD_FAILURE() << "a call into a stuck folder started";
    } catch (const FolderNotAnsweringError& error) {
        EXPECT_EQ(error.folder(), folder);
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(runTask(runInUserFolder(other, [] { return 7; }, {}, limit)), 7);

    // The system lets the call go: it stops at its next step, and the folder
    // takes calls again.
    gate->release();
    ASSERT_TRUE(waitFor([&] { return gate->returned.load(); }));
    ASSERT_TRUE(waitFor([&] { return !userfolder::isStuck(folder); }));
    EXPECT_FALSE(gate->wentOn);
    EXPECT_EQ(userfolder::stuckCalls(), 0);
    EXPECT_EQ(runTask(runInUserFolder(folder, [] { return 8; }, {}, limit)), 8);
}

TEST(UserFolderCall, CancelEndsTheWaitAtOnce)
{
    const QString folder = QStringLiteral("/share/cancelled");
    const auto gate = std::make_shared<Gate>();
    const auto release = releasedAtTheEnd(gate);
    const CancellationToken cancellation;
    auto task = runInUserFolder(folder, heldJob(gate), cancellation, 1h);
    ASSERT_TRUE(waitFor([&] { return gate->entered.load(); }));
    QElapsedTimer waited;
    waited.start();
    cancellation.cancel();
    EXPECT_THROW(runTask(std::move(task), kavro::testing::scaledForThisBuild(5000ms)), CancellationError);
    std::cout << "[ figures  ] Cancel ended the wait after " << waited.elapsed() << " ms\n";
    EXPECT_TRUE(userfolder::isStuck(folder));
    gate->release();
    ASSERT_TRUE(waitFor([&] { return !userfolder::isStuck(folder); }));
    EXPECT_FALSE(gate->wentOn);
}

} // namespace
} // namespace kavro
