#include "base/Async.h"
#include "base/Error.h"
#include "testing/AsyncTest.h"

#include <qcoro/qcorotimer.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>
#include <stdexcept>

namespace kavro {
namespace {

using kavro::testing::runTask;

class DiskFullError : public Error {
public:
    DiskFullError()
        : Error(QStringLiteral("The disk is full."), QStringLiteral("Test.Disk"), QStringLiteral("ENOSPC"))
    {
    }
};

TEST(RunOnWorker, RunsOffTheMainThreadAndResumesOnIt)
{
    QThread* const mainThread = QThread::currentThread();
    ASSERT_EQ(mainThread, QCoreApplication::instance()->thread());

    auto task = []() -> QCoro::Task<std::pair<QThread*, QThread*>> {
        QThread* worker = co_await runOnWorker([]() { return QThread::currentThread(); });
        co_return std::pair(worker, QThread::currentThread());
    };
    const auto [workerThread, resumedOn] = runTask(task());
    EXPECT_NE(workerThread, nullptr);
    EXPECT_NE(workerThread, mainThread);
    EXPECT_EQ(resumedOn, mainThread);

    // void functions run too.
    auto ran = std::make_shared<std::atomic<QThread*>>(nullptr);
    runTask(runOnWorker([ran]() { ran->store(QThread::currentThread()); }));
    EXPECT_NE(ran->load(), nullptr);
    EXPECT_NE(ran->load(), mainThread);
}

TEST(RunOnWorker, CarriesExceptionsWithTheirDynamicType)
{
    try {
        runTask(runOnWorker([]() -> QByteArray { throw DiskFullError(); }));
        FAIL() << "the worker's exception was not rethrown";
    } catch (const DiskFullError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("The disk is full."));
        EXPECT_EQ(error.domain(), QStringLiteral("Test.Disk"));
        EXPECT_EQ(error.underlying(), QStringLiteral("ENOSPC"));
    }

    // Not a kavro::Error and not a QException: still arrives as itself.
    EXPECT_THROW(runTask(runOnWorker([]() { throw std::out_of_range("index"); })), std::out_of_range);
}

TEST(RunOnWorker, AcceptsMoveOnlyFunctionsAndResults)
{
    auto input = std::make_unique<int>(7);
    auto result = runTask(runOnWorker([input = std::move(input)]() { return std::make_unique<int>(*input * 6); }));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(*result, 42);
}

TEST(RunOnWorker, TheFunctionOutlivesTheCallersTemporaries)
{
    // The task is started with a temporary function object and awaited later;
    // the function must have been moved into the task.
    QCoro::Task<QString> pending = [] {
        QString text = QStringLiteral("kept");
        return runOnWorker([text]() {
            QThread::msleep(20);
            return text + QStringLiteral(" alive");
        });
    }();
    EXPECT_EQ(runTask(std::move(pending)), QStringLiteral("kept alive"));
}

TEST(RunOnWorker, ResumesFromTheEventLoopEvenWhenTheWorkIsAlreadyOver)
{
    // Whatever the caller does after starting a task (mark itself busy, keep
    // what the result must be checked against) happens before the result is
    // taken, even when the work ended before anything awaited it: here the
    // pool is gone, so it ends before it starts.
    auto resumed = std::make_shared<bool>(false);
    auto start = [](std::shared_ptr<bool> resumed) -> QCoro::Task<bool> {
        bool cancelled = false;
        QCoro::Task<int> work = detail::runOnPool<int>(nullptr, [] { return 1; });
        try {
            co_await work;
        } catch (const CancellationError&) {
            cancelled = true;
        }
        *resumed = true;
        co_return cancelled;
    };
    QCoro::Task<bool> task = start(resumed);
    EXPECT_FALSE(*resumed);
    EXPECT_TRUE(runTask(std::move(task)));
    EXPECT_TRUE(*resumed);
}

TEST(RunTask, TimesOutAndTheLateTaskFinishesHarmlessly)
{
    auto finished = std::make_shared<bool>(false);
    auto slow = [](std::shared_ptr<bool> flag) -> QCoro::Task<int> {
        co_await QCoro::sleepFor(std::chrono::milliseconds(200));
        *flag = true;
        co_return 1;
    };
    EXPECT_THROW(runTask(slow(finished), std::chrono::milliseconds(20)), kavro::testing::TaskTimeout);
    EXPECT_FALSE(*finished);
    // The abandoned task completes later without touching the returned runTask.
    EXPECT_TRUE(kavro::testing::spinUntil([finished] { return *finished; }, std::chrono::seconds(5)));

    // A task that is done before the loop starts needs no loop.
    auto immediate = []() -> QCoro::Task<QString> { co_return QStringLiteral("now"); };
    EXPECT_EQ(runTask(immediate()), QStringLiteral("now"));
}

} // namespace
} // namespace kavro
