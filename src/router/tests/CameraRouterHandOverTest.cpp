// The camera side's hand-over of an original: sent on the command's route,
// released only after the controller verified it, answered with the
// receipt; every failure of the wait leaves the capture saved and stores no
// reply.

#include "model/KavroCameraError.h"
#include "protocol/VrelV2PeerFailure.h"
#include "router/tests/RouterTestSupport.h"

namespace kavro::testing {
namespace {

using Kind = VrelV2PeerMessage::Kind;
using Verified = KavroRouterLinkEngine::VerifiedSentOriginal;

const QString kAccount = QStringLiteral("9F0E1D2C-3B4A-4596-8877-665544332211");
const QString kController = QStringLiteral("5D4C3B2A-1908-4776-A655-443322110099");
const QUuid kProject = QUuid::fromString(QStringLiteral("C0FFEE00-1234-4ABC-8DEF-0123456789AB"));
const QUuid kCapture = QUuid::fromString(QStringLiteral("8B1E4F2A-0C3D-4E5F-9A1B-2C3D4E5F6A7B"));
// The account that SetUp signs into; the verification test signs it in again for each case because
// one case signs out during the wait.
const QString kDigest = QString(64, QLatin1Char('b'));
// The receipt's size; the "another size" case confirms kBytes + 1 so that only this field differs.
constexpr qint64 kBytes = 4096;

// Each test starts with the router in the camera role, claimed by kController, with one capture
// saved and pending in the fake service, so an original request can be answered at once.
class CameraRouterHandOver : public RouterFixture {
protected:
    void SetUp() override
    {
        RouterFixture::SetUp();
        signIn(kAccount);
        coordinator->setRole(KavroDeviceRole::camera);
        runTask(router->activate());
        // The fake engine reports a session for kController, and the peer row below makes it
        // connected and account-verified; a case that removes this session gets no reply at all.
        linkEngine.sessions = {{kController, {true, true, nullptr}}};
        VrelLinkPeer peer;
        peer.id = kController;
        peer.isConnected = true;
        peer.isAccountVerified = true;
        linkEngine.rows = {peer};
        // Answers sent over USB (wired = true) go to kController too.
        wire.peer = kController;
        // value(0) returns a default message when nothing was sent, so a missing claim reply fails
        // the assertion instead of indexing past the end.
        ASSERT_EQ(handle(message(Kind::claimCamera)).value(0).outcome, QStringLiteral("ok"));
        // The archive is copied, given kCapture's owner record (project and controller, the last
        // two fields empty), put back through test access and then saved to disk.
        KavroCameraCaptureArchive archive = *router->captureArchive();
        archive.captures.insert(kCapture, {kProject, kController, std::nullopt, std::nullopt});
        access().setArchive(archive);
        router->saveCaptureArchive();
        // The fake service holds the receipt and a pending capture that matches kCapture;
        // statusText is what the router's status must show after a successful hand-over.
        service.receipts.insert(kCapture, receipt());
        service.pendingCapture = kCapture;
        service.pendingProject = kProject;
        service.statusText = QStringLiteral("Original saved in its project.");
        // Drops what setup wrote, so each test sees only its own journal entries.
        journal.clear();
    }

    // Carries a local path: the file is sent from it, but an "ok" reply must carry the receipt
    // with localURL removed.
    static VrelV2OriginalReceipt receipt()
    {
        VrelV2OriginalReceipt r;
        r.captureID = kCapture;
        r.sourceDeviceID = QStringLiteral("camera-device");
        r.sourceObjectID = QStringLiteral("take.mov");
        r.bytes = kBytes;
        r.localURL = QStringLiteral("/originals/take.mov");
        r.sha256 = kDigest;
        return r;
    }
    static VrelV2PeerMessage message(Kind kind, std::optional<QUuid> capture = std::nullopt)
    {
        VrelV2PeerMessage m = VrelV2PeerMessage::make(kProject, kController, kind);
        m.captureID = capture;
        return m;
    }
    static VrelV2PeerMessage originalRequest()
    {
        // Each call gets a fresh transferID, so each request is a new transfer; the replay test
        // reuses one message to get the stored reply.
        VrelV2PeerMessage m = message(Kind::originalRequest, kCapture);
        m.transferID = QUuid::createUuid();
        return m;
    }
    QList<VrelV2PeerMessage> handle(const VrelV2PeerMessage& request, bool wired = false)
    {
        // Sent-list sizes are taken before the call, and only entries appended after it are read,
        // from both the nearby and the USB route; an empty list means no reply left.
        const qsizetype nearby = linkEngine.sent.size();
        const qsizetype usb = wire.sent.size();
        runTask(router->handleCameraCommand(request, kController, wired));
        QList<VrelV2PeerMessage> answers;
        for (qsizetype i = nearby; i < linkEngine.sent.size(); ++i)
            answers.append(linkEngine.sent[i].second);
        for (qsizetype i = usb; i < wire.sent.size(); ++i)
            answers.append(wire.sent[i]);
        return answers;
    }
    VrelV2PeerMessage answer(const VrelV2PeerMessage& request, bool wired = false)
    {
        // Exactly one answer is expected; value(0) yields a default message if there was none.
        const QList<VrelV2PeerMessage> answers = handle(request, wired);
        EXPECT_EQ(answers.size(), 1);
        return answers.value(0);
    }
    // The receiving peer confirms `verified` for every transfer it is sent.
    void confirmWith(Verified verified)
    {
        // Replaces any earlier onSendOriginal hook; the confirmation is keyed by the transfer ID
        // the router actually sent.
        linkEngine.onSendOriginal = [this, verified](const FakeRouterLinkEngine::SentOriginal& sent) {
            linkEngine.confirmations.insert(sent.transferID, verified);
        };
    }
};

TEST_F(CameraRouterHandOver, NearbyWaitEndsOnlyOnTheControllersVerification)
{
    // Matches the receipt in device, size and digest; every mismatch case changes one of the
    // three.
    const Verified good{kController, kBytes, kDigest};
    struct Case {
        const char* name;
        // Arranges the peer and the clock; run before the request.
        std::function<void()> arrange;
        // "ok", the failure's detail, or empty: no reply can reach the controller.
        QString outcome;
        // Looks at the confirmation (each look reads it twice when found).
        std::optional<int> reads = std::nullopt;
        // The router's error when no reply can reach the controller.
        std::optional<QString> error = std::nullopt;
    };
    // An empty outcome means no reply can reach the controller; the hour case advances the clock
    // 1800 s before each read, so the second read passes 3600 s and the wait ends as a timeout.
    const QList<Case> cases = {
        {"verification present at the first look, no sleep", [&] { confirmWith(good); }, "ok", 2},
        {"verification arriving late",
         [&] {
             // The confirmation appears only after four reads have been counted, so the router
             // must keep polling; five reads are expected in all.
             linkEngine.beforeVerificationRead = [&] {
                 if (linkEngine.verificationReads == 4)
                     linkEngine.confirmations.insert(linkEngine.sentOriginals.last().transferID, good);
             };
         },
         "ok", 5},
        {"verification by another device", [&] { confirmWith({QStringLiteral("someone-else"), kBytes, kDigest}); },
         VrelV2PeerFailure::identity().message()},
        {"verification of another size", [&] { confirmWith({kController, kBytes + 1, kDigest}); },
         VrelV2PeerFailure::identity().message()},
        {"verification of another digest", [&] { confirmWith({kController, kBytes, QString(64, QLatin1Char('c'))}); },
         VrelV2PeerFailure::identity().message()},
        {"receipt without a digest",
         [&] {
             // Neither side has a digest: the empty confirmation still counts as no match and is
             // refused as identity.
             VrelV2OriginalReceipt bare = receipt();
             bare.sha256.reset();
             service.receipts.insert(kCapture, bare);
             confirmWith({kController, kBytes, QString()});
         },
         VrelV2PeerFailure::identity().message()},
        {"verification gone at the second read",
         [&] {
             // Present at the first read and gone before the second: the two reads of a found look
             // must agree, or the hand-over is refused.
             confirmWith(good);
             linkEngine.beforeVerificationRead = [&] {
                 if (linkEngine.verificationReads == 2)
                     linkEngine.confirmations.clear();
             };
         },
         VrelV2PeerFailure::identity().message()},
        {"transfer that could not start: first look, no sleep",
         [&] {
             // The send fails before the wait: the reply carries the engine's own text, and the
             // confirmation is read once.
             linkEngine.transferError =
                 QStringLiteral("Connect an updated device and finish any active transfer or test first.");
         },
         "Connect an updated device and finish any active transfer or test first.", 1},
        {"file that no longer has its receipt's digest: refused as another file, before the engine's error",
         [&] {
             // The transfer is marked unmatched and also gets an engine error; the expected
             // identity refusal shows that the unmatched check wins over that text.
             linkEngine.onSendOriginal = [&](const auto& sent) {
                 linkEngine.unmatched.insert(sent.transferID);
                 linkEngine.transferError =
                     QStringLiteral("The source changed during transfer. Wait for recording to finish and try again.");
             };
         },
         VrelV2PeerFailure::identity().message(), 1},
        {"offer declined by the controller that gave the Next up: the wait ends at once",
         [&] {
             // The decline arrives before the second read; the reply wraps its reason in "Not
             // sent: … Your original is retained."
             linkEngine.beforeVerificationRead = [&] {
                 if (linkEngine.verificationReads == 2)
                     linkEngine.declined.insert(linkEngine.sentOriginals.last().transferID,
                                                QStringLiteral("Receiver is no longer waiting for this original"));
             };
         },
         "Not sent: Receiver is no longer waiting for this original. Your original is retained.", 2},
        {"no verification within the hour",
         [&] { linkEngine.beforeVerificationRead = [&] { clock.advance(1800); }; },
         VrelV2PeerFailure::timeout().message(), 2},
        {"signed out during the wait",
         [&] {
             // Signed out mid-wait, a reply still leaves, naming the peer as unverified.
             linkEngine.beforeVerificationRead = [&] {
                 if (linkEngine.verificationReads == 2)
                     account->publishSession(std::nullopt);
             };
         },
         VrelV2PeerFailure::unverifiedPeer().message()},
        {"the controller's session gone during the wait",
         [&] {
             // Without the session no reply can leave, and the router's error falls back to the
             // disconnected text.
             linkEngine.beforeVerificationRead = [&] {
                 if (linkEngine.verificationReads == 2)
                     linkEngine.sessions.remove(kController);
             };
         },
         QString()},
        {"the controller cancelled the offer it gave up: its cancel ended the session, the engine's text says why",
         [&] {
             // The session ends as well, so there is no reply, but the router's error takes the
             // engine's text instead of the disconnected one.
             linkEngine.beforeVerificationRead = [&] {
                 if (linkEngine.verificationReads == 2) {
                     linkEngine.transferError =
                         QStringLiteral("The other device cancelled. The camera original is retained.");
                     linkEngine.sessions.remove(kController);
                 }
             };
         },
         QString(), std::nullopt, QStringLiteral("The other device cancelled. The camera original is retained.")},
        {"cancelled during the wait",
         [&] {
             // Cancelling the router's commands mid-wait becomes the reply's detail.
             linkEngine.beforeVerificationRead = [&] {
                 if (linkEngine.verificationReads == 2)
                     access().cancelCommands();
             };
         },
         CancellationError().message()},
    };
    // A snapshot of SetUp's sessions, restored for each case because some cases remove the
    // controller's session.
    const auto sessions = linkEngine.sessions;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Signing in and activating again undo an earlier case's sign-out.
        signIn(kAccount);
        runTask(router->activate());
        linkEngine.sessions = sessions;
        // Every hook, counter and fault a case may set is cleared, so no arrangement leaks into
        // the next case.
        linkEngine.confirmations.clear();
        linkEngine.verificationReads = 0;
        linkEngine.onSendOriginal = {};
        linkEngine.beforeVerificationRead = {};
        linkEngine.transferError.reset();
        linkEngine.unmatched.clear();
        linkEngine.declined.clear();
        // Restores the digest that the bare-receipt case removed, and the pending capture;
        // released is emptied so each case checks only its own release.
        service.receipts.insert(kCapture, receipt());
        service.pendingCapture = kCapture;
        service.released.clear();
        c.arrange();

        const VrelV2PeerMessage request = originalRequest();
        if (c.outcome.isEmpty()) {
            // The wait ends at once instead of holding the camera busy for
            // the hour; the capture stays for the controller's next Next.
            EXPECT_TRUE(handle(request).isEmpty());
            EXPECT_FALSE(router->dispatching());
            EXPECT_TRUE(service.released.isEmpty());
            // The wait stopped at the read where the session vanished; it did not keep polling.
            EXPECT_EQ(linkEngine.verificationReads, 2);
            // Only the case with the engine's text sets error; the others expect the disconnected
            // text.
            EXPECT_EQ(router->error(), c.error.value_or(VrelV2PeerFailure::disconnected().message()));
            continue;
        }
        const VrelV2PeerMessage reply = answer(request);
        // The file sent is the receipt's local path, to kController, under the request's own
        // transfer ID.
        ASSERT_EQ(linkEngine.sentOriginals.last().path, QStringLiteral("/originals/take.mov"));
        EXPECT_EQ(linkEngine.sentOriginals.last().peerID, kController);
        EXPECT_EQ(linkEngine.sentOriginals.last().transferID, *request.transferID);
        EXPECT_FALSE(router->dispatching());
        // Cases that leave reads unset skip this count.
        if (c.reads) {
            EXPECT_EQ(linkEngine.verificationReads, *c.reads);
        }
        if (c.outcome == QStringLiteral("ok")) {
            EXPECT_EQ(reply.outcome, QStringLiteral("ok")) << reply.detail.value_or(QString()).toStdString();
            ASSERT_TRUE(reply.receipt);
            EXPECT_EQ(reply.receipt->sha256, kDigest);
            EXPECT_EQ(reply.receipt->localURL, std::nullopt);
            EXPECT_EQ(reply.captureFinalized, std::nullopt);
            EXPECT_EQ(reply.recording, std::nullopt);
            // Released once, for the capture's project.
            EXPECT_EQ(service.released, QList<QUuid>{kProject});
            EXPECT_EQ(router->status(), QStringLiteral("Original saved in its project."));
            // The "ok" reply is kept in the lease under the request's ID; the retransmission in
            // the next test is answered from it.
            EXPECT_TRUE(router->lease()->replies.contains(request.id));
        } else {
            EXPECT_EQ(reply.outcome, QStringLiteral("error"));
            EXPECT_EQ(reply.detail, c.outcome);
            EXPECT_EQ(reply.receipt, std::nullopt);
            EXPECT_TRUE(service.released.isEmpty()) << "the capture stays saved";
            // Checked only when a lease exists; a failed hand-over must store no reply.
            if (router->lease()) {
                EXPECT_FALSE(router->lease()->replies.contains(request.id));
            }
        }
    }
}

TEST_F(CameraRouterHandOver, ReleaseOnlyOfThatCaptureAndBeforeTheAnswer)
{
    // Every transfer in this test is confirmed with a matching verification.
    confirmWith({kController, kBytes, kDigest});

    // Another pending capture, or none: answered with the receipt, nothing released.
    for (const std::optional<QUuid>& pending : {std::optional<QUuid>(QUuid::createUuid()), std::optional<QUuid>()}) {
        service.pendingCapture = pending;
        const VrelV2PeerMessage reply = answer(originalRequest());
        EXPECT_EQ(reply.outcome, QStringLiteral("ok"));
        EXPECT_TRUE(reply.receipt);
        EXPECT_TRUE(service.released.isEmpty());
    }

    // A release that throws: "error" without a receipt, the capture kept.
    service.pendingCapture = kCapture;
    // The release throws identity: the reply is an error and the capture stays pending.
    service.releaseFailure = VrelV2PeerFailure::identity();
    const VrelV2PeerMessage refused = answer(originalRequest());
    EXPECT_EQ(refused.outcome, QStringLiteral("error"));
    EXPECT_EQ(refused.receipt, std::nullopt);
    EXPECT_EQ(service.pendingCapture, kCapture);
    EXPECT_FALSE(router->dispatching());
    service.releaseFailure.reset();

    // The "ok" reply cannot leave: the capture stays released; a
    // retransmission gets the stored reply and no file is sent again.
    const VrelV2PeerMessage request = originalRequest();
    // The file is confirmed, but every later message send fails, so the "ok" answer never leaves.
    linkEngine.onSendOriginal = [this](const FakeRouterLinkEngine::SentOriginal& sent) {
        linkEngine.confirmations.insert(sent.transferID, {kController, kBytes, kDigest});
        linkEngine.sendFailure = VrelV2PeerFailure::unverifiedPeer();
    };
    const qsizetype sends = linkEngine.sentOriginals.size();
    // No answer left, yet the release already happened: the release comes before the answer.
    EXPECT_TRUE(handle(request).isEmpty());
    EXPECT_EQ(service.released, QList<QUuid>{kProject});
    linkEngine.sendFailure.reset();
    // The same request, with the same ID and transfer ID: it gets the stored reply.
    const VrelV2PeerMessage replayed = answer(request);
    EXPECT_EQ(replayed.outcome, QStringLiteral("ok"));
    EXPECT_TRUE(replayed.receipt);
    // Only the failed attempt sent a file; the replay sent none.
    EXPECT_EQ(linkEngine.sentOriginals.size(), sends + 1);
}

TEST_F(CameraRouterHandOver, UsbSendReturnsOnlyOnceAcknowledged)
{
    // Over USB the wire's send returns only after its acknowledgement, so no confirmation hook is
    // needed.
    const VrelV2PeerMessage request = originalRequest();
    const VrelV2PeerMessage reply = answer(request, true);
    EXPECT_EQ(reply.outcome, QStringLiteral("ok"));
    ASSERT_EQ(wire.sentOriginals.size(), 1);
    // The wire gets the whole receipt, local path included.
    EXPECT_EQ(wire.sentOriginals[0].receipt, receipt());
    EXPECT_EQ(wire.sentOriginals[0].transferID, *request.transferID);
    EXPECT_EQ(wire.sentOriginals[0].captureID, kCapture);
    EXPECT_TRUE(linkEngine.sentOriginals.isEmpty());
    EXPECT_EQ(service.released, QList<QUuid>{kProject});

    // The acknowledgement refused: "error" with its text, nothing released.
    service.released.clear();
    service.pendingCapture = kCapture;
    // The wire's send fails with this error; its message becomes the reply's detail.
    wire.originalFailure =
        std::make_exception_ptr(KavroCameraError::message(QStringLiteral("Original verification failed.")));
    const VrelV2PeerMessage refused = answer(originalRequest(), true);
    EXPECT_EQ(refused.outcome, QStringLiteral("error"));
    EXPECT_EQ(refused.detail, QStringLiteral("Original verification failed."));
    EXPECT_TRUE(service.released.isEmpty());

    // The send carries the router's cancellation: it ends when the router goes.
    const CancellationToken token = wire.sentOriginals.last().cancellation;
    EXPECT_FALSE(token.isCancelled());
    // Destroying the router cancels its sends.
    router.reset();
    EXPECT_TRUE(token.isCancelled());
}

} // namespace
} // namespace kavro::testing
