/*
 * Tests SonyTimerSleeper on a real event loop: a sleep lasts its time, NaN and negative lengths
 * end at once, and cancelled sleeps end with CancellationError. The start() helper launches a
 * sleep inside a coroutine that is not awaited and records its ending in a shared Outcome. The
 * test can then turn the loop with spinUntil and read whether each sleep has ended and how.
 * Interrupt wakes only sleeps whose token is cancelled, and destroying the sleeper ends every
 * sleep left.
 */
#include "sony/SonySleeper.h"

#include "testing/AsyncTest.h"

#include <QtCore/QElapsedTimer>
#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace kavro {
namespace {

using kavro::testing::runTask;
using kavro::testing::spinUntil;

// The ending of one background sleep: done once it returned or threw, and cancelled if the ending
// was a CancellationError.
struct Outcome {
    bool done = false;
    bool cancelled = false;
};

// The sleep task is made before the wrapping coroutine runs; the shared_ptr is held by both the
// coroutine and the test, so the Outcome lives until both are done.
std::shared_ptr<Outcome> start(SonySleeper& sleeper, double seconds, CancellationToken cancellation)
{
    auto outcome = std::make_shared<Outcome>();
    [](QCoro::Task<void> sleeping, std::shared_ptr<Outcome> result) -> QCoro::Task<void> {
        try {
            co_await sleeping;
        } catch (const CancellationError&) {
            result->cancelled = true;
        }
        result->done = true;
    }(sleeper.sleep(seconds, cancellation), outcome);
    return outcome;
}

TEST(SonyTimerSleeper, SleepsForItsTime)
{
    SonyTimerSleeper sleeper;
    QElapsedTimer elapsed;
    elapsed.start();
    runTask(sleeper.sleep(0.05, CancellationToken()), std::chrono::seconds(5));
    // Only a lower bound is checked; a loaded machine may sleep longer.
    EXPECT_GE(elapsed.elapsed(), 50);
    // Not a number and negative lengths end at once.
    runTask(sleeper.sleep(-1.0, CancellationToken()), std::chrono::seconds(5));
    runTask(sleeper.sleep(std::numeric_limits<double>::quiet_NaN(), CancellationToken()), std::chrono::seconds(5));
}

TEST(SonyTimerSleeper, CancelledSleepsEndAtInterrupt)
{
    auto owned = std::make_unique<SonyTimerSleeper>();
    SonyTimerSleeper& sleeper = *owned;
    CancellationToken cancelled;
    // This token is never cancelled, so interrupt() must leave its sleep running.
    const CancellationToken kept;
    auto ending = start(sleeper, 600.0, cancelled);
    auto staying = start(sleeper, 600.0, kept);
    cancelled.cancel();
    // interrupt() wakes the sleepers, and only the one whose token was cancelled ends; the other
    // is expected to go back to sleeping.
    sleeper.interrupt();
    ASSERT_TRUE(spinUntil([&] { return ending->done; }, std::chrono::seconds(5)));
    EXPECT_TRUE(ending->cancelled);
    EXPECT_FALSE(staying->done);

    // An already cancelled token does not sleep at all.
    EXPECT_THROW(runTask(sleeper.sleep(600.0, cancelled), std::chrono::seconds(5)), CancellationError);

    // Destroying the sleeper is the only thing that ends the kept 600-second sleep.
    owned.reset();
    ASSERT_TRUE(spinUntil([&] { return staying->done; }, std::chrono::seconds(5)));
}

TEST(SonyTimerSleeper, DestructionEndsPendingSleeps)
{
    auto sleeper = std::make_unique<SonyTimerSleeper>();
    auto pending = start(*sleeper, 600.0, CancellationToken());
    sleeper.reset();
    ASSERT_TRUE(spinUntil([&] { return pending->done; }, std::chrono::seconds(5)));
    // A sleep ended by destruction reports the same CancellationError as one ended by its token.
    EXPECT_TRUE(pending->cancelled);
}

} // namespace
} // namespace kavro
