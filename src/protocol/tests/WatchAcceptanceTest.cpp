/*
 * Checks when a watch command is accepted against a watch context at a given instant. A table of
 * cases each starts from a matching command and context from the fixtures. Each case sets the
 * command as issued 1 s ago and the context as expiring 10 s ahead, then lets the case's `change`
 * alter one field before `isAccepted` is asked. The cases probe the time windows at their exact
 * edges, the seek permission, identity mismatches and out-of-range values, and a second test
 * rejects everything at a NaN instant.
 */
#include "ProtocolFixtures.h"

#include "protocol/KavroWatchCommand.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

using namespace kavro;
using namespace kavro::testing;

namespace {

// The fixtures' command and context agree in session, project and generation;
// the context allows a seek.
struct AcceptanceCase {
    // Shown in gtest's failure output through SCOPED_TRACE, so a failing row can be told apart
    // from the others.
    const char* name;
    KavroWatchAction action;
    // Runs after the baseline times are set, so a case that assigns `issuedAt` or `expiresAt`
    // replaces the baseline value rather than adding to it.
    std::function<void(KavroWatchCommand&, KavroWatchContext&, Date now)> change;
    bool accepted;
};

TEST(WatchAcceptanceTest, AcceptsOnlyFreshMatchingCommandsAgainstAShortLivedContext)
{
    // A fixed instant, so every offset in the table is an exact distance from the `now` passed to
    // `isAccepted`.
    const Date now = Date::fromTimeIntervalSinceReferenceDate(789'000'123.5);
    const AcceptanceCase cases[] = {
        { "as built", KavroWatchAction::pause, [](auto&, auto&, Date) {}, true },
        { "expiry 15 s ahead", KavroWatchAction::pause, [](auto&, auto& x, Date n) { x.expiresAt = n + 15; }, true },
        { "expiry 15.001 s ahead", KavroWatchAction::pause, [](auto&, auto& x, Date n) { x.expiresAt = n + 15.001; },
            false },
        { "expiry equal to now", KavroWatchAction::pause, [](auto&, auto& x, Date n) { x.expiresAt = n; }, false },
        { "expired", KavroWatchAction::pause, [](auto&, auto& x, Date n) { x.expiresAt = n - 1; }, false },
        { "issued 10 s ago", KavroWatchAction::pause, [](auto& c, auto&, Date n) { c.issuedAt = n - 10; }, true },
        { "issued 10.001 s ago", KavroWatchAction::pause, [](auto& c, auto&, Date n) { c.issuedAt = n - 10.001; },
            false },
        { "issued 2 s ahead", KavroWatchAction::pause, [](auto& c, auto&, Date n) { c.issuedAt = n + 2; }, true },
        { "issued 2.001 s ahead", KavroWatchAction::pause, [](auto& c, auto&, Date n) { c.issuedAt = n + 2.001; },
            false },
        { "seek without canSeek", KavroWatchAction::seek, [](auto&, auto& x, Date) { x.canSeek = false; }, false },
        { "seek with canSeek", KavroWatchAction::seek, [](auto&, auto&, Date) {}, true },
        { "pause without canSeek", KavroWatchAction::pause, [](auto&, auto& x, Date) { x.canSeek = false; }, true },
        { "resume without canSeek", KavroWatchAction::resume, [](auto&, auto& x, Date) { x.canSeek = false; }, true },
        { "restart without canSeek", KavroWatchAction::restart, [](auto&, auto& x, Date) { x.canSeek = false; },
            true },
        { "another generation", KavroWatchAction::pause,
            [](auto&, auto& x, Date) { x.generation = QUuid::createUuid(); }, false },
        { "another session", KavroWatchAction::pause, [](auto&, auto& x, Date) { x.sessionID = QUuid::createUuid(); },
            false },
        { "another project", KavroWatchAction::pause, [](auto&, auto& x, Date) { x.projectID = QUuid::createUuid(); },
            false },
        { "invalid command", KavroWatchAction::pause, [](auto& c, auto&, Date) { c.seekProgress = 0.5; }, false },
        { "invalid context", KavroWatchAction::pause, [](auto&, auto& x, Date) { x.progress = 1.5; }, false },
    };
    for (const AcceptanceCase& test : cases) {
        SCOPED_TRACE(test.name);
        KavroWatchCommand command = validWatchCommand(test.action);
        KavroWatchContext context = validWatchContext();
        // Baseline: issued 1 s ago and expiring 10 s ahead, both inside every window the cases
        // probe, so "as built" passes and each other row changes one thing.
        command.issuedAt = now - 1;
        context.expiresAt = now + 10;
        test.change(command, context, now);
        // Boundary pairs such as 15 s against 15.001 s ahead show the limits are inclusive;
        // "expiry equal to now" shows an expiry at `now` is rejected.
        EXPECT_EQ(command.isAccepted(context, now), test.accepted);
    }
}

TEST(WatchAcceptanceTest, NothingIsAcceptedAtAnInstantThatIsNotANumber)
{
    // A NaN `now` makes every comparison with it false, and the expected result is rejection even
    // for a fully valid command and context.
    const Date now = Date::fromTimeIntervalSinceReferenceDate(std::numeric_limits<double>::quiet_NaN());
    KavroWatchCommand command = validWatchCommand();
    KavroWatchContext context = validWatchContext();
    EXPECT_FALSE(command.isAccepted(context, now));
}

} // namespace
