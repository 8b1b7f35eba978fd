// The session's connection handshakes (paired PTP/IP against the camera
// simulator on loopback, USB against the fake device answering as the same
// scripted camera), and the search and typed-address reads with scripted
// scan and read results.
#include "sony/SonyCameraSession.h"
#include "sony/tests/SonyTestSupport.h"

#include "base/Clock.h"
#include "platform/SettingsStore.h"
#include "testing/AsyncTest.h"
#include "testing/FakeUsbPtpCamera.h"
#include "testing/ManualSonySleeper.h"
#include "testing/PtpIpCameraSimulator.h"
#include "testing/SonyCameraSessionTestAccess.h"

#include <QtCore/QFile>
#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include <functional>

namespace kavro {
namespace {

using Kind = SonyCameraError::Kind;
using Sim = PtpIpCameraSimulator;
using Access = SonyCameraSessionTestAccess;
using Phase = SonyConnectionPhase;
using kavro::testing::runTask;
using kavro::testing::spinUntil;

constexpr auto shortWait = std::chrono::seconds(10);
const QString otherText = QStringLiteral("The camera operation could not be completed.");

QString sentence(Kind kind)
{
    return SonyCameraError::sentence(kind);
}

QString datasetText(const QString& step)
{
    return QStringLiteral("The camera settings could not be read safely while reading ") + step + QLatin1Char('.');
}

QByteArray digitalImagingXML(const char* transfer)
{
    QFile file(QStringLiteral(KAVRO_TEST_DATA_DIR "/digital-imaging.xml"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray document = file.readAll();
    document.replace("<X_PTP_ContentsTransferSupport>Disable", QByteArray("<X_PTP_ContentsTransferSupport>") + transfer);
    return document;
}

// The operations of a camera that offers everything the handshakes use.
QList<quint16> fullOperations()
{
    return {0x1001, 0x1002, 0x1003, 0x1009, 0x9201, 0x9202, 0x9205, 0x9207,
            0x9209, 0x9210, 0x923A, 0x923B, 0x923C, 0x923D};
}

QByteArray deviceInfo(QList<quint16> operations = fullOperations())
{
    ptpsim::DeviceInfoSpec spec;
    spec.operations = std::move(operations);
    return ptpsim::deviceInfoDataset(spec);
}

QList<quint16> without(QList<quint16> operations, quint16 code)
{
    operations.removeAll(code);
    return operations;
}

SonyDiscoveredCamera listedCamera()
{
    SonyDiscoveredCamera camera;
    camera.id = QStringLiteral("uuid:0000c0de-0010-1000-8000-e0b3d1a2b3c4");
    camera.name = QStringLiteral("ILCE-7M4");
    camera.host = Sim::host();
    camera.descriptorURL = QUrl(QStringLiteral("http://192.168.122.20:64321/dd.xml"));
    camera.ptpVersion = QStringLiteral("3.00");
    camera.requiresPairing = true;
    camera.requiresSSH = false;
    camera.supportsRemoteControl = true;
    camera.supportsContentsTransfer = true;
    camera.supportsCombinedTransfer = true;
    return camera;
}

// A session and the scripted camera it reaches. The description read is
// scripted: the camera on loopback cannot pass the address check.
class Rig {
public:
    Rig()
    {
        EXPECT_TRUE(camera.listen());
        camera.setDeviceInfo(deviceInfo());
        camera.setDigitalImagingInfo(digitalImagingXML("Enable"));
        configuration.ptpPort = camera.port();
        configuration.commandTimeout = 2.0;
        configuration.pairingTimeout = 2.0;
        configuration.maximumPacketBytes = 256 * 1024;
        configuration.maximumDatasetBytes = 1024 * 1024;
        makeSession();
    }
    ~Rig()
    {
        session.reset();
        drainEventLoop();
    }

    void makeSession()
    {
        session = std::make_unique<SonyCameraSession>(configuration, settings, clock, sleeper);
        session->setCameraReader([this](QUrl url, double timeout, CancellationToken cancellation)
                                     -> QCoro::Task<SonyDiscoveredCamera> {
            readURLs.append(url);
            readTimeouts.append(timeout);
            if (onRead)
                onRead(cancellation);
            if (const auto failure = readFailures.constFind(url); failure != readFailures.cend())
                throw SonyCameraError(*failure);
            if (const auto found = readCameras.constFind(url); found != readCameras.cend())
                co_return *found;
            // A copy: g++ 12 moves from a member named in co_return.
            SonyDiscoveredCamera camera = described;
            co_return camera;
        });
        QObject::connect(session.get(), &SonyCameraSession::changed, [this] {
            if (phases.isEmpty() || phases.last() != session->phase())
                phases.append(session->phase());
        });
    }

    void connectWiFi(SonyDiscoveredCamera listed = listedCamera(), CancellationToken cancellation = {})
    {
        runTask(session->connectSelectedCamera(std::move(listed), cancellation), shortWait);
    }

    QList<Sim::Request> requestsOf(quint16 operation) const
    {
        QList<Sim::Request> found;
        for (const Sim::Request& request : camera.requests())
            if (request.operation == operation)
                found.append(request);
        return found;
    }

    void expectFailed(const QString& text) const
    {
        EXPECT_EQ(session->phase(), Phase::failed);
        EXPECT_EQ(session->lastError(), text);
        EXPECT_EQ(session->statusText(), text);
        EXPECT_FALSE(session->hasTransport());
        EXPECT_FALSE(session->isBusy());
        EXPECT_FALSE(session->isPolling());
        EXPECT_FALSE(session->supportsWirelessImport());
        EXPECT_FALSE(session->canRecord());
        EXPECT_EQ(session->recordingState(), SonyMovieRecordingState::unknown);
    }

    Sim camera;
    SonySessionConfiguration configuration;
    InMemorySettingsStore settings;
    ManualClock clock;
    ManualSonySleeper sleeper {clock};
    std::unique_ptr<SonyCameraSession> session;
    SonyDiscoveredCamera described = listedCamera();
    QHash<QUrl, SonyDiscoveredCamera> readCameras;
    QHash<QUrl, Kind> readFailures;
    std::function<void(const CancellationToken&)> onRead;
    QList<QUrl> readURLs;
    QList<double> readTimeouts;
    QList<Phase> phases;
};

// ---- Paired PTP/IP ----

TEST(SonyWiFiHandshake, PairsAndRunsTheHandshakeInOrder)
{
    Rig rig;
    rig.connectWiFi();
    SonyCameraSession& session = *rig.session;

    EXPECT_EQ(session.phase(), Phase::connected);
    EXPECT_EQ(session.statusText(), QStringLiteral("Connected to Sony a7 IV. Paired Wi-Fi; not encrypted."));
    EXPECT_EQ(session.lastError(), std::nullopt);
    EXPECT_FALSE(session.isBusy());
    EXPECT_FALSE(session.isUSBConnection());
    EXPECT_TRUE(session.supportsWirelessImport());
    EXPECT_TRUE(session.isPolling());
    EXPECT_TRUE(session.canRecord());
    EXPECT_EQ(session.sourceDeviceID(), QStringLiteral("sony-network:") + listedCamera().id);
    EXPECT_EQ(session.selectedCamera(), rig.described);
    EXPECT_EQ(session.controls(), (QSet<quint16> {0xD2C1, 0xD2C2, 0xD2C8}));
    EXPECT_TRUE(session.supportedOperations().contains(0x923D));
    EXPECT_EQ(session.recordingState(), SonyMovieRecordingState::notRecording);
    EXPECT_EQ(rig.camera.pairedName(), QStringLiteral("Vrel 2"));
    EXPECT_EQ(rig.camera.pairedGUID(), session.initiatorGUID());
    EXPECT_EQ(rig.readURLs, QList<QUrl> {listedCamera().descriptorURL});
    EXPECT_EQ(rig.readTimeouts, QList<double> {rig.configuration.commandTimeout});
    EXPECT_EQ(rig.phases, (QList<Phase> {Phase::connecting, Phase::awaitingCameraApproval, Phase::connecting,
                                         Phase::connected}));

    // Identity and session opening come session-less, then the numbered steps.
    struct Expected {
        quint16 operation;
        quint32 transaction;
        QList<quint32> parameters;
    };
    const QList<Expected> expected {{0x1001, 0, {}},           {0x9210, 0, {1, 2}}, {0x9201, 1, {1, 0, 0}},
                                    {0x9201, 2, {2, 0, 0}},    {0x9202, 3, {300, 0}}, {0x9201, 4, {3, 0, 0}},
                                    {0x9209, 5, {0, 0}}};
    const QList<Sim::Request>& requests = rig.camera.requests();
    ASSERT_GE(requests.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].operation, expected[i].operation);
        EXPECT_EQ(requests[i].transaction, expected[i].transaction);
        EXPECT_EQ(requests[i].parameters, expected[i].parameters);
    }

    // The poll runs with this connection.
    const int reads = rig.requestsOf(Sim::sonyAllPropertyInfo).size();
    ASSERT_TRUE(spinUntil([&] { return rig.sleeper.pendingSleeps() == 1; }, shortWait));
    rig.sleeper.advance(rig.configuration.pollInterval);
    EXPECT_TRUE(spinUntil([&] { return rig.requestsOf(Sim::sonyAllPropertyInfo).size() == reads + 1; }, shortWait));
}

// A session that goes away while a transaction waits for the camera closes
// both connections then, not at the transaction's deadline: the camera takes
// one client at a time, and the next session would find it taken.
TEST(SonyWiFiHandshake, ASessionDestroyedMidTransactionClosesItsConnectionsAtOnce)
{
    Rig rig;
    // A deadline far past the wait below, so only the session's own close
    // ends the connections in time.
    rig.configuration.commandTimeout = 600.0;
    rig.makeSession();
    rig.connectWiFi();
    ASSERT_EQ(rig.session->phase(), Phase::connected);
    ASSERT_EQ(rig.camera.openConnections(), 2);

    Sim::Reply stalled;
    stalled.stall = true;
    rig.camera.replyOnce(Sim::sonyAllPropertyInfo, stalled);
    const int reads = rig.requestsOf(Sim::sonyAllPropertyInfo).size();
    ASSERT_TRUE(spinUntil([&] { return rig.sleeper.pendingSleeps() == 1; }, shortWait));
    rig.sleeper.advance(rig.configuration.pollInterval);
    ASSERT_TRUE(spinUntil([&] { return rig.requestsOf(Sim::sonyAllPropertyInfo).size() == reads + 1; }, shortWait));

    rig.session.reset();
    EXPECT_TRUE(spinUntil([&] { return rig.camera.openConnections() == 0; }, shortWait));
}

TEST(SonyWiFiHandshake, RequirementsOfTheFreshDescriptionAreCheckedBeforeAnyConnection)
{
    struct Case {
        const char* name;
        std::function<void(SonyDiscoveredCamera&)> change;
        Kind kind;
    };
    const QList<Case> cases {
        {"another id", [](SonyDiscoveredCamera& c) { c.id = QStringLiteral("uuid:other"); }, Kind::invalidDescriptor},
        {"another host", [](SonyDiscoveredCamera& c) { c.host = QStringLiteral("192.168.1.9"); },
         Kind::invalidDescriptor},
        {"SSH entry absent", [](SonyDiscoveredCamera& c) { c.requiresSSH.reset(); }, Kind::sshRequired},
        {"SSH required", [](SonyDiscoveredCamera& c) { c.requiresSSH = true; }, Kind::sshRequired},
        {"pairing not required", [](SonyDiscoveredCamera& c) { c.requiresPairing = false; }, Kind::pairingRequired},
        {"version 3.0", [](SonyDiscoveredCamera& c) { c.ptpVersion = QStringLiteral("3.0"); },
         Kind::unsupportedProtocol},
        {"no remote control", [](SonyDiscoveredCamera& c) { c.supportsRemoteControl = false; },
         Kind::unsupportedProtocol},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.change(rig.described);
        rig.connectWiFi();
        rig.expectFailed(sentence(c.kind));
        EXPECT_EQ(rig.camera.commandConnections(), 0);
        EXPECT_EQ(rig.session->selectedCamera(), std::nullopt);
        EXPECT_EQ(rig.session->sourceDeviceID(), std::nullopt);
    }

    // A failing read fails the attempt with its error.
    Rig rig;
    rig.readFailures.insert(listedCamera().descriptorURL, Kind::invalidDescriptor);
    rig.connectWiFi();
    rig.expectFailed(sentence(Kind::invalidDescriptor));
}

TEST(SonyWiFiHandshake, PairingRefusedOrNeverApprovedLeavesNoTransport)
{
    {
        Rig rig;
        rig.camera.setPairing(Sim::Pairing::refuse);
        rig.connectWiFi();
        rig.expectFailed(sentence(Kind::pairingRejected));
        EXPECT_TRUE(rig.camera.requests().isEmpty());
    }
    {
        Rig rig;
        rig.configuration.pairingTimeout = 0.3;
        rig.makeSession();
        rig.camera.setPairing(Sim::Pairing::silent);
        rig.connectWiFi();
        rig.expectFailed(sentence(Kind::timeout));
        EXPECT_EQ(rig.session->selectedCamera(), rig.described);
    }
}

TEST(SonyWiFiHandshake, UnreadableOrRefusedAnswersEndTheAttemptNamingTheStep)
{
    // Answers the n-th request of an operation with `reply`, the others as scripted.
    const auto nth = [](int n, Sim::Reply reply) {
        // The simulator copies its handler for each call: the count is shared.
        return [n, reply, count = std::make_shared<int>(0)](const Sim::Request& request) {
            if (++*count == n)
                return reply;
            Sim::Reply scripted;
            if (request.operation == Sim::sonyConnect)
                scripted.data = QByteArray(Sim::connectStepDataBytes, '\0');
            return scripted;
        };
    };
    const auto data = [](QByteArray bytes, quint16 code = Sim::responseOK) {
        Sim::Reply reply;
        reply.code = code;
        reply.data = std::move(bytes);
        return reply;
    };
    const QByteArray extended = ptpsim::extendedDeviceInfoDataset({0xD21D}, {0xD2C8});
    struct Case {
        const char* name;
        std::function<void(Rig&)> script;
        QString text;
        bool operationsKept;
    };
    const QList<Case> cases {
        {"GetDeviceInfo refused",
         [&](Rig& rig) { rig.camera.replyOnce(Sim::getDeviceInfo, data(deviceInfo(), 0x2019)); },
         SonyCameraError::response(0x2019).message(), false},
        {"CloseSession not offered",
         [](Rig& rig) { rig.camera.setDeviceInfo(deviceInfo(without(fullOperations(), 0x1003))); },
         sentence(Kind::unsupportedProtocol), false},
        {"another camera model",
         [](Rig& rig) {
             ptpsim::DeviceInfoSpec spec;
             spec.model = QStringLiteral("ILCE-7M3");
             rig.camera.setDeviceInfo(ptpsim::deviceInfoDataset(spec));
         },
         sentence(Kind::unsupportedCamera), false},
        {"connect step 1 of 7 bytes",
         [&](Rig& rig) { rig.camera.setHandler(Sim::sonyConnect, nth(1, data(QByteArray(7, '\0')))); },
         datasetText(QStringLiteral("connection handshake step 1")), true},
        {"connect step 2 of 9 bytes",
         [&](Rig& rig) { rig.camera.setHandler(Sim::sonyConnect, nth(2, data(QByteArray(9, '\0')))); },
         datasetText(QStringLiteral("connection handshake step 2")), true},
        {"final step of 7 bytes",
         [&](Rig& rig) { rig.camera.setHandler(Sim::sonyConnect, nth(3, data(QByteArray(7, '\0')))); },
         datasetText(QStringLiteral("final connection handshake")), true},
        {"connect step refused with good data",
         [&](Rig& rig) { rig.camera.setHandler(Sim::sonyConnect, nth(1, data(QByteArray(8, '\0'), 0x2002))); },
         SonyCameraError::response(0x2002).message(), true},
        {"extended information version 299",
         [](Rig& rig) { rig.camera.setExtendedDeviceInfo(ptpsim::extendedDeviceInfoDataset({0xD21D}, {0xD2C8}, 299)); },
         sentence(Kind::unsupportedProtocol), true},
        {"extended information with trailing bytes",
         [&](Rig& rig) { rig.camera.setExtendedDeviceInfo(extended + QByteArray(1, '\0')); },
         datasetText(QStringLiteral("supported controls")), true},
        {"property list cut short",
         [&](Rig& rig) { rig.camera.replyOnce(Sim::sonyAllPropertyInfo, data(QByteArray(3, '\x01'))); },
         datasetText(QStringLiteral("current camera settings")), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.script(rig);
        rig.connectWiFi();
        rig.expectFailed(c.text);
        EXPECT_EQ(!rig.session->supportedOperations().isEmpty(), c.operationsKept);
        EXPECT_EQ(rig.session->selectedCamera(), rig.described);
    }
}

TEST(SonyWiFiHandshake, ExtendedInformationIsAskedAgainTenTimesAtMost)
{
    for (const int empty : {9, 10}) {
        SCOPED_TRACE(empty);
        Rig rig;
        rig.sleeper.setAutoAdvance(true);
        Sim::Reply nothing;
        nothing.data = QByteArray();
        for (int i = 0; i < empty; ++i)
            rig.camera.replyOnce(Sim::sonyExtendedDeviceInfo, nothing);
        // Once answered, the poll's pauses are the test's again.
        rig.camera.setHandler(Sim::sonyExtendedDeviceInfo, [&rig](const Sim::Request&) {
            rig.sleeper.setAutoAdvance(false);
            Sim::Reply reply;
            reply.data = ptpsim::extendedDeviceInfoDataset({0xD21D}, {0xD2C8});
            return reply;
        });
        rig.connectWiFi();
        EXPECT_EQ(rig.requestsOf(Sim::sonyExtendedDeviceInfo).size(), 10);
        QList<double> waits = rig.sleeper.history();
        waits.removeAll(rig.configuration.pollInterval);
        EXPECT_EQ(waits, QList<double>(9, 0.1));
        if (empty == 9) {
            EXPECT_EQ(rig.session->phase(), Phase::connected);
            EXPECT_EQ(rig.session->controls(), QSet<quint16> {0xD2C8});
        } else {
            rig.expectFailed(sentence(Kind::unsupportedProtocol));
        }
        rig.session.reset();
    }
}

TEST(SonyWiFiHandshake, SessionOpensWithContentTransferOnlyWhenAllOfItIsOffered)
{
    struct Case {
        const char* name;
        bool combined;
        QList<quint16> operations;
        bool transfer;
    };
    const QList<Case> cases {
        {"combined transfer, all four operations", true, fullOperations(), true},
        {"combined transfer without 0x923D", true, without(fullOperations(), 0x923D), false},
        {"all four operations without combined transfer", false, fullOperations(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.described.supportsCombinedTransfer = c.combined;
        rig.camera.setDeviceInfo(deviceInfo(c.operations));
        SonyDiscoveredCamera listed = listedCamera();
        listed.supportsCombinedTransfer = c.combined;
        rig.connectWiFi(listed);
        EXPECT_EQ(rig.session->phase(), Phase::connected);
        EXPECT_EQ(rig.session->supportsWirelessImport(), c.transfer);
        const QList<Sim::Request> transfer = rig.requestsOf(Sim::sonyOpenSession);
        const QList<Sim::Request> plain = rig.requestsOf(Sim::openSession);
        ASSERT_EQ(transfer.size() + plain.size(), 1);
        if (c.transfer)
            EXPECT_EQ(transfer.value(0).parameters, (QList<quint32> {1, 2}));
        else
            EXPECT_EQ(plain.value(0).parameters, QList<quint32> {1});
    }
}

TEST(SonyWiFiHandshake, SecondCallIsRefusedWhileConnectingOrConnected)
{
    Rig rig;
    rig.camera.setPairing(Sim::Pairing::silent);
    SonyCameraSession& session = *rig.session;
    bool firstDone = false;
    [](SonyCameraSession* s, bool* done) -> QCoro::Task<void> {
        co_await s->connectSelectedCamera(listedCamera());
        *done = true;
    }(&session, &firstDone);
    ASSERT_TRUE(spinUntil([&] { return session.phase() == Phase::awaitingCameraApproval; }, shortWait));
    const QUuid generation = session.generation();
    const auto transport = session.hasTransport();
    rig.connectWiFi();
    runTask(session.connectUSB(std::make_shared<FakeUsbPtpCamera>()), shortWait);
    runTask(session.discoverCameras(), shortWait);
    EXPECT_EQ(session.lastError(), sentence(Kind::busy));
    EXPECT_EQ(session.statusText(), sentence(Kind::busy));
    EXPECT_EQ(session.phase(), Phase::awaitingCameraApproval);
    EXPECT_EQ(session.generation(), generation);
    EXPECT_EQ(session.hasTransport(), transport);
    EXPECT_TRUE(session.isBusy());
    EXPECT_EQ(rig.readURLs.size(), 1);

    // A disconnect while the camera's approval screen is open ends the
    // attempt without a word.
    runTask(session.disconnect(), shortWait);
    ASSERT_TRUE(spinUntil([&] { return firstDone; }, shortWait));
    EXPECT_EQ(session.phase(), Phase::disconnected);
    EXPECT_EQ(session.statusText(), SonyCameraSession::disconnectedStatusText);
    EXPECT_EQ(session.lastError(), sentence(Kind::busy)); // the refusal's text, nothing newer
    EXPECT_FALSE(session.isBusy());

    // Connected: refused, the connection untouched.
    Rig connected;
    connected.connectWiFi();
    ASSERT_EQ(connected.session->phase(), Phase::connected);
    const QUuid live = connected.session->generation();
    connected.connectWiFi();
    runTask(connected.session->connectUSB(std::make_shared<FakeUsbPtpCamera>()), shortWait);
    EXPECT_EQ(connected.session->phase(), Phase::connected);
    EXPECT_EQ(connected.session->lastError(), sentence(Kind::busy));
    EXPECT_EQ(connected.session->generation(), live);
    EXPECT_TRUE(connected.session->hasTransport());
    EXPECT_TRUE(connected.session->isPolling());
    EXPECT_EQ(connected.readURLs.size(), 1);
}

TEST(SonyWiFiHandshake, CancellationEndsTheAttemptAsItsPartsSay)
{
    // Found cancelled right after the description: silent, still connecting.
    {
        Rig rig;
        CancellationToken cancellation;
        rig.onRead = [cancellation](const CancellationToken&) { cancellation.cancel(); };
        rig.connectWiFi(listedCamera(), cancellation);
        EXPECT_EQ(rig.session->phase(), Phase::connecting);
        EXPECT_FALSE(rig.session->isBusy());
        EXPECT_EQ(rig.session->lastError(), std::nullopt);
        EXPECT_EQ(rig.camera.commandConnections(), 0);
        rig.onRead = nullptr;
        rig.connectWiFi();
        EXPECT_EQ(rig.session->phase(), Phase::connected);
    }
    // Cancelled during the connect steps: failed with the generic sentence.
    {
        Rig rig;
        CancellationToken cancellation;
        rig.camera.setHandler(Sim::sonyConnect, [cancellation](const Sim::Request&) {
            cancellation.cancel();
            Sim::Reply reply;
            reply.data = QByteArray(Sim::connectStepDataBytes, '\0');
            return reply;
        });
        rig.connectWiFi(listedCamera(), cancellation);
        rig.expectFailed(otherText);
    }
}

// ---- USB ----

class UsbRig : public Rig {
public:
    UsbRig()
    {
        device->answerAs(&camera);
    }

    void connectUSB() { runTask(session->connectUSB(device), shortWait); }

    QList<quint16> operations() const
    {
        QList<quint16> codes;
        for (const FakeUsbPtpCamera::Request& request : device->requests())
            codes.append(request.operation);
        return codes;
    }

    std::shared_ptr<FakeUsbPtpCamera> device = std::make_shared<FakeUsbPtpCamera>();
};

TEST(SonyUSBHandshake, TransferModeReopensTheSessionBeforeTheConnectSteps)
{
    struct Case {
        const char* name;
        QByteArray description;
        QList<quint16> operations;
        bool transfer;
    };
    const QList<Case> cases {
        {"transfer offered, all four operations", digitalImagingXML("Enable"), fullOperations(), true},
        {"transfer offered without 0x923D", digitalImagingXML("Enable"), without(fullOperations(), 0x923D), false},
        {"transfer not offered", digitalImagingXML("Disable"), fullOperations(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UsbRig rig;
        rig.camera.setDigitalImagingInfo(c.description);
        rig.camera.setDeviceInfo(deviceInfo(c.operations));
        rig.connectUSB();
        SonyCameraSession& session = *rig.session;
        EXPECT_EQ(session.phase(), Phase::connected);
        EXPECT_TRUE(session.isUSBConnection());
        EXPECT_EQ(session.supportsWirelessImport(), c.transfer);
        EXPECT_EQ(session.sourceDeviceID(), QStringLiteral("sony-usb:00000000012345"));
        EXPECT_EQ(session.selectedCamera(), std::nullopt);
        EXPECT_TRUE(session.isPolling());
        EXPECT_EQ(session.statusText(),
                  c.transfer ? QStringLiteral("USB remote control and original transfer connected.")
                             : QStringLiteral("USB remote control connected. Original transfer requires a camera "
                                              "mode change; disconnect before importing."));
        const QList<quint16> opening {0x1001, 0x923A, 0x1003, 0x9210, 0x9201, 0x9201, 0x9202, 0x9201, 0x9209};
        const QList<quint16> keeping {0x1001, 0x923A, 0x9201, 0x9201, 0x9202, 0x9201, 0x9209};
        EXPECT_EQ(rig.operations().mid(0, (c.transfer ? opening : keeping).size()), c.transfer ? opening : keeping);
        if (c.transfer) {
            EXPECT_EQ(rig.device->requests()[3].parameters, (QList<quint32> {1, 2}));
            EXPECT_EQ(rig.device->requests()[3].transaction, 0u);
        }
    }
}

TEST(SonyUSBHandshake, FailuresUseThePlainSentencesAndKeepWhatWasLearnt)
{
    struct Case {
        const char* name;
        std::function<void(UsbRig&)> script;
        QString text;
        QList<quint16> sent;
    };
    const QList<Case> cases {
        {"0x923A not offered",
         [](UsbRig& rig) { rig.camera.setDeviceInfo(deviceInfo(without(fullOperations(), 0x923A))); },
         sentence(Kind::unsupportedProtocol), {0x1001}},
        {"no PTP 3.00 remote control",
         [](UsbRig& rig) {
             QByteArray document = digitalImagingXML("Enable");
             document.replace("<X_PTP_RemoteControlSupport>Enable", "<X_PTP_RemoteControlSupport>Disable");
             rig.camera.setDigitalImagingInfo(document);
         },
         sentence(Kind::unsupportedProtocol), {0x1001, 0x923A}},
        {"connect step of 7 bytes",
         [](UsbRig& rig) {
             Sim::Reply reply;
             reply.data = QByteArray(7, '\0');
             rig.camera.replyOnce(Sim::sonyConnect, reply);
         },
         sentence(Kind::invalidDataset), {0x1001, 0x923A, 0x1003, 0x9210, 0x9201}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UsbRig rig;
        c.script(rig);
        rig.connectUSB();
        rig.expectFailed(c.text);
        EXPECT_EQ(rig.operations(), c.sent);
        EXPECT_TRUE(rig.session->isUSBConnection());
        EXPECT_EQ(rig.session->supportedOperations().isEmpty(), c.sent.size() == 1);
    }

    // A device without a serial number: no source identity, before or after.
    UsbRig rig;
    rig.device->setSerialNumber(std::nullopt);
    rig.connectUSB();
    EXPECT_EQ(rig.session->phase(), Phase::connected);
    EXPECT_EQ(rig.session->sourceDeviceID(), std::nullopt);
}

TEST(SonyUSBHandshake, RefusedWhileAWiFiSessionIsConnected)
{
    UsbRig rig;
    rig.connectWiFi();
    ASSERT_EQ(rig.session->phase(), Phase::connected);
    rig.connectUSB();
    EXPECT_EQ(rig.session->lastError(), sentence(Kind::busy));
    EXPECT_FALSE(rig.session->isUSBConnection());
    EXPECT_EQ(rig.session->phase(), Phase::connected);
    EXPECT_TRUE(rig.device->requests().isEmpty());
}

// ---- Search and typed address ----

class SearchRig : public Rig {
public:
    SearchRig() { install(); }

    void install()
    {
        session->setCameraScanner([this](CancellationToken cancellation) -> QCoro::Task<QList<QUrl>> {
            ++scans;
            if (holdScan) {
                while (!cancellation.isCancelled() && holdScan)
                    co_await QCoro::sleepFor(std::chrono::milliseconds(5));
                if (cancellation.isCancelled())
                    throw SonyCameraError(Kind::closed);
            }
            if (scanFailure)
                throw SonyCameraError(*scanFailure);
            // A copy: g++ 12 moves from a member named in co_return.
            QList<QUrl> urls = scanned;
            co_return urls;
        });
    }

    static QUrl address(int n)
    {
        return QUrl(QStringLiteral("http://192.168.0.%1:8080/dd.xml").arg(n));
    }
    static SonyDiscoveredCamera cameraNamed(const QString& id, int n)
    {
        SonyDiscoveredCamera camera = listedCamera();
        camera.id = id;
        camera.descriptorURL = address(n);
        camera.host = QStringLiteral("192.168.0.%1").arg(n);
        return camera;
    }

    QList<QUrl> scanned;
    std::optional<Kind> scanFailure;
    bool holdScan = false;
    int scans = 0;
};

TEST(SonySearch, ReadsTheFirstEightAddressesAndKeepsTheFirstOfEachCamera)
{
    SearchRig rig;
    for (int n = 10; n < 20; ++n) // "…0.10" to "…0.19": ten addresses
        rig.scanned.append(SearchRig::address(n));
    rig.readCameras.insert(SearchRig::address(10), SearchRig::cameraNamed(QStringLiteral("uuid:a"), 10));
    rig.readCameras.insert(SearchRig::address(11), SearchRig::cameraNamed(QStringLiteral("uuid:a"), 11));
    rig.readCameras.insert(SearchRig::address(12), SearchRig::cameraNamed(QStringLiteral("uuid:b"), 12));
    for (int n = 13; n < 20; ++n)
        rig.readFailures.insert(SearchRig::address(n), Kind::invalidDescriptor);
    rig.readCameras.insert(SearchRig::address(19), SearchRig::cameraNamed(QStringLiteral("uuid:c"), 19));
    rig.readFailures.remove(SearchRig::address(19));
    runTask(rig.session->discoverCameras(), shortWait);
    SonyCameraSession& session = *rig.session;
    EXPECT_EQ(rig.readURLs, rig.scanned.mid(0, 8));
    EXPECT_EQ(rig.readTimeouts, QList<double>(8, 2.0)); // the command time-out, below 3 s
    ASSERT_EQ(session.cameras().size(), 2);
    EXPECT_EQ(session.cameras()[0], SearchRig::cameraNamed(QStringLiteral("uuid:a"), 10));
    EXPECT_EQ(session.cameras()[1].id, QStringLiteral("uuid:b"));
    EXPECT_EQ(session.phase(), Phase::disconnected);
    EXPECT_EQ(session.statusText(), QStringLiteral("Select the camera you want to connect."));
    EXPECT_EQ(session.lastError(), std::nullopt);
    EXPECT_FALSE(session.isBusy());
    EXPECT_EQ(rig.phases, (QList<Phase> {Phase::discovering, Phase::disconnected}));
}

TEST(SonySearch, NoCameraAndFailingScans)
{
    const QString empty = QStringLiteral("No compatible Sony camera found. You can enter its complete descriptor URL.");
    // No address, and addresses that all fail: the same outcome, no error.
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing);
        SearchRig rig;
        if (failing) {
            rig.configuration.commandTimeout = 8.0;
            rig.makeSession();
            rig.install();
            rig.scanned = {SearchRig::address(1), SearchRig::address(2)};
            rig.readFailures.insert(SearchRig::address(1), Kind::unsupportedCamera);
            rig.readFailures.insert(SearchRig::address(2), Kind::invalidAddress);
        }
        Access::setCameras(*rig.session, {listedCamera()}, std::nullopt);
        runTask(rig.session->discoverCameras(), shortWait);
        EXPECT_TRUE(rig.session->cameras().isEmpty());
        EXPECT_EQ(rig.session->phase(), Phase::disconnected);
        EXPECT_EQ(rig.session->statusText(), empty);
        EXPECT_EQ(rig.session->lastError(), std::nullopt);
        EXPECT_EQ(rig.readTimeouts, QList<double>(failing ? 2 : 0, 3.0));
    }
    // The search cannot be sent, or discovery is switched off.
    {
        SearchRig rig;
        rig.scanFailure = Kind::discoveryUnavailable;
        runTask(rig.session->discoverCameras(), shortWait);
        rig.expectFailed(sentence(Kind::discoveryUnavailable));
    }
    {
        SearchRig rig;
        rig.configuration.discoveryEnabled = false;
        rig.makeSession();
        runTask(rig.session->discoverCameras(), shortWait);
        EXPECT_EQ(rig.session->phase(), Phase::failed);
        EXPECT_EQ(rig.session->lastError(), sentence(Kind::discoveryUnavailable));
    }
}

TEST(SonySearch, CancelledOrOvertakenSearchesPublishNothingFound)
{
    // Cancelled during the scan: failed with the closed sentence.
    {
        SearchRig rig;
        Access::setCameras(*rig.session, {listedCamera()}, std::nullopt);
        rig.holdScan = true;
        CancellationToken cancellation;
        bool done = false;
        [](SonyCameraSession* s, CancellationToken c, bool* d) -> QCoro::Task<void> {
            co_await s->discoverCameras(c);
            *d = true;
        }(rig.session.get(), cancellation, &done);
        ASSERT_TRUE(spinUntil([&] { return rig.scans == 1; }, shortWait));
        cancellation.cancel();
        ASSERT_TRUE(spinUntil([&] { return done; }, shortWait));
        rig.expectFailed(sentence(Kind::closed));
        EXPECT_EQ(rig.session->cameras(), QList<SonyDiscoveredCamera> {listedCamera()});
    }
    // A disconnect during the search drops its results.
    {
        SearchRig rig;
        rig.scanned = {SearchRig::address(1)};
        rig.holdScan = true;
        bool done = false;
        [](SonyCameraSession* s, bool* d) -> QCoro::Task<void> {
            co_await s->discoverCameras();
            *d = true;
        }(rig.session.get(), &done);
        ASSERT_TRUE(spinUntil([&] { return rig.scans == 1; }, shortWait));
        runTask(rig.session->disconnect(), shortWait);
        rig.holdScan = false;
        ASSERT_TRUE(spinUntil([&] { return done; }, shortWait));
        EXPECT_TRUE(rig.session->cameras().isEmpty());
        EXPECT_EQ(rig.session->phase(), Phase::disconnected);
        EXPECT_EQ(rig.session->statusText(), SonyCameraSession::disconnectedStatusText);
        EXPECT_TRUE(rig.readURLs.isEmpty());
    }
    // Connected: refused, nothing changes.
    {
        SearchRig rig;
        rig.connectWiFi();
        runTask(rig.session->discoverCameras(), shortWait);
        EXPECT_EQ(rig.scans, 0);
        EXPECT_EQ(rig.session->phase(), Phase::connected);
        EXPECT_EQ(rig.session->lastError(), sentence(Kind::busy));
    }
}

TEST(SonyTypedAddress, ListsTheCameraLastOrReportsWhyNot)
{
    SearchRig rig;
    const SonyDiscoveredCamera other = SearchRig::cameraNamed(QStringLiteral("uuid:other"), 5);
    SonyDiscoveredCamera old = listedCamera();
    old.name = QStringLiteral("old");
    Access::setCameras(*rig.session, {old, other}, std::nullopt);

    const QUrl typed = listedCamera().descriptorURL;
    const std::optional<SonyDiscoveredCamera> found = runTask(rig.session->connect(typed), shortWait);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, listedCamera());
    EXPECT_EQ(rig.session->cameras(), (QList<SonyDiscoveredCamera> {other, listedCamera()}));
    EXPECT_EQ(rig.session->phase(), Phase::disconnected);
    EXPECT_EQ(rig.session->statusText(),
              QStringLiteral("Camera found. Connect when its remote pairing screen is ready."));
    EXPECT_EQ(rig.readTimeouts, QList<double> {rig.configuration.commandTimeout});
    EXPECT_FALSE(rig.session->isBusy());

    // The real reader refuses addresses off the local network before any fetch.
    rig.session->setCameraReader(&SonyCameraSession::readCamera);
    for (const char* address : {"http://user:secret@192.168.0.5/dd.xml", "http://192.168.0.5/dd.xml?x=1",
                                "http://203.0.113.7/dd.xml", "http://127.0.0.1/dd.xml"}) {
        SCOPED_TRACE(address);
        const std::optional<SonyDiscoveredCamera> refused =
            runTask(rig.session->connect(QUrl(QString::fromLatin1(address))), shortWait);
        EXPECT_EQ(refused, std::nullopt);
        rig.expectFailed(sentence(Kind::invalidAddress));
        EXPECT_EQ(rig.session->cameras().size(), 2);
    }
}

} // namespace
} // namespace kavro
