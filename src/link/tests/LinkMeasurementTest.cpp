// Link measurements answered by this device, driven frame by frame on
// sessions without a connection, and the measurement history they leave.
#include "link/tests/LinkTestSupport.h"

#include "base/Files.h"
#include "link/VrelLinkFrame.h"
#include "testing/CredentialMinter.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>

namespace kavro::testing {
namespace {

// Two fixed peers; the other one lets a test run two verified sessions whose peers differ.
const QString kPeer = QStringLiteral("0A1B2C3D-0000-4000-8000-0000000000E2");
const QString kOtherPeer = QStringLiteral("0A1B2C3D-0000-4000-8000-0000000000E3");
// The test ID is an upper-case UUID. A start whose ID is not a UUID is refused.
const QString kTestID = QStringLiteral("7D444840-9DC0-11D1-B245-5FFDCE74FAD2");
// The only byte count a start may announce: one byte fewer or one byte more is refused. It is also
// the data budget, 512 chunks of kChunk.
constexpr qint64 kUpload = 134'217'728;
// A single data frame longer than this ends the session and the measurement.
constexpr qsizetype kChunk = 262'144;

// Every message gets kTestID unless told otherwise; passing std::nullopt leaves the ID out.
VrelLinkMessage message(const char* type, const std::optional<QString>& testID = kTestID)
{
    VrelLinkMessage m;
    m.type = QString::fromLatin1(type);
    m.testID = testID;
    return m;
}

VrelLinkMessage start(const QString& testID = kTestID, qint64 bytes = kUpload)
{
    VrelLinkMessage m = message("start", testID);
    m.bytes = bytes;
    return m;
}

VrelLinkMessage end(qint64 bytes, const QString& digest)
{
    VrelLinkMessage m = message("end");
    m.bytes = bytes;
    m.digest = digest;
    return m;
}

QByteArray frame(const VrelLinkMessage& m)
{
    // JSON messages and raw test data use different frame kinds, and the engine checks them
    // separately.
    return *VrelLinkFrame::encode(VrelLinkFrame::json, m.encode());
}

QByteArray dataFrame(const QByteArray& data)
{
    return *VrelLinkFrame::encode(VrelLinkFrame::testData, data);
}

// The reproducible upload: chunks of one pseudo-random block, each starting
// with its own index so that no two are alike.
QByteArray uploadChunk(qint64 index, qsizetype size = kChunk)
{
    // The block is built once per process by a 32-bit xorshift from a fixed starting state, so it
    // holds the same bytes on every run.
    static const QByteArray block = [] {
        QByteArray bytes(kChunk, Qt::Uninitialized);
        quint32 state = 2463534242u;
        for (char& byte : bytes) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            byte = char(state);
        }
        return bytes;
    }();
    // `size` must not exceed kChunk, since the chunk is cut from the single block.
    QByteArray chunk = block.first(size);
    // The chunk's first bytes are overwritten with the index in machine byte order, so every chunk
    // of full size differs. A chunk shorter than the index gets only part of it.
    memcpy(chunk.data(), &index, std::min<qsizetype>(size, sizeof(index)));
    return chunk;
}

class LinkMeasurement : public ::testing::Test {
protected:
    void SetUp() override { engine = makeEngine(); }

    // Builds the engine over the fixture's folder, so a second engine built later reads the
    // history the first one wrote. It uses EXPECT rather than ASSERT because gtest's ASSERT macros
    // need a function that returns void.
    std::unique_ptr<VrelLinkEngine> makeEngine()
    {
        VrelLinkEngine::Options options;
        options.storageFolder = folder.path();
        options.listenAddress = QHostAddress(QHostAddress::LocalHost);
        options.watchdogIntervalMs = 0;
        options.observeSystemSleep = false;
        auto made = std::make_unique<VrelLinkEngine>(settings, account, discovery, clock, minter.issuerKey(), options);
        made->prepareAccount();
        EXPECT_TRUE(QTest::qWaitFor([&] { return made->isRunning(); }, 5000));
        return made;
    }

    // A verified session of `peer` (by default a peer of its own, so that it
    // is the one session through which that peer is verified).
    std::shared_ptr<VrelLinkSession> session(QString peer = {})
    {
        // The peer is a random upper-case UUID, so the session is the one through which that peer
        // is verified.
        if (peer.isEmpty())
            peer = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        VrelLinkEngineProbe probe(*engine);
        auto s = probe.addSession(true, peer);
        // The credential stays valid for a day after kLinkTestNow, longer than any clock advance
        // in these tests.
        probe.verify(s, peer, kLinkTestNow + 86'400);
        return s;
    }
    // Feeds `bytes`; the end reason, or "open".
    QString feed(const std::shared_ptr<VrelLinkSession>& s, const QByteArray& bytes)
    {
        VrelLinkEngineProbe probe(*engine);
        probe.feed(s, bytes);
        if (probe.isRegistered(s))
            return QStringLiteral("open");
        for (const VrelLinkPeer& row : engine->peers()) {
            if (s->peerID && row.id == *s->peerID)
                return row.connectionState;
        }
        return QStringLiteral("ended");
    }
    // The messages the engine wrote on `s` since the last call.
    QList<VrelLinkMessage> replies(const std::shared_ptr<VrelLinkSession>& s)
    {
        QList<VrelLinkMessage> list;
        const QList<QByteArray>& frames = s->unsentFrames();
        // The first call for a session inserts a position of 0 into the map.
        for (qsizetype i = m_read[s.get()]; i < frames.size(); ++i) {
            const VrelLinkFrame::Cut cut = VrelLinkFrame::next(frames[i]);
            if (cut.body.size() > 1 && cut.body[0] == char(VrelLinkFrame::json))
                list.append(*VrelLinkMessage::decode(cut.body.sliced(1)));
        }
        m_read[s.get()] = frames.size();
        return list;
    }
    QString lastReply(const std::shared_ptr<VrelLinkSession>& s)
    {
        const QList<VrelLinkMessage> list = replies(s);
        // "none" means the engine wrote no JSON message since the previous read.
        return list.isEmpty() ? QStringLiteral("none") : list.last().type;
    }
    QString stateOf(const std::shared_ptr<VrelLinkSession>& s) const
    {
        for (const VrelLinkPeer& row : engine->peers()) {
            if (row.id == s->peerID)
                return row.connectionState;
        }
        return {};
    }
    QString resultsFile() const { return folder.filePath(QStringLiteral("connection-results.json")); }

    ManualClock clock{Date::fromTimeIntervalSince1970(double(kLinkTestNow))};
    CredentialMinter minter;
    FixedLinkAccount account;
    InMemorySettingsStore settings;
    InMemoryLinkDiscovery discovery;
    QTemporaryDir folder;
    std::unique_ptr<VrelLinkEngine> engine;

private:
    // How many of each session's queued frames replies() has already returned, keyed by the
    // session's address.
    std::map<const VrelLinkSession*, qsizetype> m_read;
};

TEST_F(LinkMeasurement, AFullUploadIsCountedHashedAcknowledgedAndRecorded)
{
    auto s = session();
    // The engine answers the start with accept, and from this device's side the peer's upload is a
    // download.
    ASSERT_EQ(feed(s, frame(start())), QStringLiteral("open"));
    EXPECT_EQ(lastReply(s), QStringLiteral("accept"));
    ASSERT_TRUE(engine->activeTest());
    EXPECT_EQ(engine->activeTest()->kind, QStringLiteral("Download"));
    EXPECT_EQ(engine->activeTest()->limitBytes, kUpload);
    EXPECT_EQ(engine->activeTest()->peerID, s->peerID);
    // Discovery pauses while the measurement runs and resumes once it ends.
    EXPECT_EQ(engine->discoveryStatus(), QStringLiteral("Discovery paused during media transfer"));

    Sha256Hasher hasher;
    // kUpload / kChunk = 512 chunks. Each chunk is hashed exactly as it is sent.
    for (qint64 index = 0; index < kUpload / kChunk; ++index) {
        const QByteArray chunk = uploadChunk(index);
        hasher.update(chunk);
        ASSERT_EQ(feed(s, dataFrame(chunk)), QStringLiteral("open")) << index;
        // After index 255, 256 chunks (67,108,864 bytes, half the budget) have arrived and 2 s
        // have passed on the clock, so the watchdog tick reports 64 MiB / 2 s = 32 MiB/s.
        if (index == 255) {
            clock.advance(2);
            engine->watchdogTick();
            EXPECT_EQ(engine->activeTest()->bytes, kUpload / 2);
            EXPECT_DOUBLE_EQ(engine->activeTest()->mebibytesPerSecond, 32.0);
        }
    }
    // Another 2 s passes, giving 4 s in all for 128 MiB: 32 MiB/s again in the result.
    clock.advance(2);
    // The hex digest is in lower case; the next test shows that the same digest in upper case
    // fails the check.
    const QString digest = QString::fromLatin1(hasher.finalize().toHex());
    ASSERT_EQ(feed(s, frame(end(kUpload, digest))), QStringLiteral("open"));
    // The end gets exactly one reply: an ack that repeats the ID, the byte count and the digest
    // the engine computed, marked verified.
    const QList<VrelLinkMessage> answers = replies(s);
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0].type, QStringLiteral("ack"));
    EXPECT_EQ(answers[0].testID, kTestID);
    EXPECT_EQ(answers[0].bytes, kUpload);
    EXPECT_EQ(answers[0].digest, digest);
    EXPECT_EQ(answers[0].detail, QStringLiteral("verified"));

    EXPECT_FALSE(engine->activeTest());
    ASSERT_EQ(engine->results().size(), 1);
    const VrelLinkResult& result = engine->results().first();
    EXPECT_EQ(result.kind, QStringLiteral("Download"));
    EXPECT_EQ(result.peerID, s->peerID);
    EXPECT_EQ(result.peerName, QStringLiteral("Probe"));
    EXPECT_EQ(result.bytes, kUpload);
    EXPECT_DOUBLE_EQ(result.elapsedSeconds, 4.0);
    EXPECT_DOUBLE_EQ(result.mebibytesPerSecond, 32.0);
    EXPECT_TRUE(result.integrityVerified);
    EXPECT_FALSE(result.latencyMilliseconds);
    EXPECT_EQ(result.outcome, QStringLiteral("Receiver verified bytes and SHA-256"));
    EXPECT_EQ(result.observedPath, QStringLiteral("Path not reported"));
    EXPECT_EQ(result.timestamp, clock.now());
    EXPECT_EQ(engine->status(), result.outcome);
    // Discovery no longer reports the pause once the result is recorded.
    EXPECT_NE(engine->discoveryStatus(), QStringLiteral("Discovery paused during media transfer"));

    // The history file: pretty, sorted keys, ISO-8601 dates, no latency key.
    QFile file(resultsFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray json = file.readAll();
    EXPECT_TRUE(json.contains("\"integrityVerified\" : true")) << json.constData();
    EXPECT_TRUE(json.contains("\"timestamp\" : \"2027-01-15T08:00:04Z\"")) << json.constData();
    EXPECT_FALSE(json.contains("latencyMilliseconds"));
    // Keys are written sorted, so "bytes" comes before "elapsedSeconds".
    EXPECT_LT(json.indexOf("\"bytes\""), json.indexOf("\"elapsedSeconds\""));
    // Decoding the file gives back exactly the list held in memory.
    EXPECT_EQ(VrelLinkResult::decodeResultsFile(json), engine->results());

    // The session stays for the next measurement, one second later.
    clock.advance(1);
    // One second after the ack a new start is accepted. The busy test below shows that half a
    // second is not enough.
    EXPECT_EQ(feed(s, frame(start())), QStringLiteral("open"));
    EXPECT_EQ(lastReply(s), QStringLiteral("accept"));
}

TEST_F(LinkMeasurement, EndsThatDoNotMatchAreAnsweredIntegrityFailed)
{
    // The first 1000 bytes of chunk 0, hashed on their own.
    const QByteArray data = uploadChunk(0, 1000);
    Sha256Hasher hasher;
    hasher.update(data);
    const QString right = QString::fromLatin1(hasher.finalize().toHex());
    // The digest of no bytes at all.
    const QString empty = QString::fromLatin1(Sha256Hasher().finalize().toHex());
    struct Case {
        const char* name;
        bool sendData;
        qint64 bytes;
        QString digest;
        bool verified;
    };
    // Only an exact match verifies. The corrupted case changes the first hex digit of the
    // announced digest (to '1' if it was '0', otherwise to '0'), so it always differs. Zero bytes
    // with the matching empty digest still count as failed.
    const QList<Case> cases = {
        {"matching", true, 1000, right, true},
        {"digest in upper case", true, 1000, right.toUpper(), false},
        {"another count", true, 999, right, false},
        {"a corrupted byte", true, 1000, QString(right).replace(0, 1, right[0] == QLatin1Char('0') ? "1" : "0"), false},
        {"no data at all, announced as none", false, 0, empty, false},
    };
    // All cases share one session. The clock moves 1 s per case so each start comes after the
    // one-second guard.
    auto s = session();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock.advance(1);
        ASSERT_EQ(feed(s, frame(start())), QStringLiteral("open"));
        ASSERT_EQ(lastReply(s), QStringLiteral("accept"));
        if (c.sendData) {
            ASSERT_EQ(feed(s, dataFrame(data)), QStringLiteral("open"));
        }
        ASSERT_EQ(feed(s, frame(end(c.bytes, c.digest))), QStringLiteral("open"));
        const QList<VrelLinkMessage> answers = replies(s);
        ASSERT_EQ(answers.size(), 1);
        EXPECT_EQ(answers[0].detail, c.verified ? QStringLiteral("verified") : QStringLiteral("integrity-failed"));
        // The ack reports the digest of what actually arrived, not the digest that was announced.
        EXPECT_EQ(answers[0].digest, c.sendData ? right : empty);
        // The newest result comes first in the history.
        EXPECT_EQ(engine->results().first().outcome, c.verified ? QStringLiteral("Receiver verified bytes and SHA-256")
                                                                : QStringLiteral("Integrity check failed"));
        EXPECT_EQ(engine->results().first().integrityVerified, c.verified);
        EXPECT_FALSE(engine->activeTest());
    }
}

TEST_F(LinkMeasurement, StartsAreCheckedAndAnsweredBusyWhileTheLinkIsTaken)
{
    // Malformed starts end the session.
    struct Bad {
        const char* name;
        VrelLinkMessage start;
    };
    const QList<Bad> bad = {
        {"one byte short", start(kTestID, kUpload - 1)},
        {"one byte over", start(kTestID, kUpload + 1)},
        {"no test identifier", start(QString())},
        {"identifier is no UUID", start(QStringLiteral("upload-1"))},
    };
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.name);
        // An empty ID is turned into a missing field, so that case sends no test ID at all.
        VrelLinkMessage m = c.start;
        if (m.testID->isEmpty())
            m.testID.reset();
        // Each bad start ends its session, so each gets a fresh one.
        EXPECT_EQ(feed(session(), frame(m)), QStringLiteral("Invalid transfer request"));
    }
    // A hello alone is not enough: the session must be the peer's verified one.
    VrelLinkEngineProbe probe(*engine);
    auto unverified = probe.addSession(true, kPeer);
    // The credential expired one second before kLinkTestNow, so this session is not the peer's
    // verified one.
    probe.verify(unverified, kPeer, kLinkTestNow - 1);
    EXPECT_EQ(feed(unverified, frame(start())), QStringLiteral("Invalid transfer request"));

    auto s = session(kPeer);
    auto t = session(kOtherPeer);
    ASSERT_EQ(feed(s, frame(start())), QStringLiteral("open"));
    ASSERT_EQ(lastReply(s), QStringLiteral("accept"));
    // While it runs: a second start anywhere is busy, pings elsewhere are busy, here pong.
    EXPECT_EQ(feed(t, frame(start(QUuid::createUuid().toString(QUuid::WithoutBraces)))), QStringLiteral("open"));
    EXPECT_EQ(lastReply(t), QStringLiteral("busy"));
    EXPECT_EQ(feed(t, frame(message("ping", QStringLiteral("p1")))), QStringLiteral("open"));
    EXPECT_EQ(lastReply(t), QStringLiteral("busy"));
    // lastReply already took t's busy reply, so nothing more was written on t.
    EXPECT_EQ(replies(t).size(), 0);
    // A ping on the measuring session is answered pong, echoing its ID.
    EXPECT_EQ(feed(s, frame(message("ping", QStringLiteral("p2")))), QStringLiteral("open"));
    const QList<VrelLinkMessage> pong = replies(s);
    ASSERT_EQ(pong.size(), 1);
    EXPECT_EQ(pong[0].type, QStringLiteral("pong"));
    EXPECT_EQ(pong[0].testID, QStringLiteral("p2"));
    // Nothing else may take the link meanwhile.
    EXPECT_FALSE(engine->sendProjectPreview(QByteArray("\xFF\xD8xyz\xFF\xD9"), QUuid::createUuid(), kPeer));
    // Sending an original file is refused too, and the refusal shows in fileTransferError.
    engine->sendOriginal(folder.filePath(QStringLiteral("any.mov")), *engine->peers().cbegin());
    EXPECT_EQ(engine->fileTransferError(),
              QStringLiteral("Connect an updated device and finish any active transfer or test first."));
    // The session is marked as taking original files. With a test running, the offer is declined
    // as busy and the session stays open.
    s->supportsOriginalFiles = true;
    VrelLinkMessage offer;
    offer.type = QStringLiteral("fileOffer");
    offer.transferID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    offer.bytes = 10;
    offer.digest = QString(64, QLatin1Char('a'));
    offer.fileName = QStringLiteral("clip.mov");
    EXPECT_EQ(feed(s, frame(offer)), QStringLiteral("open"));
    const QList<VrelLinkMessage> declined = replies(s);
    ASSERT_EQ(declined.size(), 1);
    EXPECT_EQ(declined[0].type, QStringLiteral("fileDecline"));
    EXPECT_EQ(declined[0].detail, QStringLiteral("Receiver is busy"));

    // Ending it by an incoming busy; the next start on that session within a
    // second of the last is busy, even though none runs now.
    clock.advance(0.5);
    // A busy from the uploader ends the measurement and records its outcome.
    EXPECT_EQ(feed(s, frame(message("busy"))), QStringLiteral("open"));
    EXPECT_FALSE(engine->activeTest());
    EXPECT_EQ(engine->results().first().outcome, QStringLiteral("Other device is busy; try again"));
    // Half a second after the last start, a new start is answered busy.
    EXPECT_EQ(feed(s, frame(start())), QStringLiteral("open"));
    EXPECT_EQ(lastReply(s), QStringLiteral("busy"));
    clock.advance(0.5);
    // One full second after that start, the next start is accepted.
    EXPECT_EQ(feed(s, frame(start())), QStringLiteral("open"));
    EXPECT_EQ(lastReply(s), QStringLiteral("accept"));
    // A busy with an empty identifier names nothing.
    EXPECT_EQ(feed(s, frame(message("busy", QString()))), QStringLiteral("open"));
    EXPECT_TRUE(engine->activeTest());
}

TEST_F(LinkMeasurement, PingsAndStrayMessages)
{
    auto s = session();
    // A ping ID of 100 characters is answered; one of 101 gets no reply, and the session stays
    // open.
    EXPECT_EQ(feed(s, frame(message("ping", QString(100, QLatin1Char('p'))))), QStringLiteral("open"));
    EXPECT_EQ(lastReply(s), QStringLiteral("pong"));
    EXPECT_EQ(feed(s, frame(message("ping", QString(101, QLatin1Char('p'))))), QStringLiteral("open"));
    EXPECT_EQ(lastReply(s), QStringLiteral("none"));
    // Characters are what a reader sees: 100 flags of two code points each still pass.
    QString flags;
    for (int i = 0; i < 100; ++i)
        flags += QString::fromUtf8("\U0001F1EB\U0001F1F7");
    EXPECT_EQ(feed(s, frame(message("ping", flags))), QStringLiteral("open"));
    EXPECT_EQ(lastReply(s), QStringLiteral("pong"));
    EXPECT_EQ(feed(s, frame(message("ping", flags + QStringLiteral("p")))), QStringLiteral("open"));
    EXPECT_EQ(lastReply(s), QStringLiteral("none"));
    // A ping without an ID gets no reply.
    EXPECT_EQ(feed(s, frame(message("ping", std::nullopt))), QStringLiteral("open"));
    EXPECT_EQ(lastReply(s), QStringLiteral("none"));
    // Answers and control messages that arrive with no measurement running are ignored without a
    // reply or an end.
    for (const char* type : {"pong", "accept", "ack", "end", "cancel", "busy"}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(feed(s, frame(message(type))), QStringLiteral("open"));
        EXPECT_EQ(lastReply(s), QStringLiteral("none"));
    }
    EXPECT_TRUE(engine->results().isEmpty());
    // No result was recorded, so the history file was never written.
    EXPECT_FALSE(QFile::exists(resultsFile()));
}

TEST_F(LinkMeasurement, TestDataIsTakenOnlyForTheRunningDownloadAndWithinItsBudget)
{
    auto s = session();
    auto t = session(kOtherPeer);
    ASSERT_EQ(feed(s, frame(start())), QStringLiteral("open"));
    // Data on a session that is not running the measurement ends that session.
    EXPECT_EQ(feed(t, dataFrame("x")), QStringLiteral("Unexpected test data"));
    // One data frame of kChunk + 1 bytes ends the measuring session and, with it, the measurement.
    EXPECT_EQ(feed(s, dataFrame(QByteArray(kChunk + 1, 'x'))), QStringLiteral("Unexpected test data"));
    // The session's end finishes the measurement with the reason and the session's path.
    ASSERT_FALSE(engine->activeTest());
    EXPECT_EQ(engine->results().first().outcome, QStringLiteral("Unexpected test data"));
    EXPECT_FALSE(engine->results().first().integrityVerified);

    // Exactly the budget is fine; one byte more is not.
    auto u = session();
    ASSERT_EQ(feed(u, frame(start())), QStringLiteral("open"));
    const QByteArray chunk(kChunk, 'z');
    for (qint64 index = 0; index < kUpload / kChunk; ++index)
        ASSERT_EQ(feed(u, dataFrame(chunk)), QStringLiteral("open")) << index;
    EXPECT_EQ(feed(u, dataFrame("x")), QStringLiteral("Unexpected test data"));
    EXPECT_EQ(engine->results().first().bytes, kUpload);
}

TEST_F(LinkMeasurement, StalledLongAndCancelledMeasurementsEnd)
{
    // 8.1 s without data ends it although it started only 10 s ago.
    auto s = session();
    ASSERT_EQ(feed(s, frame(start())), QStringLiteral("open"));
    // Data arrives at 1.9 s. At 9.9 s, 8.0 s without data still leaves the test running; at 10.0
    // s, 8.1 s without data ends it.
    clock.advance(1.9);
    ASSERT_EQ(feed(s, dataFrame("x")), QStringLiteral("open"));
    clock.advance(8.0);
    engine->watchdogTick();
    EXPECT_TRUE(engine->activeTest());
    clock.advance(0.1);
    engine->watchdogTick();
    EXPECT_FALSE(engine->activeTest());
    EXPECT_EQ(engine->results().first().outcome, QStringLiteral("Timed out before verification"));
    EXPECT_FALSE(VrelLinkEngineProbe(*engine).isRegistered(s));
    // The stall also drops the session and records the timeout as the peer's state.
    EXPECT_EQ(stateOf(s), QStringLiteral("Disconnected after timeout"));

    // Data every second still ends at 25 s.
    auto t = session();
    ASSERT_EQ(feed(t, frame(start())), QStringLiteral("open"));
    // Data every second keeps the stall check satisfied. The test still runs at 25 s and ends at
    // 25.01 s.
    for (int second = 0; second < 25; ++second) {
        clock.advance(1);
        ASSERT_EQ(feed(t, dataFrame("x")), QStringLiteral("open"));
        engine->watchdogTick();
        ASSERT_TRUE(engine->activeTest()) << second;
    }
    clock.advance(0.01);
    engine->watchdogTick();
    EXPECT_FALSE(engine->activeTest());
    EXPECT_FALSE(VrelLinkEngineProbe(*engine).isRegistered(t));

    // A cancel of another measurement or on another session is ignored; the uploader's own ends it.
    auto u = session();
    auto v = session(kOtherPeer);
    // One second passes so that the start comes after the guard that follows the previous end.
    clock.advance(1);
    ASSERT_EQ(feed(u, frame(start())), QStringLiteral("open"));
    // A cancel naming another test ID is ignored.
    EXPECT_EQ(feed(u, frame(message("cancel", QUuid::createUuid().toString(QUuid::WithoutBraces)))),
              QStringLiteral("open"));
    // A cancel from another peer's session is ignored even though it names kTestID.
    EXPECT_EQ(feed(v, frame(message("cancel"))), QStringLiteral("open"));
    ASSERT_TRUE(engine->activeTest());
    // The uploader's own cancel ends both the measurement and its session.
    EXPECT_EQ(feed(u, frame(message("cancel"))), QStringLiteral("Disconnected after cancellation"));
    EXPECT_EQ(engine->results().first().outcome, QStringLiteral("Cancelled by other device"));

    // Stopping the engine ends a running one; the history survives the stop.
    auto w = session();
    ASSERT_EQ(feed(w, frame(start())), QStringLiteral("open"));
    engine->stop();
    EXPECT_FALSE(engine->activeTest());
    EXPECT_EQ(engine->results().first().outcome, QStringLiteral("Cancelled: connections stopped"));
    // Four results: the stall, the 25 s limit, the cancel and the stop.
    EXPECT_EQ(engine->results().size(), 4);
}

TEST_F(LinkMeasurement, PathTextsFollowTheObservationsMadeWhileItRan)
{
    struct Case {
        QStringList changes;
        QString path;
        QString suffix;
    };
    const QString tail = QStringLiteral(". These observations do not establish the selected route.");
    // With no change the path text has neither the tail nor the suffix. After one change it lists
    // the starting text and the change. After six it lists the first three and counts the other
    // three.
    const QList<Case> cases = {
        {{}, QStringLiteral("Path not reported"), {}},
        {{QStringLiteral("A")}, QStringLiteral("Path metadata during test: Path not reported → A") + tail,
         QStringLiteral(" · path metadata changed")},
        {{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"), QStringLiteral("D"), QStringLiteral("E"),
          QStringLiteral("F")},
         QStringLiteral("Path metadata during test: Path not reported → A → B → C · additional metadata updates: 3") + tail,
         QStringLiteral(" · path metadata changed")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.changes.join(QLatin1Char(',')).toStdString());
        auto s = session();
        ASSERT_EQ(feed(s, frame(start())), QStringLiteral("open"));
        for (const QString& change : c.changes)
            VrelLinkEngineProbe(*engine).setPath(s, change);
        // A busy ends the measurement, so the recorded path texts are those observed while it ran.
        ASSERT_EQ(feed(s, frame(message("busy"))), QStringLiteral("open"));
        EXPECT_EQ(engine->results().first().observedPath, c.path);
        EXPECT_EQ(engine->results().first().outcome, QStringLiteral("Other device is busy; try again") + c.suffix);
        EXPECT_EQ(engine->status(), engine->results().first().outcome);
    }
    // Ended by its session's end: that session's path, although it is gone.
    auto s = session();
    // The path is set before the start, and the result takes it even though the session has ended.
    VrelLinkEngineProbe(*engine).setPath(s, QStringLiteral("Wired network; cable type not identified"));
    ASSERT_EQ(feed(s, frame(start())), QStringLiteral("open"));
    EXPECT_EQ(feed(s, dataFrame(QByteArray(kChunk + 1, 'x'))), QStringLiteral("Unexpected test data"));
    EXPECT_EQ(engine->results().first().observedPath, QStringLiteral("Wired network; cable type not identified"));
    // Finished in the instant it started: the smallest elapsed time counts.
    EXPECT_DOUBLE_EQ(engine->results().first().elapsedSeconds, 0.000001);
    // No bytes were counted, since the oversized frame was refused, so the rate is 0 over the
    // smallest elapsed time.
    EXPECT_DOUBLE_EQ(engine->results().first().mebibytesPerSecond, 0.0);
}

TEST_F(LinkMeasurement, TheHistoryKeepsTheNewestHundredAndSurvivesTheEngine)
{
    // A history of 150 read back is cut to its first 100.
    QList<VrelLinkResult> stored;
    // 150 results, one second apart and newest first, each with a latency.
    for (int i = 0; i < 150; ++i) {
        VrelLinkResult r;
        r.id = QUuid::createUuid();
        r.timestamp = Date::fromTimeIntervalSince1970(double(kLinkTestNow - i));
        r.kind = QStringLiteral("Upload");
        r.outcome = QStringLiteral("stored %1").arg(i);
        r.latencyMilliseconds = i;
        stored.append(r);
    }
    // The new engine reads the file when it is built and keeps only the first 100 entries, that
    // is, the newest.
    writeFileAtomically(resultsFile(), VrelLinkResult::encodeResultsFile(stored));
    engine = makeEngine();
    ASSERT_EQ(engine->results().size(), 100);
    EXPECT_EQ(engine->results().first(), stored.first());
    EXPECT_EQ(engine->results().last(), stored[99]);

    // The 101st result pushes the oldest out, in memory and on disk.
    auto s = session();
    ASSERT_EQ(feed(s, frame(start())), QStringLiteral("open"));
    ASSERT_EQ(feed(s, frame(message("busy"))), QStringLiteral("open"));
    ASSERT_EQ(engine->results().size(), 100);
    // The new result takes index 0 and the former first moves to index 1. stored[99], the oldest,
    // is dropped.
    EXPECT_EQ(engine->results()[1], stored.first());
    EXPECT_EQ(engine->results().last(), stored[98]);
    QFile file(resultsFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(VrelLinkResult::decodeResultsFile(file.readAll()), engine->results());
    file.close();

    // A corrupt file starts an empty history, is left alone, and is replaced by the next write.
    writeFileAtomically(resultsFile(), "[{\"id\": 3}");
    engine = makeEngine();
    EXPECT_TRUE(engine->results().isEmpty());
    // Loading the corrupt file left it untouched on disk.
    EXPECT_EQ(readSmallFile(resultsFile(), 1 << 20), QByteArray("[{\"id\": 3}"));
    auto t = session();
    ASSERT_EQ(feed(t, frame(start())), QStringLiteral("open"));
    ASSERT_EQ(feed(t, frame(message("busy"))), QStringLiteral("open"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The first write after the corrupt load replaces it with a history of one result.
    EXPECT_EQ(VrelLinkResult::decodeResultsFile(file.readAll()).size(), 1);
    file.close();

    // A write that fails keeps the history in memory and says so.
    {
        // While `faults` is in scope, every file operation on the history path fails with ENOSPC.
        FileSystemFaults faults([](FileOperation, const QString& path) {
            return path.contains(QStringLiteral("connection-results")) ? ENOSPC : 0;
        });
        auto u = session();
        // One second passes so that the start comes after the guard.
        clock.advance(1);
        ASSERT_EQ(feed(u, frame(start())), QStringLiteral("open"));
        ASSERT_EQ(feed(u, frame(message("busy"))), QStringLiteral("open"));
        EXPECT_GT(faults.failures(), 0);
    }
    // The in-memory history has both results although the second could not be written.
    EXPECT_EQ(engine->results().size(), 2);
    EXPECT_EQ(engine->errorMessage(),
              QStringLiteral("The measurement completed, but its history could not be saved. Export the results before "
                             "closing."));
}

} // namespace
} // namespace kavro::testing

namespace kavro::testing {
namespace {

// One engine uploads test data to another over loopback TLS, written frame by
// frame through the engine's own session as a measuring device would.
class LinkMeasurementLoopback : public LinkLoopbackTest {
protected:
    void SetUp() override
    {
        // Both devices take this pairing secret from the shared service, and the responder joins
        // the uploader's account.
        service.pairingSecret = QString(64, QLatin1Char('d'));
        uploader = makeDevice();
        responder = makeDevice(uploader->session.accountID);
        uploader->engine->prepareAccount();
        responder->engine->prepareAccount();
        // Both devices dial each other; until the losing connection of the
        // two is closed, each side may send on the one the other is about to
        // close, and a measurement request sent there is refused. Settled
        // means one connection each, verified on both sides.
        ASSERT_TRUE(waitFor(
            [&] {
                return isVerified(*uploader, *responder) && isVerified(*responder, *uploader)
                    && VrelLinkEngineProbe(*uploader->engine).sessions().size() == 1
                    && VrelLinkEngineProbe(*responder->engine).sessions().size() == 1;
            },
            30'000));
    }

    // True only when the responder has at least one session and every one of them has its preview
    // relay suspended. An empty list counts as not suspended.
    bool previewsSuspended() const
    {
        const auto sessions = VrelLinkEngineProbe(*responder->engine).sessions();
        return !sessions.isEmpty() && std::all_of(sessions.begin(), sessions.end(), [](const auto& s) {
            return s->previewRelay->isSuspended();
        });
    }

    std::unique_ptr<LinkDevice> uploader;
    std::unique_ptr<LinkDevice> responder;
};

TEST_F(LinkMeasurementLoopback, AFullUploadArrivesVerifiedAndTheLinkIsGivenBackAfterwards)
{
    VrelLinkEngineProbe probe(*uploader->engine);
    const QString to = responder->session.deviceID;
    // The start goes out on the uploader's own session to the responder, as a measuring device
    // would send it.
    ASSERT_TRUE(probe.sendMessage(to, start()));
    ASSERT_TRUE(waitFor([&] { return responder->engine->activeTest().has_value(); }, 30'000));
    EXPECT_EQ(responder->engine->discoveryStatus(), QStringLiteral("Discovery paused during media transfer"));
    EXPECT_TRUE(previewsSuspended());
    EXPECT_EQ(responder->engine->activeTest()->peerID, uploader->session.deviceID);

    // The whole budget, one frame outstanding, then the end with its digest.
    auto hasher = std::make_shared<Sha256Hasher>();
    auto sent = std::make_shared<qint64>(0);
    // Each send's completion calls `next` again, so at most one data frame is in flight. The
    // hasher and counter are shared so that every call updates the same state; the lambda refers
    // to itself through `next`.
    std::function<void()> next = [&, hasher, sent]() {
        if (*sent == kUpload)
            return;
        // The counter divided by kChunk gives the chunk index, 0 to 511, so the responder hashes
        // the same bytes the hasher saw.
        const QByteArray chunk = uploadChunk(*sent / kChunk);
        hasher->update(chunk);
        *sent += chunk.size();
        probe.sendFrame(to, VrelLinkFrame::testData, chunk, next);
    };
    next();
    // How long the whole budget takes depends on the machine (a sanitizer
    // build on a busy one needs over a minute); what must not happen is that
    // it stops moving.
    qint64 seen = -1;
    QElapsedTimer still;
    still.start();
    ASSERT_TRUE(waitFor(
        [&] {
            // Any change in the sent total restarts the idle timer. The wait ends once the budget
            // is sent or after 20 s with no progress, and gives up entirely after 300 s.
            if (*sent != seen) {
                seen = *sent;
                still.restart();
            }
            return *sent == kUpload || still.elapsed() > 20'000;
        },
        300'000));
    ASSERT_EQ(*sent, kUpload) << "the upload stopped moving";
    // The end carries the count and the lower-case hex digest of everything sent.
    ASSERT_TRUE(probe.sendMessage(to, end(kUpload, QString::fromLatin1(hasher->finalize().toHex()))));
    ASSERT_TRUE(waitFor([&] { return !responder->engine->activeTest() && !responder->engine->results().isEmpty(); },
                        60'000));

    const VrelLinkResult& result = responder->engine->results().first();
    EXPECT_TRUE(result.integrityVerified);
    EXPECT_EQ(result.bytes, kUpload);
    EXPECT_EQ(result.outcome, QStringLiteral("Receiver verified bytes and SHA-256"));
    EXPECT_EQ(result.peerID, uploader->session.deviceID);
    // Over loopback the observed path text begins with "Loopback".
    EXPECT_TRUE(result.observedPath.startsWith(QStringLiteral("Loopback"))) << result.observedPath.toStdString();
    // Once the measurement ends, the responder resumes previews and discovery.
    EXPECT_FALSE(previewsSuspended());
    EXPECT_NE(responder->engine->discoveryStatus(), QStringLiteral("Discovery paused during media transfer"));
    // The uploader took the acknowledgement without complaint; both stay connected.
    EXPECT_TRUE(isVerified(*uploader, *responder));
    EXPECT_TRUE(isVerified(*responder, *uploader));
    // The responder wrote its history file into the shared test folder.
    EXPECT_TRUE(QFile::exists(folder.filePath(QStringLiteral("connection-results.json"))));
}

} // namespace
} // namespace kavro::testing
