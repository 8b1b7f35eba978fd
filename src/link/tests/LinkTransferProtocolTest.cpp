// The file messages' checks and the transfer's time-outs, driven message by
// message on sessions without a connection, with a manual clock.
#include "link/tests/LinkTestSupport.h"

#include "base/Files.h"
#include "base/UuidText.h"
#include "link/VrelLinkFrame.h"
#include "testing/CredentialMinter.h"

namespace kavro::testing {
namespace {

class LinkTransferProtocol : public ::testing::Test {
protected:
    void SetUp() override
    {
        VrelLinkEngine::Options options;
        options.storageFolder = folder.path();
        options.listenAddress = QHostAddress(QHostAddress::LocalHost);
        options.watchdogIntervalMs = 0;
        options.observeSystemSleep = false;
        engine = std::make_unique<VrelLinkEngine>(settings, account, discovery, clock, minter.issuerKey(), options);
        engine->prepareAccount();
        ASSERT_TRUE(QTest::qWaitFor([&] { return engine->isRunning(); }, 5000));
    }
    // A verified session of a peer of its own.
    std::shared_ptr<VrelLinkSession> verifiedSession(qint64 expiry = kLinkTestNow + 86'400)
    {
        VrelLinkEngineProbe probe(*engine);
        peer = uuidUpperString(QUuid::createUuid());
        auto session = probe.addSession(true, peer);
        probe.verify(session, peer, expiry);
        session->supportsOriginalFiles = true;
        return session;
    }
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
        probe.feed(session, *VrelLinkFrame::encode(VrelLinkFrame::json, message.encode()));
        if (probe.isRegistered(session))
            return QStringLiteral("open");
        for (const VrelLinkPeer& row : engine->peers()) {
            if (row.id == session->peerID)
                return row.connectionState;
        }
        return {};
    }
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = verifiedSession();
        VrelLinkMessage message = offer();
        c.change(message);
        EXPECT_EQ(outcome(session, message), c.expected);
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
    EXPECT_EQ(outcome(second, offer()), QStringLiteral("open"));
    EXPECT_EQ(sentTypes(second), QStringList{QStringLiteral("fileDecline")});
    EXPECT_EQ(outcome(first, message), QStringLiteral("Duplicate original-file offer"));
    EXPECT_FALSE(engine->incomingFileOffer());
    EXPECT_EQ(engine->fileTransferError(),
              QStringLiteral("Transfer stopped: Duplicate original-file offer. The camera original is retained."));

    // A session whose peer credential expired is not verified: nothing is taken from it.
    auto expired = verifiedSession(kLinkTestNow - 1);
    EXPECT_EQ(outcome(expired, offer()), QStringLiteral("Invalid original-file message"));
}

TEST_F(LinkTransferProtocol, AnOfferNobodyAcceptsTimesOutAfterTwoMinutes)
{
    auto session = verifiedSession();
    ASSERT_EQ(outcome(session, offer()), QStringLiteral("open"));
    ASSERT_TRUE(engine->incomingFileOffer());
    EXPECT_EQ(engine->fileProgress()->phase, QStringLiteral("Waiting for your acceptance"));
    clock.advance(120.0);
    engine->checkFileTransferTimeouts(clock.uptime());
    EXPECT_TRUE(engine->incomingFileOffer()) << "exactly 120 s is not yet too long";
    clock.advance(0.2);
    engine->checkFileTransferTimeouts(clock.uptime());
    EXPECT_FALSE(engine->incomingFileOffer());
    EXPECT_EQ(engine->fileTransferError(), QStringLiteral("Transfer timed out. The camera original is retained."));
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
        file.write(QByteArray(1000, 'm'));
    }
    auto session = verifiedSession();
    VrelLinkPeer row;
    row.id = peer;
    row.name = QStringLiteral("Probe");
    engine->sendOriginal(path, row);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sentTypes(session).contains(QStringLiteral("fileOffer")); }, 5000));
    const VrelLinkFileProgress progress = *engine->fileProgress();
    EXPECT_EQ(progress.stage, VrelLinkFileProgress::Stage::awaitingAcceptance);

    VrelLinkMessage accept;
    accept.type = QStringLiteral("fileAccept");
    accept.transferID = progress.id;
    accept.bytes = 1000;
    accept.digest = sha256HexText(QByteArray(1000, 'm'));
    ASSERT_EQ(outcome(session, accept), QStringLiteral("open"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sentTypes(session).contains(QStringLiteral("fileEnd")); }, 5000));
    EXPECT_EQ(engine->fileProgress()->stage, VrelLinkFileProgress::Stage::awaitingVerification);

    // Keep-alives hold the sender for as long as they come.
    VrelLinkMessage keepAlive;
    keepAlive.type = QStringLiteral("fileKeepAlive");
    keepAlive.transferID = progress.id;
    for (int i = 0; i < 20; ++i) {
        clock.advance(5.0);
        ASSERT_EQ(outcome(session, keepAlive), QStringLiteral("open"));
        engine->checkFileTransferTimeouts(clock.uptime());
    }
    ASSERT_TRUE(engine->fileProgress());
    clock.advance(60.0);
    engine->checkFileTransferTimeouts(clock.uptime());
    ASSERT_TRUE(engine->fileProgress()) << "exactly 60 s is not yet too long";
    clock.advance(0.2);
    engine->checkFileTransferTimeouts(clock.uptime());
    EXPECT_FALSE(engine->fileProgress());
    EXPECT_TRUE(engine->fileTransferError()->startsWith(
        QStringLiteral("Timed out before confirmation. The other device may have a verified copy")));
    EXPECT_EQ(sentTypes(session).last(), QStringLiteral("fileCancel"));
    EXPECT_FALSE(VrelLinkEngineProbe(*engine).isRegistered(session));
}

// A sender whose file is not the one it offered (a receipt's digest the file
// no longer has) sends every block, then "fileCancel" in place of "fileEnd",
// and keeps the session. A receiver that gets a cancel drops its transfer
// without answering and keeps the session too. An older receiver answers the
// cancel with its own and ends the session; its answer ends it here as well,
// and the sender's own error stays.
TEST_F(LinkTransferProtocol, ACancelInPlaceOfTheEndKeepsTheSessionAndIsNotAnswered)
{
    QTemporaryDir media;
    const QString path = media.filePath(QStringLiteral("take.mov"));
    const QByteArray data(1000, 'm');
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(data);
    }
    const QString offered = QString(64, QLatin1Char('c'));
    auto session = verifiedSession();
    VrelLinkPeer row;
    row.id = peer;
    row.name = QStringLiteral("Probe");
    const QUuid id = QUuid::createUuid();
    engine->sendOriginal(path, row, id, VrelLinkFileSource::Known{data.size(), offered});
    ASSERT_TRUE(QTest::qWaitFor([&] { return sentTypes(session).contains(QStringLiteral("fileOffer")); }, 5000));
    VrelLinkMessage accept;
    accept.type = QStringLiteral("fileAccept");
    accept.transferID = engine->fileProgress()->id;
    accept.bytes = data.size();
    accept.digest = offered;
    ASSERT_EQ(outcome(session, accept), QStringLiteral("open"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !engine->fileProgress(); }, 5000));
    EXPECT_EQ(sentTypes(session), (QStringList{QStringLiteral("fileOffer"), QStringLiteral("fileCancel")}));
    EXPECT_EQ(session->unsentFrames().size(), 3) << "the offer, one block of data and the cancel";
    EXPECT_TRUE(VrelLinkEngineProbe(*engine).isRegistered(session));
    EXPECT_TRUE(engine->unofferedSentOriginals().contains(id));
    const QString error = QStringLiteral("The source changed during transfer. Wait for recording to finish and try again.");
    EXPECT_EQ(engine->fileTransferError(), error);
    // An older receiver's answer: no transfer any more, so the session ends.
    VrelLinkMessage answer;
    answer.type = QStringLiteral("fileCancel");
    answer.transferID = accept.transferID;
    answer.detail = QStringLiteral("Transfer stopped");
    EXPECT_EQ(outcome(session, answer), QStringLiteral("Unexpected original-file message"));
    EXPECT_EQ(engine->fileTransferError(), error);

    // The receiving end: a cancel drops the offer, unanswered, on an open session.
    auto incoming = verifiedSession();
    const VrelLinkMessage message = offer();
    ASSERT_EQ(outcome(incoming, message), QStringLiteral("open"));
    ASSERT_TRUE(engine->incomingFileOffer());
    VrelLinkMessage cancel;
    cancel.type = QStringLiteral("fileCancel");
    cancel.transferID = message.transferID;
    cancel.detail = QStringLiteral("Transfer stopped");
    EXPECT_EQ(outcome(incoming, cancel), QStringLiteral("open"));
    EXPECT_FALSE(engine->incomingFileOffer());
    EXPECT_FALSE(engine->fileProgress());
    EXPECT_EQ(engine->fileTransferError(), QStringLiteral("The other device cancelled. The camera original is retained."));
    EXPECT_TRUE(sentTypes(incoming).isEmpty());
    // The same session takes the next offer.
    EXPECT_EQ(outcome(incoming, offer()), QStringLiteral("open"));
    EXPECT_TRUE(engine->incomingFileOffer());
}

} // namespace
} // namespace kavro::testing
