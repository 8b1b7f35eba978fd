/*
 * Tests the USB side of the Sony PTP stack. It covers building command containers and parsing
 * response and event blocks, and assembling bulk-in transfers with UsbPtpInbound. It checks
 * SonyUSBDiscovery fed by a FakeUsbPtpDeviceBrowser, the libusb browser on the host machine, and
 * SonyPTPTransport connected to a FakeUsbPtpCamera. The table tests build blocks by hand with
 * block() so that a length field, type or transaction can disagree with the rest. The transport
 * fixture connects with callbacks that record events and count failures. Each test then scripts
 * camera handlers and checks the replies, the requests the camera saw, and how the transport
 * closes.
 */
#include "platform/LibusbPtpDevice.h"
#include "sony/SonyPTPDatasets.h"
#include "sony/SonyPTPTransport.h"
#include "sony/SonyUSBContainer.h"
#include "sony/SonyUSBDiscovery.h"
#include "sony/SonyUSBTransport.h"
#include "sony/tests/SonyTestSupport.h"
#include "testing/AsyncTest.h"
#include "testing/FakeUsbPtpCamera.h"

#include <QtCore/QtEndian>
#include <gtest/gtest.h>

namespace kavro {
namespace {

using Kind = SonyCameraError::Kind;
using kavro::testing::runTask;
using kavro::testing::spinUntil;

// Writes the length as given, not as measured, then the type, code and transaction, then
// `parameters` words 0x100, 0x101 and so on. For example, block(12, 3, 0x2001, 5, 0) is 12 real
// bytes and with 5 parameters it is 32, so block(16, …, 0) claims 16 bytes but holds 12.
QByteArray block(quint32 length, quint16 type, quint16 code, quint32 transaction, int parameters)
{
    ptpsim::PtpBytes bytes;
    bytes.u32(length).u16(type).u16(code).u32(transaction);
    for (int i = 0; i < parameters; ++i)
        bytes.u32(quint32(0x100 + i));
    return bytes;
}

TEST(SonyUSBContainer, CommandBlockLayout)
{
    // The two-parameter container must be 20 bytes, a 12-byte header plus 4 per parameter, and a
    // one-parameter one 16.
    EXPECT_EQ(sonyUSBCommandContainer(0x9205, 7, {0xD20D, 2}), hex("1400000001000592070000000dd2000002000000"));
    EXPECT_EQ(sonyUSBCommandContainer(0x1002, 0, {1}).size(), 16);
}

// Each block is parsed as an answer to transaction 5 with a data-in limit of 100 bytes. The cases
// expect a 12-byte header plus whole 4-byte parameters. The 14-byte case is refused because of its
// 2 odd bytes. The length field must equal the real size, the type must be 3, and the transaction
// must match.
TEST(SonyUSBContainer, ResponseBlocks)
{
    const struct {
        const char* name;
        QByteArray container;
        qsizetype dataBytes;
        std::optional<int> parameters; // nothing: malformedPacket
    } cases[] = {
        {"12 bytes", block(12, 3, 0x2001, 5, 0), 0, 0},
        {"32 bytes", block(32, 3, 0x2001, 5, 5), 0, 5},
        {"11 bytes", block(12, 3, 0x2001, 5, 0).left(11), 0, std::nullopt},
        {"33 bytes", block(33, 3, 0x2001, 5, 5) + '\0', 0, std::nullopt},
        {"14 bytes", block(14, 3, 0x2001, 5, 0) + QByteArray(2, '\0'), 0, std::nullopt},
        {"length says 16 of 12", block(16, 3, 0x2001, 5, 0), 0, std::nullopt},
        {"type 2", block(12, 2, 0x2001, 5, 0), 0, std::nullopt},
        {"another transaction", block(12, 3, 0x2001, 6, 0), 0, std::nullopt},
        {"data-in at the limit", block(12, 3, 0x2001, 5, 0), 100, 0},
        {"data-in one byte over", block(12, 3, 0x2001, 5, 0), 101, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The data-in phase is passed beside the container, so the limit applies to it: 100 bytes
        // pass and 101 make the block malformed.
        const QByteArray data(c.dataBytes, 'd');
        if (!c.parameters) {
            EXPECT_TRUE(throwsKind([&] { parseSonyUSBResponse(c.container, data, 5, 100); }, Kind::malformedPacket));
            continue;
        }
        const SonyPTPResponse response = parseSonyUSBResponse(c.container, data, 5, 100);
        EXPECT_EQ(response.code, 0x2001);
        EXPECT_EQ(response.transaction, 5u);
        EXPECT_EQ(response.parameters.size(), *c.parameters);
        // The data-in is returned unchanged in the response.
        EXPECT_EQ(response.data, data);
    }
}

// Event blocks must be type 4 with whole parameters and a matching length field. The cases accept
// three parameters (24 bytes) and refuse four (28). A bad block gives nullopt rather than an
// exception.
TEST(SonyUSBContainer, EventBlocks)
{
    const struct {
        const char* name;
        QByteArray container;
        std::optional<int> parameters;
    } cases[] = {
        {"no parameters", block(12, 4, 0xC203, 9, 0), 0},
        {"24 bytes", block(24, 4, 0xC203, 9, 3), 3},
        {"26 bytes", block(26, 4, 0xC203, 9, 3) + QByteArray(2, '\0'), std::nullopt},
        {"28 bytes", block(28, 4, 0xC203, 9, 4), std::nullopt},
        {"type 3", block(12, 3, 0xC203, 9, 0), std::nullopt},
        {"length field off", block(16, 4, 0xC203, 9, 0), std::nullopt},
        {"short", block(12, 4, 0xC203, 9, 0).left(8), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<SonyPTPEvent> event = parseSonyUSBEvent(c.container);
        ASSERT_EQ(event.has_value(), c.parameters.has_value());
        if (event) {
            EXPECT_EQ(event->code, 0xC203);
            EXPECT_EQ(event->transaction, 9u);
            EXPECT_EQ(event->parameters.size(), *c.parameters);
        }
    }
}

// One transaction (3) with a 1000-byte payload is fed as bulk-in transfers. The good cases show
// data split across transfers, a zero-length transfer after the data, and the response arriving in
// the same transfer as the data's tail. The bad cases are over the limit, another transaction, a
// second data block, a short header and an event block.
TEST(UsbPtpInbound, BulkInTransfersTable)
{
    const QByteArray payload = QByteArray(1000, 'p');
    const QByteArray data = usbPtpDataContainer(0x1001, 3, payload);
    const QByteArray response = block(12, 3, 0x2001, 3, 0);
    const struct {
        const char* name;
        QList<QByteArray> transfers;
        qint64 limit;
        QByteArray dataIn;
        bool hasResponse;
    } cases[] = {
        {"response only", {response}, 2000, {}, true},
        {"data then response", {data.left(512), data.mid(512), response}, 2000, payload, true},
        {"zero-length end of data", {data.left(512), data.mid(512), QByteArray(), response}, 2000, payload, true},
        {"response in the last data transfer", {data.left(600), data.mid(600) + response}, 2000, payload, true},
        {"data over the limit", {data.left(512), data.mid(512), response}, 999, payload.left(1000), false},
        {"data of another transaction", {usbPtpDataContainer(0x1001, 4, payload), response}, 2000, {}, false},
        {"two data blocks", {usbPtpDataContainer(0x1001, 3, {}), data, response}, 2000, {}, false},
        {"short header", {response.left(8)}, 2000, {}, false},
        {"event block on the bulk pipe", {block(12, 4, 0xC203, 3, 0)}, 2000, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsbPtpInbound inbound(3, c.limit);
        for (const QByteArray& transfer : c.transfers) {
            // take() reports when the transaction has finished, and transfers after that are not
            // fed.
            if (inbound.take(transfer))
                break;
        }
        // Failed and successful cases alike must leave the inbound done; only a present response
        // tells them apart.
        EXPECT_TRUE(inbound.isDone());
        EXPECT_EQ(inbound.dataIn, c.dataIn);
        EXPECT_EQ(!inbound.response.isEmpty(), c.hasResponse);
    }
}

// ---- discovery -----------------------------------------------------------------------

TEST(SonyUSBDiscovery, ListsSonyCamerasOnce)
{
    // The raw pointer is kept before ownership moves into the discovery, so the test can still
    // attach and detach devices.
    auto browser = std::make_unique<FakeUsbPtpDeviceBrowser>();
    FakeUsbPtpDeviceBrowser* fake = browser.get();
    SonyUSBDiscovery discovery(std::move(browser));
    EXPECT_EQ(discovery.status(), QStringLiteral("Connect the Sony by USB and scan."));

    auto sony = std::make_shared<FakeUsbPtpCamera>();
    // A camera with another vendor ID, which discovery is expected not to list.
    auto other = std::make_shared<FakeUsbPtpCamera>(0x04A9);
    fake->attach(sony);
    // Attaching before the scan does not start browsing; the scan starts it and must still report
    // the camera already attached.
    EXPECT_FALSE(fake->isStarted());
    discovery.scan();
    // The second report of the same camera must not list it twice, so the events are processed
    // again before the list is compared.
    fake->attach(sony); // reported twice
    ASSERT_TRUE(spinUntil([&] { return !discovery.devices().isEmpty(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(discovery.devices(), QList<std::shared_ptr<UsbPtpDevice>> {sony});
    EXPECT_EQ(discovery.status(), QStringLiteral("Select a Sony camera. Use PC Remote USB mode on the camera."));

    fake->attach(other);
    QCoreApplication::processEvents();
    EXPECT_EQ(discovery.devices().size(), 1);
    EXPECT_EQ(discovery.status(), QStringLiteral("Select a Sony camera. Use PC Remote USB mode on the camera."));

    fake->detach(other); // never listed: the status still says a camera went
    QCoreApplication::processEvents();
    EXPECT_EQ(discovery.devices().size(), 1);
    EXPECT_EQ(discovery.status(), QStringLiteral("USB camera disconnected."));
    fake->detach(sony);
    QCoreApplication::processEvents();
    EXPECT_TRUE(discovery.devices().isEmpty());
}

// A scan that finds nothing says so; a camera plugged in afterwards is listed.
TEST(SonyUSBDiscovery, AScanThatFindsNoneSaysSo)
{
    auto browser = std::make_unique<FakeUsbPtpDeviceBrowser>();
    FakeUsbPtpDeviceBrowser* fake = browser.get();
    SonyUSBDiscovery discovery(std::move(browser));
    fake->attach(std::make_shared<FakeUsbPtpCamera>(0x04A9)); // not a Sony
    discovery.scan();
    // Only a non-Sony device is present, so the scan settles on the none-found status. A camera
    // attached afterwards is still listed, which shows that browsing goes on after the scan.
    ASSERT_TRUE(spinUntil([&] { return discovery.status() == SonyUSBDiscovery::noneFoundStatus(); }));
    EXPECT_TRUE(discovery.devices().isEmpty());
    fake->attach(std::make_shared<FakeUsbPtpCamera>());
    ASSERT_TRUE(spinUntil([&] { return !discovery.devices().isEmpty(); }));
    EXPECT_EQ(discovery.status(), QStringLiteral("Select a Sony camera. Use PC Remote USB mode on the camera."));
}

TEST(LibusbPtpDeviceBrowser, StartsAndStopsOnThisMachine)
{
    // Whatever USB this machine has (often none in CI), browsing starts,
    // reports only still-image devices, and shuts down cleanly.
    LibusbPtpDeviceBrowser browser;
    QList<std::shared_ptr<UsbPtpDevice>> added;
    QObject::connect(&browser, &UsbPtpDeviceBrowser::deviceAdded,
                     [&](std::shared_ptr<UsbPtpDevice> device) { added.append(device); });
    browser.start();
    // Starting twice must not fail or start a second browse.
    browser.start();
    // The predicate never holds, so this just turns the event loop for 100 ms to let any device
    // reports arrive.
    spinUntil([] { return false; }, std::chrono::milliseconds(100));
    for (const auto& device : added)
        EXPECT_FALSE(device->identifier().isEmpty());
}

// ---- transport over USB ------------------------------------------------------------

class UsbTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A 0.3 s command time-out keeps the stall cases short. DeviceLossMidTransaction measures
        // against it to tell an ending on loss from a time-out.
        configuration.commandTimeout = 0.3;
        transport = std::make_unique<SonyPTPTransport>(configuration);
    }

    void connect()
    {
        // Events are appended in arrival order, and each call of the failure callback counts once,
        // so tests can check that a loss is reported just once.
        runTask(transport->connectUSB(
            camera,
            [this](SonyPTPEvent event) -> QCoro::Task<void> {
                events.append(event);
                co_return;
            },
            [this]() -> QCoro::Task<void> {
                ++failures;
                co_return;
            }));
    }

    SonyPTPResponse transact(quint16 operation, QList<quint32> parameters = {},
                             std::optional<QByteArray> data = std::nullopt, bool sessionless = false)
    {
        return runTask(transport->transact(operation, std::move(parameters), std::move(data), sessionless),
                       std::chrono::seconds(5));
    }

    SonySessionConfiguration configuration;
    std::shared_ptr<FakeUsbPtpCamera> camera = std::make_shared<FakeUsbPtpCamera>();
    std::unique_ptr<SonyPTPTransport> transport;
    QList<SonyPTPEvent> events;
    int failures = 0;
};

TEST_F(UsbTransportTest, SessionCommandsWithDataBothWaysAndEvents)
{
    connect();
    EXPECT_TRUE(camera->isOpen());

    // A sessionless transaction goes out as transaction 0, as requests()[0] shows; the session
    // transactions that follow are numbered 1 and 2.
    EXPECT_EQ(transact(0x1002, {1}, std::nullopt, true).code, 0x2001);
    const SonyPTPResponse info = transact(0x1001);
    EXPECT_EQ(info.transaction, 1u);
    EXPECT_EQ(SonyPTPDeviceInfo(info.data).model, QStringLiteral("ILCE-7M4"));

    camera->setHandler(0x9205, [](const FakeUsbPtpCamera::Request&) {
        return FakeUsbPtpCamera::Reply {0x2001, {7}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false};
    });
    const SonyPTPResponse set = transact(0x9205, {0xD20D}, ptpsim::u16Value(2));
    EXPECT_EQ(set.transaction, 2u);
    EXPECT_EQ(set.parameters, QList<quint32> {7});
    ASSERT_EQ(camera->requests().size(), 3);
    EXPECT_EQ(camera->requests()[0].transaction, 0u);
    EXPECT_EQ(camera->requests()[2].parameters, QList<quint32> {0xD20D});
    EXPECT_EQ(camera->requests()[2].data, ptpsim::u16Value(2));

    // A data-out phase of a whole number of packets and an empty one.
    const QByteArray large(512 * 40 - 12, 'L');
    transact(0x9205, {0xD20D}, large);
    EXPECT_EQ(camera->requests().last().data, large);
    transact(0x9205, {0xD20D}, QByteArray());
    EXPECT_EQ(camera->requests().last().data, QByteArray());

    // The 26-byte raw event has parameters that are not whole words, so it is dropped. Only the
    // first and third events arrive, in order, and a bad event does not close the transport.
    camera->sendEvent({0xC203, 0, {0xD20D}});
    camera->sendRawEvent(block(26, 4, 0xC203, 0, 3) + QByteArray(2, '\0'));
    camera->sendEvent({0xC201, 4, {1, 2, 3}});
    ASSERT_TRUE(spinUntil([&] { return events.size() == 2; }));
    EXPECT_EQ(events[0], (SonyPTPEvent {0xC203, 0, {0xD20D}}));
    EXPECT_EQ(events[1], (SonyPTPEvent {0xC201, 4, {1, 2, 3}}));
    EXPECT_FALSE(transport->isClosed());
}

TEST_F(UsbTransportTest, FailedTransactionsCloseTheTransport)
{
    using Reply = FakeUsbPtpCamera::Reply;
    // One byte over the configured dataset limit, used both as outgoing data and as a scripted
    // data-in.
    const QByteArray overLimit(configuration.maximumDatasetBytes + 1, 'x');
    const struct {
        const char* name;
        std::function<void(FakeUsbPtpCamera&)> script;
        QList<quint32> parameters;
        std::optional<QByteArray> data;
        // A Kind expects that SonyCameraError; true expects the UsbPtpError the USB stack raised,
        // passed through unchanged.
        std::variant<Kind, bool> outcome; // a kind, or true for the USB stack's own error
    } cases[] = {
        {"six parameters", {}, {1, 2, 3, 4, 5, 6}, std::nullopt, Kind::oversizedData},
        {"out-data over the limit", {}, {}, overLimit, Kind::oversizedData},
        {"response of another transaction",
         [](FakeUsbPtpCamera& c) { c.setHandler(0x9209, [](auto&) { Reply r; r.responseTransaction = 9; return r; }); },
         {}, std::nullopt, Kind::malformedPacket},
        {"data-in one byte over the limit",
         [&](FakeUsbPtpCamera& c) { c.setHandler(0x9209, [&](auto&) { Reply r; r.data = overLimit; return r; }); },
         {}, std::nullopt, Kind::malformedPacket},
        {"response block of type 2",
         [](FakeUsbPtpCamera& c) { c.setHandler(0x9209, [](auto& q) { Reply r; r.rawResponse = block(12, 2, 0x2001, q.transaction, 0); return r; }); },
         {}, std::nullopt, Kind::malformedPacket},
        {"USB stack error",
         [](FakeUsbPtpCamera& c) { c.setHandler(0x9209, [](auto&) { Reply r; r.error = QStringLiteral("LIBUSB_ERROR_IO"); return r; }); },
         {}, std::nullopt, true},
        {"no answer", [](FakeUsbPtpCamera& c) { c.setHandler(0x9209, [](auto&) { Reply r; r.stall = true; return r; }); },
         {}, std::nullopt, Kind::timeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new camera and transport, because every case ends with the transport
        // closed.
        camera = std::make_shared<FakeUsbPtpCamera>();
        transport = std::make_unique<SonyPTPTransport>(configuration);
        connect();
        if (c.script)
            c.script(*camera);
        auto pending = transport->transact(0x9209, c.parameters, c.data);
        if (std::holds_alternative<Kind>(c.outcome))
            EXPECT_TRUE(throwsKind([&] { runTask(std::move(pending), std::chrono::seconds(5)); }, std::get<Kind>(c.outcome)));
        else
            EXPECT_THROW(runTask(std::move(pending), std::chrono::seconds(5)), UsbPtpError);
        // Whatever the failure, the transport must end closed with nothing in flight, and it must
        // close the camera session once. Later transactions then fail with closed.
        EXPECT_TRUE(transport->isClosed());
        EXPECT_FALSE(transport->isInFlight());
        EXPECT_EQ(camera->closeSessionCalls(), 1);
        EXPECT_TRUE(throwsKind([&] { transact(0x1001); }, Kind::closed));
    }
}

TEST_F(UsbTransportTest, DeviceLossMidTransaction)
{
    connect();
    // The stalled handler never answers, so only the detach below can end the transaction before
    // the time-out.
    camera->setHandler(0x9209, [](auto&) {
        FakeUsbPtpCamera::Reply reply;
        reply.stall = true;
        return reply;
    });
    auto pending = transport->transact(0x9209, {});
    QTimer::singleShot(20, camera.get(), [this] { camera->detach(); });
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(throwsKind([&] { runTask(std::move(pending), std::chrono::seconds(5)); }, Kind::closed));
    // The loss must end the transaction at once: 250 ms is well under the 300 ms time-out.
    EXPECT_LT(clock.elapsed(), 250); // at once, not at the 300 ms time-out
    EXPECT_TRUE(transport->isClosed());
    EXPECT_EQ(camera->closeSessionCalls(), 1);
    ASSERT_TRUE(spinUntil([&] { return failures == 1; }));
    // A later report of the same loss changes nothing.
    camera->loseSession();
    camera->encounterError(QString());
    QCoreApplication::processEvents();
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(camera->closeSessionCalls(), 1);
}

TEST_F(UsbTransportTest, LossReportsAndErrorsWithoutOne)
{
    connect();
    // An empty error string is not treated as an error.
    camera->encounterError(QString()); // no error: nothing happens
    QCoreApplication::processEvents();
    EXPECT_FALSE(transport->usbTransport()->closed);
    camera->encounterError(QStringLiteral("LIBUSB_ERROR_PIPE"));
    // After a real error the transport object may already be gone, so either a null transport or a
    // closed one passes.
    EXPECT_TRUE(transport->usbTransport() == nullptr || transport->usbTransport()->closed);
    ASSERT_TRUE(spinUntil([&] { return failures == 1; }));
}

TEST_F(UsbTransportTest, ConnectionLifecycle)
{
    // Before any connection, nothing runs.
    EXPECT_TRUE(throwsKind([&] { transact(0x1001); }, Kind::closed));

    connect();
    // A second connect on a connected transport throws staleSession, and so does an IP connect.
    // The open USB connection is left as it was.
    EXPECT_TRUE(throwsKind([&] { connect(); }, Kind::staleSession));
    EXPECT_TRUE(throwsKind(
        [&] { runTask(transport->connect(QStringLiteral("192.168.122.1"), QUuid::createUuid(), QStringLiteral("Vrel 2"), {}, {})); },
        Kind::staleSession));
    transport->close();
    // close() twice still closes the camera session once.
    transport->close();
    EXPECT_EQ(camera->closeSessionCalls(), 1);
    EXPECT_TRUE(throwsKind([&] { transact(0x1001); }, Kind::closed));

    // The USB stack refusing the session: its error, and the transport is
    // left for the caller to close.
    auto refusing = std::make_shared<FakeUsbPtpCamera>();
    refusing->setOpenError(QStringLiteral("LIBUSB_ERROR_ACCESS"));
    SonyPTPTransport second(configuration);
    // A refused open throws the USB stack's own error and leaves the transport open. The caller's
    // close() still closes the camera session once.
    EXPECT_THROW(runTask(second.connectUSB(refusing, {}, {})), UsbPtpError);
    EXPECT_FALSE(second.isClosed());
    second.close();
    EXPECT_EQ(refusing->closeSessionCalls(), 1);
}

TEST_F(UsbTransportTest, CancelledTransactionClosesTheTransport)
{
    connect();
    camera->setHandler(0x9209, [](auto&) {
        FakeUsbPtpCamera::Reply reply;
        reply.stall = true;
        return reply;
    });
    CancellationToken token;
    auto pending = transport->transact(0x9209, {}, std::nullopt, false, {}, token);
    // The lambda holds a copy of the token; cancelling that copy ends the pending transaction,
    // which then fails with closed and closes the transport.
    QTimer::singleShot(30, [token] { token.cancel(); });
    EXPECT_TRUE(throwsKind([&] { runTask(std::move(pending), std::chrono::seconds(5)); }, Kind::closed));
    EXPECT_TRUE(transport->isClosed());
}

} // namespace
} // namespace kavro
