// The USB camera link's two routes: the usbmux attempt with the fake daemon
// and a device side of ours, and the USB network route over loopback posing
// as a USB Ethernet interface; receive loops, bad frames, the verification
// limit, retries and stale results.
#include "usblink/tests/WiredLinkTestSupport.h"

#include <QtCore/QElapsedTimer>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

namespace kavro::testing {
namespace {

// Fixture for the usbmux route tests, adding helpers that bring a device connection to the
// verifying state, read back the Hello it received, and hold two reference frames.
class WiredLinkRoute : public WiredLinkTest {
protected:
    // A connection handed to the device by the fake daemon.
    std::unique_ptr<DeviceSide> connectDevice(qsizetype index = 0)
    {
        // A one-device list followed by connect result 0 lets the link's next scan connect to
        // device 1 at once.
        daemon.enqueue(FakeUsbmuxd::deviceList({ usbDevice(1) }));
        daemon.enqueue(FakeUsbmuxd::connectResult(0));
        // When no socket was handed over, the test's later ASSERT fails on the null pointer, so
        // the status wait is skipped.
        auto device = devices.take(index);
        if (device) {
            EXPECT_TRUE(waitForStatus(kVerifying));
        }
        return device;
    }

    // The Hello the device received first, decoded.
    static std::optional<KavroWiredCameraLink::Hello> receivedHello(DeviceSide& device)
    {
        // Gives up after five seconds with nullopt, so an empty frame list is never indexed.
        if (!spinUntil([&] { return !device.frames().isEmpty(); }, 5s))
            return std::nullopt;
        const CamLinkFrame::Message first = device.frames().first();
        EXPECT_EQ(first.type, CamLinkFrameType::pairHello);
        return JsonReader::decode<KavroWiredCameraLink::Hello>(first.payload);
    }

    // The two frames the tests send, compared with what the link reports: a small control frame
    // and a 70,000-byte video frame.
    const CamLinkFrame::Message a { CamLinkFrameType::control, "{\"kind\":\"a\"}" };
    const CamLinkFrame::Message b { CamLinkFrameType::video, QByteArray(70'000, 'v') };
};

TEST_F(WiredLinkRoute, FirstAcceptingDeviceGetsTheHelloAndItsStreamIsRead)
{
    makeLink();
    daemon.enqueue(FakeUsbmuxd::deviceList({ usbDevice(1), usbDevice(2) }));
    // The daemon answers the connect requests in order, so device 1 gets result 3 and device 2
    // gets result 0.
    daemon.enqueue(FakeUsbmuxd::connectResult(3)); // the first device refuses
    daemon.enqueue(FakeUsbmuxd::connectResult(0));
    start();
    auto device = devices.take(0);
    ASSERT_TRUE(device);
    const auto hello = receivedHello(*device);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello, link->hello());
    EXPECT_EQ(link->status(), kVerifying);
    EXPECT_GE(link->fd(), 0);

    // The assertions read request 1 as the connect to device 1 and request 2 as the connect to
    // device 2.
    const auto requests = daemon.requests();
    ASSERT_GE(requests.size(), 3);
    // Accepts the DeviceID either laid out as a key and value pair or as a bare integer.
    EXPECT_TRUE(requests[1].payload.contains("<key>DeviceID</key>\n\t<integer>1</integer>")
        || requests[1].payload.contains("<integer>1</integer>"));
    EXPECT_TRUE(requests[2].payload.contains("<integer>2</integer>"));
    EXPECT_TRUE(requests[2].payload.contains("<integer>40396</integer>")) << "port 52381, byte-swapped";

    // Two frames and the end of the stream in one go: both frames are
    // handled, then the connection ends and a new scan follows the retry.
    device->writeAndEnd(CamLinkFrame::encode(a.type, a.payload) + CamLinkFrame::encode(b.type, b.payload));
    // The end of the stream arrives with the two frames, yet both must reach `frames` before the
    // disconnect.
    ASSERT_TRUE(waitForStatus(kDisconnected));
    EXPECT_EQ(frames, (QList<CamLinkFrame::Message> { a, b }));
    EXPECT_EQ(link->fd(), -1);
    EXPECT_TRUE(spinUntil([&] { return device->ended(); }, 5s)) << "our side of the socket was closed";
    // `requests` is the snapshot taken earlier, so any later daemon request counts as the retry's
    // new scan.
    const int before = int(requests.size());
    EXPECT_TRUE(spinUntil([&] { return daemonRequests() > before; }, 5s)) << "retried";
    EXPECT_TRUE(statuses.contains(kVerifying));
}

TEST_F(WiredLinkRoute, BadFrameEndsTheConnectionAfterTheFramesBeforeIt)
{
    makeLink();
    start();
    struct Case {
        const char* name;
        QByteArray bad;
        QString failure;
    };
    // Each case puts one malformed header between a and b. The link must report a, fail with the
    // given message, and drop b.
    const QList<Case> cases = {
        { "zero length", QByteArray("\0\0\0\0", 4), "bad frame length: 0" },
        { "over the maximum", QByteArray("\0\xC0\0\x01", 4), "bad frame length: 12582913" },
        { "unknown type", QByteArray("\0\0\0\x01\x19", 5), "unknown frame type: 25" },
    };
    // Each case's connectDevice call gets a new socket, so the index moves on by one per case.
    qsizetype index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing both lists means indexOf finds this case's disconnect and not an earlier one.
        frames.clear();
        statuses.clear();
        auto device = connectDevice(index++);
        ASSERT_TRUE(device);
        device->write(CamLinkFrame::encode(a.type, a.payload) + c.bad + CamLinkFrame::encode(b.type, b.payload));
        ASSERT_TRUE(waitForStatus(kDisconnected));
        EXPECT_EQ(frames, QList<CamLinkFrame::Message> { a }) << "the frame after the bad one is discarded";
        // The status just before kDisconnected is expected to be the failure message.
        const qsizetype failed = statuses.indexOf(kDisconnected) - 1;
        ASSERT_GE(failed, 0);
        EXPECT_EQ(statuses[failed], "USB verification failed: " + c.failure);
        EXPECT_TRUE(spinUntil([&] { return device->ended(); }, 5s)) << "no further read on that socket";
    }
}

TEST_F(WiredLinkRoute, UnverifiedConnectionEndsAtTheLimitAndStaleDisconnectsChangeNothing)
{
    KavroWiredCameraLink::Options o = options();
    // A short limit and retry delay keep the test quick while leaving room to check the wait.
    o.verificationLimit = 400ms;
    o.retryDelay = 300ms;
    makeLink(o);
    start();
    QElapsedTimer clock;
    clock.start(); // before the connection: the limit runs from its adoption
    auto device = connectDevice();
    ASSERT_TRUE(device);
    const QUuid generation = link->generation();
    const int fd = link->fd();

    // A fresh random generation never matches the current one, so this stale disconnect must leave
    // the connection and the retry state as they were.
    link->disconnect(QUuid::createUuid());
    EXPECT_EQ(link->generation(), generation);
    EXPECT_EQ(link->fd(), fd);
    EXPECT_EQ(link->status(), kVerifying);
    EXPECT_FALSE(link->hasPendingRetry());

    ASSERT_TRUE(waitForStatus(kDisconnected));
    // The clock started before the connection, so at least 400 ms must have passed.
    EXPECT_GE(clock.elapsed(), 400);
    EXPECT_TRUE(link->hasPendingRetry());
    const int requests = daemonRequests();
    // 150 ms is under the 300 ms retry delay, so no new daemon request may appear yet.
    QTest::qWait(150);
    EXPECT_EQ(daemonRequests(), requests) << "the retry waits its delay";
    EXPECT_TRUE(spinUntil([&] { return daemonRequests() > requests; }, 5s));
}

TEST_F(WiredLinkRoute, SocketArrivingAfterAStopIsClosedAndChangesNothing)
{
    makeLink();
    daemon.enqueue(FakeUsbmuxd::deviceList({ usbDevice(1) }));
    daemon.enqueue(FakeUsbmuxd::connectResult(0));
    start();
    // The attempt runs on the link's queue; the main thread does not turn
    // until the daemon has handed the socket over.
    ASSERT_TRUE(devices.waitFor(1));
    // Stops the link while the socket the daemon handed over has not yet been taken on the main
    // thread.
    link->stop();
    const QStringList before = statuses;
    auto device = devices.take(0);
    ASSERT_TRUE(device);
    EXPECT_TRUE(spinUntil([&] { return device->ended(); }, 5s)) << "the late socket is closed";
    EXPECT_TRUE(device->frames().isEmpty()) << "no Hello on a stopped link";
    EXPECT_FALSE(link->isRunning());
    EXPECT_EQ(link->fd(), -1);
    // `before` was taken right after stop, so a status change caused by the late socket would show
    // up here.
    EXPECT_EQ(statuses, before);
}

TEST_F(WiredLinkRoute, StalledOrClosingDaemonIsAFailedAttemptAndRetried)
{
    // The first exchange sends nothing and keeps the socket open. The second sends a packet and
    // then closes. Both must count as a failed attempt.
    for (const auto& exchange : { FakeUsbmuxd::Exchange { {}, FakeUsbmuxd::Exchange::Then::holdOpen },
             FakeUsbmuxd::Exchange { FakeUsbmuxd::packet("<plist", 300), FakeUsbmuxd::Exchange::Then::close } }) {
        statuses.clear();
        daemon.enqueue(exchange);
        makeLink();
        start();
        ASSERT_TRUE(waitForStatus(kPlugIn));
        const int requests = daemonRequests();
        EXPECT_TRUE(spinUntil([&] { return daemonRequests() > requests; }, 5s));
        // Destroying the link ends this iteration's retries, so the next one starts with a fresh
        // link and cleared statuses.
        link.reset();
    }
}

// The USB network route over loopback, which the fake interfaces present
// as a USB Ethernet interface whose router is 127.0.0.1.
class WiredLinkNetworkRoute : public WiredLinkRoute {
protected:
    void SetUp() override
    {
        WiredLinkRoute::SetUp();
        // Listens on any free loopback port. networkOptions passes that port to the link as the
        // device port.
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
        // Registers loopback as a USB Ethernet interface and lists it as an available ethernet
        // path, so the network route aims at 127.0.0.1.
        interfaces->addUsbEthernet(QStringLiteral("lo"), QStringLiteral("127.0.0.1"));
        paths->available = { { QStringLiteral("lo"), NetworkInterfaceType::ethernet } };
    }

    KavroWiredCameraLink::Options networkOptions()
    {
        KavroWiredCameraLink::Options o = options();
        // The sandboxed option returns true for these tests.
        o.sandboxed = [] { return true; };
        o.devicePort = server.serverPort();
        o.retryDelay = 10s; // only path updates scan again
        return o;
    }

    QTcpSocket* accept()
    {
        // Returns nullptr if no connection arrives within five seconds.
        if (!spinUntil([&] { return server.hasPendingConnections(); }, 5s))
            return nullptr;
        return server.nextPendingConnection();
    }

    QTcpServer server;
};

TEST_F(WiredLinkNetworkRoute, PathUpdateConnectsAndBytesWithTheEndAreHandledFirst)
{
    makeLink(networkOptions());
    start();
    // Before any path update the link shows kHotspot. The publish that follows starts the
    // connection.
    ASSERT_TRUE(waitForStatus(kHotspot)) << "no interface reported yet";
    paths->publish(paths->available);
    QTcpSocket* peer = accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(link->usbNetworkInterface(), "lo");
    EXPECT_TRUE(statuses.contains("Connecting through the USB network…"));

    CamLinkFrame::Parser parser;
    std::optional<CamLinkFrame::Message> hello;
    // spinUntil asks once more after the loop: the frame, once taken, stays.
    ASSERT_TRUE(spinUntil([&] {
        // The parser keeps bytes across polls. Once the Hello is taken, no more data is read into
        // it.
        if (!hello) {
            parser.append(peer->readAll());
            hello = parser.next();
        }
        return hello.has_value();
    }));
    EXPECT_EQ(hello->type, CamLinkFrameType::pairHello);
    EXPECT_EQ(JsonReader::decode<KavroWiredCameraLink::Hello>(hello->payload), link->hello());
    EXPECT_EQ(link->status(), kVerifying);

    // The frames and the end of the stream are sent together, so the link must handle a and b
    // before it reports the disconnect.
    peer->write(CamLinkFrame::encode(a.type, a.payload) + CamLinkFrame::encode(b.type, b.payload));
    peer->disconnectFromHost();
    ASSERT_TRUE(waitForStatus(kDisconnected));
    EXPECT_EQ(frames, (QList<CamLinkFrame::Message> { a, b }));
    EXPECT_EQ(link->connection(), nullptr);
    // Once the connection has ended, the link no longer reports a USB network interface.
    EXPECT_FALSE(link->usbNetworkInterface());
    EXPECT_TRUE(link->hasPendingRetry());
}

TEST_F(WiredLinkNetworkRoute, InterfaceGoneBeforeReadyEndsTheConnection)
{
    makeLink(networkOptions());
    start();
    paths->publish(paths->available);
    // The path is emptied right after it was published, before the connection is ready.
    paths->available.clear(); // gone from the path by the time the connection is ready
    ASSERT_TRUE(waitForStatus(kDisconnected));
    const qsizetype unavailable = statuses.indexOf("The USB network route is unavailable.");
    ASSERT_GE(unavailable, 0);
    // The expected order is kVerifying, then the unavailable message, then kDisconnected.
    EXPECT_EQ(statuses.value(unavailable + 1), kDisconnected);
    EXPECT_EQ(statuses.value(unavailable - 1), kVerifying);
    EXPECT_TRUE(frames.isEmpty());
}

TEST_F(WiredLinkNetworkRoute, RefusedConnectionIsAFailedAttempt)
{
    KavroWiredCameraLink::Options o = networkOptions();
    // Closing the server before the link starts means the connection to the saved port is refused.
    server.close(); // nothing listens on the port any more
    makeLink(o);
    start();
    paths->publish(paths->available);
    ASSERT_TRUE(waitForStatus(kDisconnected));
    EXPECT_TRUE(statuses.contains(kVerifying));
    EXPECT_TRUE(link->hasPendingRetry());
    EXPECT_EQ(link->connection(), nullptr);
}

} // namespace
} // namespace kavro::testing
