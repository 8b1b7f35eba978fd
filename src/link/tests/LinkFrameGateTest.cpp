// The receive loop and the handshake gates, driven frame by frame on
// sessions without a connection.
#include "link/tests/LinkTestSupport.h"

#include "base/UuidText.h"
#include "link/VrelLinkFrame.h"
#include "protocol/JPEGPreviewPacket.h"
#include "testing/CredentialMinter.h"

#include <QtCore/QtEndian>

namespace kavro::testing {
namespace {

// The peer every session in this file is created for. Its text is an upper-case UUID, and the
// duplicate test below relies on it sorting after this device's own identifier.
const QString kPeer = QStringLiteral("0A1B2C3D-0000-4000-8000-0000000000E2");

// The engine's frame encoder returns a result that is dereferenced here without a check, so
// callers pass only bodies it accepts. The 65,536-byte challenge below still encodes and is
// refused only by the reader.
QByteArray jsonFrame(const QByteArray& json)
{
    return *VrelLinkFrame::encode(VrelLinkFrame::json, json);
}

// A link message goes through its own JSON encoding first and is then framed as a JSON frame, the
// same route a peer's message takes.
QByteArray messageFrame(const VrelLinkMessage& message)
{
    return jsonFrame(message.encode());
}

// Base64 text of `bytes` copies of `fill`. The default of 32 bytes gives 44 characters (11 groups
// of 4), which the handshake accepts. The table below rejects 31 bytes (44 characters), 33 bytes
// (48 characters) and the 44 characters cut to 43.
QString nonceText(char fill, int bytes = 32)
{
    return QString::fromLatin1(base64Encode(QByteArray(bytes, fill)));
}

// Sets nothing but the type: no version, device or nonce. A gate that only looks at the type can
// therefore be reached without passing any field check first.
VrelLinkMessage typed(const char* type)
{
    VrelLinkMessage message;
    message.type = QString::fromLatin1(type);
    return message;
}

// The fields the challenge gate checks: protocol version 2, the device that claims to send it, and
// the nonce the other side must echo in its proof.
VrelLinkMessage challenge(const QString& deviceID, const QString& nonce)
{
    VrelLinkMessage message;
    message.type = QStringLiteral("challenge");
    message.version = 2;
    message.deviceID = deviceID;
    message.nonce = nonce;
    return message;
}

// Each test gets its own engine, clock, stores and folder. The engine is declared last, so it is
// destroyed before the objects it was constructed from.
class LinkFrameGate : public ::testing::Test {
protected:
    void SetUp() override
    {
        VrelLinkEngine::Options options;
        options.storageFolder = folder.path();
        options.listenAddress = QHostAddress(QHostAddress::LocalHost);
        // No periodic watchdog and no sleep observation. The engine acts only on what the test
        // feeds it, and the fixed clock never moves unless a test advances it.
        options.watchdogIntervalMs = 0;
        options.observeSystemSleep = false;
        engine = std::make_unique<VrelLinkEngine>(settings, account, discovery, clock, minter.issuerKey(), options);
        // Preparing the account starts the engine without blocking. SetUp waits up to 5 s for it
        // to run, and the ASSERT stops the test if it never does.
        engine->prepareAccount();
        ASSERT_TRUE(QTest::qWaitFor([&] { return engine->isRunning(); }, 5000));
    }

    // Each call registers a new session without a socket for the same peer. By default the session
    // is outbound, so it counts as one this device dialled.
    std::shared_ptr<VrelLinkSession> session(bool outbound = true)
    {
        return VrelLinkEngineProbe(*engine).addSession(outbound, kPeer);
    }
    // An ended session leaves its end reason as its peer's connection state, which is why this row
    // is read. It returns an empty string when the engine lists no row for the peer.
    QString stateOfPeer() const
    {
        for (const VrelLinkPeer& row : engine->peers()) {
            if (row.id == kPeer)
                return row.connectionState;
        }
        return {};
    }
    // Feeds `bytes` and returns the end reason, or "open".
    QString outcome(const std::shared_ptr<VrelLinkSession>& s, const QByteArray& bytes)
    {
        VrelLinkEngineProbe probe(*engine);
        probe.feed(s, bytes);
        // A session the engine still holds after the bytes counts as "open". Any other result is
        // the end reason read from the peer row.
        return probe.isRegistered(s) ? QStringLiteral("open") : stateOfPeer();
    }
    const QString& localID() const { return engine->localDeviceID(); }

    // The clock stays at kLinkTestNow, so credential expiries such as kLinkTestNow + 60 are
    // compared against a known instant.
    ManualClock clock{Date::fromTimeIntervalSince1970(double(kLinkTestNow))};
    CredentialMinter minter;
    FixedLinkAccount account;
    InMemorySettingsStore settings;
    InMemoryLinkDiscovery discovery;
    QTemporaryDir folder;
    std::unique_ptr<VrelLinkEngine> engine;
};

TEST_F(LinkFrameGate, BadFramesEndTheSessionWithTheirReasons)
{
    // Four zero bytes make a frame whose length prefix is 0 and which has no body.
    QByteArray lengthZero(4, '\0');
    QByteArray oversizedLength(4, '\0');
    // The length is written big-endian into the 4-byte prefix and no body follows. The reader has
    // to end the session on the length alone, before any body arrives.
    qToBigEndian<quint32>(540'764, oversizedLength.data());
    // A valid challenge padded with white space: the largest JSON is read
    // and answered, one byte more ends the session before it is parsed.
    const auto paddedChallenge = [](qsizetype bytes) {
        // The challenge is padded with spaces to exactly `bytes`. Spaces are JSON white space, so
        // the two padded cases differ only in size; `bytes` must not be smaller than the unpadded
        // JSON.
        QByteArray json = challenge(kPeer, nonceText('a')).encode();
        json.append(QByteArray(bytes - json.size(), ' '));
        return jsonFrame(json);
    };
    struct Case {
        const char* name;
        QByteArray bytes;
        QString expected;
    };
    // The cases run through the gates in order: frame shape and JSON, kinds outside those handled
    // (0 and 6), data kinds with nothing to receive them (2 and 3), previews before verification
    // (4 and 5), and the order and content of the handshake.
    const QList<Case> cases = {
        {"length 0", lengthZero, QStringLiteral("Invalid test message")},
        {"length above the largest preview", oversizedLength, QStringLiteral("Invalid test message")},
        {"kind 1 with empty JSON", *VrelLinkFrame::encode(1, {}), QStringLiteral("Invalid test message")},
        {"JSON that is no link message", jsonFrame("[1]"), QStringLiteral("Invalid test message")},
        {"challenge of 65,535 JSON bytes", paddedChallenge(65'535), QStringLiteral("open")},
        {"challenge of 65,536 JSON bytes", paddedChallenge(65'536), QStringLiteral("Invalid test message")},
        {"kind 0", *VrelLinkFrame::encode(0, "x"), QStringLiteral("Unknown test message")},
        {"kind 6", *VrelLinkFrame::encode(6, "x"), QStringLiteral("Unknown test message")},
        {"test data without a measurement", *VrelLinkFrame::encode(2, "x"), QStringLiteral("Unexpected test data")},
        {"original data without a transfer", *VrelLinkFrame::encode(3, QByteArray(30, 'x')),
         QStringLiteral("Unexpected original-file data")},
        {"JPEG preview before verification", *VrelLinkFrame::encode(4, QByteArray(40, 'x')),
         QStringLiteral("Invalid authenticated preview frame")},
        {"H.264 preview before verification", *VrelLinkFrame::encode(5, QByteArray(100, 'x')),
         QStringLiteral("Unauthenticated H.264 preview")},
        {"hello before the proof", messageFrame(typed("hello")),
         QStringLiteral("Room proof required before commands")},
        {"session command before the proof", messageFrame(typed("session")),
         QStringLiteral("Room proof required before commands")},
        {"proof before the challenge", messageFrame(typed("proof")),
         QStringLiteral("Room proof rejected")},
        {"challenge naming this device", messageFrame(challenge(localID(), nonceText('a'))),
         QStringLiteral("Room handshake rejected")},
        {"challenge of an unexpected device",
         messageFrame(challenge(QStringLiteral("0A1B2C3D-0000-4000-8000-0000000000F3"), nonceText('a'))),
         QStringLiteral("Room handshake rejected")},
        {"challenge with a 31-byte nonce", messageFrame(challenge(kPeer, nonceText('a', 31))),
         QStringLiteral("Room handshake rejected")},
        {"challenge with a 33-byte nonce", messageFrame(challenge(kPeer, nonceText('a', 33))),
         QStringLiteral("Room handshake rejected")},
        {"challenge with a 43-character nonce", messageFrame(challenge(kPeer, nonceText('a').left(43))),
         QStringLiteral("Room handshake rejected")},
    };
    // Every case uses a fresh session, because most cases end the one they are fed to and an ended
    // session takes no more frames.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = session();
        EXPECT_EQ(outcome(s, c.bytes), c.expected);
    }
}

TEST_F(LinkFrameGate, ChallengeIsAnsweredOnceWhateverTheReadsAre)
{
    const QByteArray frames = messageFrame(challenge(kPeer, nonceText('a')));
    // Byte by byte, and all at once: the same single proof.
    for (const bool byteByByte : {true, false}) {
        SCOPED_TRACE(byteByByte ? "byte by byte" : "at once");
        auto s = session();
        VrelLinkEngineProbe probe(*engine);
        if (byteByByte) {
            // One byte per feed makes the reader keep a partial length prefix and body across
            // reads, and answer only once the frame is complete. Each feed has to report that the
            // session goes on.
            for (const char byte : frames)
                ASSERT_TRUE(probe.feed(s, QByteArrayView(&byte, 1)));
        } else {
            ASSERT_TRUE(probe.feed(s, frames));
        }
        // Only the proof is queued at this point. The hello follows only after the peer's own
        // proof has been verified, as the next test shows.
        ASSERT_EQ(s->unsentFrames().size(), 1);
        // The first byte of a frame body is its kind, so the JSON starts at offset 1.
        const VrelLinkFrame::Cut cut = VrelLinkFrame::next(s->unsentFrames().first());
        const std::optional<VrelLinkMessage> proof = VrelLinkMessage::decode(cut.body.sliced(1));
        ASSERT_TRUE(proof);
        EXPECT_EQ(proof->type, QStringLiteral("proof"));
        EXPECT_EQ(proof->nonce, nonceText('a'));
        EXPECT_EQ(proof->deviceID, localID());
        // The room proof binds the peer's nonce, then the challenger (the peer), then the prover
        // (this device). The next test builds the peer's proof with the two devices in the reverse
        // order.
        EXPECT_EQ(proof->proof, probe.roomProof(nonceText('a'), kPeer, localID()));
        EXPECT_EQ(proof->accountCredential, QStringLiteral("credential"));
        // The session keeps the challenger's identifier. A hello must later name this same device.
        EXPECT_EQ(s->challengePeerID, kPeer);
    }
    auto s = session();
    // Two challenges arrive in one read. The first is answered and the second ends the session, so
    // a challenge is accepted only once per session.
    EXPECT_EQ(outcome(s, frames + frames), QStringLiteral("Room handshake rejected")) << "a second challenge";
}

TEST_F(LinkFrameGate, ProofsAreCheckedForRoomAccountAndDevice)
{
    // The peer's device key. The minted credential carries its public key, and the account proof
    // is signed with it.
    const EcPrivateKey peerKey = EcPrivateKey::generate();
    // A credential is only accepted when it names the account this device is signed in to.
    const QString ourAccount = *account.account;
    struct Case {
        const char* name;
        QString credentialAccount;
        QString credentialDevice;
        bool rightRoomProof;
        bool rightNonce;
        QString expected;
    };
    const QList<Case> cases = {
        {"a proof of the right room and account", ourAccount, kPeer, true, true, QStringLiteral("open")},
        {"a room proof of another room", ourAccount, kPeer, false, true, QStringLiteral("Room proof rejected")},
        {"a proof echoing another nonce", ourAccount, kPeer, true, false, QStringLiteral("Room proof rejected")},
        {"a credential of another account", QStringLiteral("0A1B2C3D-0000-4000-8000-00000000BEEF"), kPeer, true,
         true, QStringLiteral("Device account verification failed")},
        {"a credential of another device", ourAccount, QStringLiteral("0A1B2C3D-0000-4000-8000-0000000000F3"), true,
         true, QStringLiteral("Device account verification failed")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = session();
        VrelLinkEngineProbe probe(*engine);
        const QString peerNonce = nonceText('p');
        // The challenge goes first, because a proof that arrives before any challenge is rejected,
        // as the first test shows.
        ASSERT_TRUE(probe.feed(s, messageFrame(challenge(kPeer, peerNonce))));
        VrelLinkMessage proof;
        proof.type = QStringLiteral("proof");
        proof.deviceID = kPeer;
        // A correct proof echoes the nonce this session sent. Echoing any other nonce is rejected.
        proof.nonce = c.rightNonce ? s->localNonce : nonceText('z');
        // This time the room proof runs over this session's own nonce, with this device as
        // challenger and the peer as prover.
        proof.proof = c.rightRoomProof ? probe.roomProof(s->localNonce, localID(), kPeer) : nonceText('r');
        // The credential is minted valid at kLinkTestNow. Only its account and device change from
        // case to case.
        proof.accountCredential = minter.mint(CredentialMinter::validClaims(c.credentialAccount, c.credentialDevice,
                                                                            peerKey.publicKey(), kLinkTestNow));
        // The account transcript takes the raw nonce bytes decoded from base64, not their text:
        // the peer's nonce first, then this session's.
        proof.accountProof = QString::fromLatin1(base64Encode(peerKey.sign(VrelV2DeviceTrust::accountProofTranscript(
            kPeer, localID(), *base64Decode(peerNonce.toLatin1()), *base64Decode(s->localNonce.toLatin1())))));
        EXPECT_EQ(outcome(s, messageFrame(proof)), c.expected);
        if (c.expected == QStringLiteral("open")) {
            EXPECT_TRUE(s->proofVerified);
            // After a verified proof the engine has queued two frames: its own answer to the
            // challenge, then its hello.
            ASSERT_EQ(s->unsentFrames().size(), 2) << "the proof, then the hello";
            const std::optional<VrelLinkMessage> hello =
                VrelLinkMessage::decode(VrelLinkFrame::next(s->unsentFrames().last()).body.sliced(1));
            ASSERT_TRUE(hello);
            EXPECT_EQ(hello->type, QStringLiteral("hello"));
            // The hello this device sends advertises every capability it has.
            EXPECT_EQ(hello->capabilities, VrelLinkCapability::all());
            // Only a hello opens commands.
            EXPECT_EQ(outcome(s, messageFrame(typed("session"))),
                      QStringLiteral("Missing device handshake"));
        }
    }
}

TEST_F(LinkFrameGate, HellosAreCheckedAndCommandsNeedAVerifiedSession)
{
    // Sets directly the fields a verified proof would set, so hellos can be tested without a
    // handshake. The credential expires one hour after kLinkTestNow.
    const auto proven = [&](bool outbound = true) {
        auto s = session(outbound);
        s->challengePeerID = kPeer;
        s->proofVerified = true;
        s->accountCredentialExpiry = kLinkTestNow + 3600;
        return s;
    };
    const auto hello = [](std::optional<QStringList> capabilities, const QString& id = kPeer) {
        VrelLinkMessage message;
        message.type = QStringLiteral("hello");
        message.version = 2;
        message.deviceID = id;
        // The name is 100 characters long. The peer row later shows 60, so names longer than that
        // are cut to 60 characters.
        message.name = QString(100, QLatin1Char('n'));
        message.capabilities = std::move(capabilities);
        return messageFrame(message);
    };
    // Seventeen capabilities, and separately one capability of 65 characters: each of these hellos
    // ends the session.
    QStringList seventeen;
    for (int i = 0; i < 17; ++i)
        seventeen.append(QStringLiteral("x"));
    EXPECT_EQ(outcome(proven(), hello(seventeen)), QStringLiteral("Invalid device capabilities"));
    EXPECT_EQ(outcome(proven(), hello(QStringList{QString(65, QLatin1Char('c'))})),
              QStringLiteral("Invalid device capabilities"));
    // The hello names a device other than the one that sent the challenge, so it is refused even
    // though it has no capabilities.
    EXPECT_EQ(outcome(proven(), hello(std::nullopt, QStringLiteral("0A1B2C3D-0000-4000-8000-0000000000F3"))),
              QStringLiteral("Incompatible device identity"));

    // A hello without capabilities is accepted; the peer then has no session control.
    auto s = proven();
    EXPECT_EQ(outcome(s, hello(std::nullopt)), QStringLiteral("open"));
    EXPECT_EQ(stateOfPeer(), QStringLiteral("Connected · account verified"));
    EXPECT_EQ(engine->peers().first().name, QString(60, QLatin1Char('n')));
    EXPECT_TRUE(engine->verifiedSession(kPeer));
    VrelLinkMessage command;
    command.type = QStringLiteral("session");
    // The hello had no capabilities, so a session command is refused even on a verified session,
    // and the session ends.
    EXPECT_EQ(outcome(s, messageFrame(command)), QStringLiteral("Invalid authenticated session command"));

    auto t = proven();
    // With every capability, a session message whose controller is a UUID reaches
    // onSessionMessage, together with the sending peer.
    ASSERT_EQ(outcome(t, hello(VrelLinkCapability::all())), QStringLiteral("open"));
    VrelV2PeerMessage peerMessage;
    peerMessage.id = QUuid::createUuid();
    peerMessage.projectID = QUuid::createUuid();
    peerMessage.controllerID = kPeer;
    peerMessage.kind = VrelV2PeerMessage::Kind::promptProgress;
    command.sessionMessage = peerMessage;
    QList<QString> from;
    engine->onSessionMessage = [&from](const VrelV2PeerMessage&, const QString& peer) { from.append(peer); };
    EXPECT_EQ(outcome(t, messageFrame(command)), QStringLiteral("open"));
    EXPECT_EQ(from, QList<QString>{kPeer});
    command.sessionMessage->controllerID = QStringLiteral("not a UUID");
    // Only the controller identifier changes, so a malformed controller alone is enough to end
    // session t.
    EXPECT_EQ(outcome(t, messageFrame(command)), QStringLiteral("Invalid authenticated session command"));

    auto u = proven();
    ASSERT_EQ(outcome(u, hello(VrelLinkCapability::all())), QStringLiteral("open"));
    // A file offer with no fields and an unknown type both end their session, so each of them gets
    // its own session, u and v.
    EXPECT_EQ(outcome(u, messageFrame(typed("fileOffer"))),
              QStringLiteral("Invalid original-file message"));
    auto v = proven();
    ASSERT_EQ(outcome(v, hello(VrelLinkCapability::all())), QStringLiteral("open"));
    EXPECT_EQ(outcome(v, messageFrame(typed("teleport"))),
              QStringLiteral("Unsupported test message"));
}

TEST_F(LinkFrameGate, VerifiedPreviewsReachTheirCallbacks)
{
    auto s = session();
    // The peer is verified with a credential that expires 60 s after kLinkTestNow.
    VrelLinkEngineProbe(*engine).verify(s, kPeer, kLinkTestNow + 60);
    QList<QUuid> jpegs, keyframes;
    engine->onSessionPreview = [&](const QUuid& project, const QByteArray&, const QString&) { jpegs.append(project); };
    engine->onSessionH264KeyframeNeeded = [&](const QUuid& project, const QString&) { keyframes.append(project); };
    const QUuid project = QUuid::createUuid();
    // The bytes begin and end with the JPEG start and end markers.
    const QByteArray jpeg = QByteArray("\xFF\xD8xyz\xFF\xD9");
    // Kind 4 carries the project ID and the JPEG in the engine's preview packet encoding, and the
    // JPEG goes to onSessionPreview.
    EXPECT_EQ(outcome(s, *VrelLinkFrame::encode(4, *encodeJPEGPreviewPacket(project, jpeg))), QStringLiteral("open"));
    EXPECT_EQ(jpegs, QList<QUuid>{project});
    // A corrupt H.264 packet with a readable project asks for a key frame and keeps the session.
    EXPECT_EQ(outcome(s, *VrelLinkFrame::encode(5, uuidUpperText(project) + QByteArray(80, '\0'))),
              QStringLiteral("open"));
    EXPECT_EQ(keyframes, QList<QUuid>{project});
    // Once the credential has expired the peer is no longer verified.
    clock.advance(61);
    // The clock is now at kLinkTestNow + 61, one second after the expiry, so the same frame is
    // taken as unauthenticated and ends the session.
    EXPECT_EQ(outcome(s, *VrelLinkFrame::encode(4, *encodeJPEGPreviewPacket(project, jpeg))),
              QStringLiteral("Invalid authenticated preview frame"));
}

TEST_F(LinkFrameGate, MessagesWrittenOnTheLosingDuplicateAreReportedLost)
{
    // This device's identifier sorts first, so the session it dialled is kept.
    ASSERT_LT(localID(), kPeer);
    // A complete hello naming kPeer with every capability. Feeding it to a session whose handshake
    // fields are already set makes that session verified.
    const auto hello = [] {
        VrelLinkMessage message;
        message.type = QStringLiteral("hello");
        message.version = 2;
        message.deviceID = kPeer;
        message.capabilities = VrelLinkCapability::all();
        return messageFrame(message);
    };
    VrelV2PeerMessage command;
    command.id = QUuid::createUuid();
    command.projectID = QUuid::createUuid();
    // The command is sent through the engine's send path; whether it counts as lost depends on
    // which session it was written on.
    command.controllerID = localID();
    command.kind = VrelV2PeerMessage::Kind::cameraState;

    struct Case {
        const char* name;
        bool firstOutbound;  // the session verified first
        bool sentOnFirst;
        QStringList events;
        bool firstSurvives;
    };
    // This device's identifier sorts first, so the session it dialled wins. In the first two cases
    // the first session is inbound and loses to the outbound second session; in the last case it
    // is outbound and is kept.
    const QList<Case> cases = {
        {"a message on the session that then loses", false, true,
         {QStringLiteral("lost"), QStringLiteral("connected")}, false},
        {"nothing sent on the session that then loses", false, false, {QStringLiteral("connected")}, false},
        {"a message on the session that is kept", true, true, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The engine is restarted for every case, so no session from an earlier case is left to
        // compete, and it is given time to run again.
        engine->stop();
        engine->prepareAccount();
        ASSERT_TRUE(QTest::qWaitFor([&] { return engine->isRunning(); }, 5000));
        VrelLinkEngineProbe probe(*engine);
        auto first = session(c.firstOutbound);
        probe.verify(first, kPeer, kLinkTestNow + 3600);
        // The message is written on the first session before the duplicate arrives.
        if (c.sentOnFirst)
            engine->sendSessionMessage(command, kPeer);

        QStringList events;
        // The callback checks that by the time a loss is reported, the peer's verified session is
        // no longer the first one.
        engine->onSessionMessagesLost = [&](const QString& peer) {
            EXPECT_EQ(peer, kPeer);
            events.append(QStringLiteral("lost"));
            // The kept session already carries what is sent from here on.
            EXPECT_NE(engine->verifiedSession(kPeer), first.get());
        };
        engine->onSessionPeerConnected = [&](const QString&) { events.append(QStringLiteral("connected")); };
        engine->onSessionPeerDisconnected = [&](const QString&) { events.append(QStringLiteral("disconnected")); };

        // The second session runs in the opposite direction and competes as soon as its hello
        // makes it verified.
        auto second = session(!c.firstOutbound);
        second->challengePeerID = kPeer;
        second->proofVerified = true;
        second->accountCredentialExpiry = kLinkTestNow + 3600;
        probe.feed(second, hello());
        // When the first session loses, a loss is reported only if a message was written on it,
        // followed by a new connection. When it is kept, nothing is reported, because the peer was
        // connected all along.
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(probe.isRegistered(first), c.firstSurvives);
        // Exactly one of the two sessions remains registered.
        EXPECT_NE(probe.isRegistered(second), c.firstSurvives);
        if (!c.firstSurvives) {
            EXPECT_EQ(stateOfPeer(), QStringLiteral("Connected · account verified"));
        }
        // The callbacks capture this iteration's locals by reference, so they are cleared before
        // those locals go out of scope.
        engine->onSessionMessagesLost = {};
        engine->onSessionPeerConnected = {};
        engine->onSessionPeerDisconnected = {};
    }
}

} // namespace
} // namespace kavro::testing
