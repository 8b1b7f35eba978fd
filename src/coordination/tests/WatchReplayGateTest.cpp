#include "coordination/KavroWatchCameraRoute.h"
#include "coordination/KavroWatchReplayGate.h"

#include <gtest/gtest.h>

namespace kavro {
namespace {

const Date kStart = Date::fromTimeIntervalSinceReferenceDate(789'000'000.5);

class WatchReplayGateTest : public ::testing::Test {
protected:
    WatchReplayGateTest()
    {
        context.sessionID = QUuid::createUuid();
        context.projectID = QUuid::createUuid();
        context.generation = QUuid::createUuid();
        context.canSeek = true;
    }
    // A fresh pause command stamped `issued`, against a context renewed at `now`.
    KavroWatchCommand command(Date issued)
    {
        KavroWatchCommand c;
        c.id = QUuid::createUuid();
        c.sessionID = context.sessionID;
        c.projectID = context.projectID;
        c.generation = context.generation;
        c.issuedAt = issued;
        return c;
    }
    bool accept(const KavroWatchCommand& c, Date now)
    {
        context.expiresAt = now + 10;
        return gate.accept(c, context, now);
    }

    KavroWatchContext context;
    KavroWatchReplayGate gate;
};

TEST_F(WatchReplayGateTest, ACommandActsOnceAndNeverAfterALaterOne)
{
    const KavroWatchCommand first = command(kStart);
    EXPECT_TRUE(accept(first, kStart));
    EXPECT_EQ(gate.consumed.value(first.id), kStart);
    EXPECT_EQ(gate.lastIssuedAt, kStart);

    // The same identifier again within the retention, even restamped.
    KavroWatchCommand copy = first;
    EXPECT_FALSE(accept(copy, kStart + 14));
    copy.issuedAt = kStart + 14;
    EXPECT_FALSE(accept(copy, kStart + 14));

    // Another command with the same stamp passes the ordering step.
    const KavroWatchCommand sameStamp = command(kStart);
    EXPECT_TRUE(accept(sameStamp, kStart + 1));

    // Issued before the last accepted one: refused and nothing recorded.
    const KavroWatchCommand later = command(kStart + 5);
    EXPECT_TRUE(accept(later, kStart + 5));
    const KavroWatchCommand older = command(kStart + 4);
    EXPECT_FALSE(accept(older, kStart + 6));
    EXPECT_FALSE(gate.consumed.contains(older.id));
    EXPECT_EQ(gate.lastIssuedAt, kStart + 5);

    // A command the context refuses changes nothing, not even the pruning.
    const KavroWatchCommand stale = command(kStart + 5);
    EXPECT_FALSE(accept(stale, kStart + 40));
    EXPECT_EQ(gate.consumed.size(), 3);
}

TEST_F(WatchReplayGateTest, RememberedIdentifiersAreRecordedWithTheAcceptanceInstantAndAgeOutAfter15Seconds)
{
    // Stamped one second before acceptance: the entry ages from acceptance.
    const KavroWatchCommand first = command(kStart - 1);
    ASSERT_TRUE(accept(first, kStart));
    const KavroWatchCommand second = command(kStart + 15);
    ASSERT_TRUE(accept(second, kStart + 15));
    EXPECT_TRUE(gate.consumed.contains(first.id)) << "exactly 15 s old is kept";
    const KavroWatchCommand third = command(kStart + 15.5);
    ASSERT_TRUE(accept(third, kStart + 15.5));
    EXPECT_FALSE(gate.consumed.contains(first.id));
    EXPECT_EQ(gate.consumed.size(), 2);
}

TEST_F(WatchReplayGateTest, AFullGateRefusesEverythingUntilEntriesAgeOut)
{
    // The boundary: one place left still takes a command, none does not.
    const std::pair<int, bool> fills[] = {{1023, true}, {1024, false}};
    for (const auto& [stored, accepted] : fills) {
        SCOPED_TRACE(stored);
        gate = {};
        for (int i = 0; i < stored; ++i)
            gate.consumed.insert(QUuid::createUuid(), kStart);
        EXPECT_EQ(accept(command(kStart + 1), kStart + 1), accepted);
        EXPECT_EQ(gate.consumed.size(), accepted ? stored + 1 : stored);
    }

    gate = {};
    for (int i = 0; i < 1024; ++i)
        gate.consumed.insert(QUuid::createUuid(), kStart + i * 0.01);
    gate.lastIssuedAt = kStart;

    const KavroWatchCommand refused = command(kStart + 11);
    EXPECT_FALSE(accept(refused, kStart + 11));
    EXPECT_EQ(gate.consumed.size(), 1024);
    EXPECT_FALSE(gate.consumed.contains(refused.id));
    EXPECT_EQ(gate.lastIssuedAt, kStart);

    // The first hundred entries are older than 15 s now: they are pruned and
    // the command gets in.
    const Date now = kStart + 15 + 0.995;
    const KavroWatchCommand admitted = command(now);
    EXPECT_TRUE(accept(admitted, now));
    EXPECT_EQ(gate.consumed.size(), 1024 - 100 + 1);

    // Pruning is kept even when the gate then refuses for being full.
    gate = {};
    for (int i = 0; i < 1030; ++i)
        gate.consumed.insert(QUuid::createUuid(), i < 3 ? kStart - 20 : kStart);
    EXPECT_FALSE(accept(command(kStart), kStart));
    EXPECT_EQ(gate.consumed.size(), 1027);
}

TEST(WatchCameraRouteTest, RoutesAreEqualOnlyWhenAllFiveFieldsAre)
{
    const KavroWatchCameraRoute route{ QStringLiteral("account"), QUuid::createUuid(), QStringLiteral("controller"),
        QStringLiteral("camera"), std::nullopt };
    EXPECT_EQ(route, route);
    const std::function<void(KavroWatchCameraRoute&)> changes[] = {
        [](auto& r) { r.accountID = QStringLiteral("other"); },
        [](auto& r) { r.projectID = QUuid::createUuid(); },
        [](auto& r) { r.controllerID = QStringLiteral("other"); },
        [](auto& r) { r.cameraID = QStringLiteral("other"); },
        [](auto& r) { r.captureID = QUuid::createUuid(); },
    };
    for (const auto& change : changes) {
        KavroWatchCameraRoute other = route;
        change(other);
        EXPECT_NE(other, route);
    }
}

} // namespace
} // namespace kavro
