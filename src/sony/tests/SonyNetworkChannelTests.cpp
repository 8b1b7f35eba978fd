/*
 * Tests the network channel that carries the camera protocol over TCP, using a loopback server
 * whose accepted socket acts as the camera. It covers the gate that resumes an awaiting coroutine,
 * exact-length and data-phase receives, packet parsing, sends, deadlines, cancellation, closing
 * and the end of the stream. Parameterized tests run twice, once with the channel on this thread
 * and once with it moved to an I/O thread, while the test awaits from here. Each test opens a
 * fresh channel and peer in SetUp; the deleter closes the channel and deletes it later.
 */
#include "sony/SonyNetworkChannel.h"
#include "sony/tests/SonyTestSupport.h"
#include "testing/AsyncTest.h"

#include <QtCore/QEventLoop>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <gtest/gtest.h>

namespace kavro {
namespace {

using Kind = SonyCameraError::Kind;
using kavro::testing::runTask;
using kavro::testing::spinUntil;

// Builds a deadline that many milliseconds from now with a precise timer; the timeout tests
// measure elapsed time against it.
QDeadlineTimer in(int milliseconds)
{
    return QDeadlineTimer(milliseconds, Qt::PreciseTimer);
}

template <typename T>
::testing::AssertionResult taskThrows(QCoro::Task<T> task, Kind kind)
{
    // Runs the task with a ten-second limit and checks that it throws a SonyCameraError of the
    // given kind.
    return throwsKind([&task] { runTask(std::move(task), std::chrono::seconds(10)); }, kind);
}

QCoro::Task<int> awaitGate(std::shared_ptr<SonyIOGate<int>> gate)
{
    co_return co_await *gate;
}

TEST(SonyIOGate, OnlyTheFirstOutcomeIsDelivered)
{
    auto gate = std::make_shared<SonyIOGate<int>>();
    auto waiting = awaitGate(gate);
    // Only the first outcome counts: the second resume and the fail after it are ignored, so the
    // awaiting task gets 1.
    gate->resume(1);
    gate->resume(2);
    gate->fail(SonyCameraError(Kind::timeout));
    EXPECT_EQ(runTask(std::move(waiting)), 1);

    auto failed = std::make_shared<SonyIOGate<int>>();
    // A failure that comes first wins in the same way, and the later resume does not replace it.
    failed->fail(SonyCameraError(Kind::closed));
    failed->resume(3);
    EXPECT_TRUE(taskThrows(awaitGate(failed), Kind::closed));
}

// A channel connected to a loopback peer whose socket the test drives; with
// the parameter true its socket lives on an I/O thread (as a transport's
// does) while the test awaits it from this one.
class ChannelTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // The I/O thread is started only for the true parameter; openChannel moves the channel
        // onto it.
        if (GetParam())
            ioThread.start();
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        openChannel();
    }

    void TearDown() override
    {
        // The channel is released before the thread stops, because its deleter posts the deletion
        // to the thread that owns it.
        channel.reset();
        ioThread.quit();
        ioThread.wait();
    }

    // A new channel and its peer in place of the current ones.
    void openChannel()
    {
        // Each call replaces the current channel, and the deleter disposes of the old one; the
        // third argument is passed as given.
        auto* made = new SonyNetworkChannel(QStringLiteral("127.0.0.1"), server.serverPort(), 0.15);
        if (GetParam())
            made->moveToThread(&ioThread);
        channel = std::unique_ptr<SonyNetworkChannel, ChannelDeleter>(made);
        runTask(channel->open(in(5000)));
        // The open has to reach the server before the peer socket can be taken from its pending
        // connections.
        ASSERT_TRUE(spinUntil([this] { return server.hasPendingConnections(); }));
        peer = server.nextPendingConnection();
        ASSERT_TRUE(peer);
    }

    void peerWrites(const QByteArray& bytes)
    {
        peer->write(bytes);
        peer->flush();
    }

    // Deleted on its own thread.
    struct ChannelDeleter {
        void operator()(SonyNetworkChannel* channel) const
        {
            // Closing first fails any waiters, and deleteLater then runs the deletion on the
            // channel's own thread.
            channel->close();
            channel->deleteLater();
        }
    };

    QThread ioThread;
    QTcpServer server;
    std::unique_ptr<SonyNetworkChannel, ChannelDeleter> channel;
    QTcpSocket* peer = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Sockets, ChannelTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "OnAnIOThread" : "OnThisThread");
                         });

TEST_P(ChannelTest, LargeReadLandsWholeWhereAsked)
{
    // Many socket reads' worth, into the middle of a buffer.
    QByteArray bytes(4 << 20, Qt::Uninitialized);
    // Fills the 4 MiB buffer with a varying pattern, so a misplaced or repeated chunk would show
    // up in the comparison.
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 7919) >> 5);
    // The buffer has 5 spare bytes of '#'; the data goes in at offset 3, so 3 marker bytes stay
    // before it and 2 after.
    auto buffer = std::make_shared<QByteArray>(bytes.size() + 5, '#');
    auto reading = channel->receiveInto(buffer, 3, bytes.size(), in(20000));
    peerWrites(bytes);
    runTask(std::move(reading), std::chrono::seconds(30));
    EXPECT_EQ(buffer->left(3), QByteArray("###"));
    EXPECT_TRUE(buffer->mid(3, bytes.size()) == bytes);
    EXPECT_EQ(buffer->right(2), QByteArray("##"));
}

TEST_P(ChannelTest, DataPhaseArrivingInSlicesLandsWholeInAReusedBuffer)
{
    const auto packet = [](PTPIPPacketType type, const QByteArray& payload) {
        QByteArray bytes;
        // The length field counts the header, the four-byte transaction number (7 here) and the
        // payload.
        ptpAppendUInt32(quint32(ptpPacketHeaderBytes + 4 + payload.size()), bytes);
        ptpAppendUInt32(quint32(type), bytes);
        ptpAppendUInt32(7, bytes);
        return bytes + payload;
    };
    // An empty packet among them; the response after the end is not the phase's.
    const QByteArray stream = packet(PTPIPPacketType::data, "abcdefghijk") + packet(PTPIPPacketType::data, {})
        + packet(PTPIPPacketType::data, "lmnopqrstuvwxyz0123") + packet(PTPIPPacketType::endData, "456789")
        + hex("0e00000007000000012001000000");
    // Stale bytes in a larger allocation, as a buffer handed back by the last piece.
    auto buffer = std::make_shared<QByteArray>(4096, '#');
    // resize(0) keeps the 4096-byte allocation with its '#' bytes, so stale contents would show if
    // the receive ignored the length.
    buffer->resize(0);
    SonyNetworkChannel::DataPhaseLimits limits;
    limits.transaction = 7;
    // The payloads are 11, 0, 19 and 6 bytes long, 36 in all, which matches the expected length
    // and the maximum.
    limits.expectedLength = 36;
    limits.maximumBytes = 36;
    limits.maximumPacketBytes = 64;
    auto reading = channel->receiveDataPhase(buffer, limits, in(20000));
    // Five bytes at a time: every header, transaction number and payload is
    // cut across socket reads.
    for (qsizetype at = 0; at < stream.size(); at += 5) {
        peerWrites(stream.mid(at, 5));
        // A short pause after each slice lets the slice arrive on its own instead of merging with
        // the next one.
        QEventLoop wait;
        QTimer::singleShot(3, &wait, &QEventLoop::quit);
        wait.exec();
    }
    runTask(std::move(reading), std::chrono::seconds(10));
    EXPECT_EQ(*buffer, QByteArray("abcdefghijklmnopqrstuvwxyz0123456789"));
    // The response packet must still be unread after the data phase, which shows the phase stopped
    // at its end packet.
    const auto response = runTask(channel->readPacket(in(2000), 128));
    EXPECT_EQ(response.type, PTPIPPacketType::operationResponse);
    EXPECT_EQ(response.payload, hex("012001000000"));
}

TEST_P(ChannelTest, PacketsAndEmptyReceives)
{
    // A zero-length receive completes with an empty result without waiting for data.
    EXPECT_TRUE(runTask(channel->receive(0, in(1000))).isEmpty());
    peerWrites(hex("0800000004000000") + hex("0c0000000b000000aabbccdd"));
    const auto empty = runTask(channel->readPacket(in(2000), 128));
    EXPECT_EQ(empty.type, PTPIPPacketType::initEventAck);
    EXPECT_TRUE(empty.payload.isEmpty());
    const auto cancel = runTask(channel->readPacket(in(2000), 128));
    EXPECT_EQ(cancel.type, PTPIPPacketType::cancel);
    EXPECT_EQ(cancel.payload, hex("aabbccdd"));
}

TEST_P(ChannelTest, SendDeliversWholeMessages)
{
    runTask(channel->send(hex("0102030405"), in(2000)));
    ASSERT_TRUE(spinUntil([this] { return peer->bytesAvailable() >= 5; }));
    EXPECT_EQ(peer->readAll(), hex("0102030405"));
}

TEST(SonyNetworkChannel, MalformedHeadersTable)
{
    const char* headers[] = {"0700000001000000", "8100000001000000", "0800000000000000", "080000000f000000"};
    for (const char* header : headers) {
        SCOPED_TRACE(header);
        QTcpServer server;
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        SonyNetworkChannel channel(QStringLiteral("127.0.0.1"), server.serverPort());
        runTask(channel.open(in(5000)));
        ASSERT_TRUE(spinUntil([&server] { return server.hasPendingConnections(); }));
        QTcpSocket* peer = server.nextPendingConnection();
        // Each header is followed by 200 zero bytes, so any failure comes from the header itself
        // and not from missing data.
        peer->write(hex(header) + QByteArray(200, '\0'));
        EXPECT_TRUE(taskThrows(channel.readPacket(in(2000), 128), Kind::malformedPacket));
    }
}

TEST_P(ChannelTest, ExpiredDeadlineFailsBeforeReading)
{
    peerWrites(hex("aa"));
    // A deadline that has already expired fails at once with timeout.
    EXPECT_TRUE(taskThrows(channel->receive(1, QDeadlineTimer(0)), Kind::timeout));
    // Nothing was consumed: the byte is still there for the next read.
    EXPECT_EQ(runTask(channel->receive(1, in(2000))), hex("aa"));
}

TEST_P(ChannelTest, DeadlinePassingWhileWaitingLeavesTheChannelOpen)
{
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_TRUE(taskThrows(channel->receive(4, in(80)), Kind::timeout));
    // The 70 ms lower bound shows the receive waited for the 80 ms deadline instead of failing
    // early.
    EXPECT_GE(elapsed.elapsed(), 70);
    EXPECT_FALSE(channel->isClosed());
    // The channel stays open after the timeout and can still send.
    runTask(channel->send(hex("01"), in(1000)));
}

TEST_P(ChannelTest, CloseFailsEveryWaiterAndLaterOperations)
{
    // The three waiters are started before close, and two of them have no deadline, so only close
    // can end them.
    auto first = channel->receive(4, std::nullopt);
    auto second = channel->readPacket(std::nullopt, 128);
    auto third = channel->receive(2, in(10'000));
    channel->close();
    EXPECT_TRUE(taskThrows(std::move(first), Kind::closed));
    EXPECT_TRUE(taskThrows(std::move(second), Kind::closed));
    EXPECT_TRUE(taskThrows(std::move(third), Kind::closed));
    EXPECT_TRUE(taskThrows(channel->send(hex("01"), in(1000)), Kind::closed));
    EXPECT_TRUE(taskThrows(channel->receive(1, std::nullopt), Kind::closed));
    // Closing a second time is allowed.
    channel->close();
}

TEST_P(ChannelTest, CancellationClosesTheChannel)
{
    CancellationToken cancelled;
    cancelled.cancel();
    peerWrites(hex("aa"));
    // A token cancelled in advance throws CancellationError before reading, which leaves the
    // channel open and the byte unread.
    EXPECT_THROW(runTask(channel->receive(1, in(1000), cancelled)), CancellationError);
    EXPECT_FALSE(channel->isClosed());
    EXPECT_EQ(runTask(channel->receive(1, in(1000))), hex("aa"));

    CancellationToken token;
    auto cancelledRead = channel->receive(4, std::nullopt, token);
    auto otherRead = channel->readPacket(in(10'000), 128);
    // Cancelling while a receive waits closes the whole channel, so the other pending read also
    // fails with closed.
    token.cancel();
    EXPECT_TRUE(taskThrows(std::move(cancelledRead), Kind::closed));
    EXPECT_TRUE(taskThrows(std::move(otherRead), Kind::closed));
    EXPECT_TRUE(channel->isClosed());
}

TEST_P(ChannelTest, PeerEndingTheStreamEarlyIsClosed)
{
    peerWrites(hex("010203"));
    peer->disconnectFromHost();
    // Only 3 of the 8 requested bytes arrive before the stream ends, so the receive fails with
    // closed.
    EXPECT_TRUE(taskThrows(channel->receive(8, in(2000)), Kind::closed));
}

TEST_P(ChannelTest, PeerEndingTheStreamAfterTheLastByteIsFine)
{
    peerWrites(hex("0102030405060708"));
    peer->disconnectFromHost();
    // Waits until the peer has fully disconnected, so the end of the stream is already visible
    // when the read starts.
    ASSERT_TRUE(spinUntil([this] { return peer->state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(runTask(channel->receive(8, in(2000))), hex("0102030405060708"));
    // The last byte read, the connection is over (on an I/O thread, as soon
    // as that thread has seen the end of the stream too).
    EXPECT_TRUE(spinUntil([this] { return channel->isClosed(); }));
    EXPECT_TRUE(taskThrows(channel->receive(1, in(2000)), Kind::closed));
    EXPECT_TRUE(taskThrows(channel->send(hex("01"), in(2000)), Kind::closed));
}

TEST_P(ChannelTest, CameraEndingTheStreamClosesTheChannel)
{
    CancellationToken token;
    // A pending packet read and a pending data receive both fail with closed when the peer
    // disconnects.
    auto event = channel->readPacket(std::nullopt, 128);
    auto data = channel->receive(4, in(10'000), token);
    peer->disconnectFromHost();
    EXPECT_TRUE(taskThrows(std::move(event), Kind::closed));
    EXPECT_TRUE(taskThrows(std::move(data), Kind::closed));
    EXPECT_TRUE(channel->isClosed());
    EXPECT_TRUE(taskThrows(channel->send(hex("01"), in(1000)), Kind::closed));
}

// The running timers of operations awaited on this thread.
int activeTimers()
{
    int active = 0;
    // Counts the active timers owned by the context that resumes operations awaited on this
    // thread.
    for (const QTimer* timer : detail::sonyResumeContext()->findChildren<QTimer*>())
        active += timer->isActive() ? 1 : 0;
    return active;
}

TEST_P(ChannelTest, OperationTimersEndWithTheirOperation)
{
    const struct {
        const char* label;
        std::function<void(SonyNetworkChannel&)> end; // how the waiting receive ends
        Kind kind;
    } cases[] = {
        {"by its deadline", [](SonyNetworkChannel&) {}, Kind::timeout},
        {"by close", [](SonyNetworkChannel& channel) { channel.close(); }, Kind::closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        openChannel();
        CancellationToken token;
        auto waiting = channel->receive(4, in(60), token);
        // While a receive waits with both a deadline and a token, two timers run, and both must
        // stop when it ends, whether by deadline or by close.
        EXPECT_EQ(activeTimers(), 2);
        c.end(*channel);
        EXPECT_TRUE(taskThrows(std::move(waiting), c.kind));
        EXPECT_EQ(activeTimers(), 0);
    }

    // A token cancelled after its operation has ended leaves the channel
    // alone: the operation no longer watches it.
    openChannel();
    CancellationToken token;
    EXPECT_TRUE(taskThrows(channel->receive(4, in(30), token), Kind::timeout));
    token.cancel();
    // Spins for five cancellation poll periods, so any poll still watching the old token would
    // have closed the channel by now.
    spinUntil([] { return false; }, std::chrono::milliseconds(5 * SonyNetworkChannel::cancellationPollMilliseconds));
    EXPECT_FALSE(channel->isClosed());
    runTask(channel->send(hex("01"), in(1000)));
}

TEST_P(ChannelTest, RestOfAPacketHasItsOwnTimeWithoutADeadline)
{
    peerWrites(hex("08"));
    // Only one header byte arrives; even without a deadline the rest of the packet is waited for
    // only so long, and then the read fails with timeout.
    EXPECT_TRUE(taskThrows(channel->readPacket(std::nullopt, 128), Kind::timeout));
}

TEST(SonyNetworkChannel, RefusedConnectionAndUnusableAddresses)
{
    quint16 freePort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        // The probe server closes when this scope ends, so connecting to its port is expected to
        // be refused.
        freePort = probe.serverPort();
    }
    SonyNetworkChannel channel(QStringLiteral("127.0.0.1"), freePort);
    EXPECT_TRUE(taskThrows(channel.open(in(5000)), Kind::closed));
    EXPECT_TRUE(channel.isClosed());

    // Port 0 and an empty host are both rejected in the constructor with invalidAddress, before
    // any connection is tried.
    EXPECT_TRUE(throwsKind([] { SonyNetworkChannel(QStringLiteral("127.0.0.1"), 0); }, Kind::invalidAddress));
    EXPECT_TRUE(throwsKind([] { SonyNetworkChannel(QString(), 15740); }, Kind::invalidAddress));
}

} // namespace
} // namespace kavro
