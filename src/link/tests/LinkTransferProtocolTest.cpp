// The file messages' checks and the transfer's time-outs, driven message by
// message on sessions without a connection, with a manual clock.
#include "link/tests/LinkTestSupport.h"

#include "base/Files.h"
#include "base/UuidText.h"
#include "link/VrelLinkFrame.h"
#include "testing/CredentialMinter.h"

#include <QtCore/QtEndian>

namespace kavro::testing {
namespace {

// Each test gets a fresh engine storing into its own temporary folder, with a manual clock.
// Sessions come from the probe and have no connection, so frames the engine sends stay queued on
// the session, where sentTypes reads them back.
class LinkTransferProtocol : public ::testing::Test {
protected:
    void SetUp() override
    {
        VrelLinkEngine::Options options;
        options.storageFolder = folder.path();
        options.listenAddress = QHostAddress(QHostAddress::LocalHost);
        // The tests move time-outs forward themselves, by passing the manual clock's uptime to
        // checkFileTransferTimeouts.
        options.watchdogIntervalMs = 0;
        options.observeSystemSleep = false;
        engine = std::make_unique<VrelLinkEngine>(settings, account, discovery, clock, minter.issuerKey(), options);
        engine->prepareAccount();
        // Start-up is waited for, not assumed. If it does not finish within 5 s, the test stops
        // before any session is made.
        ASSERT_TRUE(QTest::qWaitFor([&] { return engine->isRunning(); }, 5000));
    }
    // A verified session of a peer of its own.
    std::shared_ptr<VrelLinkSession> verifiedSession(qint64 expiry = kLinkTestNow + 86'400)
    {
        VrelLinkEngineProbe probe(*engine);
        // Each call writes a new random upper-case UUID into `peer`, replacing the one from
        // before. Code that builds a peer row from `peer` must do so before the next call. By
        // default the credential expires one day (86'400 s) after kLinkTestNow; passing
        // kLinkTestNow - 1 makes it expired already.
        peer = uuidUpperString(QUuid::createUuid());
        auto session = probe.addSession(true, peer);
        probe.verify(session, peer, expiry);
        // The file messages are tested on sessions marked as able to take originals.
        session->supportsOriginalFiles = true;
        return session;
    }
    // A well-formed offer that the first test changes one field at a time: a fresh transfer ID, 64
    // lowercase hex digits as the digest, a plain file name, and 1000 bytes unless the caller
    // gives another size.
    static VrelLinkMessage offer(qint64 bytes = 1000)
    {
        VrelLinkMessage message;
        message.type = QStringLiteral("fileOffer");
        message.transferID = uuidUpperString(QUuid::createUuid());
        message.bytes = bytes;
        message.digest = QString(64, QLatin1Char('a'));
        message.fileName = QStringLiteral("take.mov");
        return message;
    }
    // Feeds the message; the end reason, or "open".
    QString outcome(const std::shared_ptr<VrelLinkSession>& session, const VrelLinkMessage& message)
    {
        VrelLinkEngineProbe probe(*engine);
        // The frame is encoded as JSON and fed straight in, so the engine has handled it by the
        // time feed returns.
        probe.feed(session, *VrelLinkFrame::encode(VrelLinkFrame::json, message.encode()));
        if (probe.isRegistered(session))
            return QStringLiteral("open");
        // Once the session is unregistered, the reason is the connectionState of the peer row
        // whose ID matches the session's peer. If there is no such row, the result is an empty
        // string.
        for (const VrelLinkPeer& row : engine->peers()) {
            if (row.id == session->peerID)
                return row.connectionState;
        }
        return {};
    }
    // Returns the types of the JSON frames queued on the session, in the order they were queued. A
    // frame counts only if it is longer than five bytes and byte 4 marks it as JSON. Its message
    // is decoded from byte 5 on, so binary data frames are skipped.
    static QStringList sentTypes(const std::shared_ptr<VrelLinkSession>& session)
    {
        QStringList types;
        for (const QByteArray& frame : session->unsentFrames()) {
            if (frame.size() > 5 && quint8(frame[4]) == VrelLinkFrame::json)
                types.append(VrelLinkMessage::decode(QByteArrayView(frame).sliced(5))->type);
        }
        return types;
    }

    QString peer;
    // The clock starts kLinkTestNow seconds after the epoch. Its uptime is what the time-out
    // checks compare against.
    ManualClock clock{Date::fromTimeIntervalSince1970(double(kLinkTestNow))};
    CredentialMinter minter;
    FixedLinkAccount account;
    InMemorySettingsStore settings;
    InMemoryLinkDiscovery discovery;
    QTemporaryDir folder;
    std::unique_ptr<VrelLinkEngine> engine;
};

TEST_F(LinkTransferProtocol, BadOffersAndMessagesEndTheSession)
{
    struct Case {
        const char* name;
        std::function<void(VrelLinkMessage&)> change;
        QString expected;
    };
    // The cases set bounds on both sides. 68'719'476'736 bytes (2^36, 64 GiB) is accepted and one
    // byte more is refused. A 512-character name is accepted and 513 is refused. The digest must
    // be exactly 64 lowercase hex digits. A bad transfer ID gives the "message" reason, not the
    // "offer" one. A name that tries to climb out of the folder is accepted, but only after it is
    // cleaned.
    const QList<Case> cases = {
        {"0 bytes", [](VrelLinkMessage& m) { m.bytes = 0; }, QStringLiteral("Invalid original-file offer")},
        {"64 GiB + 1", [](VrelLinkMessage& m) { m.bytes = 68'719'476'737; }, QStringLiteral("Invalid original-file offer")},
        {"64 GiB", [](VrelLinkMessage& m) { m.bytes = 68'719'476'736; }, QStringLiteral("open")},
        {"upper-case digest", [](VrelLinkMessage& m) { m.digest = QString(64, QLatin1Char('A')); },
         QStringLiteral("Invalid original-file offer")},
        {"63-digit digest", [](VrelLinkMessage& m) { m.digest = QString(63, QLatin1Char('a')); },
         QStringLiteral("Invalid original-file offer")},
        {"empty name", [](VrelLinkMessage& m) { m.fileName = QString(); }, QStringLiteral("Invalid original-file offer")},
        {"513-byte name", [](VrelLinkMessage& m) { m.fileName = QString(513, QLatin1Char('n')); },
         QStringLiteral("Invalid original-file offer")},
        {"512-byte name", [](VrelLinkMessage& m) { m.fileName = QString(512, QLatin1Char('n')); }, QStringLiteral("open")},
        {"path traversal name is cleaned, not refused",
         [](VrelLinkMessage& m) { m.fileName = QStringLiteral("../../.ssh/authorized_keys"); }, QStringLiteral("open")},
        {"transfer ID in braces", [](VrelLinkMessage& m) { m.transferID = QUuid::createUuid().toString(); },
         QStringLiteral("Invalid original-file message")},
        {"35-character transfer ID", [](VrelLinkMessage& m) { m.transferID->chop(1); },
         QStringLiteral("Invalid original-file message")},
        {"acceptance without a transfer", [](VrelLinkMessage& m) { m.type = QStringLiteral("fileAccept"); },
         QStringLiteral("Unexpected original-file message")},
    };
    // Each case uses a session of its own. The stopFileTransfer at the end clears any offer that
    // is still pending; without it, the next case's offer would be turned down as busy, the way
    // the second session is below.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = verifiedSession();
        VrelLinkMessage message = offer();
        c.change(message);
        EXPECT_EQ(outcome(session, message), c.expected);
        // If an offer was taken, its stored name must be a single safe component with no '/'. For
        // example, "../../.ssh/authorized_keys" must lose its slashes.
        if (c.expected == QStringLiteral("open") && engine->incomingFileOffer()) {
            EXPECT_TRUE(isSafePathComponent(engine->incomingFileOffer()->fileName));
            EXPECT_FALSE(engine->incomingFileOffer()->fileName.contains(QLatin1Char('/')));
        }
        engine->stopFileTransfer(QStringLiteral("reset"), false);
    }

    // The same offer again on its session; another session's offer meanwhile gets "busy".
    auto first = verifiedSession();
    const VrelLinkMessage message = offer();
    ASSERT_EQ(outcome(first, message), QStringLiteral("open"));
    auto second = verifiedSession();
    // While the first offer is pending, an offer on another session leaves that session open and
    // is answered with exactly one fileDecline.
    EXPECT_EQ(outcome(second, offer()), QStringLiteral("open"));
    EXPECT_EQ(sentTypes(second), QStringList{QStringLiteral("fileDecline")});
    // Sending the same transfer ID again on the first session ends that session, drops the pending
    // offer and publishes the reason as the error.
    EXPECT_EQ(outcome(first, message), QStringLiteral("Duplicate original-file offer"));
    EXPECT_FALSE(engine->incomingFileOffer());
    EXPECT_EQ(engine->fileTransferError(),
              QStringLiteral("Transfer stopped: Duplicate original-file offer. The camera original is retained."));

    // A session whose peer credential expired is not verified: nothing is taken from it.
    auto expired = verifiedSession(kLinkTestNow - 1);
    // The expiry is one second before the clock's time. The offer is refused as an invalid
    // message, not taken as an offer.
    EXPECT_EQ(outcome(expired, offer()), QStringLiteral("Invalid original-file message"));
}

TEST_F(LinkTransferProtocol, AnOfferNobodyAcceptsTimesOutAfterTwoMinutes)
{
    auto session = verifiedSession();
    ASSERT_EQ(outcome(session, offer()), QStringLiteral("open"));
    ASSERT_TRUE(engine->incomingFileOffer());
    EXPECT_EQ(engine->fileProgress()->phase, QStringLiteral("Waiting for your acceptance"));
    // The limit is strictly greater than 120 s: the check at exactly 120 s keeps the offer, and
    // 0.2 s more ends it.
    clock.advance(120.0);
    engine->checkFileTransferTimeouts(clock.uptime());
    EXPECT_TRUE(engine->incomingFileOffer()) << "exactly 120 s is not yet too long";
    clock.advance(0.2);
    engine->checkFileTransferTimeouts(clock.uptime());
    EXPECT_FALSE(engine->incomingFileOffer());
    EXPECT_EQ(engine->fileTransferError(), QStringLiteral("Transfer timed out. The camera original is retained."));
    // At the time-out the engine queues one fileCancel, and unregisters the session.
    EXPECT_EQ(sentTypes(session), QStringList{QStringLiteral("fileCancel")});
    EXPECT_FALSE(VrelLinkEngineProbe(*engine).isRegistered(session));
}

TEST_F(LinkTransferProtocol, KeepAlivesHoldAWaitingSenderUntilTheyStop)
{
    // The sending end, driven by hand: offered, accepted, streamed and ended.
    QTemporaryDir media;
    const QString path = media.filePath(QStringLiteral("small.mov"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // 1000 bytes of 'm', small enough to stream as a single chunk.
        file.write(QByteArray(1000, 'm'));
    }
    auto session = verifiedSession();
    VrelLinkPeer row;
    row.id = peer;
    row.name = QStringLiteral("Probe");
    // The offer is prepared and sent asynchronously, so the test waits for fileOffer to be queued.
    engine->sendOriginal(path, row);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sentTypes(session).contains(QStringLiteral("fileOffer")); }, 5000));
    const VrelLinkFileProgress progress = *engine->fileProgress();
    EXPECT_EQ(progress.stage, VrelLinkFileProgress::Stage::awaitingAcceptance);

    VrelLinkMessage accept;
    accept.type = QStringLiteral("fileAccept");
    accept.transferID = progress.id;
    accept.bytes = 1000;
    // The acceptance repeats the size and the SHA-256 of exactly the bytes that were written.
    accept.digest = sha256HexText(QByteArray(1000, 'm'));
    ASSERT_EQ(outcome(session, accept), QStringLiteral("open"));
    // The data and the fileEnd are sent on the event loop. After fileEnd, the sender waits for the
    // other side's verification.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sentTypes(session).contains(QStringLiteral("fileEnd")); }, 5000));
    EXPECT_EQ(engine->fileProgress()->stage, VrelLinkFileProgress::Stage::awaitingVerification);

    // Keep-alives hold the sender for as long as they come.
    VrelLinkMessage keepAlive;
    keepAlive.type = QStringLiteral("fileKeepAlive");
    keepAlive.transferID = progress.id;
    // Twenty keep-alives 5 s apart add up to 100 s. That is longer than the 60 s limit tested
    // next, so the keep-alives are what keep the sender waiting.
    for (int i = 0; i < 20; ++i) {
        clock.advance(5.0);
        ASSERT_EQ(outcome(session, keepAlive), QStringLiteral("open"));
        engine->checkFileTransferTimeouts(clock.uptime());
    }
    ASSERT_TRUE(engine->fileProgress());
    // The 60 s are counted from the last keep-alive. Exactly 60 s keeps the transfer, and 0.2 s
    // more stops it.
    clock.advance(60.0);
    engine->checkFileTransferTimeouts(clock.uptime());
    ASSERT_TRUE(engine->fileProgress()) << "exactly 60 s is not yet too long";
    clock.advance(0.2);
    engine->checkFileTransferTimeouts(clock.uptime());
    EXPECT_FALSE(engine->fileProgress());
    EXPECT_TRUE(engine->fileTransferError()->startsWith(
        QStringLiteral("Timed out before confirmation. The other device may have a verified copy")));
    // The cancel is the last frame queued; frames from the transfer itself come before it.
    EXPECT_EQ(sentTypes(session).last(), QStringLiteral("fileCancel"));
    EXPECT_FALSE(VrelLinkEngineProbe(*engine).isRegistered(session));
}

// How a transfer ends early, at each end and in each state, against a peer
// scripted as a device that follows the protocol: what this engine puts on
// the wire after the cause, the text it publishes, and that the session
// ends. Every stop with notice answers with "fileCancel" (once the offer
// exists) and ends the session; a peer that stops a transfer ends its
// session too, so one that kept it would be left waiting.
TEST_F(LinkTransferProtocol, EveryEarlyEndCancelsOnTheWireAndEndsTheSession)
{
    QTemporaryDir media;
    // With 262'120-byte chunks, 300'000 bytes go out in two data frames: 262'120 bytes and then
    // 37'880.
    const QByteArray data(300'000, 'm');
    const QString digest = sha256HexText(data);
    const QString path = media.filePath(QStringLiteral("take.mov"));
    // The file is written again for every case, because the sourceShrank case cuts it to half its
    // size.
    const auto writeSource = [&] {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(data);
    };
    const QString cancelled = QStringLiteral("The other device cancelled. The camera original is retained.");
    const QString timedOut = QStringLiteral("Transfer timed out. The camera original is retained.");
    const QString changed =
        QStringLiteral("The source changed during transfer. Wait for recording to finish and try again.");
    enum class Side { sending, receiving };
    enum class State { offered, accepted, ended };
    enum class Cause { peersCancel, timeOut, sourceShrank, sourceNotAsOffered };
    struct Case {
        const char* name;
        Side side;
        State state;
        Cause cause;
        QString text;
    };
    // Not every combination of side, state and cause is listed. Time-outs are covered for a sender
    // whose offer was never accepted (120 s) and a receiver that stopped getting chunks (60 s).
    // Source changes can only happen at the sending end while it streams.
    const QList<Case> cases = {
        {"sender, offered: the peer cancels", Side::sending, State::offered, Cause::peersCancel, cancelled},
        {"sender, streaming: the peer cancels", Side::sending, State::accepted, Cause::peersCancel, cancelled},
        {"sender, after the end: the peer cancels", Side::sending, State::ended, Cause::peersCancel, cancelled},
        {"receiver, offered: the peer cancels", Side::receiving, State::offered, Cause::peersCancel, cancelled},
        {"receiver, receiving: the peer cancels", Side::receiving, State::accepted, Cause::peersCancel, cancelled},
        {"receiver, verifying: the peer cancels", Side::receiving, State::ended, Cause::peersCancel, cancelled},
        {"sender, offered: nobody accepts for 120 s", Side::sending, State::offered, Cause::timeOut, timedOut},
        {"receiver, receiving: no chunk for 60 s", Side::receiving, State::accepted, Cause::timeOut, timedOut},
        {"sender, streaming: the file shrank", Side::sending, State::accepted, Cause::sourceShrank, changed},
        {"sender, streaming: the file is not the one offered", Side::sending, State::accepted,
         Cause::sourceNotAsOffered, changed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeSource();
        auto session = verifiedSession();
        VrelLinkMessage message = offer(data.size());
        message.digest = digest;
        if (c.side == Side::sending) {
            VrelLinkPeer row;
            row.id = peer;
            row.name = QStringLiteral("Probe");
            // A receipt's digest the file does not have is proved wrong only
            // once every byte went out.
            const QString offered = c.cause == Cause::sourceNotAsOffered ? QString(64, QLatin1Char('c')) : digest;
            // Passing a known size and digest skips the pre-hash. For sourceNotAsOffered, the
            // digest is 64 'c's, which this file does not have, so the mismatch shows only when
            // the stream's own hash is finished.
            engine->sendOriginal(path, row, QUuid::createUuid(), VrelLinkFileSource::Known{data.size(), offered});
            ASSERT_TRUE(QTest::qWaitFor([&] { return sentTypes(session).contains(QStringLiteral("fileOffer")); }, 5000));
            // The offer's transfer ID is read back from the progress as text, so the messages the
            // peer sends can refer to it.
            message.transferID = engine->fileProgress()->id;
            message.digest = offered;
            if (c.state != State::offered) {
                VrelLinkMessage accept;
                accept.type = QStringLiteral("fileAccept");
                accept.transferID = message.transferID;
                accept.bytes = data.size();
                accept.digest = offered;
                ASSERT_EQ(outcome(session, accept), QStringLiteral("open"));
                // The first block is being read: streaming, and the cause
                // comes before the next turn of the event loop.
                ASSERT_EQ(engine->fileProgress()->stage, VrelLinkFileProgress::Stage::sending);
                if (c.cause == Cause::sourceShrank) {
                    // The file is cut to 150'000 bytes right after the acceptance, before the
                    // event loop reads the rest of it.
                    ASSERT_TRUE(QFile::resize(path, data.size() / 2));
                }
            }
            if (c.state == State::ended) {
                ASSERT_TRUE(
                    QTest::qWaitFor([&] { return sentTypes(session).contains(QStringLiteral("fileEnd")); }, 5000));
                ASSERT_EQ(engine->fileProgress()->stage, VrelLinkFileProgress::Stage::awaitingVerification);
            }
        } else {
            if (c.state != State::offered)
                engine->expectOriginal(*parseUuidText(*message.transferID), peer);
            ASSERT_EQ(outcome(session, message), QStringLiteral("open"));
            if (c.state != State::offered) {
                ASSERT_TRUE(
                    QTest::qWaitFor([&] { return sentTypes(session).contains(QStringLiteral("fileAccept")); }, 5000));
            }
            if (c.state == State::ended) {
                // Each data payload is 24 bytes of header and then the chunk. The header holds the
                // 16-byte RFC 4122 transfer ID, then the offset as a big-endian 64-bit number; the
                // resize fills bytes 16 to 23 with zeros before the offset is written into them.
                // The offsets used are 0 and 262'120.
                for (qint64 offset = 0; offset < data.size(); offset += 262'120) {
                    QByteArray payload = parseUuidText(*message.transferID)->toRfc4122();
                    payload.resize(24);
                    qToBigEndian<quint64>(quint64(offset), payload.data() + 16);
                    payload.append(data.mid(offset, 262'120));
                    VrelLinkEngineProbe(*engine).feed(session,
                                                      *VrelLinkFrame::encode(VrelLinkFrame::originalData, payload));
                }
                // The wait polls the time-out check with the clock standing still, until every
                // byte has been counted.
                ASSERT_TRUE(QTest::qWaitFor([&] {
                    engine->checkFileTransferTimeouts(clock.uptime());
                    return engine->fileProgress()->bytes == data.size();
                }, 5000));
                VrelLinkMessage end;
                end.type = QStringLiteral("fileEnd");
                end.transferID = message.transferID;
                end.bytes = data.size();
                end.digest = digest;
                // fileEnd carries the real digest, so what starts next is the receiver's own
                // verification.
                ASSERT_EQ(outcome(session, end), QStringLiteral("open"));
                // The copy is being verified off the main thread; the cause
                // comes before it could finish.
                ASSERT_EQ(engine->fileProgress()->stage, VrelLinkFileProgress::Stage::verifying);
            }
        }
        // Counts the frames already queued, so that only what the engine sends after the cause is
        // checked.
        const qsizetype before = sentTypes(session).size();

        switch (c.cause) {
        case Cause::peersCancel: {
            VrelLinkMessage cancel;
            cancel.type = QStringLiteral("fileCancel");
            cancel.transferID = message.transferID;
            cancel.detail = QStringLiteral("Transfer stopped");
            // The result is not used here; the reason is checked below through the peer row.
            outcome(session, cancel);
            break;
        }
        case Cause::timeOut:
            // Just past the limits the earlier tests pinned down: 120 s for an offer no one
            // accepted, 60 s for a transfer that stopped moving.
            clock.advance(c.state == State::offered ? 120.2 : 60.2);
            engine->checkFileTransferTimeouts(clock.uptime());
            break;
        case Cause::sourceShrank:
        // Nothing is done here. The cause was set up earlier (a shorter file or a wrong digest),
        // and the streaming finds it by itself.
        case Cause::sourceNotAsOffered:
            break;
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return !engine->fileProgress(); }, 5000));
        EXPECT_EQ(engine->fileTransferError(), c.text);
        // Whatever the cause, exactly one fileCancel follows it.
        EXPECT_EQ(sentTypes(session).mid(before), QStringList{QStringLiteral("fileCancel")});
        const QByteArray last = session->unsentFrames().last();
        const std::optional<VrelLinkMessage> sent = VrelLinkMessage::decode(QByteArrayView(last).sliced(5));
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->transferID, message.transferID);
        // The engine's own cancel carries the same detail text for every cause, the time-out
        // included.
        EXPECT_EQ(sent->detail, QStringLiteral("Transfer stopped"));
        EXPECT_FALSE(VrelLinkEngineProbe(*engine).isRegistered(session));
        for (const VrelLinkPeer& row : engine->peers()) {
            if (row.id == peer) {
                EXPECT_EQ(row.connectionState, QStringLiteral("Disconnected after original-file transfer stopped"));
            }
        }
        // A send whose bytes did not match the digest it offered is recorded under its transfer
        // ID.
        if (c.cause == Cause::sourceNotAsOffered) {
            EXPECT_TRUE(engine->unofferedSentOriginals().contains(*parseUuidText(*message.transferID)));
        }
    }

    // A cancel with no transfer left to stop (the answer to one's own) ends
    // the session as any unexpected file message, unanswered.
    auto session = verifiedSession();
    VrelLinkMessage cancel;
    cancel.type = QStringLiteral("fileCancel");
    cancel.transferID = uuidUpperString(QUuid::createUuid());
    cancel.detail = QStringLiteral("Transfer stopped");
    // The cancel arrives with no transfer running, so the session ends as for any unexpected file
    // message, and nothing is queued in reply.
    EXPECT_EQ(outcome(session, cancel), QStringLiteral("Unexpected original-file message"));
    EXPECT_TRUE(sentTypes(session).isEmpty());
}

} // namespace
} // namespace kavro::testing
