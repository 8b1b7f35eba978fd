// Hello and Proof, the frame dispatcher, requests and previews, against a
// simulated companion camera.
#include "testing/CredentialMinter.h"
#include "testing/SimulatedWiredCamera.h"
#include "usblink/tests/WiredLinkTestSupport.h"

#include "protocol/JPEGPreviewPacket.h"
#include "protocol/VrelV2PeerFailure.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace kavro::testing {
namespace {

// Expected failure text for identity refusals; expectEndedWith compares it after the "USB
// verification failed: " prefix.
const QString kIdentity = VrelV2PeerFailure::identity().message();
// Expected failure text when the dispatcher's own guard refuses a frame, as with control or
// fileAck frames before authentication or a link that is not running for the signed-in account.
const QString kUnverified = VrelV2PeerFailure::unverifiedPeer().message();
// Status shown once both Hello and Proof are accepted on the usbmux route; the USB network route
// reports a different prefix with the same name.
const QString kConnected = QStringLiteral("USB connected · Test iPhone");

// A JSON object padded with trailing spaces to exactly `size` bytes.
QByteArray padded(const QByteArray& json, qsizetype size)
{
    // The size must be at least json.size(). For example, a 300-byte object padded to 65,536 gets
    // 65,236 spaces, and trailing whitespace still parses as the same object.
    return json + QByteArray(size - json.size(), ' ');
}

// Puts a "pad" string member first so that the payload is exactly `size` bytes and still parses.
// For example, {"a":1} at size 20 gives an 8-byte head, a tail of `",` plus `"a":1}` (8 bytes),
// and 4 'p's: {"pad":"pppp","a":1}.
QByteArray withExtraKey(const QByteArray& json, qsizetype size)
{
    // {"pad":"…", + the rest of the object
    const QByteArray head = "{\"pad\":\"";
    // mid(1) drops the object's opening brace, so the original members follow the pad member after
    // the comma.
    const QByteArray tail = "\"," + json.mid(1);
    return head + QByteArray(size - head.size() - tail.size(), 'p') + tail;
}

class WiredLinkAuth : public WiredLinkTest {
protected:
    // Every test in this fixture starts with a running, sandboxed link that has no connection,
    // plus a camera for the signed-in account.
    void SetUp() override
    {
        WiredLinkTest::SetUp();
        // The camera shares the fixture's service, account and clock, so its credential is minted
        // for the same account and is judged against the same time.
        camera = std::make_unique<SimulatedWiredCamera>(service, session.accountID, clock);
        // Sandboxed without a hotspot: the link waits, and the tests hand it
        // connections themselves.
        KavroWiredCameraLink::Options o = options();
        // Sandboxed, the link never uses the usbmux daemon. connectCamera then hands it sockets
        // directly through finishUsbmuxAttempt.
        o.sandboxed = [] { return true; };
        makeLink(o);
        link->frameInterceptor = nullptr;
        start();
    }

    // A new connection: one end of a socket pair to the camera, the other
    // taken over as the usbmux route's socket.
    void connectCamera()
    {
        int ends[2];
        // A failed ASSERT here only returns from this helper, so the test carries on and fails
        // later at its waits.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        // Cleared so waitForStatus and expectEndedWith see only this connection's statuses.
        // Otherwise indexOf(kDisconnected) could find an earlier connection's entry.
        statuses.clear();
        // The camera takes its end before the link gets the other one, so it is ready to send its
        // Hello and read the link's frames.
        camera->adopt(ends[1]);
        // Passing the link's current generation makes the socket count as the result of its own
        // pending attempt.
        link->finishUsbmuxAttempt(ends[0], link->generation());
    }
    void authenticate()
    {
        connectCamera();
        // kConnected appears only after both sides have accepted each other's Hello and Proof, so
        // reaching it means the link is authenticated.
        ASSERT_TRUE(waitForStatus(kConnected)) << qPrintable(statuses.join(" | "));
    }
    // The connection ended with this failure's text.
    void expectEndedWith(const QString& reason)
    {
        // The failure status must come immediately before kDisconnected. at >= 1 guarantees there
        // is a status to inspect at at - 1.
        ASSERT_TRUE(waitForStatus(kDisconnected)) << qPrintable(statuses.join(" | "));
        const qsizetype at = statuses.indexOf(kDisconnected);
        ASSERT_GE(at, 1);
        EXPECT_TRUE(statuses[at - 1].startsWith("USB verification failed: ")) << qPrintable(statuses[at - 1]);
        // An empty reason accepts any failure text. The credential and Proof-content cases use
        // this because their exact wording is not pinned.
        if (!reason.isEmpty()) {
            EXPECT_EQ(statuses[at - 1], "USB verification failed: " + reason);
        }
        // After a refusal, no authentication, peer, remote Hello or remote credential may remain
        // from the connection.
        EXPECT_FALSE(link->isAuthenticated());
        EXPECT_FALSE(link->peer());
        EXPECT_FALSE(link->remoteHello());
        EXPECT_FALSE(link->remoteCredential());
    }
    // Each call gets a fresh UUID, so requests never share an id. The message names this
    // computer's device ID, not the camera's.
    VrelV2PeerMessage request(VrelV2PeerMessage::Kind kind = VrelV2PeerMessage::Kind::claimCamera)
    {
        return VrelV2PeerMessage::make(QUuid::createUuid(), session.deviceID, kind);
    }

    std::unique_ptr<SimulatedWiredCamera> camera;
};

// The same mutual proof is checked twice: once through the fake usbmux daemon and once through a
// loopback socket posing as USB Ethernet.
TEST_F(WiredLinkAuth, BothEndsProveTheSameAccountOnEachRoute)
{
    // The usbmux route through the fake daemon.
    {
        // Not sandboxed here, so the link takes the daemon route.
        KavroWiredCameraLink::Options o = options();
        makeLink(o);
        link->frameInterceptor = nullptr;
        // The daemon hands the camera's end over on connect. Its queued replies are served in
        // order: the device list first, then the connect result.
        daemon.setDeviceEnd(camera->deviceEnd());
        daemon.enqueue(FakeUsbmuxd::deviceList({ usbDevice(1) }));
        daemon.enqueue(FakeUsbmuxd::connectResult(0));
        start();
        ASSERT_TRUE(waitForStatus(kConnected)) << qPrintable(statuses.join(" | "));
        // The peer is built from the camera's device ID and the name in its Hello.
        EXPECT_EQ(link->peer(), (KavroWiredPeer { camera->deviceID(), "Test iPhone" }));
        // The camera sets computerVerified only when it accepts the link's Proof, so this checks
        // the other direction of the exchange.
        EXPECT_TRUE(spinUntil([&] { return camera->computerVerified; })) << "the camera accepted our Proof";
        EXPECT_TRUE(link->supportsH264Preview());
        EXPECT_EQ(link->remoteCredential()->deviceID, camera->deviceID());
    }
    // The USB network route over loopback posing as USB Ethernet.
    {
        // A plain listener: the camera takes the accepted socket before
        // anything has read from it.
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // Port 0 from the zeroed address lets the kernel choose a free port. getsockname reads it
        // back for devicePort.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        // Loopback is registered as a USB Ethernet interface and published as an available path,
        // so the link's network route targets 127.0.0.1.
        interfaces->addUsbEthernet(QStringLiteral("lo"), QStringLiteral("127.0.0.1"));
        paths->available = { { QStringLiteral("lo"), NetworkInterfaceType::ethernet } };
        KavroWiredCameraLink::Options o = options();
        o.sandboxed = [] { return true; };
        o.devicePort = ntohs(address.sin_port);
        makeLink(o);
        link->frameInterceptor = nullptr;
        start();
        paths->publish(paths->available);
        int accepted = -1;
        // spinUntil asks once more after the loop: keep what was accepted.
        ASSERT_TRUE(spinUntil([&] {
            if (accepted < 0)
                accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            return accepted >= 0;
        }));
        ::close(listener);
        // Only the accepted socket is handed to the camera; the listener is already closed.
        camera->adopt(accepted);
        ASSERT_TRUE(waitForStatus("USB network connected · Test iPhone")) << qPrintable(statuses.join(" | "));
        EXPECT_TRUE(spinUntil([&] { return camera->computerVerified; }));
    }
}

TEST_F(WiredLinkAuth, HelloAndProofAreCheckedInOrderAndWithinTheirLimits)
{
    // A second account, used to mint a credential that is valid in every way but its account.
    const VrelV2AccountSession other = sessionFor(QStringLiteral("0A1B2C3D-0000-4000-8000-00000000000B"));
    struct Case {
        const char* name;
        std::function<void(SimulatedWiredCamera&)> setUp;
        std::optional<QString> failure; // none: accepted
    };
    // Builds a setUp that replaces the Hello's capabilities with `count` strings of `length` 'c's.
    // For example, (16, 100) gives 16 strings of 100 bytes, both at their limits, while (17, 1)
    // has one string too many.
    const auto capabilities = [](int count, int length) {
        return [count, length](SimulatedWiredCamera& c) {
            c.editHello = [count, length](KavroWiredCameraLink::Hello& h) {
                h.capabilities = QList<QString>(count, QString(length, QLatin1Char('c')));
            };
        };
    };
    // Each pair sits on both sides of a limit: a 32-byte nonce, a 200-byte name (100 × U+00E9, two
    // UTF-8 bytes each), 16 capabilities of up to 100 bytes, a 16,384-byte Hello and a 512-byte
    // Proof. A QString() failure accepts any failure text.
    const QList<Case> cases = {
        { "as sent", [](SimulatedWiredCamera&) {}, std::nullopt },
        { "a Proof before the Hello",
            [](SimulatedWiredCamera& c) {
                // The camera sends no Hello and has no Hello edit, so the loop below sends its
                // Proof by hand.
                c.sendsHello = false;
                c.editHello = nullptr;
            },
            kIdentity },
        { "nonce of 31 bytes", [](SimulatedWiredCamera& c) { c.editHello = [](auto& h) { h.nonce.chop(1); }; }, kIdentity },
        { "nonce of 33 bytes", [](SimulatedWiredCamera& c) { c.editHello = [](auto& h) { h.nonce += 'x'; }; }, kIdentity },
        { "name of 200 bytes", [](SimulatedWiredCamera& c) { c.editHello = [](auto& h) { h.name = QString(100, QChar(0xE9)); }; },
            std::nullopt },
        { "name of 201 bytes",
            [](SimulatedWiredCamera& c) { c.editHello = [](auto& h) { h.name = QString(100, QChar(0xE9)) + "x"; }; },
            kIdentity },
        { "16 capabilities of 100 bytes", capabilities(16, 100), std::nullopt },
        { "17 capabilities", capabilities(17, 1), kIdentity },
        { "a capability of 101 bytes", capabilities(1, 101), kIdentity },
        { "Hello of 16,384 bytes",
            [](SimulatedWiredCamera& c) { c.editHelloPayload = [](QByteArray p) { return withExtraKey(p, 16'384); }; },
            std::nullopt },
        { "Hello of 16,385 bytes",
            [](SimulatedWiredCamera& c) { c.editHelloPayload = [](QByteArray p) { return withExtraKey(p, 16'385); }; },
            kIdentity },
        { "Proof of 512 bytes",
            [](SimulatedWiredCamera& c) { c.editProofPayload = [](QByteArray p) { return withExtraKey(p, 512); }; },
            std::nullopt },
        { "Proof of 513 bytes",
            [](SimulatedWiredCamera& c) { c.editProofPayload = [](QByteArray p) { return withExtraKey(p, 513); }; },
            kIdentity },
        { "this computer's own credential",
            [this](SimulatedWiredCamera& c) {
                // Echoing the link's own Hello credential back must be refused, even though it
                // belongs to the same account.
                const QString own = link->hello()->credential;
                c.editHello = [own](auto& h) { h.credential = own; };
            },
            kIdentity },
        { "another account's credential",
            [&](SimulatedWiredCamera& c) {
                // The credential comes from the same service with the camera's own device ID and
                // key, so only the account differs.
                const QString foreign = service.minter().mint(CredentialMinter::validClaims(other.accountID,
                    c.deviceID(), c.key().publicKey(), qint64(clock.now().timeIntervalSince1970())));
                c.editHello = [foreign](auto& h) { h.credential = foreign; };
            },
            QString() },
        { "an expired credential",
            [&](SimulatedWiredCamera& c) {
                // Issued 7,200 s ago with exp 60 s in the past, so the credential fails only on
                // expiry.
                auto claims = CredentialMinter::validClaims(session.accountID, c.deviceID(), c.key().publicKey(),
                    qint64(clock.now().timeIntervalSince1970()) - 7200);
                claims.exp = qint64(clock.now().timeIntervalSince1970()) - 60;
                const QString expired = service.minter().mint(claims);
                c.editHello = [expired](auto& h) { h.credential = expired; };
            },
            QString() },
        { "sender and receiver swapped",
            [](SimulatedWiredCamera& c) { c.editProof = [](QString& s, QString& r, auto&, auto&) { std::swap(s, r); }; },
            QString() },
        { "nonces swapped",
            [](SimulatedWiredCamera& c) { c.editProof = [](auto&, auto&, QByteArray& s, QByteArray& r) { std::swap(s, r); }; },
            QString() },
    };
    // The link stays the same across cases; each accepted case closes the camera and waits for
    // kDisconnected before the next one connects.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh camera per case keeps one case's edits and flags out of the next.
        camera = std::make_unique<SimulatedWiredCamera>(service, session.accountID, clock);
        c.setUp(*camera);
        if (!camera->sendsHello) {
            // The Proof goes out first, as a camera that skips its Hello would.
            connectCamera();
            // Sent right after connecting, with no Hello from the camera, so the link receives a
            // Proof while it still expects a Hello.
            camera->send(CamLinkFrameType::pairResponse, JsonWriter::encode(KavroWiredCameraLink::Proof { QByteArray(64, 1) }));
        } else {
            connectCamera();
        }
        if (!c.failure) {
            ASSERT_TRUE(spinUntil([&] { return link->isAuthenticated(); })) << qPrintable(statuses.join(" | "));
            // The status carries the camera's Hello name. For the 200-byte case, that is the 100
            // accented characters.
            EXPECT_EQ(link->status(), "USB connected · " + camera->hello().name);
            camera->close();
            ASSERT_TRUE(waitForStatus(kDisconnected));
        } else {
            expectEndedWith(*c.failure);
        }
    }
}

TEST_F(WiredLinkAuth, SecondHelloAndLateProofEndTheConnection)
{
    connectCamera();
    // A repeated Hello ends the connection even though it is identical to the first.
    camera->send(CamLinkFrameType::pairHello, JsonWriter::encode(camera->hello())); // the same Hello again
    expectEndedWith(kIdentity);

    // Reconnects the same camera on a new socket pair; connectCamera clears statuses, so the
    // earlier disconnect does not count.
    authenticate();
    // A Proof after authentication is no longer expected, so it ends the connection.
    camera->send(CamLinkFrameType::pairResponse, JsonWriter::encode(KavroWiredCameraLink::Proof { QByteArray(64, 1) }));
    expectEndedWith(kIdentity);
}

TEST_F(WiredLinkAuth, DispatcherRefusesWhatTheStateDoesNotAllow)
{
    // fromCamera carries the camera's device ID as controllerID, so it reads as coming from the
    // authenticated peer. request() by itself carries this computer's device ID.
    const VrelV2PeerMessage fromCamera = [&] {
        VrelV2PeerMessage m = request();
        m.controllerID = camera->deviceID();
        return m;
    }();
    struct Case {
        const char* name;
        bool authenticated;
        CamLinkFrameType type;
        QByteArray payload;
        std::optional<QString> failure; // none: consumed
    };
    // Before authentication, control and fileAck are refused by the dispatcher guard (kUnverified)
    // and the other types by identity. Afterwards, control is limited to 65,536 bytes, and a
    // control frame under this computer's identifier, an unlisted type, a malformed preview or an
    // orphan chunk is refused.
    const QList<Case> cases = {
        { "control before authentication", false, CamLinkFrameType::control, fromCamera.encode(), kUnverified },
        { "fileAck before authentication", false, CamLinkFrameType::fileAck, "{}", kUnverified },
        { "video before authentication", false, CamLinkFrameType::video, "x", kIdentity },
        { "fileMeta before authentication", false, CamLinkFrameType::fileMeta, "{}", kIdentity },
        { "h264Preview before authentication", false, CamLinkFrameType::h264Preview, "x", kIdentity },
        { "teleprompter before authentication", false, CamLinkFrameType::teleprompter, "", kIdentity },
        { "control of 65,536 bytes", true, CamLinkFrameType::control, padded(fromCamera.encode(), 65'536), std::nullopt },
        { "control of 65,537 bytes", true, CamLinkFrameType::control, padded(fromCamera.encode(), 65'537), kUnverified },
        { "control from another sender", true, CamLinkFrameType::control, request().encode(), kIdentity },
        { "an unlisted type", true, CamLinkFrameType::deviceHello, "{}", kIdentity },
        { "a malformed JPEG preview", true, CamLinkFrameType::video, QByteArray(40, 'x'), kIdentity },
        { "a chunk with no original", true, CamLinkFrameType::fileChunk, "x", kIdentity },
    };
    QList<VrelV2PeerMessage> packets;
    // Records every message the dispatcher hands on, so consumed cases can check that it arrived
    // with its id.
    link->onPacket = [&packets](VrelV2PeerMessage message, QString) -> QCoro::Task<void> {
        packets.append(message);
        co_return;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With no Hello from the camera, unauthenticated cases stay in the verifying state while
        // their frame arrives.
        camera->sendsHello = c.authenticated;
        if (c.authenticated) {
            authenticate();
        } else {
            connectCamera();
            // Waiting for kVerifying makes sure the link holds the connection before the frame is
            // sent.
            ASSERT_TRUE(waitForStatus(kVerifying));
        }
        packets.clear();
        camera->send(c.type, c.payload);
        if (c.failure) {
            expectEndedWith(*c.failure);
        } else {
            // The 65,536-byte padded message arrives with fromCamera's id, showing the trailing
            // spaces do not change the parse.
            ASSERT_TRUE(spinUntil([&] { return !packets.isEmpty(); }, 3s)) << qPrintable(statuses.join(" | "));
            EXPECT_EQ(packets.first().id, fromCamera.id);
            EXPECT_EQ(link->status(), kConnected);
            // Closing and waiting for kDisconnected leaves the link free for the next case's
            // connection.
            camera->close();
            ASSERT_TRUE(waitForStatus(kDisconnected));
        }
    }

}

TEST_F(WiredLinkAuth, LinkThatIsNotRunningForTheSignedInAccountTakesNothing)
{
    // The dispatcher's own guard refuses first (unverifiedPeer); the Hello
    // step would refuse too, but with identity.
    const struct {
        const char* name;
        std::function<void()> leave;
    } cases[] = {
        { "stopped", [&] { link->stop(); } },
        { "signed out unnoticed",
            [&] {
                // The link would follow a published change; this one slipped by.
                const QSignalBlocker quiet(account.get());
                account->publishSession(std::nullopt);
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connectCamera();
        ASSERT_TRUE(waitForStatus(kVerifying));
        c.leave();
        statuses.clear();
        // Bytes are fed to handleBytes directly rather than through the socket, so the refusal's
        // statuses exist when the next line reads them.
        link->handleBytes(CamLinkFrame::encode(CamLinkFrameType::pairHello, JsonWriter::encode(camera->hello())));
        // Exactly two statuses: the dispatcher's refusal, then the disconnect. A Hello-step
        // refusal would show kIdentity instead.
        EXPECT_EQ(statuses.join(" | "), "USB verification failed: " + kUnverified + " | " + kDisconnected);
        EXPECT_FALSE(link->remoteHello());
        link->stop();
        // The session is written back to the secrets store and published again before start, so
        // the next case begins running for the signed-in account.
        secrets.write(keychain(), QStringLiteral("session"), JsonWriter::encode(session));
        account->publishSession(session);
        start();
    }
}

TEST_F(WiredLinkAuth, OwnPreviewNoticeIsTheOnlyMessageUnderThisComputersIdentifier)
{
    QList<VrelV2PeerMessage> packets;
    link->onPacket = [&packets](VrelV2PeerMessage message, QString) -> QCoro::Task<void> {
        packets.append(message);
        co_return;
    };
    authenticate();
    // A preview notice from request() carries this computer's identifier; with only a detail, it
    // is accepted and delivered.
    VrelV2PeerMessage notice = request(VrelV2PeerMessage::Kind::cameraPreview);
    notice.previewDetail = QStringLiteral("Preview paused.");
    camera->sendControl(notice);
    ASSERT_TRUE(spinUntil([&] { return packets.size() == 1; }));

    // The same kind under this computer's identifier, now with previewEnabled set and a new id, is
    // no longer the allowed notice and ends the connection.
    notice.id = QUuid::createUuid();
    notice.previewEnabled = true;
    camera->sendControl(notice);
    expectEndedWith(kIdentity);
}

TEST_F(WiredLinkAuth, RequestsEndExactlyOnce)
{
    // Runs a request with `timeout` seconds and gives up to 10 s for it to finish. It returns
    // either the reply or the thrown error's message.
    const auto outcome = [&](double timeout) -> std::pair<std::optional<VrelV2PeerMessage>, QString> {
        try {
            return { runTask(link->request(request(), timeout), 10s), QString() };
        } catch (const Error& error) {
            return { std::nullopt, error.message() };
        }
    };
    // Not authenticated: at once, without waiting.
    EXPECT_EQ(outcome(60).second, VrelV2PeerFailure::disconnected().message());
    // send fails synchronously by throwing rather than returning a task.
    EXPECT_THROW(link->send(request()), VrelV2PeerFailure);

    authenticate();
    auto ok = outcome(5);
    ASSERT_TRUE(ok.first) << qPrintable(ok.second);
    EXPECT_EQ(ok.first->outcome, "ok");

    // An error answer without detail gives the generic rejection text; once errorDetail is set,
    // that text becomes the failure message.
    camera->answer = SimulatedWiredCamera::Answer::error;
    EXPECT_EQ(outcome(5).second, "USB camera rejected the action.");
    camera->errorDetail = QStringLiteral("The camera is busy.");
    EXPECT_EQ(outcome(5).second, "The camera is busy.");

    camera->answer = SimulatedWiredCamera::Answer::never;
    // A 0.1 s timeout with no answer fails with timeout and leaves no pending entry behind.
    EXPECT_EQ(outcome(0.1).second, VrelV2PeerFailure::timeout().message());
    EXPECT_EQ(link->pendingCount(), 0);

    // A reply after the time-out no longer matches a request: it is judged
    // as a message from the camera under this computer's identifier.
    camera->answer = SimulatedWiredCamera::Answer::late;
    // The camera answers after 300 ms, after the 0.1 s timeout. The stray reply then counts as an
    // unsolicited message under this computer's identifier and ends the connection.
    camera->lateMilliseconds = 300;
    EXPECT_EQ(outcome(0.1).second, VrelV2PeerFailure::timeout().message());
    expectEndedWith(kIdentity);

    // The connection ends while the request waits.
    authenticate();
    camera->answer = SimulatedWiredCamera::Answer::never;
    // The close comes 50 ms in, while the request could still wait 30 s; the request fails with
    // disconnected instead of waiting.
    QTimer::singleShot(50, camera.get(), [&] { camera->close(); });
    EXPECT_EQ(outcome(30).second, VrelV2PeerFailure::disconnected().message());

    // An invalid message is refused before anything is sent.
    authenticate();
    VrelV2PeerMessage invalid = request();
    // A 600-character detail makes the message invalid, so send throws oversized before anything
    // is written.
    invalid.detail = QString(600, QLatin1Char('d'));
    try {
        link->send(invalid);
        ADD_FAILURE() << "sent";
    } catch (const VrelV2PeerFailure& failure) {
        EXPECT_EQ(failure.kind(), VrelV2PeerFailure::Kind::oversized);
    }
}

TEST_F(WiredLinkAuth, ReplyResumesItsCallerOnlyAfterTheFramesReadWithIt)
{
    // The reply and a frame that ends the connection arrive in one read: the
    // caller resumes once the dispatcher has handled both, never in between.
    authenticate();
    camera->answer = SimulatedWiredCamera::Answer::never;
    const VrelV2PeerMessage message = request();
    std::optional<bool> authenticatedOnResume;
    std::optional<VrelV2PeerMessage> reply;
    // The coroutine stores the reply and, at the moment it resumes, whether the link still counts
    // as authenticated.
    [](KavroWiredCameraLink* link, VrelV2PeerMessage message, std::optional<bool>* seen,
        std::optional<VrelV2PeerMessage>* into) -> QCoro::Task<void> {
        auto asked = link->request(std::move(message), 30);
        *into = co_await asked;
        *seen = link->isAuthenticated();
    }(link.get(), message, &authenticatedOnResume, &reply);
    // The camera must have read the request first, because the reply is built from the message it
    // received.
    ASSERT_TRUE(spinUntil([&] { return !camera->messages.isEmpty(); }));
    // makeReply sets replyTo to the request's id, so the link matches it to the pending request.
    VrelV2PeerMessage answer = camera->messages.first().makeReply();
    answer.outcome = QStringLiteral("ok");
    // Both frames go out in one write, so they arrive in one read. The deviceHello is an unlisted
    // type after authentication and ends the connection.
    camera->sendRaw(CamLinkFrame::encode(CamLinkFrameType::control, answer.encode())
        + CamLinkFrame::encode(CamLinkFrameType::deviceHello, "{}"));
    ASSERT_TRUE(spinUntil([&] { return authenticatedOnResume.has_value(); }));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->replyTo, message.id);
    // False means the caller resumed only after the dispatcher had handled the deviceHello too.
    EXPECT_FALSE(*authenticatedOnResume) << "resumed inside the parser loop";
    expectEndedWith(kIdentity);
    EXPECT_EQ(link->pendingCount(), 0);
}

TEST_F(WiredLinkAuth, SentControlMessagesStayWithinTheFrameLimit)
{
    // A request whose JSON is exactly `size` bytes: a setting's label is the
    // one text with no bound of its own, so it takes the padding.
    const auto sized = [&](qsizetype size) {
        VrelV2PeerMessage message = request();
        message.sonySettings = QList<KavroSonySettingSnapshot> { KavroSonySettingSnapshot {} };
        const qsizetype base = message.encode().size();
        message.sonySettings->first().label = QString(size - base, QLatin1Char('a'));
        EXPECT_EQ(message.encode().size(), size);
        EXPECT_TRUE(message.isValid());
        return message;
    };
    // Counts control frames the camera received whose payload is exactly `size` bytes, which
    // isolates the padded messages from other traffic.
    const auto controlsOf = [&](qsizetype size) {
        return std::count_if(camera->received.begin(), camera->received.end(), [size](const CamLinkFrame::Message& m) {
            return m.type == CamLinkFrameType::control && m.payload.size() == size;
        });
    };
    authenticate();
    const struct {
        qsizetype size;
        bool sent;
    } cases[] = { { 65'536, true }, { 65'537, false } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // send: queued, or refused as oversized with nothing written. The
        // camera keeps quiet: a reply to a message nobody waits for would
        // end the connection.
        camera->answer = SimulatedWiredCamera::Answer::never;
        try {
            link->send(sized(c.size));
            EXPECT_TRUE(c.sent) << "an oversized message was queued";
        } catch (const VrelV2PeerFailure& failure) {
            EXPECT_FALSE(c.sent);
            EXPECT_EQ(failure.kind(), VrelV2PeerFailure::Kind::oversized);
        }
        // The camera must have read the message before it is told to
        // answer: otherwise it would answer this one, which nobody awaits.
        if (c.sent)
            ASSERT_TRUE(spinUntil([&] { return controlsOf(c.size) == 1; }));
        else
            QTest::qWait(50);
        EXPECT_EQ(controlsOf(c.size), c.sent ? 1 : 0);
        // request: answered, or failed as oversized without waiting.
        camera->answer = SimulatedWiredCamera::Answer::ok;
        try {
            const VrelV2PeerMessage reply = runTask(link->request(sized(c.size), 5), 10s);
            EXPECT_TRUE(c.sent) << "an oversized request was answered";
            EXPECT_EQ(reply.outcome, "ok");
        } catch (const VrelV2PeerFailure& failure) {
            EXPECT_FALSE(c.sent) << qPrintable(failure.message());
            EXPECT_EQ(failure.kind(), VrelV2PeerFailure::Kind::oversized);
        }
        EXPECT_EQ(link->pendingCount(), 0);
        // A sent case now has two frames of that size, from send and from request; a refused case
        // has none.
        EXPECT_EQ(controlsOf(c.size), c.sent ? 2 : 0);
        // An oversized refusal fails only the call; the connection stays authenticated.
        EXPECT_TRUE(link->isAuthenticated());
    }
}

TEST_F(WiredLinkAuth, PreviewsPauseWhileAnOriginalMoves)
{
    const QUuid project = QUuid::createUuid();
    const QUuid transfer = QUuid::createUuid();
    const QUuid capture = QUuid::createUuid();
    const QByteArray jpeg = QByteArray("\xFF\xD8") + QByteArray(20, 'j') + QByteArray("\xFF\xD9");
    VrelV2H264PreviewFrame frame;
    frame.streamID = QUuid::createUuid();
    frame.width = 640;
    frame.height = 360;
    frame.ptsTimescale = 600;
    frame.avcc = QByteArray("\x00\x00\x00\x05\x41\x9a\x00\x01\x02", 9);
    const auto countOf = [&](CamLinkFrameType type) {
        return std::count_if(camera->received.begin(), camera->received.end(),
            [type](const CamLinkFrame::Message& m) { return m.type == type; });
    };
    const struct {
        const char* name;
        std::function<void()> begin;
        std::function<void()> end;
    } cases[] = {
        { "sending one",
            [&] { KavroWiredCameraLinkTestAccess::beginOutgoingOriginal(*link, transfer); },
            [&] { KavroWiredCameraLinkTestAccess::endOutgoingOriginal(*link, transfer); } },
        { "receiving one",
            [&] {
                // The transfer is registered first so the link accepts the fileMeta; an unexpected
                // chunk would end the connection, as in the dispatcher cases.
                link->expectOriginal(transfer, capture);
                camera->send(CamLinkFrameType::fileMeta,
                    JsonWriter::encode(KavroWiredCameraLink::FileMeta { transfer, capture, 1, QString(64, u'a'), "mov" }));
                ASSERT_TRUE(spinUntil([&] { return link->incoming().has_value(); }));
            },
            [&] {
                camera->send(CamLinkFrameType::fileChunk, "x");
                camera->send(CamLinkFrameType::fileDone, JsonWriter::encode(KavroWiredCameraLink::FileDone { transfer }));
                // incoming() clears once fileDone arrives, which marks the end of the original.
                ASSERT_TRUE(spinUntil([&] { return !link->incoming(); }));
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        authenticate();
        ASSERT_TRUE(link->supportsH264Preview());
        clock.advance(1);

        c.begin();
        link->sendPreview(project, jpeg);
        // While an original moves, H.264 is refused with false and its completion is never called.
        EXPECT_FALSE(link->sendH264Preview(project, frame, [](bool) { ADD_FAILURE() << "refused frames never complete"; }));
        QTest::qWait(50);
        // The JPEG offered above must not have gone out either, checked after 50 ms.
        EXPECT_EQ(countOf(CamLinkFrameType::video), 0);
        EXPECT_EQ(countOf(CamLinkFrameType::h264Preview), 0);

        c.end();
        QList<bool> completions;
        link->sendPreview(project, jpeg);
        // Once the original is done, both kinds go out and the H.264 completion reports true
        // exactly once.
        ASSERT_TRUE(link->sendH264Preview(project, frame, [&](bool sent) { completions.append(sent); }));
        ASSERT_TRUE(spinUntil([&] { return completions.size() == 1; }));
        EXPECT_EQ(completions, QList<bool> { true });
        ASSERT_TRUE(spinUntil([&] { return countOf(CamLinkFrameType::video) == 1 && countOf(CamLinkFrameType::h264Preview) == 1; }));
        camera->close();
        ASSERT_TRUE(waitForStatus(kDisconnected));
        // A fresh camera for the next case; the link itself carries on.
        camera = std::make_unique<SimulatedWiredCamera>(service, session.accountID, clock);
    }
}

TEST_F(WiredLinkAuth, QueuedWritesStayWithTheirConnection)
{
    authenticate();
    VrelV2PeerMessage message = request();
    // send only queues the write; it has not reached the socket yet.
    link->send(message);
    // The connection is replaced before the write's turn comes.
    link->disconnect(link->generation());
    camera = std::make_unique<SimulatedWiredCamera>(service, session.accountID, clock);
    // Without a Proof from the camera, the new connection never authenticates, so any control
    // frame it receives could only be the stale queued one.
    camera->sendsProof = false;
    connectCamera();
    // The link's Hello reaching the camera shows that the new connection is writing. The 50 ms
    // wait then gives a stale write time to show up.
    ASSERT_TRUE(spinUntil([&] { return camera->computerHello.has_value(); }));
    QTest::qWait(50);
    for (const auto& frame : camera->received)
        EXPECT_NE(frame.type, CamLinkFrameType::control) << "the old connection's message reached the new one";
}

TEST_F(WiredLinkAuth, PreviewsGoOutOneAtATime)
{
    const QUuid project = QUuid::createUuid();
    const QByteArray jpeg = QByteArray("\xFF\xD8") + QByteArray(20, 'j') + QByteArray("\xFF\xD9");
    const auto countOf = [&](CamLinkFrameType type) {
        return std::count_if(camera->received.begin(), camera->received.end(),
            [type](const CamLinkFrame::Message& m) { return m.type == type; });
    };
    // Dropped rather than queued; otherwise the count below would reach 2 at once.
    link->sendPreview(project, jpeg); // not authenticated: dropped
    authenticate();

    link->sendPreview(project, jpeg);
    // The first frame is still in flight, so this one is dropped and the 50 ms wait confirms that
    // only one arrives.
    link->sendPreview(project, jpeg); // one frame in flight: dropped
    ASSERT_TRUE(spinUntil([&] { return countOf(CamLinkFrameType::video) == 1; }));
    QTest::qWait(50);
    EXPECT_EQ(countOf(CamLinkFrameType::video), 1);
    // The clock moves one second before the next preview is offered, and this one goes out as the
    // second video frame.
    clock.advance(1);
    link->sendPreview(project, jpeg);
    ASSERT_TRUE(spinUntil([&] { return countOf(CamLinkFrameType::video) == 2; }));
    // The last frame received is that second preview, and it decodes to the project it was sent
    // for.
    const auto decoded = decodeJPEGPreviewPacket(camera->received.last().payload);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->projectID, project);

    // H.264: one in flight, its completion exactly once; JPEG waits meanwhile.
    VrelV2H264PreviewFrame frame;
    frame.streamID = QUuid::createUuid();
    frame.width = 640;
    frame.height = 360;
    frame.ptsTimescale = 600;
    frame.avcc = QByteArray("\x00\x00\x00\x05\x41\x9a\x00\x01\x02", 9);
    ASSERT_TRUE(frame.isValid());
    QList<bool> completions;
    ASSERT_TRUE(link->sendH264Preview(project, frame, [&](bool sent) { completions.append(sent); }));
    // A second H.264 frame is refused while the first is in flight, and its callback must never
    // run.
    EXPECT_FALSE(link->sendH264Preview(project, frame, [&](bool) { ADD_FAILURE() << "refused frames never complete"; }));
    clock.advance(1);
    // A JPEG offered while H.264 is in flight is dropped, so the video count stays at 2.
    link->sendPreview(project, jpeg); // H.264 in flight: dropped
    ASSERT_TRUE(spinUntil([&] { return completions.size() == 1; }));
    EXPECT_EQ(completions, QList<bool> { true });
    ASSERT_TRUE(spinUntil([&] { return countOf(CamLinkFrameType::h264Preview) == 1; }));
    EXPECT_EQ(countOf(CamLinkFrameType::video), 2);

    // The connection changes between acceptance and the write.
    ASSERT_TRUE(link->sendH264Preview(project, frame, [&](bool sent) { completions.append(sent); }));
    link->disconnect(link->generation());
    ASSERT_TRUE(spinUntil([&] { return completions.size() == 2; }));
    EXPECT_EQ(completions.last(), false);
    QTest::qWait(50);
    EXPECT_EQ(countOf(CamLinkFrameType::h264Preview), 1);
    // Still two completions after the wait, so the dropped frame was not completed a second time.
    EXPECT_EQ(completions.size(), 2);
}

} // namespace
} // namespace kavro::testing
