/*
 * Runs SonyPTPTransport over local TCP against PtpIpCameraSimulator. The tests cover pairing,
 * transaction numbering, data phases in both directions, size limits, packet order, cancellation
 * and the separate event channel. In SetUp the TransportTest fixture starts the simulator
 * listening and builds a configuration with short timeouts pointing at its port. Tests get
 * transports from makeTransport, connected or inSession, and any configuration change must come
 * before those calls. Events and event-channel failures go into an EventLog that the callbacks
 * share. Coroutines run to completion with runTask, and asynchronous effects are awaited with
 * spinUntil. Most failure cases also check that the transport ends up closed.
 */
#include "sony/SonyPTPDatasets.h"
#include "sony/SonyPTPTransport.h"
#include "sony/tests/SonyTestSupport.h"
#include "testing/AsyncTest.h"
#include "testing/PtpIpCameraSimulator.h"

#include <QtNetwork/QTcpServer>
#include <gtest/gtest.h>

namespace kavro {
namespace {

using Kind = SonyCameraError::Kind;
using Sim = PtpIpCameraSimulator;
using kavro::testing::runTask;
using kavro::testing::spinUntil;
using ptpsim::PtpBytes;

// The log is held through a shared_ptr, so each callback keeps the log it was given even after the
// fixture swaps in a new one, as the event-channel table does for every case.
struct EventLog {
    QList<SonyPTPEvent> events;
    int failures = 0;
};

// The transport's callbacks must return a QCoro::Task, so even this immediate append is written as
// a coroutine.
QCoro::Task<void> recordEvent(std::shared_ptr<EventLog> log, SonyPTPEvent event)
{
    log->events.append(event);
    co_return;
}

QCoro::Task<void> recordFailure(std::shared_ptr<EventLog> log)
{
    ++log->failures;
    co_return;
}

// The task is moved into runTask inside the check, with a 20-second limit. The result is an
// assertion result, so a wrong kind, or no exception at all, is reported at the caller's EXPECT.
template <typename T>
::testing::AssertionResult taskThrows(QCoro::Task<T> task, Kind kind)
{
    return throwsKind([&task] { runTask(std::move(task), std::chrono::seconds(20)); }, kind);
}

// The two-second timeouts keep failing cases short. The 40 KiB packet limit and the 64 KiB dataset
// limit are the exact bounds that the data-limit tests probe.
SonySessionConfiguration fastConfiguration(quint16 port)
{
    SonySessionConfiguration configuration;
    configuration.ptpPort = port;
    configuration.commandTimeout = 2.0;
    configuration.pairingTimeout = 2.0;
    configuration.maximumPacketBytes = 40 * 1024;
    configuration.maximumDatasetBytes = 64 * 1024;
    return configuration;
}

// This fixed GUID is what the simulator must report as the paired initiator after connecting.
const QUuid initiator = QUuid::fromString(QStringLiteral("6b1f0c2e-2f6a-4d5e-9a1b-0c1d2e3f4a5b"));

class TransportTest : public ::testing::Test {
protected:
    // The simulator listens on a port it chooses, so the configuration must be built after
    // listen() to pick up that port.
    void SetUp() override
    {
        ASSERT_TRUE(camera.listen());
        configuration = fastConfiguration(camera.port());
    }

    // The transports of a test are gone by now; let their connections wind down.
    void TearDown() override { drainEventLoop(); }

    std::unique_ptr<SonyPTPTransport> makeTransport()
    {
        auto transport = std::make_unique<SonyPTPTransport>(configuration);
        // If a started packet is not finished within half a second, the transaction fails. This
        // keeps truncated-packet cases from waiting for the full command timeout.
        transport->setPacketCompletionTimeout(0.5);
        return transport;
    }

    QCoro::Task<void> connect(SonyPTPTransport& transport)
    {
        // Copying the shared pointer binds both callbacks to the log current at this call. "Vrel
        // 2" is the name the simulator records as paired.
        auto eventLog = log;
        return transport.connect(Sim::host(), initiator, QStringLiteral("Vrel 2"),
                                 [eventLog](SonyPTPEvent event) { return recordEvent(eventLog, event); },
                                 [eventLog] { return recordFailure(eventLog); });
    }

    std::unique_ptr<SonyPTPTransport> connected()
    {
        auto transport = makeTransport();
        // runTask rethrows any pairing failure, so a test using this helper stops on the exception
        // if connecting fails.
        runTask(connect(*transport));
        return transport;
    }

    // Connected, with the PTP session open: the next ordinary transaction is 1.
    std::unique_ptr<SonyPTPTransport> inSession()
    {
        auto transport = connected();
        // Passing true for openSession gives transaction ID 0, so ordinary transactions that
        // follow begin at 1.
        EXPECT_EQ(runTask(transport->transact(Sim::openSession, {1}, std::nullopt, true)).code, Sim::responseOK);
        return transport;
    }

    Sim camera;
    SonySessionConfiguration configuration;
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
};

// Calls made with the true flag, here getDeviceInfo and openSession, always carry ID 0. Session
// transactions count 1, 2, 3, and a flagged call between them does not use up a number. Six
// requests reach the camera in total.
TEST_F(TransportTest, PairsAndRunsTransactionsInOrder)
{
    auto transport = connected();
    EXPECT_EQ(camera.pairedName(), QStringLiteral("Vrel 2"));
    EXPECT_EQ(camera.pairedGUID(), initiator);
    EXPECT_EQ(camera.eventConnections(), 1);

    const SonyPTPResponse info = runTask(transport->transact(Sim::getDeviceInfo, {}, std::nullopt, true));
    EXPECT_EQ(info.code, Sim::responseOK);
    EXPECT_EQ(info.transaction, 0u);
    EXPECT_EQ(SonyPTPDeviceInfo(info.data).model, QStringLiteral("ILCE-7M4"));

    const SonyPTPResponse opened = runTask(transport->transact(Sim::openSession, {1}, std::nullopt, true));
    EXPECT_EQ(opened.code, Sim::responseOK);
    EXPECT_EQ(opened.transaction, 0u);
    const SonyPTPResponse step = runTask(transport->transact(Sim::sonyConnect, {1, 0, 0}));
    EXPECT_EQ(step.code, Sim::responseOK);
    EXPECT_EQ(step.transaction, 1u);
    // A sessionless transaction between two ordinary ones takes no number.
    EXPECT_EQ(runTask(transport->transact(Sim::getDeviceInfo, {}, std::nullopt, true)).transaction, 0u);
    const SonyPTPResponse properties = runTask(transport->transact(Sim::sonyAllPropertyInfo, {0, 0}));
    EXPECT_EQ(properties.code, Sim::responseOK);
    EXPECT_EQ(properties.transaction, 2u);
    EXPECT_EQ(parseSonyPropertyList(properties.data).value(0x5007).unsignedValue(), 280u);

    // An error response is a successful transaction.
    const SonyPTPResponse refused = runTask(transport->transact(0x9999, {1, 2, 3, 4, 5}));
    EXPECT_EQ(refused.code, Sim::responseNotSupported);
    EXPECT_FALSE(transport->isClosed());
    ASSERT_EQ(camera.requests().size(), 6);
    EXPECT_EQ(camera.requests().last().parameters, (QList<quint32>{1, 2, 3, 4, 5}));
    EXPECT_EQ(camera.requests().last().dataPhase, 1u);
    EXPECT_EQ(camera.requests().last().transaction, 3u);
}

TEST_F(TransportTest, OutDataIsOneStartAndOneEndPacket)
{
    auto transport = inSession();
    // The property code travels as the single parameter and the value as the out-data. The
    // simulator applies the value, which the next line reads back.
    const SonyPTPResponse set = runTask(transport->transact(Sim::sonySetProperty, {0x5007}, ptpsim::u16Value(400)));
    EXPECT_EQ(set.code, Sim::responseOK);
    EXPECT_EQ(camera.property(0x5007)->currentValue, ptpsim::u16Value(400));
    // The exact bytes: OperationRequest (data phase 2, code, ID 1, one
    // parameter), StartData (ID 1, total 2) and one EndData (ID 1, the value).
    EXPECT_EQ(camera.requests().last().packets,
              (QList<QByteArray>{hex("16000000" "06000000" "02000000" "0592" "01000000" "07500000"),
                                 hex("14000000" "09000000" "01000000" "0200000000000000"),
                                 hex("0e000000" "0c000000" "01000000" "9001")}));
    // The camera reports the change on the event channel. That happens asynchronously, so the test
    // spins the event loop until the first event arrives.
    ASSERT_TRUE(spinUntil([this] { return !log->events.isEmpty(); }));
    EXPECT_EQ(log->events.first(), (SonyPTPEvent{Sim::sonyPropertyChanged, 0, {0x5007}}));

    // No bytes still make a data phase: StartData with total 0 and an EndData
    // of the transaction ID alone.
    runTask(transport->transact(Sim::sonyControlDevice, {0xD2C1}, QByteArray()));
    EXPECT_EQ(camera.requests().last().dataPhase, 2u);
    EXPECT_EQ(camera.requests().last().data, QByteArray());
    EXPECT_EQ(camera.requests().last().packets.mid(1),
              (QList<QByteArray>{hex("14000000" "09000000" "02000000" "0000000000000000"),
                                 hex("0c000000" "0c000000" "02000000")}));

    // One byte over maximumDatasetBytes is refused as oversizedData, and the refusal also closes
    // the transport.
    EXPECT_TRUE(taskThrows(transport->transact(Sim::sonyControlDevice, {}, QByteArray(64 * 1024 + 1, 'x')),
                           Kind::oversizedData));
    EXPECT_TRUE(transport->isClosed());

    // A camera must not answer out-data with a data phase of its own.
    auto second = inSession();
    Sim::Reply dataBack;
    dataBack.data = QByteArray("no");
    camera.replyOnce(Sim::sonyControlDevice, dataBack);
    // The test uses a new session because the first transport is now closed.
    EXPECT_TRUE(taskThrows(second->transact(Sim::sonyControlDevice, {}, QByteArray("yes")), Kind::malformedPacket));
}

// Each case breaks one step of the two-channel handshake. Refusals and malformed acknowledgements
// raise pairingRejected, malformedPacket or unsupportedProtocol, and silence raises timeout. In
// every case the transport ends closed, so a later transact raises closed.
TEST_F(TransportTest, PairingRefusalsTable)
{
    const struct {
        const char* label;
        Sim::Pairing pairing;
        Sim::EventPairing eventPairing;
        std::optional<QByteArray> ack;
        Kind kind;
    } cases[] = {
        {"InitFail on the command channel", Sim::Pairing::refuse, Sim::EventPairing::accept, std::nullopt,
         Kind::pairingRejected},
        {"InitFail on the event channel", Sim::Pairing::accept, Sim::EventPairing::refuse, std::nullopt,
         Kind::pairingRejected},
        {"InitEventAck with payload", Sim::Pairing::accept, Sim::EventPairing::ackWithPayload, std::nullopt,
         Kind::pairingRejected},
        {"no answer to pairing", Sim::Pairing::silent, Sim::EventPairing::accept, std::nullopt, Kind::timeout},
        {"no answer on the event channel", Sim::Pairing::accept, Sim::EventPairing::silent, std::nullopt, Kind::timeout},
        {"all-zero GUID", Sim::Pairing::accept, Sim::EventPairing::accept,
         Sim::initCommandAckPayload(1, QByteArray(16, '\0'), QStringLiteral("ILCE")), Kind::malformedPacket},
        {"all-FF GUID", Sim::Pairing::accept, Sim::EventPairing::accept,
         Sim::initCommandAckPayload(1, QByteArray(16, char(0xFF)), QStringLiteral("ILCE")), Kind::malformedPacket},
        {"other protocol version", Sim::Pairing::accept, Sim::EventPairing::accept,
         Sim::initCommandAckPayload(1, QByteArray(16, '\x01'), QStringLiteral("ILCE"), 0x00020000),
         Kind::unsupportedProtocol},
        {"acknowledgement over 128 bytes", Sim::Pairing::accept, Sim::EventPairing::accept,
         Sim::initCommandAckPayload(1, QByteArray(16, '\x01'), QString(60, QLatin1Char('n'))), Kind::malformedPacket},
    };
    // The short timeouts keep the two silent cases brief. They are set before the loop because
    // makeTransport copies the configuration.
    configuration.pairingTimeout = 0.2;
    configuration.commandTimeout = 0.3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        camera.setPairing(c.pairing);
        camera.setEventPairing(c.eventPairing);
        camera.setInitCommandAckPayload(c.ack);
        auto transport = makeTransport();
        EXPECT_TRUE(taskThrows(connect(*transport), c.kind));
        EXPECT_TRUE(transport->isClosed());
        EXPECT_TRUE(taskThrows(transport->transact(Sim::openSession, {1}), Kind::closed));
    }
}

// Calling transact before connect raises closed. Closing is idempotent, and a transport that was
// closed cannot connect again. A second connect on a live transport raises staleSession but leaves
// it open.
TEST_F(TransportTest, LifecycleRefusals)
{
    auto fresh = makeTransport();
    EXPECT_TRUE(taskThrows(fresh->transact(Sim::openSession, {1}), Kind::closed));
    fresh->close();
    fresh->close();
    EXPECT_TRUE(taskThrows(connect(*fresh), Kind::staleSession));

    auto twice = connected();
    EXPECT_TRUE(taskThrows(connect(*twice), Kind::staleSession));
    EXPECT_FALSE(twice->isClosed());

    // A refused address leaves the transport usable for another attempt.
    configuration.ptpPort = 0;
    auto badPort = makeTransport();
    EXPECT_TRUE(taskThrows(connect(*badPort), Kind::invalidAddress));
    EXPECT_FALSE(badPort->isClosed());

    // Nothing listening: the connection fails as closed.
    quint16 freePort = 0;
    {
        // The server goes away at the end of the block. This frees a port that was just usable, so
        // the connect below most likely finds nothing listening.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        freePort = probe.serverPort();
    }
    configuration.ptpPort = freePort;
    auto refused = makeTransport();
    EXPECT_TRUE(taskThrows(connect(*refused), Kind::closed));
    EXPECT_TRUE(refused->isClosed());
}

// The dataset limit is 64 KiB. Exactly that many bytes pass whether the length is declared or not,
// and one byte more fails either way. A declared length over the limit is refused at StartData,
// before any data arrives.
TEST_F(TransportTest, DataInAtTheLimitAndOneByteOver)
{
    auto transport = inSession();
    const QByteArray limit(64 * 1024, 'd');
    Sim::Reply chunked;
    chunked.data = limit;
    chunked.chunkBytes = 16 * 1024;
    camera.replyOnce(Sim::getObject, chunked);
    EXPECT_EQ(runTask(transport->transact(Sim::getObject, {1})).data, limit);

    Sim::Reply unknown;
    unknown.data = QByteArray(3000, 'u');
    unknown.unknownLength = true;
    unknown.chunkBytes = 1000;
    camera.replyOnce(Sim::getObject, unknown);
    EXPECT_EQ(runTask(transport->transact(Sim::getObject, {2})).data, QByteArray(3000, 'u'));

    // Declared one byte over: refused before any data arrives.
    Sim::Reply declaredOver;
    declaredOver.data = QByteArray(10, 'o');
    declaredOver.declaredLength = 64 * 1024 + 1;
    camera.replyOnce(Sim::getObject, declaredOver);
    EXPECT_TRUE(taskThrows(transport->transact(Sim::getObject, {3}), Kind::oversizedData));
    EXPECT_TRUE(transport->isClosed());

    // Unknown length, one byte over once received.
    auto second = inSession();
    Sim::Reply receivedOver;
    receivedOver.data = QByteArray(64 * 1024 + 1, 'o');
    receivedOver.unknownLength = true;
    receivedOver.chunkBytes = 16 * 1024;
    camera.replyOnce(Sim::getObject, receivedOver);
    EXPECT_TRUE(taskThrows(second->transact(Sim::getObject, {4}), Kind::oversizedData));

    // One packet above the packet limit.
    auto third = inSession();
    // A 40 KiB payload plus its packet header and transaction ID is larger than the 40 KiB
    // maximumPacketBytes, so the single packet is malformed.
    Sim::Reply bigPacket;
    bigPacket.data = QByteArray(40 * 1024, 'p');
    camera.replyOnce(Sim::getObject, bigPacket);
    EXPECT_TRUE(taskThrows(third->transact(Sim::getObject, {5}), Kind::malformedPacket));
}

TEST_F(TransportTest, LargeDataPhasesInBothDirections)
{
    // Far more than the socket keeps buffered, so reading must keep pulling.
    configuration.maximumPacketBytes = 1024 * 1024 + 64;
    configuration.maximumDatasetBytes = 6 * 1024 * 1024;
    // Megabytes through a sanitizer build on a busy machine take far longer
    // than the short deadlines the other cases use.
    configuration.commandTimeout = 30.0;
    auto transport = inSession();
    transport->setPacketCompletionTimeout(30.0);
    QByteArray big(6 * 1024 * 1024, Qt::Uninitialized);
    // The pattern changes with both position and block, so any dropped, repeated or reordered
    // stretch makes the comparison fail.
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char(i * 7 + i / 4096);
    Sim::Reply reply;
    reply.data = big;
    reply.chunkBytes = 1024 * 1024;
    camera.replyOnce(Sim::getObject, reply);
    EXPECT_EQ(runTask(transport->transact(Sim::getObject, {})).data, big);

    // The same 6 MiB go out as out-data and must reach the camera unchanged.
    runTask(transport->transact(Sim::sonyControlDevice, {}, big));
    EXPECT_EQ(camera.requests().last().data, big);
}

TEST_F(TransportTest, DataPhaseLandsInTheStorageHandedIn)
{
    auto transport = inSession();
    const auto answerWith = [this](QByteArray data, qint64 chunkBytes) {
        Sim::Reply reply;
        reply.data = std::move(data);
        reply.chunkBytes = chunkBytes;
        camera.replyOnce(Sim::getObject, reply);
    };
    // The storage argument is moved into the seventh parameter of transact, where the transport
    // may write the incoming data phase.
    const auto fetch = [&transport](QByteArray storage) {
        return runTask(transport->transact(Sim::getObject, {1}, std::nullopt, false, {}, std::nullopt,
                                           std::move(storage)));
    };

    // Larger storage with old bytes in it: the answer is exactly the new
    // data, in the same allocation, also when the next answer is larger.
    QByteArray storage(64 * 1024, 'x');
    const char* allocation = storage.constData();
    answerWith(QByteArray(3000, 'a'), 1000);
    SonyPTPResponse first = fetch(std::move(storage));
    EXPECT_EQ(first.data, QByteArray(3000, 'a'));
    // The response data uses the storage's own allocation, trimmed to the 3,000 new bytes.
    EXPECT_EQ(first.data.constData(), allocation);
    QByteArray pattern(64 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < pattern.size(); ++i)
        pattern[i] = char(i * 13 + i / 256);
    answerWith(pattern, 16 * 1024);
    // The first response's buffer is passed back in, and the larger 64 KiB answer still fits in
    // the same allocation.
    const SonyPTPResponse second = fetch(std::move(first.data));
    EXPECT_EQ(second.data, pattern);
    EXPECT_EQ(second.data.constData(), allocation);

    // Storage someone else still holds is never written into.
    const QByteArray kept = second.data;
    answerWith(QByteArray(2000, 'b'), 0);
    // kept shares its buffer with second.data, so the transport must write the answer somewhere
    // else and leave the pattern unchanged.
    EXPECT_EQ(fetch(kept).data, QByteArray(2000, 'b'));
    EXPECT_EQ(kept, pattern);

    // No data phase: empty data, whatever the storage held.
    camera.replyOnce(Sim::getObject, Sim::Reply {});
    EXPECT_TRUE(fetch(QByteArray(100, 'z')).data.isEmpty());
}

// This wraps ptpEncodePacket, so tables can give the camera hand-made packets in any order or with
// any content.
QByteArray packet(PTPIPPacketType type, const QByteArray& payload)
{
    return ptpEncodePacket(type, payload);
}

// For each case, a new session has the camera answer getObject with the listed raw packets. Any
// order or size violation, or silence, must close the transport and leave no transaction in
// flight.
TEST_F(TransportTest, PacketsOutOfOrderTable)
{
    // The first ordinary transaction after pairing carries ID 1.
    const quint32 tid = 1;
    const QByteArray response = packet(PTPIPPacketType::operationResponse, PtpBytes().u16(0x2001).u32(tid));
    // This StartData declares a total of 10 bytes. Several cases then send more, less, or another
    // packet in its place.
    const QByteArray start10 = packet(PTPIPPacketType::startData, PtpBytes().u32(tid).u64(10));
    const struct {
        const char* label;
        QList<QByteArray> packets;
        Kind kind;
    } cases[] = {
        {"response with another ID", {packet(PTPIPPacketType::operationResponse, PtpBytes().u16(0x2001).u32(tid + 1))},
         Kind::malformedPacket},
        {"response inside the data phase", {start10, response}, Kind::malformedPacket},
        {"end data before start data", {packet(PTPIPPacketType::endData, PtpBytes().u32(tid)), response},
         Kind::malformedPacket},
        {"start data twice", {start10, start10}, Kind::malformedPacket},
        {"start data of 11 bytes", {packet(PTPIPPacketType::startData, PtpBytes().u32(tid).u32(1).u16(0).u8(0))},
         Kind::malformedPacket},
        {"data with another ID", {start10, packet(PTPIPPacketType::data, PtpBytes().u32(tid + 1).zeros(4))},
         Kind::malformedPacket},
        {"data shorter than its ID", {start10, packet(PTPIPPacketType::data, hex("0100"))}, Kind::malformedPacket},
        {"declared 10, ended with 6", {start10, packet(PTPIPPacketType::endData, PtpBytes().u32(tid).zeros(6)), response},
         Kind::malformedPacket},
        {"more than declared", {start10, packet(PTPIPPacketType::data, PtpBytes().u32(tid).zeros(11))},
         Kind::malformedPacket},
        {"data after end data",
         {start10, packet(PTPIPPacketType::endData, PtpBytes().u32(tid).zeros(10)),
          packet(PTPIPPacketType::data, PtpBytes().u32(tid))},
         Kind::malformedPacket},
        {"event on the command channel", {packet(PTPIPPacketType::event, PtpBytes().u16(0xC203).u32(0))},
         Kind::malformedPacket},
        {"probe on the command channel", {packet(PTPIPPacketType::probeRequest, {})}, Kind::malformedPacket},
        {"cancel", {packet(PTPIPPacketType::cancel, PtpBytes().u32(tid))}, Kind::malformedPacket},
        {"response of 12 bytes", {packet(PTPIPPacketType::operationResponse, PtpBytes().u16(0x2001).u32(tid).u16(0).u32(0))},
         Kind::malformedPacket},
        {"response of 30 bytes", {packet(PTPIPPacketType::operationResponse, PtpBytes().u16(0x2001).u32(tid).zeros(24))},
         Kind::malformedPacket},
        {"unknown packet type", {hex("0800000063000000")}, Kind::malformedPacket},
        {"header shorter than itself", {hex("0400000007000000")}, Kind::malformedPacket},
        {"stalled camera", {}, Kind::timeout},
    };
    // Only the stalled case relies on this 0.3-second limit. It is set before inSession copies the
    // configuration.
    configuration.commandTimeout = 0.3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto transport = inSession();
        Sim::Reply reply;
        reply.rawPackets = c.packets;
        reply.stall = c.packets.isEmpty();
        camera.replyOnce(Sim::getObject, reply);
        EXPECT_TRUE(taskThrows(transport->transact(Sim::getObject, {1}), c.kind));
        EXPECT_TRUE(transport->isClosed());
        EXPECT_FALSE(transport->isInFlight());
    }
}

TEST_F(TransportTest, ResponseSizesAndDataOrder)
{
    auto transport = inSession();
    Sim::Reply five;
    // The response carries all five parameters, and they come back in order.
    five.parameters = {1, 2, 3, 4, 5};
    camera.replyOnce(Sim::getObject, five);
    EXPECT_EQ(runTask(transport->transact(Sim::getObject, {})).parameters, (QList<quint32>{1, 2, 3, 4, 5}));

    Sim::Reply pieces;
    // These packets use transaction 2 because this is the session's second transaction. A declared
    // total of all ones is accepted, the data is joined from the Data and EndData payloads in
    // order, and the response code is passed through as given, with no parameters.
    pieces.rawPackets = {packet(PTPIPPacketType::startData, PtpBytes().u32(2).u64(0xFFFFFFFFFFFFFFFFULL)),
                         packet(PTPIPPacketType::data, PtpBytes().u32(2).bytes("ab")),
                         packet(PTPIPPacketType::data, PtpBytes().u32(2).bytes("cd")),
                         packet(PTPIPPacketType::endData, PtpBytes().u32(2).bytes("e")),
                         packet(PTPIPPacketType::operationResponse, PtpBytes().u16(0x2019).u32(2))};
    camera.replyOnce(Sim::getObject, pieces);
    const SonyPTPResponse joined = runTask(transport->transact(Sim::getObject, {}));
    EXPECT_EQ(joined.data, QByteArray("abcde"));
    EXPECT_EQ(joined.code, 0x2019);
    EXPECT_TRUE(joined.parameters.isEmpty());
}

// The camera sends StartData for 100 bytes, only 40 of them, then closes. That ends the
// transaction as closed rather than as a malformed phase.
TEST_F(TransportTest, CameraClosingMidTransaction)
{
    auto transport = inSession();
    Sim::Reply partial;
    partial.rawPackets = {packet(PTPIPPacketType::startData, PtpBytes().u32(1).u64(100)),
                          packet(PTPIPPacketType::data, PtpBytes().u32(1).zeros(40))};
    partial.closeAfter = true;
    camera.replyOnce(Sim::getObject, partial);
    EXPECT_TRUE(taskThrows(transport->transact(Sim::getObject, {}), Kind::closed));
    EXPECT_TRUE(transport->isClosed());
    // Closing the transport after its command channel failed does not count
    // as a failure of the event connection.
    EXPECT_EQ(log->failures, 0);
}

TEST_F(TransportTest, EventBetweenDataPacketsReachesTheHandler)
{
    auto transport = inSession();
    QByteArray data(2000, Qt::Uninitialized);
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = char(i * 13);
    Sim::Reply reply;
    reply.data = data;
    reply.chunkBytes = 500;
    // StartData (20 bytes), the first Data packet (512) and part of the
    // second go out; then the events; the rest only when the test says.
    reply.pauseAfterBytes = 20 + 512 + 100;
    // Events sent while the data phase is paused must reach the handler before the transaction
    // finishes. The second event shows that its transaction ID and three parameters survive.
    reply.eventsDuring = {SonyPTPEvent{0xC201, 0, {0xD21D}}, SonyPTPEvent{0xC21B, 7, {1, 2, 3}}};
    camera.replyOnce(Sim::getObject, reply);

    auto transaction = transport->transact(Sim::getObject, {});
    ASSERT_TRUE(spinUntil([this] { return log->events.size() == 2; }));
    // The transaction is still waiting for the held bytes at this point, so the events did not
    // depend on it finishing.
    EXPECT_TRUE(transport->isInFlight());
    EXPECT_EQ(log->events[0], (SonyPTPEvent{0xC201, 0, {0xD21D}}));
    EXPECT_EQ(log->events[1], (SonyPTPEvent{0xC21B, 7, {1, 2, 3}}));
    ASSERT_TRUE(camera.hasHeldReply());
    camera.resumeHeldReply();
    EXPECT_EQ(runTask(std::move(transaction)).data, data);
    EXPECT_FALSE(transport->isClosed());
    EXPECT_EQ(log->failures, 0);
}

// While a transaction is waiting for the camera, a second call raises busy at once. It sends
// nothing and does not close the transport.
TEST_F(TransportTest, OneTransactionAtATime)
{
    auto transport = inSession();
    Sim::Reply late;
    late.data = QByteArray("first");
    late.pauseAfterBytes = 0; // the camera answers only when the test says
    camera.replyOnce(Sim::getObject, late);

    auto first = transport->transact(Sim::getObject, {});
    // The first two requests are openSession and getObject. Waiting here makes sure the first
    // transaction is truly in flight before the second is tried.
    ASSERT_TRUE(spinUntil([this] { return camera.requests().size() == 2; }));
    EXPECT_TRUE(taskThrows(transport->transact(Sim::sonyControlDevice, {}), Kind::busy));
    EXPECT_FALSE(transport->isClosed());
    EXPECT_EQ(camera.requests().size(), 2);

    // The refused call changed nothing: the first finishes, then the second
    // runs with the next transaction ID.
    camera.resumeHeldReply();
    const SonyPTPResponse firstResponse = runTask(std::move(first));
    EXPECT_EQ(firstResponse.data, QByteArray("first"));
    // The refused call used no transaction ID, so the IDs go 1 and then 2.
    EXPECT_EQ(firstResponse.transaction, 1u);
    const SonyPTPResponse second = runTask(transport->transact(Sim::sonyControlDevice, {0xD2C1}));
    EXPECT_EQ(second.code, Sim::responseOK);
    EXPECT_EQ(second.transaction, 2u);
    EXPECT_FALSE(transport->isClosed());
}

// The observer records each transaction ID it is handed, so the test can compare those with the
// IDs the responses carry.
QCoro::Task<void> observe(std::shared_ptr<QList<quint32>> seen, quint32 transaction)
{
    seen->append(transaction);
    co_return;
}

TEST_F(TransportTest, CancelledTransactionsLeaveTheTransportClosed)
{
    auto waiting = inSession();
    Sim::Reply slow;
    slow.stall = true;
    camera.replyOnce(Sim::getObject, slow);
    CancellationToken token;
    // The sixth argument of transact is the token. The camera stalls, so only cancelling can end
    // this transaction.
    auto pending = waiting->transact(Sim::getObject, {}, std::nullopt, false, {}, token);
    ASSERT_TRUE(spinUntil([this] { return camera.requests().size() == 2; }));
    token.cancel();
    // The camera has the request, but the transaction may not have begun
    // waiting for the answer yet: a cancel that finds it between two
    // operations fails the next one before it starts, with the cancellation
    // itself, rather than closing a channel under a waiting one. Either way
    // the transport is closed.
    try {
        runTask(std::move(pending), std::chrono::seconds(20));
        ADD_FAILURE() << "the cancelled transaction finished";
    } catch (const CancellationError&) {
    } catch (const SonyCameraError& error) {
        EXPECT_EQ(error.kind(), Kind::closed);
    }
    EXPECT_TRUE(waiting->isClosed());

    // A token cancelled before the call raises CancellationError without sending anything, yet
    // still closes the transport. The request count stays at the two from the first transport.
    auto early = connected();
    CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_THROW(runTask(early->transact(Sim::openSession, {}, std::nullopt, false, {}, cancelled)), CancellationError);
    EXPECT_TRUE(early->isClosed());
    EXPECT_EQ(camera.requests().size(), 2);
}

TEST_F(TransportTest, TransactionIDsAndTheirEnd)
{
    auto transport = connected();
    auto seen = std::make_shared<QList<quint32>>();
    // Starting the counter at 0xFFFFFFFE lets the test reach the end of the ID range in one step.
    transport->setNextTransactionForTesting(0xFFFFFFFE);
    const auto observer = [seen](quint32 transaction) { return observe(seen, transaction); };
    // The observer is handed the same ID that goes into the request and comes back in the
    // response.
    EXPECT_EQ(runTask(transport->transact(Sim::openSession, {}, std::nullopt, false, observer)).transaction,
              0xFFFFFFFEu);
    EXPECT_EQ(*seen, (QList<quint32>{0xFFFFFFFE}));
    EXPECT_EQ(camera.requests().last().transaction, 0xFFFFFFFEu);
    // Once 0xFFFFFFFE is used, the next call raises staleSession before sending anything and
    // closes the transport. This holds even for the flagged form that elsewhere takes ID 0.
    EXPECT_TRUE(taskThrows(transport->transact(Sim::openSession, {}, std::nullopt, true), Kind::staleSession));
    EXPECT_TRUE(transport->isClosed());
    EXPECT_EQ(camera.requests().size(), 1);
}

// The QPointer makes the close conditional, so it is skipped if the transport has already been
// destroyed.
QCoro::Task<void> closeDuringObserver(QPointer<SonyPTPTransport> transport)
{
    if (transport)
        transport->close();
    co_return;
}

// The observer runs before the request is sent. Closing the transport inside it makes the
// transaction fail as closed, and the camera records no request.
TEST_F(TransportTest, ClosingWhileTheObserverRuns)
{
    auto transport = connected();
    QPointer<SonyPTPTransport> pointer(transport.get());
    EXPECT_TRUE(taskThrows(transport->transact(Sim::openSession, {}, std::nullopt, false,
                                               [pointer](quint32) { return closeDuringObserver(pointer); }),
                           Kind::closed));
    EXPECT_TRUE(camera.requests().isEmpty());
}

TEST_F(TransportTest, SixParametersAreRefused)
{
    auto transport = connected();
    // Six parameters are refused as malformedPacket, and that refusal closes the transport.
    EXPECT_TRUE(taskThrows(transport->transact(Sim::openSession, {1, 2, 3, 4, 5, 6}), Kind::malformedPacket));
    EXPECT_TRUE(transport->isClosed());
}

// A probe request on the event channel must get a probe response. Events are still delivered after
// it, and no failure is reported.
TEST_F(TransportTest, ProbesAreAnswered)
{
    auto transport = connected();
    camera.sendProbeRequest();
    ASSERT_TRUE(spinUntil([this] { return camera.probeResponses() == 1; }));
    camera.sendEvent(SonyPTPEvent{0xC203, 0, {}});
    ASSERT_TRUE(spinUntil([this] { return log->events.size() == 1; }));
    EXPECT_EQ(log->failures, 0);
}

// Each case breaks the event channel once, with a wrongly sized event, a probe with a payload, a
// command-channel packet type, a packet over 128 bytes, or a dropped connection. The failure
// callback must run once and the transport must close.
TEST_F(TransportTest, EventChannelFailuresCloseTheTransportOnce)
{
    const struct {
        const char* label;
        QByteArray packet; // empty: the camera closes the event connection
    } cases[] = {
        {"event of 22 bytes", packet(PTPIPPacketType::event, PtpBytes().u16(0xC203).u32(0).zeros(16))},
        {"event of 5 bytes", packet(PTPIPPacketType::event, PtpBytes().u16(0xC203).u16(0).u8(0))},
        {"probe with payload", packet(PTPIPPacketType::probeRequest, hex("00"))},
        {"operation response", packet(PTPIPPacketType::operationResponse, PtpBytes().u16(0x2001).u32(0))},
        {"packet over 128 bytes", packet(PTPIPPacketType::event, QByteArray(121, '\0'))},
        {"connection closed", QByteArray()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case gets a new log so that its failure count starts at zero. Earlier transports
        // keep their own logs.
        log = std::make_shared<EventLog>();
        auto transport = connected();
        if (c.packet.isEmpty())
            camera.closeEventConnection();
        else
            camera.sendRawEventPacket(c.packet);
        ASSERT_TRUE(spinUntil([this] { return log->failures > 0; }));
        EXPECT_TRUE(transport->isClosed());
        // The extra 20 ms of spinning gives any second failure report time to arrive before the
        // count is checked.
        spinUntil([] { return false; }, std::chrono::milliseconds(20));
        EXPECT_EQ(log->failures, 1);
    }
}

TEST_F(TransportTest, ClosingEndsTheEventLoopSilently)
{
    auto transport = connected();
    // After an explicit close, a later event is neither delivered nor reported as a failure.
    transport->close();
    camera.sendEvent(SonyPTPEvent{0xC203, 0, {}});
    spinUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(log->failures, 0);
    EXPECT_TRUE(log->events.isEmpty());

    // Dropping a connected transport is as good as closing it.
    auto dropped = connected();
    // Destroying a connected transport must also end its event channel without a failure report.
    dropped.reset();
    spinUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(log->failures, 0);
}

} // namespace
} // namespace kavro
