#include "recording/KavroRecordingSleeper.h"

#include "testing/AsyncTest.h"

#include <gtest/gtest.h>

#include <memory>

namespace kavro {
namespace {

QCoro::Task<void> pauseThenMark(KavroRecordingSleeper& sleeper, std::chrono::milliseconds duration, bool& done)
{
    QCoro::Task<void> pause = sleeper.sleep(duration);
    co_await pause;
    done = true;
}

// A pause ends on its timer; and when the sleeper goes first, every pause
// still running ends with it, with no turn of the event loop. Its waiters
// would otherwise stay suspended, frames and all, to the end of the process.
TEST(KavroRecordingTimerSleeperTest, PausesEndOnTimeOrWhenTheSleeperGoes)
{
    auto sleeper = std::make_unique<KavroRecordingTimerSleeper>();
    bool shortDone = false;
    pauseThenMark(*sleeper, std::chrono::milliseconds(5), shortDone);
    EXPECT_EQ(sleeper->pendingSleeps(), 1);
    ASSERT_TRUE(testing::spinUntil([&] { return shortDone; }));
    EXPECT_EQ(sleeper->pendingSleeps(), 0);

    bool first = false;
    bool second = false;
    pauseThenMark(*sleeper, std::chrono::hours(1), first);
    pauseThenMark(*sleeper, std::chrono::hours(1), second);
    EXPECT_EQ(sleeper->pendingSleeps(), 2);
    EXPECT_FALSE(first || second);
    sleeper.reset();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
}

} // namespace
} // namespace kavro
