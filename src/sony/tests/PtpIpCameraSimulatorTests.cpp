// The camera simulator refuses what a camera refuses, so a client that
// speaks PTP/IP wrongly cannot pass against it. These tests speak to it
// through a raw socket, byte by byte, and through the real transport.

#include "sony/PTPDatasetReader.h"
#include "sony/PTPIPPacket.h"
#include "sony/SonyPTPDatasets.h"
#include "sony/SonyPTPTransport.h"
#include "sony/tests/SonyTestSupport.h"
#include "testing/AsyncTest.h"
#include "testing/PtpIpCameraSimulator.h"

#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpSocket>
#include <gtest/gtest.h>

#include <algorithm>

namespace kavro {
namespace {

using Sim = PtpIpCameraSimulator;
using Type = PTPIPPacketType;
using kavro::testing::runTask;
using kavro::testing::spinUntil;
using ptpsim::PtpBytes;

struct RawPacket {
    quint32 type = 0;
    QByteArray payload;
};

// A PTP/IP client that writes exactly the bytes a test gives it.
class RawClient {
public:
    explicit RawClient(quint16 port)
    {
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        spinUntil([this] { return m_socket.state() == QAbstractSocket::ConnectedState; }, std::chrono::seconds(5));
    }

    void send(Type type, const QByteArray& payload) { m_socket.write(ptpEncodePacket(type, payload)); }

    // The next packet, or nothing when the camera closed the connection or
    // stayed silent.
    std::optional<RawPacket> read()
    {
        const auto whole = [this] {
            m_buffer.append(m_socket.readAll());
            if (m_buffer.size() < 8)
                return false;
            PTPDatasetReader reader(m_buffer);
            return quint64(m_buffer.size()) >= ptpReadUnsigned(reader, 4);
        };
        if (!spinUntil([&] { return whole() || m_socket.state() != QAbstractSocket::ConnectedState; },
                       std::chrono::seconds(5))
            || !whole())
            return std::nullopt;
        PTPDatasetReader reader(m_buffer);
        const quint32 length = quint32(ptpReadUnsigned(reader, 4));
        RawPacket packet{quint32(ptpReadUnsigned(reader, 4)), m_buffer.mid(8, length - 8)};
        m_buffer.remove(0, length);
        return packet;
    }

    bool closedByCamera()
    {
        return spinUntil([this] { return m_socket.state() == QAbstractSocket::UnconnectedState; },
                         std::chrono::seconds(5));
    }

    // The InitCommandRequest with the given protocol version; the answer's type.
    quint32 pair(quint32 version = ptpIPProtocolVersion)
    {
        send(Type::initCommandRequest,
             PtpBytes().bytes(QByteArray(16, '\x42')).u16('t').u16('e').u16('s').u16('t').u16(0).u32(version));
        const std::optional<RawPacket> answer = read();
        return answer ? answer->type : 0;
    }

    void request(quint16 operation, quint32 transaction, const QList<quint32>& parameters, quint32 dataPhase = 1)
    {
        PtpBytes payload;
        payload.u32(dataPhase).u16(operation).u32(transaction);
        for (const quint32 parameter : parameters)
            payload.u32(parameter);
        send(Type::operationRequest, payload);
    }

    // The response code of the next OperationResponse, skipping a data phase;
    // 0 when none came.
    quint16 responseCode(quint32 expectedTransaction)
    {
        for (;;) {
            const std::optional<RawPacket> packet = read();
            if (!packet)
                return 0;
            if (packet->type != quint32(Type::operationResponse))
                continue;
            PTPDatasetReader reader(packet->payload);
            const quint16 code = quint16(ptpReadUnsigned(reader, 2));
            EXPECT_EQ(ptpReadUnsigned(reader, 4), expectedTransaction);
            return code;
        }
    }

private:
    QTcpSocket m_socket;
    QByteArray m_buffer;
};

class SimulatorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(camera.listen()); }

    std::unique_ptr<RawClient> paired()
    {
        auto client = std::make_unique<RawClient>(camera.port());
        EXPECT_EQ(client->pair(), quint32(Type::initCommandAck));
        return client;
    }

    Sim camera;
};

TEST_F(SimulatorTest, InitRequestMustSpeakTheProtocolVersion)
{
    const struct {
        const char* label;
        quint32 version;
        quint32 answer;
    } cases[] = {
        {"version 1.0", 0x00010000, quint32(Type::initCommandAck)},
        {"major and minor swapped", 0x00000001, quint32(Type::initFail)},
        {"version 2.0", 0x00020000, quint32(Type::initFail)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RawClient client(camera.port());
        EXPECT_EQ(client.pair(c.version), c.answer);
    }

    // A name without its terminating unit is not an init request either.
    RawClient unterminated(camera.port());
    unterminated.send(Type::initCommandRequest, PtpBytes().bytes(QByteArray(16, '\x42')).u16('t').u32(0x00010000));
    const std::optional<RawPacket> answer = unterminated.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, quint32(Type::initFail));
}

TEST_F(SimulatorTest, SessionAndTransactionIDsAreChecked)
{
    struct Step {
        quint16 operation;
        quint32 transaction;
        QList<quint32> parameters;
        quint16 code;
    };
    const Step open{Sim::openSession, 0, {1}, Sim::responseOK};
    const auto connectStep = [](quint32 transaction, quint16 code) {
        return Step{Sim::sonyConnect, transaction, {1, 0, 0}, code};
    };
    const struct {
        const char* label;
        QList<Step> steps;
    } cases[] = {
        {"session operation before OpenSession", {connectStep(1, Sim::responseSessionNotOpen)}},
        {"OpenSession with a transaction ID", {{Sim::openSession, 1, {1}, Sim::responseInvalidTransaction}}},
        {"OpenSession of session 0", {{Sim::openSession, 0, {0}, Sim::responseInvalidParameter}}},
        {"first ID after OpenSession is 1",
         {open, connectStep(2, Sim::responseInvalidTransaction), connectStep(1, Sim::responseOK)}},
        {"an ID used twice",
         {open, connectStep(1, Sim::responseOK), connectStep(1, Sim::responseInvalidTransaction),
          connectStep(2, Sim::responseOK)}},
        {"session operation with ID 0", {open, connectStep(0, Sim::responseInvalidTransaction)}},
        {"second OpenSession", {open, {Sim::openSession, 0, {1}, Sim::responseSessionAlreadyOpen}}},
        {"vendor session opening, then IDs from 1",
         {{Sim::sonyOpenSession, 0, {1, 2}, Sim::responseOK}, connectStep(1, Sim::responseOK)}},
        {"GetDeviceInfo sessionless inside the session takes no ID",
         {open, connectStep(1, Sim::responseOK), {Sim::getDeviceInfo, 0, {}, Sim::responseOK},
          connectStep(2, Sim::responseOK)}},
        {"CloseSession ends the session",
         {open, {Sim::closeSession, 1, {}, Sim::responseOK}, connectStep(2, Sim::responseSessionNotOpen)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto client = paired();
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.transaction);
            client->request(step.operation, step.transaction, step.parameters);
            EXPECT_EQ(client->responseCode(step.transaction), step.code);
        }
    }
}

TEST_F(SimulatorTest, HostDataPhaseIsChecked)
{
    const auto start = [](quint32 transaction, quint64 total) {
        return std::pair{Type::startData, QByteArray(PtpBytes().u32(transaction).u64(total))};
    };
    const auto data = [](Type type, quint32 transaction, const QByteArray& bytes) {
        return std::pair{type, QByteArray(PtpBytes().u32(transaction).bytes(bytes))};
    };
    const QByteArray value = ptpsim::u16Value(560);
    const struct {
        const char* label;
        QList<std::pair<Type, QByteArray>> packets;
        quint16 code; // 0: the camera closes the connection
    } cases[] = {
        {"in parts", {start(1, 2), data(Type::data, 1, value.left(1)), data(Type::endData, 1, value.mid(1))},
         Sim::responseOK},
        {"StartData of another transaction", {start(2, 2), data(Type::endData, 1, value)},
         Sim::responseInvalidTransaction},
        {"Data of another transaction",
         {start(1, 2), data(Type::data, 7, value.left(1)), data(Type::endData, 1, value.mid(1))},
         Sim::responseInvalidTransaction},
        {"EndData of another transaction", {start(1, 2), data(Type::endData, 0, value)},
         Sim::responseInvalidTransaction},
        {"fewer bytes than the total", {start(1, 3), data(Type::endData, 1, value)}, Sim::responseIncompleteTransfer},
        {"more bytes than the total",
         {start(1, 2), data(Type::data, 1, value), data(Type::endData, 1, value)}, Sim::responseIncompleteTransfer},
        {"Data before StartData", {data(Type::data, 1, value)}, 0},
        {"StartData twice", {start(1, 2), start(1, 2)}, 0},
        {"StartData of the unknown length", {start(1, 0xFFFFFFFFFFFFFFFFULL)}, 0},
        {"a request inside the data phase", {start(1, 2), {Type::operationRequest, PtpBytes().u32(1).u16(0x9201).u32(2)}},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        camera.setProperty([] {
            ptpsim::PropertySpec aperture;
            aperture.code = 0x5007;
            aperture.currentValue = ptpsim::u16Value(280);
            return aperture;
        }());
        auto client = paired();
        client->request(Sim::openSession, 0, {1});
        ASSERT_EQ(client->responseCode(0), Sim::responseOK);
        client->request(Sim::sonySetProperty, 1, {0x5007}, 2);
        for (const auto& [type, payload] : c.packets)
            client->send(type, payload);
        if (c.code == 0) {
            EXPECT_TRUE(client->closedByCamera());
        } else {
            EXPECT_EQ(client->responseCode(1), c.code);
        }
        // Only a whole, correct phase changes the camera.
        EXPECT_EQ(camera.property(0x5007)->currentValue, c.code == Sim::responseOK ? value : ptpsim::u16Value(280));
    }
}

// The answers of the simulated camera through the real transport.
class SimulatorAnswersTest : public SimulatorTest {
protected:
    void SetUp() override
    {
        SimulatorTest::SetUp();
        SonySessionConfiguration configuration;
        configuration.ptpPort = camera.port();
        configuration.commandTimeout = 5.0;
        configuration.pairingTimeout = 5.0;
        transport = std::make_unique<SonyPTPTransport>(configuration);
        runTask(transport->connect(Sim::host(), QUuid::createUuid(), QStringLiteral("Vrel 2"), {}, {}));
        ASSERT_EQ(runTask(transport->transact(Sim::openSession, {1}, std::nullopt, true)).code, Sim::responseOK);
    }

    void TearDown() override
    {
        transport.reset();
        drainEventLoop();
    }

    SonyPTPResponse transact(quint16 operation, QList<quint32> parameters,
                             std::optional<QByteArray> data = std::nullopt)
    {
        return runTask(transport->transact(operation, std::move(parameters), std::move(data)));
    }

    std::unique_ptr<SonyPTPTransport> transport;
};

TEST_F(SimulatorAnswersTest, ConnectStepsAnswerEightBytes)
{
    for (const quint32 step : {1u, 2u, 3u}) {
        SCOPED_TRACE(step);
        const SonyPTPResponse answer = transact(Sim::sonyConnect, {step, 0, 0});
        EXPECT_EQ(answer.code, Sim::responseOK);
        EXPECT_EQ(answer.data.size(), 8);
    }
}

TEST_F(SimulatorAnswersTest, PropertyWritesAreRefusedByTheirFault)
{
    const struct {
        const char* label;
        quint32 property;
        std::optional<QByteArray> value;
        quint16 code;
    } cases[] = {
        {"settable property", 0x5007, ptpsim::u16Value(400), Sim::responseOK},
        {"unknown property", 0x1234, ptpsim::u16Value(1), Sim::responsePropertyNotSupported},
        {"read-only property", 0xD21D, ptpsim::u8Value(1), Sim::responseAccessDenied},
        {"value of another size", 0x5007, ptpsim::u32Value(400), Sim::responseInvalidPropertyFormat},
        {"no value", 0x5007, std::nullopt, Sim::responseInvalidPropertyFormat},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(transact(Sim::sonySetProperty, {c.property}, c.value).code, c.code);
    }
    EXPECT_EQ(camera.property(0x5007)->currentValue, ptpsim::u16Value(400));
    EXPECT_EQ(camera.property(0xD21D)->currentValue, ptpsim::u8Value(0));
}

// The camera answers each version it knows in that version's layout, and
// the version agreed sets the layout of the property lists that follow: 300
// gives an enumerated property two value lists, 200 one.
TEST_F(SimulatorAnswersTest, ExtendedDeviceInfoAndPropertiesComeInTheVersionAgreed)
{
    for (const quint32 version : {200u, 300u}) {
        SCOPED_TRACE(version);
        const SonyPTPResponse info = transact(Sim::sonyExtendedDeviceInfo, {version, 0});
        ASSERT_EQ(info.code, Sim::responseOK);
        ASSERT_GE(info.data.size(), 2);
        EXPECT_EQ(quint8(info.data[0]) | quint8(info.data[1]) << 8, int(version));
        const SonyPTPResponse list = transact(Sim::sonyAllPropertyInfo, {0, 0});
        ASSERT_EQ(list.code, Sim::responseOK);
        const QList<ptpsim::PropertySpec> properties = camera.properties();
        EXPECT_EQ(list.data, ptpsim::propertyListDataset(properties, quint16(version)));
    }
    // Only 300's layout is what the application reads.
    EXPECT_NO_THROW(parseSonyPropertyList(transact(Sim::sonyAllPropertyInfo, {0, 0}).data));
    const auto [properties, controls] = parseSonyExtendedDeviceInfo(transact(Sim::sonyExtendedDeviceInfo, {300, 0}).data);
    EXPECT_TRUE(properties.contains(0x5007));
    EXPECT_TRUE(controls.contains(0xD2C8));

    for (const quint32 version : {100u, 301u}) {
        SCOPED_TRACE(version);
        const SonyPTPResponse other = transact(Sim::sonyExtendedDeviceInfo, {version, 0});
        EXPECT_EQ(other.code, Sim::responseParameterNotSupported);
        EXPECT_TRUE(other.data.isEmpty());
    }
}

// gphoto2, a PTP/IP client no one here wrote, pairs with the simulated
// camera, opens a session, runs the Sony connect steps, agrees on version
// 200 of the extended information and reads the camera through it: the
// summary, the Sony properties as its settings, and the files.
class Gphoto2Test : public SimulatorTest {
protected:
    struct Run {
        int exitCode = -1;
        QString output;
    };
    Run gphoto2(const QStringList& arguments)
    {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("gphoto2"));
        if (program.isEmpty()) {
            if (qEnvironmentVariableIsSet("KAVRO_TEST_REQUIRE_SERVICES"))
                ADD_FAILURE() << "gphoto2 is not installed (scripts/setup installs it)";
            return {};
        }
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // gphoto2 keeps its settings (its own GUID and the last port among
        // them) in its home, and a later run that finds them detects no
        // camera: each run starts with a home of its own.
        QTemporaryDir home;
        if (!home.isValid())
            return {};
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("LANG"), QStringLiteral("C"));
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(home.path());
        const QString port = QString::number(camera.port());
        process.start(program, QStringList{QStringLiteral("--port"), QStringLiteral("ptpip:127.0.0.1:%1:%1").arg(port)}
                                   + arguments);
        if (!process.waitForStarted(10'000))
            return {};
        // The camera runs on this thread's event loop: spin it while gphoto2 talks.
        if (!spinUntil([&process] { return process.state() == QProcess::NotRunning; }, std::chrono::seconds(120)))
            return {};
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError())};
    }
};

TEST_F(Gphoto2Test, ReadsTheSummaryAndTheSonyPropertiesInVersion200)
{
    const Run summary = gphoto2({QStringLiteral("--summary")});
    EXPECT_EQ(summary.exitCode, 0) << summary.output.toStdString();
    // Each value list read whole in 200's layout: a list of 300's layout
    // read as 200's throws every property after the first enumeration off
    // ("error 2002").
    for (const char* line : {
             "Model: ILCE-7M4",
             "Vendor Extension Description: Sony PTP Extensions",
             "F-Number(0x5007):(readwrite) (type=0x4) Enumeration [280,400,560] value: f/2.8 (280)",
             "White Balance(0x5005):(readwrite) (type=0x4) Enumeration [2,4,32784] value: Automatic (2)",
             "Shutter speed(0xd20d):(readwrite) (type=0x6) Enumeration [65586,65636,65786] value: 65786",
             "ISO(0xd21e):(readwrite) (type=0x6) Enumeration [16777215,100,800] value: 16777215",
             "Exposure Bias Compensation(0x5010):(readwrite) (type=0x3) Range [-3000 - 3000, step 300] value: 0.0 stops (0)",
         }) {
        EXPECT_TRUE(summary.output.contains(QLatin1String(line))) << line << "\n" << summary.output.toStdString();
    }

    const Run config = gphoto2({QStringLiteral("--list-config")});
    EXPECT_EQ(config.exitCode, 0) << config.output.toStdString();
    for (const char* entry : {"/main/capturesettings/f-number", "/main/capturesettings/shutterspeed",
                              "/main/imgsettings/iso", "/main/imgsettings/whitebalance", "/main/actions/movie"}) {
        EXPECT_TRUE(config.output.split(QLatin1Char('\n')).contains(QLatin1String(entry)))
            << entry << "\n" << config.output.toStdString();
    }

    const Run aperture = gphoto2({QStringLiteral("--get-config"), QStringLiteral("/main/capturesettings/f-number")});
    EXPECT_EQ(aperture.exitCode, 0) << aperture.output.toStdString();
    for (const char* line : {"Current: f/2.8", "Choice: 0 f/2.8", "Choice: 1 f/4", "Choice: 2 f/5.6"})
        EXPECT_TRUE(aperture.output.contains(QLatin1String(line))) << line << "\n" << aperture.output.toStdString();

    // Every run agreed on 200 and read the properties in it.
    QList<quint32> versions;
    qsizetype propertyReads = 0;
    for (const Sim::Request& request : camera.requests()) {
        if (request.operation == Sim::sonyExtendedDeviceInfo)
            versions.append(request.parameters.value(0));
        if (request.operation == Sim::sonyAllPropertyInfo)
            ++propertyReads;
    }
    EXPECT_GE(versions.size(), 3);
    EXPECT_TRUE(std::all_of(versions.cbegin(), versions.cend(), [](quint32 version) { return version == 200; }));
    EXPECT_GE(propertyReads, 3);
}

} // namespace
} // namespace kavro
