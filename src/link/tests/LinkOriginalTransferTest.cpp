// Originals moved between two engines over loopback TLS-PSK: real movies made
// with FFmpeg, checked by ffprobe at the receiving end, and the ways a
// transfer ends early.
#include "link/tests/LinkTestSupport.h"

#include "base/FileDigest.h"
#include "base/Files.h"
#include "base/UuidText.h"
#include "link/VrelLinkFileStorage.h"
#include "protocol/VrelV2PeerFailure.h"
#include "testing/SyntheticMedia.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QThread>
#include <QtCore/QtEndian>

#include <atomic>

namespace kavro::testing {
namespace {

// A small playable movie, padded with a QuickTime "free" atom to exactly `size`
// bytes, so that chunk boundaries can be hit with a real movie.
void writeMovieOfSize(const QString& path, qint64 size)
{
    SyntheticMovie movie;
    movie.audio = false;
    movie.size = QSize(64, 48);
    movie.duration = 0.5;
    writeSyntheticMovie(path, movie);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::Append));
    const qint64 padding = size - file.size();
    ASSERT_GE(padding, 8) << "the movie itself is larger than " << size;
    char header[8];
    qToBigEndian<quint32>(quint32(padding), header);
    memcpy(header + 4, "free", 4);
    file.write(header, 8);
    const QByteArray zeros(1 << 20, '\0');
    for (qint64 left = padding - 8; left > 0; left -= zeros.size())
        file.write(zeros.constData(), std::min<qint64>(left, zeros.size()));
}

double ffprobeDuration(const QString& path)
{
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                            QStringLiteral("format=duration"), QStringLiteral("-of"),
                                            QStringLiteral("csv=p=0"), path});
    if (!probe.waitForFinished(30'000) || probe.exitCode() != 0)
        return -1;
    return probe.readAllStandardOutput().trimmed().toDouble();
}

// Every file below `root` whose name starts with ".": staging left behind.
QStringList stagingFolders(const QString& root)
{
    return QDir(root).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot).filter(QStringLiteral(".partial"));
}

class LinkOriginalTransfer : public LinkLoopbackTest {
protected:
    void SetUp() override
    {
        service.pairingSecret = QString(64, QLatin1Char('b'));
        sender = makeDevice();
        receiver = makeDevice(sender->session.accountID);
        sender->engine->prepareAccount();
        receiver->engine->prepareAccount();
        ASSERT_TRUE(waitFor([&] {
            return isVerified(*sender, *receiver) && isVerified(*receiver, *sender) && sender->engine->sessionCount() == 1
                && receiver->engine->sessionCount() == 1;
        }));
        ASSERT_TRUE(media.isValid());
    }

    QString senderID() const { return sender->session.deviceID; }
    QString receiverID() const { return receiver->session.deviceID; }
    VrelLinkPeer receiverRow() const { return *sender->row(receiverID()); }

    // Announces and sends `path`; waits until the sender's transfer is over.
    QUuid send(const QString& path, bool expect = true)
    {
        const QUuid id = QUuid::createUuid();
        if (expect)
            receiver->engine->expectOriginal(id, senderID());
        sender->engine->sendOriginal(path, receiverRow(), id);
        return id;
    }
    bool senderDone() const
    {
        return !sender->engine->fileProgress() && (sender->engine->fileTransferStatus() || sender->engine->fileTransferError());
    }

    std::unique_ptr<LinkDevice> sender;
    std::unique_ptr<LinkDevice> receiver;
    QTemporaryDir media;
};

TEST_F(LinkOriginalTransfer, MoviesArriveVerifiedAtEveryChunkBoundary)
{
    const QList<qint64> sizes = {262'119, 262'120, 262'121, 3 * 262'120};
    for (const qint64 size : sizes) {
        SCOPED_TRACE(size);
        const QString path = media.filePath(QStringLiteral("Take %1.MOV").arg(size));
        writeMovieOfSize(path, size);
        const QString digest = fileSHA256Hex(path);
        const QUuid id = send(path);
        ASSERT_TRUE(waitFor([&] { return senderDone() && !receiver->engine->fileProgress(); }));

        EXPECT_EQ(sender->engine->fileTransferStatus(),
                  QStringLiteral("Sent and verified by %1. Your original is retained.").arg(receiverRow().name));
        EXPECT_EQ(sender->engine->verifiedSentOriginals().value(id),
                  (VrelLinkEngine::VerifiedSentOriginal{receiverID(), size, digest}));
        EXPECT_EQ(receiver->engine->fileTransferStatus(),
                  QStringLiteral("Received and verified from %1. The camera original is retained.")
                      .arg(receiver->row(senderID())->name));
        ASSERT_FALSE(receiver->engine->receivedFiles().isEmpty());
        const VrelLinkReceivedFile& received = receiver->engine->receivedFiles().first();
        EXPECT_EQ(received.transferID, id);
        EXPECT_EQ(received.fileName, QStringLiteral("Take %1.MOV").arg(size));
        EXPECT_EQ(received.bytes, size);
        EXPECT_EQ(received.sha256, digest);
        EXPECT_EQ(received.peerID, senderID());
        EXPECT_EQ(received.accountID, sender->session.accountID);
        EXPECT_TRUE(received.url.endsWith(QStringLiteral("/original.mov")));
        EXPECT_EQ(fileSHA256Hex(received.url), digest);
        EXPECT_GT(ffprobeDuration(received.url), 0.4);
        EXPECT_TRUE(QFileInfo::exists(path)) << "the sender keeps its original";
        // The session stays open for the next transfer.
        EXPECT_TRUE(isVerified(*sender, *receiver));
    }
    // The storage lists what the engine published, read back from disk.
    const QList<VrelLinkReceivedFile> listed =
        VrelLinkFileStorage(receiver->engine->receivingStorageRoot(), sender->session.accountID).receivedFiles();
    EXPECT_EQ(listed.size(), sizes.size());
    EXPECT_TRUE(stagingFolders(receiver->engine->receivingStorageRoot()).isEmpty());
}

// A slow disk never stalls the window: every received block is written on a
// worker, one at a time and in order.
TEST_F(LinkOriginalTransfer, ReceivedBlocksAreWrittenOffTheMainThreadOneAtATime)
{
    const QString path = media.filePath(QStringLiteral("Slow disk.mov"));
    writeMovieOfSize(path, 3 * 262'120);
    QThread* const mainThread = QThread::currentThread();
    std::atomic<int> writes{0};
    std::atomic<int> onMainThread{0};
    std::atomic<int> inFlight{0};
    std::atomic<int> overlapping{0};
    {
        FileSystemFaults slowDisk([&](FileOperation operation, const QString& file) {
            if (operation != FileOperation::write || !file.contains(QStringLiteral(".partial/original")))
                return 0;
            ++writes;
            if (QThread::currentThread() == mainThread)
                ++onMainThread;
            if (++inFlight > 1)
                ++overlapping;
            QThread::msleep(50);
            --inFlight;
            return 0;
        });
        const QUuid id = send(path);
        ASSERT_TRUE(waitFor([&] { return senderDone() && !receiver->engine->fileProgress(); }));
        EXPECT_TRUE(sender->engine->verifiedSentOriginals().contains(id));
    }
    EXPECT_GE(writes.load(), 3);
    EXPECT_EQ(onMainThread.load(), 0);
    EXPECT_EQ(overlapping.load(), 0);
}

TEST_F(LinkOriginalTransfer, ALargeMovieStreamsWithOneWriteOutstanding)
{
    const qint64 size = 32ll << 20;
    const QString path = media.filePath(QStringLiteral("Large.mp4"));
    writeMovieOfSize(path, size);
    const QUuid id = send(path);
    ASSERT_TRUE(waitFor([&] { return senderDone() && !receiver->engine->fileProgress(); }, 110'000));
    EXPECT_TRUE(sender->engine->verifiedSentOriginals().contains(id)) << sender->engine->fileTransferError()->toStdString();
    ASSERT_EQ(receiver->engine->receivedFiles().size(), 1);
    EXPECT_TRUE(receiver->engine->receivedFiles().first().url.endsWith(QStringLiteral("/original.mp4")));
    EXPECT_GT(ffprobeDuration(receiver->engine->receivedFiles().first().url), 0.4);
}

TEST_F(LinkOriginalTransfer, AFileThatIsNoMovieIsRefusedAfterTransferAndNothingIsKept)
{
    const QList<qint64> sizes = {1, 262'121};
    for (const qint64 size : sizes) {
        SCOPED_TRACE(size);
        const QString path = media.filePath(QStringLiteral("noise-%1.mov").arg(size));
        writeRandomFile(path, size, 7);
        const QUuid id = send(path);
        ASSERT_TRUE(waitFor([&] { return senderDone() && receiver->engine->fileTransferError(); }));
        EXPECT_EQ(receiver->engine->fileTransferError(),
                  QStringLiteral("The received file is not a playable video with a valid duration."));
        // The receiver's cancel reaches the sender before the end of the
        // session: it never says the other device may have kept a copy.
        EXPECT_EQ(sender->engine->fileTransferError(),
                  QStringLiteral("The other device cancelled. The camera original is retained."));
        EXPECT_FALSE(sender->engine->verifiedSentOriginals().contains(id));
        EXPECT_TRUE(receiver->engine->receivedFiles().isEmpty());
        ASSERT_TRUE(waitFor([&] { return stagingFolders(receiver->engine->receivingStorageRoot()).isEmpty(); }));
        EXPECT_TRUE(QDir(receiver->engine->receivingStorageRoot())
                        .entryList(QDir::AllEntries | QDir::NoDotAndDotDot)
                        .isEmpty());
        // The stop ended the session; the devices connect again.
        ASSERT_TRUE(waitFor([&] {
            sender->engine->refreshDiscovery();
            return isVerified(*sender, *receiver) && isVerified(*receiver, *sender);
        }));
    }
}

// The camera's receipt gives the size and digest: the offer carries the
// receipt's digest without a read before it, and the hash taken beside the
// send proves it before the end is announced. A file that no longer matches
// its receipt is cancelled in place of its end: the receiver keeps nothing,
// both ends close the session, and the next send, once they are connected
// again, is verified.
TEST_F(LinkOriginalTransfer, AReceiptsDigestIsOfferedAndAFileThatFailsItIsCancelledInPlaceOfItsEnd)
{
    const qint64 size = 3 * 262'120 + 5;
    const QString path = media.filePath(QStringLiteral("Take.MOV"));
    writeMovieOfSize(path, size);
    const QString digest = fileSHA256Hex(path);
    QString other = digest;
    other[5] = other[5] == QLatin1Char('a') ? QLatin1Char('b') : QLatin1Char('a');

    // The file no longer matches its receipt.
    QUuid id = QUuid::createUuid();
    receiver->engine->expectOriginal(id, senderID());
    sender->engine->sendOriginal(path, receiverRow(), id, VrelLinkFileSource::Known{size, other});
    ASSERT_TRUE(waitFor([&] { return senderDone() && !receiver->engine->fileProgress(); }));
    EXPECT_EQ(sender->engine->fileTransferError(),
              QStringLiteral("The source changed during transfer. Wait for recording to finish and try again."));
    EXPECT_FALSE(sender->engine->verifiedSentOriginals().contains(id));
    EXPECT_TRUE(sender->engine->unofferedSentOriginals().contains(id));
    EXPECT_EQ(receiver->engine->fileTransferError(),
              QStringLiteral("The other device cancelled. The camera original is retained."));
    EXPECT_TRUE(receiver->engine->receivedFiles().isEmpty());
    ASSERT_TRUE(waitFor([&] { return stagingFolders(receiver->engine->receivingStorageRoot()).isEmpty(); }));
    EXPECT_TRUE(QDir(receiver->engine->receivingStorageRoot())
                    .entryList(QDir::AllEntries | QDir::NoDotAndDotDot)
                    .isEmpty());
    ASSERT_TRUE(waitFor([&] { return !sender->disconnected.isEmpty() && !receiver->disconnected.isEmpty(); }));
    EXPECT_EQ(sender->row(receiverID())->connectionState,
              QStringLiteral("Disconnected after original-file transfer stopped"));

    // The receipt matches: verified once the two are connected again.
    ASSERT_TRUE(waitFor([&] {
        sender->engine->refreshDiscovery();
        return isVerified(*sender, *receiver) && isVerified(*receiver, *sender);
    }));
    id = QUuid::createUuid();
    receiver->engine->expectOriginal(id, senderID());
    sender->engine->sendOriginal(path, receiverRow(), id, VrelLinkFileSource::Known{size, digest});
    ASSERT_TRUE(waitFor([&] { return senderDone() && !receiver->engine->fileProgress(); }));
    EXPECT_EQ(sender->engine->verifiedSentOriginals().value(id),
              (VrelLinkEngine::VerifiedSentOriginal{receiverID(), size, digest}))
        << sender->engine->fileTransferError().value_or(QString()).toStdString();
    EXPECT_FALSE(sender->engine->unofferedSentOriginals().contains(id));
    ASSERT_EQ(receiver->engine->receivedFiles().size(), 1);
    EXPECT_EQ(fileSHA256Hex(receiver->engine->receivedFiles().first().url), digest);
}

TEST_F(LinkOriginalTransfer, SendingIsRefusedWithoutAnUpdatedVerifiedPeerAndForBadSources)
{
    // An empty file never gets offered; the session stays.
    const QString empty = media.filePath(QStringLiteral("empty.mov"));
    QFile(empty).open(QIODevice::WriteOnly);
    send(empty);
    ASSERT_TRUE(waitFor([&] { return senderDone(); }));
    EXPECT_EQ(sender->engine->fileTransferError(),
              QStringLiteral("Choose a finished, nonempty video file no larger than 64 GiB."));
    EXPECT_FALSE(receiver->engine->fileProgress());
    EXPECT_TRUE(isVerified(*sender, *receiver));

    // A symbolic link is not followed.
    const QString movie = media.filePath(QStringLiteral("real.mov"));
    writeMovieOfSize(movie, 100'000);
    const QString link = media.filePath(QStringLiteral("link.mov"));
    ASSERT_TRUE(QFile::link(movie, link));
    send(link);
    ASSERT_TRUE(waitFor([&] { return senderDone(); }));
    EXPECT_EQ(sender->engine->fileTransferError(),
              QStringLiteral("Choose a finished, nonempty video file no larger than 64 GiB."));

    // A peer without a verified session.
    VrelLinkPeer stranger = receiverRow();
    stranger.id = QStringLiteral("0A1B2C3D-0000-4000-8000-00000000FFFF");
    sender->engine->sendOriginal(movie, stranger);
    EXPECT_EQ(sender->engine->fileTransferError(),
              QStringLiteral("Connect an updated device and finish any active transfer or test first."));
    EXPECT_FALSE(sender->engine->fileProgress());

    // The verified session's credential has expired: refused as well.
    clock.advance(400 * 86'400.0);
    sender->engine->sendOriginal(movie, receiverRow());
    EXPECT_EQ(sender->engine->fileTransferError(),
              QStringLiteral("Connect an updated device and finish any active transfer or test first."));
    EXPECT_THROW(receiver->engine->expectOriginal(QUuid::createUuid(), senderID()), VrelV2PeerFailure);
}

TEST_F(LinkOriginalTransfer, AnUnexpectedOfferWaitsUntilAccepted)
{
    const QString path = media.filePath(QStringLiteral("clip.m4v"));
    writeMovieOfSize(path, 300'000);
    send(path, false);
    ASSERT_TRUE(waitFor([&] { return receiver->engine->incomingFileOffer().has_value(); }));
    EXPECT_EQ(receiver->engine->incomingFileOffer()->fileName, QStringLiteral("clip.m4v"));
    EXPECT_EQ(receiver->engine->incomingFileOffer()->bytes, 300'000);
    EXPECT_EQ(receiver->engine->fileProgress()->stage, VrelLinkFileProgress::Stage::awaitingAcceptance);
    EXPECT_EQ(sender->engine->fileProgress()->phase, QStringLiteral("Waiting for acceptance"));

    receiver->engine->acceptIncomingOffer();
    EXPECT_EQ(receiver->engine->fileProgress()->stage, VrelLinkFileProgress::Stage::preparing);
    ASSERT_TRUE(waitFor([&] { return senderDone(); }));
    EXPECT_EQ(sender->engine->fileTransferStatus(),
              QStringLiteral("Sent and verified by %1. Your original is retained.").arg(receiverRow().name));
    ASSERT_TRUE(waitFor([&] { return !receiver->engine->receivedFiles().isEmpty(); }));
    EXPECT_TRUE(receiver->engine->receivedFiles().first().url.endsWith(QStringLiteral("/original.m4v")));

    // While an offer from the other side waits, this side sends nothing.
    const QString other = media.filePath(QStringLiteral("other.mov"));
    writeMovieOfSize(other, 200'000);
    receiver->engine->sendOriginal(other, *receiver->row(senderID()));
    ASSERT_TRUE(waitFor([&] { return sender->engine->incomingFileOffer().has_value(); }));
    sender->engine->sendOriginal(path, receiverRow());
    EXPECT_EQ(sender->engine->fileTransferError(),
              QStringLiteral("Connect an updated device and finish any active transfer or test first."));
    EXPECT_EQ(sender->engine->fileProgress()->direction, QStringLiteral("Receiving"));
}

// A transfer the receiver asked for and then gave up (its Next failed) is
// stopped with a cancel whether its offer was already waiting or arrives
// later: the sender's wait ends at once with an error, as it would against
// any device that stops a transfer, and the sender keeps its original.
TEST_F(LinkOriginalTransfer, AnOfferTheReceiverGaveUpIsCancelledAtOnce)
{
    const QString path = media.filePath(QStringLiteral("given-up.mov"));
    writeMovieOfSize(path, 300'000);
    for (const bool offerFirst : {true, false}) {
        SCOPED_TRACE(offerFirst);
        sender->disconnected.clear();
        receiver->disconnected.clear();
        const QUuid id = QUuid::createUuid();
        if (offerFirst) {
            // Arrives while nothing expects it, so it waits for someone to accept.
            sender->engine->sendOriginal(path, receiverRow(), id);
            ASSERT_TRUE(waitFor([&] { return receiver->engine->incomingFileOffer().has_value(); }));
            receiver->engine->forgetExpectedOriginal(id);
            EXPECT_EQ(receiver->engine->fileTransferError(),
                      QStringLiteral("Transfer cancelled. The camera original is retained."));
        } else {
            receiver->engine->expectOriginal(id, senderID());
            receiver->engine->forgetExpectedOriginal(id);
            sender->engine->sendOriginal(path, receiverRow(), id);
        }
        ASSERT_TRUE(waitFor([&] { return !sender->engine->fileProgress(); }));
        EXPECT_EQ(sender->engine->fileTransferError(),
                  QStringLiteral("The other device cancelled. The camera original is retained."));
        EXPECT_FALSE(sender->engine->declinedSentOriginals().contains(id));
        EXPECT_FALSE(sender->engine->verifiedSentOriginals().contains(id));
        EXPECT_TRUE(QFileInfo::exists(path));
        EXPECT_FALSE(receiver->engine->fileProgress());
        EXPECT_FALSE(receiver->engine->incomingFileOffer());
        EXPECT_TRUE(receiver->engine->receivedFiles().isEmpty());
        ASSERT_TRUE(waitFor([&] { return !sender->disconnected.isEmpty() && !receiver->disconnected.isEmpty(); }));
        EXPECT_EQ(receiver->row(senderID())->connectionState,
                  QStringLiteral("Disconnected after original-file transfer stopped"));
        ASSERT_TRUE(waitFor([&] {
            sender->engine->refreshDiscovery();
            return isVerified(*sender, *receiver) && isVerified(*receiver, *sender);
        }));
    }

    // Another transfer is still offered and accepted as before.
    const QUuid id = send(path);
    ASSERT_TRUE(waitFor([&] { return senderDone() && !receiver->engine->fileProgress(); }));
    EXPECT_TRUE(sender->engine->verifiedSentOriginals().contains(id));
}

// Either end stops the transfer with notice while it is offered, streaming,
// or after the end (the receiver verifying): the other end reads that the
// other device cancelled, answers, and both sessions end; nothing half
// received is kept, and the two connect again.
TEST_F(LinkOriginalTransfer, CancellingFromEitherSideInEveryStateEndsBothAndKeepsNothingHalfReceived)
{
    const QString path = media.filePath(QStringLiteral("long.mov"));
    writeMovieOfSize(path, 16ll << 20);
    enum class State { offered, streaming, verifying };
    for (const State state : {State::offered, State::streaming, State::verifying}) {
        for (const bool senderCancels : {true, false}) {
            SCOPED_TRACE(QStringLiteral("state %1, %2 cancels")
                             .arg(int(state))
                             .arg(senderCancels ? QStringLiteral("sender") : QStringLiteral("receiver"))
                             .toStdString());
            sender->disconnected.clear();
            receiver->disconnected.clear();
            // The receiver's disk holds the stream after a few blocks, or
            // the verified copy before its receipt is written.
            std::atomic<int> blocks = 0;
            FileGate gate([&](FileOperation operation, const QString& at) {
                if (operation != FileOperation::write || !at.contains(QStringLiteral(".partial/")))
                    return false;
                if (at.endsWith(QStringLiteral("/receipt.json")))
                    return state == State::verifying;
                return state == State::streaming && !at.endsWith(QStringLiteral("/owner.json")) && ++blocks > 4;
            });
            send(path, state != State::offered);
            switch (state) {
            case State::offered:
                ASSERT_TRUE(waitFor([&] { return receiver->engine->incomingFileOffer().has_value(); }));
                break;
            case State::streaming:
                ASSERT_TRUE(waitFor([&] { return gate.reached(); }));
                ASSERT_EQ(sender->engine->fileProgress()->stage, VrelLinkFileProgress::Stage::sending);
                break;
            case State::verifying:
                ASSERT_TRUE(waitFor([&] { return gate.reached(); }));
                ASSERT_EQ(receiver->engine->fileProgress()->stage, VrelLinkFileProgress::Stage::verifying);
                ASSERT_TRUE(waitFor([&] {
                    return sender->engine->fileProgress()->stage == VrelLinkFileProgress::Stage::awaitingVerification;
                }));
                break;
            }
            LinkDevice& canceller = senderCancels ? *sender : *receiver;
            LinkDevice& other = senderCancels ? *receiver : *sender;
            canceller.engine->stopFileTransfer(QStringLiteral("Transfer cancelled. The camera original is retained."),
                                               true);
            // A verification let go before the sender's cancel has arrived
            // may finish first, and a copy verified by then is kept: it is
            // held until both ends have stopped.
            if (state != State::verifying)
                gate.open();
            EXPECT_EQ(canceller.engine->fileTransferError(),
                      QStringLiteral("Transfer cancelled. The camera original is retained."));
            ASSERT_TRUE(waitFor([&] { return !other.engine->fileProgress(); }));
            if (state == State::verifying)
                gate.open();
            // The cancel is the last message on the session and still arrives.
            EXPECT_EQ(other.engine->fileTransferError(),
                      QStringLiteral("The other device cancelled. The camera original is retained."))
                << other.engine->fileTransferError()->toStdString();
            ASSERT_TRUE(waitFor([&] { return !sender->disconnected.isEmpty() && !receiver->disconnected.isEmpty(); }));
            EXPECT_EQ(other.row(canceller.session.deviceID)->connectionState,
                      QStringLiteral("Disconnected after original-file transfer stopped"));
            ASSERT_TRUE(waitFor([&] { return stagingFolders(receiver->engine->receivingStorageRoot()).isEmpty(); }));
            EXPECT_TRUE(receiver->engine->receivedFiles().isEmpty());
            ASSERT_TRUE(waitFor([&] {
                sender->engine->refreshDiscovery();
                return isVerified(*sender, *receiver) && isVerified(*receiver, *sender);
            }));
        }
    }
}

// A receiver that is alive but stops reading for half a minute (its disk
// holds the writes: a slow disk, a long flush) shuts its TCP window; the
// sender's session lives through it and the transfer goes on and verifies.
// The longer limit holds only while the original streams.
TEST_F(LinkOriginalTransfer, AReceiverThatStopsReadingForHalfAMinuteKeepsItsSession)
{
    const QString path = media.filePath(QStringLiteral("long.mov"));
    const qint64 size = 64ll << 20;
    writeMovieOfSize(path, size);
    const QString digest = fileSHA256Hex(path);
    std::atomic<int> blocks = 0;
    auto gate = std::make_unique<FileGate>([&](FileOperation operation, const QString& at) {
        return operation == FileOperation::write && at.contains(QStringLiteral(".partial/"))
            && !at.endsWith(QStringLiteral("/owner.json")) && !at.endsWith(QStringLiteral("/receipt.json"))
            && ++blocks == 32;
    });
    const auto userTimeout = [](LinkDevice& device) {
        const auto sessions = VrelLinkEngineProbe(*device.engine).sessions();
        return sessions.size() == 1 && sessions.first()->socket ? sessions.first()->socket->userTimeout() : -1;
    };
    EXPECT_EQ(userTimeout(*sender), VrelLinkEngine::livenessTimeoutMs);
    const QUuid id = send(path);
    ASSERT_TRUE(waitFor([&] { return gate->reached(); }));
    EXPECT_EQ(userTimeout(*sender), VrelLinkEngine::transferLivenessTimeoutMs);
    EXPECT_EQ(userTimeout(*receiver), VrelLinkEngine::livenessTimeoutMs);

    // Held for 30 s: the sender stops moving once the kernel's buffers on
    // both sides are full, and waits with its window shut.
    QElapsedTimer held;
    held.start();
    qint64 stalledAt = -1;
    waitFor([&] {
        sender->engine->watchdogTick();
        if (stalledAt < 0 && held.elapsed() > 5'000)
            stalledAt = sender->engine->fileProgress() ? sender->engine->fileProgress()->bytes : -1;
        return !sender->engine->fileProgress() || held.elapsed() >= 30'000;
    }, 40'000);
    ASSERT_TRUE(sender->engine->fileProgress()) << sender->engine->fileTransferError().value_or(QString()).toStdString();
    EXPECT_GT(stalledAt, 0);
    EXPECT_EQ(sender->engine->fileProgress()->bytes, stalledAt) << "the stall reached the sender";
    EXPECT_LT(stalledAt, size);
    EXPECT_TRUE(sender->disconnected.isEmpty());
    EXPECT_TRUE(receiver->disconnected.isEmpty());

    gate->open();
    ASSERT_TRUE(waitFor([&] { return senderDone() && !receiver->engine->fileProgress(); }, 30'000));
    EXPECT_EQ(sender->engine->verifiedSentOriginals().value(id),
              (VrelLinkEngine::VerifiedSentOriginal{receiverID(), size, digest}))
        << sender->engine->fileTransferError().value_or(QString()).toStdString();
    ASSERT_EQ(receiver->engine->receivedFiles().size(), 1);
    EXPECT_EQ(fileSHA256Hex(receiver->engine->receivedFiles().first().url), digest);
    EXPECT_TRUE(sender->disconnected.isEmpty());
    EXPECT_EQ(userTimeout(*sender), VrelLinkEngine::livenessTimeoutMs);
    gate.reset();
}

// While an original is on its way neither end browses, not even after a
// Refresh; the end of the transfer, however it comes, gives discovery back.
TEST_F(LinkOriginalTransfer, DiscoveryPausesForTheWholeTransferAndResumesAfterEveryEnd)
{
    const QString paused = QStringLiteral("Discovery paused during media transfer");
    const QString path = media.filePath(QStringLiteral("clip.mov"));
    writeMovieOfSize(path, 300'000);
    enum class End { verified, cancelled, disconnected };
    for (const End end : {End::verified, End::cancelled, End::disconnected}) {
        SCOPED_TRACE(int(end));
        ASSERT_TRUE(waitFor([&] { return discovery.browserCount() == 2; }));
        // An unannounced offer holds the transfer open on both ends.
        send(path, false);
        ASSERT_TRUE(waitFor([&] { return receiver->engine->incomingFileOffer().has_value(); }));
        EXPECT_EQ(discovery.browserCount(), 0);
        EXPECT_EQ(sender->engine->discoveryStatus(), paused);
        EXPECT_EQ(receiver->engine->discoveryStatus(), paused);

        sender->engine->refreshDiscovery();
        receiver->engine->refreshDiscovery();
        QCoreApplication::processEvents();
        EXPECT_EQ(discovery.browserCount(), 0);
        EXPECT_EQ(sender->engine->discoveryStatus(), paused);
        EXPECT_EQ(receiver->engine->discoveryStatus(), paused);
        EXPECT_TRUE(receiver->engine->incomingFileOffer().has_value()) << "a Refresh leaves the transfer alone";

        switch (end) {
        case End::verified:
            receiver->engine->acceptIncomingOffer();
            ASSERT_TRUE(waitFor([&] { return senderDone() && !receiver->engine->fileProgress(); }));
            EXPECT_FALSE(sender->engine->fileTransferError());
            break;
        case End::cancelled:
            receiver->engine->stopFileTransfer(QStringLiteral("Transfer cancelled. The camera original is retained."),
                                               true);
            ASSERT_TRUE(waitFor([&] { return !sender->engine->fileProgress(); }));
            break;
        case End::disconnected:
            const auto sessions = VrelLinkEngineProbe(*receiver->engine).sessions();
            ASSERT_EQ(sessions.size(), 1);
            sessions.first()->socket->abort();
            ASSERT_TRUE(waitFor([&] { return !sender->engine->fileProgress() && !receiver->engine->fileProgress(); }));
            EXPECT_TRUE(sender->engine->fileTransferError()->startsWith(QStringLiteral("Transfer stopped: ")))
                << sender->engine->fileTransferError()->toStdString();
            break;
        }
        ASSERT_TRUE(waitFor([&] { return discovery.browserCount() == 2; }));
        EXPECT_NE(sender->engine->discoveryStatus(), paused);
        EXPECT_NE(receiver->engine->discoveryStatus(), paused);
        // Both are connected again (a Refresh clears any back-off the end left).
        ASSERT_TRUE(waitFor([&] {
            sender->engine->refreshDiscovery();
            return isVerified(*sender, *receiver) && isVerified(*receiver, *sender);
        }));
    }
}

TEST_F(LinkOriginalTransfer, ADisconnectDuringStreamingStopsBothEnds)
{
    const QString path = media.filePath(QStringLiteral("long.mov"));
    writeMovieOfSize(path, 64ll << 20);
    send(path);
    ASSERT_TRUE(waitFor([&] {
        receiver->engine->watchdogTick();
        return receiver->engine->fileProgress() && receiver->engine->fileProgress()->bytes > 0;
    }));
    receiver->engine->stop();
    EXPECT_EQ(receiver->engine->fileTransferError(),
              QStringLiteral("Connections stopped. The camera original is retained."));
    ASSERT_TRUE(waitFor([&] { return !sender->engine->fileProgress(); }));
    EXPECT_TRUE(sender->engine->fileTransferError()->startsWith(QStringLiteral("Transfer stopped: ")))
        << sender->engine->fileTransferError()->toStdString();
    ASSERT_TRUE(waitFor([&] { return stagingFolders(receiver->engine->receivingStorageRoot()).isEmpty(); }));
}

} // namespace
} // namespace kavro::testing
