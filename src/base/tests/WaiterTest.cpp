// One result, awaited by one coroutine, resolved exactly once.
#include "base/Error.h"
#include "base/Waiter.h"
#include "testing/AsyncTest.h"

#include <gtest/gtest.h>

namespace kavro::testing {
namespace {

struct Outcome {
    std::optional<int> value;
    std::optional<QString> error;
    int resumptions = 0;
};

// Awaits `waiter` and records what came out, counting resumptions.
QCoro::Task<void> awaitInto(std::shared_ptr<Waiter<int>> waiter, std::shared_ptr<Outcome> outcome)
{
    try {
        auto awaitable = Waiter<int>::wait(std::move(waiter));
        const int value = co_await awaitable;
        outcome->value = value;
    } catch (const Error& error) {
        outcome->error = error.message();
    }
    ++outcome->resumptions;
}

TEST(Waiter, ResolvesExactlyOnceWhicheverComesFirst)
{
    struct Case {
        const char* name;
        bool resolveBeforeAwait;
        bool firstIsError;
    };
    for (const Case& c : { Case { "value after the await", false, false }, Case { "value before the await", true, false },
             Case { "error after the await", false, true }, Case { "error before the await", true, true } }) {
        SCOPED_TRACE(c.name);
        auto waiter = Waiter<int>::make();
        auto outcome = std::make_shared<Outcome>();
        const auto first = [&] { return c.firstIsError ? waiter->fail(Error(QStringLiteral("first"))) : waiter->resolve(1); };
        if (c.resolveBeforeAwait) {
            EXPECT_TRUE(first());
        }
        auto task = awaitInto(waiter, outcome);
        EXPECT_EQ(outcome->resumptions, c.resolveBeforeAwait ? 1 : 0);
        if (!c.resolveBeforeAwait) {
            EXPECT_TRUE(first());
        }
        EXPECT_EQ(outcome->resumptions, 1) << "resumed inside the resolving call";
        // Every later resolution is refused and changes nothing.
        EXPECT_FALSE(waiter->resolve(2));
        EXPECT_FALSE(waiter->fail(Error(QStringLiteral("second"))));
        EXPECT_EQ(outcome->resumptions, 1);
        EXPECT_TRUE(waiter->isDone());
        if (c.firstIsError) {
            EXPECT_EQ(outcome->error, "first");
            EXPECT_FALSE(outcome->value);
        } else {
            EXPECT_EQ(outcome->value, 1);
            EXPECT_FALSE(outcome->error);
        }
    }
}

TEST(Waiter, OutlivesItsOwner)
{
    auto outcome = std::make_shared<Outcome>();
    {
        // The owner keeps the waiter in a table, resolves it and drops it;
        // the awaiting coroutine still holds the shared result.
        auto owned = Waiter<int>::make();
        auto task = awaitInto(owned, outcome);
        owned->resolve(7);
    }
    EXPECT_EQ(outcome->value, 7);

}

} // namespace
} // namespace kavro::testing
