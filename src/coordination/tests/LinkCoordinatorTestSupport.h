/*
 * Test support for the link coordinator tests. A fake engine records every call and lets tests
 * inject peer rows, send failures and engine callbacks. trackRequest and RequestOutcome capture
 * how a request coroutine ended without the test awaiting it. The fixture owns the manual clock,
 * in-memory stores, a real account client and the coordinator, and its signIn, signOut and
 * makeCoordinator each drain events so queued follow-ups finish. KavroLinkCoordinatorTestAccess
 * reaches private coordinator state to set up teleprompter scenarios.
 */
#pragma once

// A link coordinator over an engine the test drives by hand and a real
// account client over in-memory stores.

#include "account/VrelV2Account.h"
#include "base/Clock.h"
#include "coordination/KavroLinkCoordinator.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"
#include "protocol/VrelV2PeerFailure.h"

#include <QtCore/QCoreApplication>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace kavro::testing {

// Fixed epoch seconds. The clock starts here, and sessions expire one hour later.
inline constexpr qint64 kCoordinatorTestNow = 1'800'000'000;

// Records what the coordinator asks of it; the test injects messages, peer
// rows, connects and disconnects through the callbacks.
class FakeLinkEngine final : public KavroLinkEngineFacade {
public:
    // Set by prepareAccount and cleared by stop; prepares and stops count those calls.
    bool running = false;
    bool preparing = false;
    int prepares = 0;
    int stops = 0;
    int refreshes = 0;
    VrelLinkRole linkRole = VrelLinkRole::vrel;
    QString listener;
    QString discovery;
    std::optional<QString> error;
    QList<VrelLinkPeer> rows;
    // Each sent message paired with its peer id, recorded only when the send does not throw.
    QList<std::pair<VrelV2PeerMessage, QString>> sent;
    // When set, sendSessionMessage throws a copy of this failure instead of recording the message.
    std::optional<VrelV2PeerFailure> sendFailure;
    // One account and device pair for each accountIdentityChanged call, in call order.
    QList<std::pair<std::optional<QString>, std::optional<QString>>> identities;

    bool isRunning() const override { return running; }
    bool preparingAccount() const override { return preparing; }
    QList<VrelLinkPeer> peers() const override { return rows; }
    VrelLinkRole role() const override { return linkRole; }
    QString deviceName() const override { return QStringLiteral("Test Mac"); }
    QString platformName() const override { return QStringLiteral("Linux"); }
    std::optional<QString> errorMessage() const override { return error; }
    QString listenerStatus() const override { return listener; }
    QString discoveryStatus() const override { return discovery; }
    // Reports the same role as role(), with no separate running value.
    VrelLinkRole runningRole() const override { return linkRole; }
    void setRole(VrelLinkRole role) override { linkRole = role; }
    void prepareAccount() override
    {
        ++prepares;
        running = true;
    }
    void stop() override
    {
        ++stops;
        running = false;
    }
    void refreshDiscovery() override { ++refreshes; }
    void accountIdentityChanged(const std::optional<QString>& account, const std::optional<QString>& device) override
    {
        identities.append({account, device});
    }
    void sendSessionMessage(const VrelV2PeerMessage& message, const QString& peerID) override
    {
        if (sendFailure)
            throw *sendFailure;
        sent.append({message, peerID});
    }
};

// How one request ended.
struct RequestOutcome {
    bool done = false;
    std::optional<VrelV2PeerMessage> reply;
    std::optional<VrelV2PeerFailure> failure;
    bool cancelled = false;
};

// Turns a request's end into flags: a reply, a VrelV2PeerFailure or a CancellationError. done is
// set after any of these. send reads done right after starting this, so a request that fails
// before suspending is already marked done.
inline QCoro::Task<void> trackRequest(QCoro::Task<VrelV2PeerMessage> task, std::shared_ptr<RequestOutcome> outcome)
{
    try {
        auto reply = co_await task;
        outcome->reply = std::move(reply);
    } catch (const VrelV2PeerFailure& failure) {
        outcome->failure = failure;
    } catch (const CancellationError&) {
        outcome->cancelled = true;
    }
    outcome->done = true;
}

inline VrelV2AccountSession makeSession(const QString& accountID, const QString& deviceID)
{
    VrelV2AccountSession session;
    session.accountID = accountID;
    session.deviceID = deviceID;
    // The token is "token-" followed by the first 8 characters of the device id.
    session.token = QStringLiteral("token-") + deviceID.left(8);
    session.expiresAt = kCoordinatorTestNow + 3600;
    session.appScope = QStringLiteral("kavrovrel");
    return session;
}

inline QString newID()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Lets queued follow-ups (session adoption, hook deliveries) run.
inline void drainEvents()
{
    // Three passes, so events posted while handling earlier ones also run, up to three levels
    // deep.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

class LinkCoordinatorFixture : public ::testing::Test {
protected:
    void makeCoordinator(KavroLinkCoordinator::Timing timing = {})
    {
        // The coordinator takes ownership of the fake. engine is a raw pointer that stays valid
        // only while this coordinator lives; calling again replaces both.
        auto fake = std::make_unique<FakeLinkEngine>();
        engine = fake.get();
        coordinator = std::make_unique<KavroLinkCoordinator>(*account, settings, std::move(fake), clock, timing);
        drainEvents();
    }
    void signIn(const QString& accountID)
    {
        session = makeSession(accountID, deviceID);
        // Publishing and then draining lets an existing coordinator adopt the session before the
        // test continues.
        account->publishSession(session);
        drainEvents();
    }
    void signOut()
    {
        account->publishSession(std::nullopt);
        drainEvents();
    }
    std::shared_ptr<RequestOutcome> send(const VrelV2PeerMessage& message, const QString& peer, double timeout = 30,
                                         CancellationToken cancellation = {})
    {
        auto outcome = std::make_shared<RequestOutcome>();
        // The returned task is not kept; the outcome object is the only record of how it ended.
        trackRequest(coordinator->sendRequest(message, peer, timeout, cancellation), outcome);
        return outcome;
    }
    VrelV2PeerMessage request(const QUuid& project = QUuid::createUuid(),
                              VrelV2PeerMessage::Kind kind = VrelV2PeerMessage::Kind::cameraState) const
    {
        // The controller is this device's id from the last signIn, so a request made before any
        // sign-in carries an empty session's id.
        return VrelV2PeerMessage::make(project, session.deviceID, kind);
    }
    static VrelV2PeerMessage okReply(const VrelV2PeerMessage& request)
    {
        // The lowercase "ok" is the outcome the coordinator treats as success.
        VrelV2PeerMessage reply = request.makeReply();
        reply.outcome = QStringLiteral("ok");
        return reply;
    }

    ManualClock clock{Date::fromTimeIntervalSince1970(double(kCoordinatorTestNow))};
    InMemorySecretStore secrets;
    InMemorySettingsStore settings;
    // Built from the clock and stores declared above; members initialise in declaration order, so
    // they must stay before it.
    std::unique_ptr<VrelV2Account> account = std::make_unique<VrelV2Account>(secrets, settings, clock);
    QString deviceID = newID();
    VrelV2AccountSession session;
    FakeLinkEngine* engine = nullptr;
    std::unique_ptr<KavroLinkCoordinator> coordinator;
};

} // namespace kavro::testing

namespace kavro {

// Sets state that the teleprompter side establishes when a controller claims
// this device.
class KavroLinkCoordinatorTestAccess {
public:
    static void setPromptOwner(KavroLinkCoordinator& coordinator, const QString& owner)
    {
        // Also gives the prompt a fresh project id, as a claim would.
        coordinator.m_promptOwner = owner;
        coordinator.m_promptProjectID = QUuid::createUuid();
    }
    static const std::optional<QUuid>& promptProjectID(const KavroLinkCoordinator& coordinator)
    {
        return coordinator.m_promptProjectID;
    }
    static void setSelectedPrompter(KavroLinkCoordinator& coordinator, const std::optional<QString>& peer)
    {
        coordinator.m_selectedPrompterID = peer;
    }
    static void setActiveProject(KavroLinkCoordinator& coordinator, const std::optional<QUuid>& projectID)
    {
        coordinator.m_activeProjectID = projectID;
    }
    // As a completed publication of the model's current script to `peer` leaves
    // it (a publication still running is dropped).
    static void markPublished(KavroLinkCoordinator& coordinator, const QString& peer, const QUuid& transfer,
                              const QString& digest)
    {
        // Cancels any running publication and fails pending requests as disconnected before
        // recording the sent script. This dereferences m_activeProjectID, so an active project
        // must be set first.
        coordinator.cancelPublishing();
        coordinator.failPending(VrelV2PeerFailure::disconnected());
        coordinator.m_sentScript = KavroLinkCoordinator::SentScript{
            peer, *coordinator.m_activeProjectID, coordinator.m_prompter->state().script, digest, transfer};
        coordinator.m_remotePromptReady = true;
    }
    // A send counts as scheduled while the stream timer is active, and its interval is the
    // scheduled delay.
    static bool sendScheduled(const KavroLinkCoordinator& coordinator) { return coordinator.m_streamTimer.isActive(); }
    static int scheduledDelayMs(const KavroLinkCoordinator& coordinator) { return coordinator.m_streamTimer.interval(); }
    static QUuid publishOperationID(const KavroLinkCoordinator& coordinator) { return coordinator.m_publishOperationID; }
    static bool publishAgain(const KavroLinkCoordinator& coordinator) { return coordinator.m_publishAgain; }
    static const std::optional<QUuid>& lastPromptStateID(const KavroLinkCoordinator& coordinator)
    {
        return coordinator.m_lastPromptStateID;
    }
};

} // namespace kavro
