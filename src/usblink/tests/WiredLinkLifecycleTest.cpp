// Starting and stopping the USB camera link: session, role and account.
#include "usblink/tests/WiredLinkTestSupport.h"

#include <QtTest/QSignalSpy>

namespace kavro::testing {
namespace {

class WiredLinkLifecycle : public WiredLinkTest {
protected:
    // Running with everything a start sets up.
    void expectRunningFor(const QString& accountID)
    {
        EXPECT_TRUE(link->isRunning());
        EXPECT_EQ(link->accountID(), accountID);
        ASSERT_TRUE(link->hello());
        EXPECT_FALSE(link->hello()->credential.isEmpty());
        EXPECT_EQ(link->hello()->nonce.size(), 32);
        EXPECT_EQ(link->hello()->name, QString::fromLatin1(kComputerName));
        EXPECT_EQ(link->hello()->capabilities, QList<QString> { "kavro-h264-preview-v1" });
        EXPECT_TRUE(link->hasPathMonitor());
        EXPECT_EQ(paths->liveMonitors(), 1);
    }
    // Stopped, with nothing of the connection or the account's Hello left.
    void expectStopped()
    {
        EXPECT_FALSE(link->isRunning());
        EXPECT_FALSE(link->hello());
        EXPECT_FALSE(link->peer());
        EXPECT_FALSE(link->hasPathMonitor());
        EXPECT_EQ(paths->liveMonitors(), 0);
        EXPECT_TRUE(link->interfaces().isEmpty());
        EXPECT_FALSE(link->hasPendingRetry());
        EXPECT_FALSE(link->isScanning());
        EXPECT_EQ(link->fd(), -1);
        EXPECT_EQ(link->connection(), nullptr);
    }
};

TEST_F(WiredLinkLifecycle, StartsOnlySignedInAndOnlyOncePerAccount)
{
    makeLink();
    EXPECT_EQ(link->status(), "USB camera is not connected.");
    EXPECT_FALSE(link->isRunning());
    EXPECT_FALSE(link->usesUSBNetwork());

    // With no session, start does nothing at all: no credential fetch and no status.
    account->publishSession(std::nullopt);
    start();
    EXPECT_FALSE(link->isRunning());
    EXPECT_EQ(credentialRequests(), 0);
    EXPECT_TRUE(statuses.isEmpty());

    account->publishSession(session);
    start();
    expectRunningFor(session.accountID);
    EXPECT_EQ(credentialRequests(), 1);
    EXPECT_EQ(statuses.value(0), "Waiting for a same-account USB camera.");
    // No device on the daemon and no USB network: the setup hint, again and again.
    ASSERT_TRUE(waitForStatus(kPlugIn));
    // Three or more daemon requests within 5 s show that the scan keeps repeating while no device
    // is present.
    ASSERT_TRUE(spinUntil([&] { return daemonRequests() >= 3; }, 5s));

    const QUuid generation = link->generation();
    const QByteArray nonce = link->hello()->nonce;
    // A repeat start for the same account keeps the credential, nonce and generation.
    start();
    EXPECT_EQ(credentialRequests(), 1) << "a second start for the same account fetches nothing";
    EXPECT_EQ(link->hello()->nonce, nonce);
    EXPECT_TRUE(link->isRunning());
    // Scans and retries keep going on under the same generation while idle.
    EXPECT_EQ(link->generation(), generation);
}

TEST_F(WiredLinkLifecycle, AnotherRoleStopsTheLinkAndKeepsItsStatus)
{
    struct Case {
        const char* name;
        bool throughStart; // the role is read by start, or its change is followed
        KavroDeviceRole role;
    };
    // The first two cases change the role before calling start; the third changes it through
    // role.set, which the link follows.
    for (const Case& c : { Case { "start as teleprompter", true, KavroDeviceRole::teleprompter },
             Case { "start as camera", true, KavroDeviceRole::camera },
             Case { "role becomes camera", false, KavroDeviceRole::camera } }) {
        SCOPED_TRACE(c.name);
        // Reset to control each round, because the previous case left the role at camera.
        role.value = KavroDeviceRole::control;
        makeLink();
        start();
        ASSERT_TRUE(waitForStatus(kPlugIn));
        QSignalSpy changes(link.get(), &KavroWiredCameraLink::changed);
        if (c.throughStart) {
            role.value = c.role;
            start();
        } else {
            role.set(c.role);
        }
        expectStopped();
        EXPECT_EQ(link->status(), kPlugIn) << "stopping leaves the last status";
        EXPECT_GE(changes.count(), 1) << "that it no longer runs is published";
        const int requests = daemonRequests();
        // 300 ms with no new daemon requests shows that no scan or retry outlives the stop.
        QTest::qWait(300);
        EXPECT_EQ(daemonRequests(), requests) << "nothing scans after a stop";
        start();
        EXPECT_FALSE(link->isRunning()) << "start in another role starts nothing";
    }
}

TEST_F(WiredLinkLifecycle, SignOutAndAccountSwitchStopTheLinkAndDropItsCredential)
{
    const VrelV2AccountSession other = sessionFor(QStringLiteral("0A1B2C3D-0000-4000-8000-00000000000B"));
    struct Case {
        const char* name;
        std::optional<VrelV2AccountSession> next;
    };
    for (const Case& c : { Case { "sign-out", std::nullopt }, Case { "another account", other } }) {
        SCOPED_TRACE(c.name);
        // Published again each round, because the sign-out case leaves no session.
        account->publishSession(session);
        makeLink();
        start();
        expectRunningFor(session.accountID);
        const int fetched = credentialRequests();

        // The link stops as soon as the change is published; expectStopped runs without waiting.
        account->publishSession(c.next);
        expectStopped();

        start();
        if (!c.next) {
            EXPECT_FALSE(link->isRunning()) << "signed out: nothing starts";
            EXPECT_EQ(credentialRequests(), fetched);
        } else {
            expectRunningFor(other.accountID);
            EXPECT_EQ(credentialRequests(), fetched + 1) << "the new account's credential";
        }
    }
}

TEST_F(WiredLinkLifecycle, AnAccountOrRoleChangeDuringTheCredentialFetchLeavesTheLinkStopped)
{
    const VrelV2AccountSession other = sessionFor(QStringLiteral("0A1B2C3D-0000-4000-8000-00000000000B"));
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const QList<Case> cases = {
        { "another account", [&] { account->publishSession(other); } },
        { "role becomes teleprompter", [&] { role.set(KavroDeviceRole::teleprompter); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        account->publishSession(session);
        role.value = KavroDeviceRole::control;
        makeLink();
        // The task is held unawaited, so the change happens while start is suspended. runTask then
        // lets start finish after the change.
        auto starting = link->start(); // suspended on the service's reply
        c.change();
        runTask(std::move(starting), 10s);
        expectStopped();
        // The change wins: the waiting status is never shown.
        EXPECT_NE(link->status(), "Waiting for a same-account USB camera.");
    }
}

TEST_F(WiredLinkLifecycle, CredentialFailureIsShownAndNotRetried)
{
    makeLink();
    // With the service stopped, the credential fetch fails. Its error follows the "USB setup: "
    // prefix, and nothing is retried.
    service.stop();
    start();
    EXPECT_TRUE(link->status().startsWith("USB setup: ")) << link->status().toStdString();
    EXPECT_GT(link->status().size(), QStringLiteral("USB setup: ").size());
    expectStopped();
    QTest::qWait(300);
    // No daemon request within 300 ms confirms that a failed credential fetch schedules no scan.
    EXPECT_EQ(daemonRequests(), 0);
    EXPECT_TRUE(link->status().startsWith("USB setup: "));
}

TEST_F(WiredLinkLifecycle, SandboxedLinkNeverOpensTheDaemonAndKeepsLookingForTheHotspot)
{
    KavroWiredCameraLink::Options o = options();
    o.sandboxed = [] { return true; };
    makeLink(o);
    start();
    EXPECT_TRUE(link->usesUSBNetwork());
    ASSERT_TRUE(waitForStatus(kHotspot));
    // Retries every 100 ms here: the routes are read again each time.
    const int reads = interfaces->reads;
    // Each retry rereads the interfaces, so three more reads show that the search continues, while
    // the daemon is never opened or held.
    ASSERT_TRUE(spinUntil([&] { return interfaces->reads >= reads + 3; }, 5s));
    EXPECT_EQ(daemonRequests(), 0);
    EXPECT_EQ(daemon.heldConnections(), 0);
    EXPECT_EQ(link->status(), kHotspot);
}

} // namespace
} // namespace kavro::testing
