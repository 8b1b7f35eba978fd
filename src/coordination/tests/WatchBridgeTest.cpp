/*
 * Checks `KavroWatchBridge` against a real `VrelV2Account` backed by in-memory secret and settings
 * stores and a manual clock. The bridge starts inactive with the availability sentence and a
 * non-null generation of its own. Publishing a session, renewing it or clearing it each gives a
 * new generation and drops the context, while other account changes do not. After sign-out,
 * `deactivate` clears reachability and context and renews the generation again; the sign-in
 * sentence then stays after reactivation.
 */
#include "LinkCoordinatorTestSupport.h"

#include "coordination/KavroWatchBridge.h"

#include <gtest/gtest.h>

namespace kavro {
namespace {

using namespace kavro::testing;

class WatchBridgeTest : public ::testing::Test {
protected:
    // The account is constructed from the three members above it, so it must stay declared after
    // them.
    ManualClock clock{ Date::fromTimeIntervalSince1970(double(kCoordinatorTestNow)) };
    InMemorySecretStore secrets;
    InMemorySettingsStore settings;
    VrelV2Account account{ secrets, settings, clock };
};

TEST_F(WatchBridgeTest, StartsInactiveWithTheAvailabilitySentenceAndNothingReachable)
{
    KavroWatchBridge bridge(account);
    EXPECT_FALSE(bridge.paired());
    EXPECT_FALSE(bridge.watchAppInstalled());
    EXPECT_FALSE(bridge.reachable());
    EXPECT_FALSE(bridge.active());
    EXPECT_FALSE(bridge.commandInFlight());
    EXPECT_EQ(bridge.context(), std::nullopt);
    EXPECT_EQ(bridge.status(), QStringLiteral("Apple Watch controls are available through the paired iPhone."));
    EXPECT_FALSE(bridge.generation().isNull());
    EXPECT_FALSE(bridge.contextOperationID().isNull());
    // Two bridges over the same session still start with their own generation.
    EXPECT_NE(KavroWatchBridge(account).generation(), bridge.generation());
}

TEST_F(WatchBridgeTest, SignOutDeactivatesAndALaterSignInKeepsTheSignInSentence)
{
    account.publishSession(makeSession(newID(), newID()));
    KavroWatchBridge bridge(account);
    bridge.setActive(true);
    const QUuid before = bridge.generation();
    const QUuid operation = bridge.contextOperationID();

    // Clearing the session renews the generation at once, before `deactivate` renews it again.
    account.publishSession(std::nullopt);
    const QUuid delivered = bridge.generation();
    EXPECT_NE(delivered, before);
    bridge.deactivate();
    EXPECT_FALSE(bridge.active());
    EXPECT_FALSE(bridge.reachable());
    EXPECT_EQ(bridge.context(), std::nullopt);
    EXPECT_NE(bridge.generation(), delivered);
    EXPECT_EQ(bridge.status(), QStringLiteral("Sign in to Kavro Vrel on the paired iPhone to use Watch controls."));

    // Signing in again and reactivating leaves both the sign-in sentence and the context operation
    // ID unchanged.
    account.publishSession(makeSession(newID(), newID()));
    bridge.setActive(true);
    EXPECT_TRUE(bridge.active());
    EXPECT_EQ(bridge.status(), QStringLiteral("Sign in to Kavro Vrel on the paired iPhone to use Watch controls."));
    EXPECT_EQ(bridge.contextOperationID(), operation);
}

TEST_F(WatchBridgeTest, EverySessionChangeGivesANewGenerationButOtherAccountChangesDoNot)
{
    KavroWatchBridge bridge(account);
    QList<QUuid> seen{ bridge.generation() };
    const VrelV2AccountSession first = makeSession(newID(), newID());
    VrelV2AccountSession renewed = first;
    // Only the token differs, and that still counts as a session change.
    renewed.token = QStringLiteral("renewed-token");
    for (const auto& session : { std::optional(first), std::optional(renewed), std::optional<VrelV2AccountSession>() }) {
        account.publishSession(session);
        EXPECT_FALSE(seen.contains(bridge.generation()));
        EXPECT_EQ(bridge.context(), std::nullopt);
        seen.append(bridge.generation());
    }
    // The account client also announces changes that leave the session as it is.
    account.setErrorMessage(QStringLiteral("Something else changed."));
    EXPECT_EQ(bridge.generation(), seen.last());
}

} // namespace
} // namespace kavro
