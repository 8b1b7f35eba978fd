// The whole nearby scan on a network that is not loopback: inside the test
// run's network namespace, a fixture camera answers the real multicast
// M-SEARCH and serves its descriptions over HTTP from its own address.
#include "sony/SonyCameraSession.h"
#include "sony/SonyDescriptorRequest.h"
#include "sony/SonyDeviceDescription.h"
#include "sony/SonyDiscoveredCamera.h"
#include "sony/SonySSDPSearch.h"
#include "sony/tests/SonyTestSupport.h"
#include "testing/AsyncTest.h"
#include "base/Clock.h"
#include "platform/SettingsStore.h"
#include "testing/HttpFixtureServer.h"
#include "testing/ManualSonySleeper.h"
#include "testing/PtpIpCameraSimulator.h"
#include "testing/TestNetworkNamespace.h"
#include "testing/TestServices.h"

#include <QtCore/QFile>
#include <QtNetwork/QNetworkInterface>
#include <QtNetwork/QUdpSocket>
#include <gtest/gtest.h>

// Runs the Sony nearby-camera discovery path inside the test network namespace, where a fixture
// camera on the peer address answers the real multicast M-SEARCH and serves its device and service
// descriptions over HTTP from that address. Responder listens on the SSDP group and replies by
// unicast from a chosen address with a chosen LOCATION. The first test drives SonySSDPSearch and
// then the descriptor fetches and parsing one by one. The second drives a whole SonyCameraSession
// through search, pairing against a PTP/IP simulator, one timed poll and disconnect. Each test
// first requires the netns service and asserts that the namespace was joined before it opens any
// socket.
KAVRO_JOIN_TEST_NETWORK_NAMESPACE();

namespace kavro {
namespace {

using kavro::testing::HttpFixtureServer;
using kavro::testing::runTask;
using kavro::testing::spinUntil;

// Reads a file from the test data directory; a failed open is only a non-fatal expectation naming
// the file, so the test keeps running and fails later on the missing contents.
QByteArray fixture(const char* name)
{
    QFile file(QStringLiteral(KAVRO_TEST_DATA_DIR "/") + QLatin1String(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

// Scans every address entry of every interface for an exact match; when nothing matches it returns
// a default-constructed, invalid interface, which callers check with isValid.
QNetworkInterface interfaceWith(const QHostAddress& address)
{
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            if (entry.ip() == address)
                return interface;
        }
    }
    return {};
}

// Listens for the M-SEARCH on the group (joined on the camera's end of the
// pair only) and answers each with the given LOCATION, from `from`.
class Responder {
public:
    // m_ok is true only when all three steps succeed, and && skips the later steps after a
    // failure. ShareAddress with ReuseAddressHint lets two Responders bind the same SSDP port in
    // one process. The group is joined only on the camera's interface, and the sender is bound to
    // `from` with port 0 so every reply leaves from the camera's address.
    Responder(const QHostAddress& from, const QNetworkInterface& cameraEnd, QByteArray location)
        : m_location(std::move(location))
    {
        m_ok = m_listener.bind(QHostAddress(QHostAddress::AnyIPv4), SonySSDPSearch::multicastPort,
                               QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)
            && m_listener.joinMulticastGroup(QHostAddress(QString::fromLatin1(SonySSDPSearch::multicastGroup)), cameraEnd)
            && m_sender.bind(from, 0);
        // Each readyRead drains every pending datagram. Anything that does not start with the
        // M-SEARCH request line is dropped without being counted; each search gets one reply, sent
        // by unicast to the searcher's source address and port.
        QObject::connect(&m_listener, &QUdpSocket::readyRead, [this] {
            while (m_listener.hasPendingDatagrams()) {
                // The buffer is sized to the pending datagram so that readDatagram takes it whole.
                QByteArray datagram(int(m_listener.pendingDatagramSize()), '\0');
                QHostAddress searcher;
                quint16 port = 0;
                m_listener.readDatagram(datagram.data(), datagram.size(), &searcher, &port);
                if (!datagram.startsWith("M-SEARCH * HTTP/1.1\r\n"))
                    continue;
                ++searches;
                // Only LOCATION differs between responders; the other headers are fixed, so two
                // Responders send replies that are identical apart from the URL.
                m_sender.writeDatagram("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: " + m_location
                                           + "\r\nSERVER: UPnP/1.0 fixture\r\n"
                                             "ST: urn:schemas-sony-com:service:DigitalImaging:1\r\n"
                                             "USN: uuid:0000c0de-0010-1000-8000-e0b3d1a2b3c4::urn:schemas-sony-com:service:DigitalImaging:1\r\n\r\n",
                                       searcher, port);
            }
        });
    }
    bool isReady() const { return m_ok; }
    // Read by the tests: one count for each M-SEARCH this responder saw.
    int searches = 0;

private:
    QUdpSocket m_listener;
    QUdpSocket m_sender;
    QByteArray m_location;
    bool m_ok = false;
};

TEST(SonyDiscoveryInNamespace, ScanFindsTheCameraThatAnswersFromItsOwnAddress)
{
    KAVRO_REQUIRE_SERVICE("netns");
    ASSERT_TRUE(kavro::testing::joinedTestNetworkNamespace());
    // Only the namespace's own interfaces are visible: nothing below can
    // reach the machine's network.
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces())
        ASSERT_TRUE(interface.name() == QLatin1String("lo") || interface.name() == QLatin1String("kv0")
                    || interface.name() == QLatin1String("kv1"))
            << interface.name().toStdString();

    // host is the namespace's own end of the pair and camera is the peer end; the camera's
    // interface must exist, or the Responders could not join the group on it.
    const QHostAddress host(kavro::testing::netnsHostAddress());
    const QHostAddress camera(kavro::testing::netnsPeerAddress());
    const QNetworkInterface cameraEnd = interfaceWith(camera);
    ASSERT_TRUE(cameraEnd.isValid());

    HttpFixtureServer server;
    // The HTTP server listens on the camera address, so the LOCATION built from its URL names the
    // same host that sends the SSDP reply.
    ASSERT_TRUE(server.listen(camera));
    server.setAnswer("/dd.xml", {HttpFixtureServer::ok(fixture("device-description.xml"))});
    server.setAnswer("/DigitalImagingDesc.xml", {HttpFixtureServer::ok(fixture("digital-imaging.xml"))});
    const QByteArray location = server.url(QStringLiteral("/dd.xml")).toLatin1();

    // The camera, and an answer naming another host than the one that sent it.
    Responder honest(camera, cameraEnd, location);
    // Sends from the camera address, but its LOCATION names the host address on the server's port,
    // so the host in the URL differs from the sender.
    Responder foreign(camera, cameraEnd,
                      "http://" + host.toString().toLatin1() + ":" + QByteArray::number(server.port()) + "/dd.xml");
    ASSERT_TRUE(honest.isReady());
    ASSERT_TRUE(foreign.isReady());

    SonySSDPSearch search;
    search.setListeningWindow(1.0);
    const QList<QUrl> urls = runTask(search.scan());
    // Both responders saw the single M-SEARCH and the search received both replies, but only the
    // answer whose LOCATION host matches its sender becomes a URL.
    EXPECT_EQ(honest.searches, 1);
    EXPECT_EQ(foreign.searches, 1);
    EXPECT_EQ(search.packetsReceived(), 2);
    ASSERT_EQ(urls, QList<QUrl> {QUrl(QString::fromLatin1(location))});

    // What the session does with each URL: check, fetch, read, fetch, read.
    validateSonyDescriptorURL(urls[0]);
    // Each fetch is given 3.0; the service URL comes from the parsed device description, which is
    // read against urls[0].
    const QByteArray descriptor = runTask(fetchSonyDescriptor(urls[0], 3.0));
    const SonyDeviceDescription description = SonyDeviceDescription::fromDocument(descriptor, urls[0]);
    const QByteArray service = runTask(fetchSonyDescriptor(description.serviceURL, 3.0));
    const SonyDiscoveredCamera found = SonyDiscoveredCamera::fromDocument(description, service);
    // The found host is the camera's address, the one the honest reply both came from and named.
    EXPECT_EQ(found.host, camera.toString());
    EXPECT_EQ(found.id, QStringLiteral("uuid:0000c0de-0010-1000-8000-e0b3d1a2b3c4"));
    EXPECT_EQ(found.name, QStringLiteral("ILCE-7M4"));
    EXPECT_TRUE(found.supportsRemoteControl);
}

// The session's own search, description reads and paired handshake, with
// nothing replaced: the fixture camera answers the M-SEARCH, serves its
// descriptions and speaks PTP/IP, all from the namespace's private address.
TEST(SonyDiscoveryInNamespace, SessionSearchesConnectsAndPolls)
{
    KAVRO_REQUIRE_SERVICE("netns");
    ASSERT_TRUE(kavro::testing::joinedTestNetworkNamespace());
    const QHostAddress cameraAddress(kavro::testing::netnsPeerAddress());
    const QNetworkInterface cameraEnd = interfaceWith(cameraAddress);
    ASSERT_TRUE(cameraEnd.isValid());

    // A camera that wants pairing, no SSH, and offers combined transfer.
    QByteArray service = fixture("digital-imaging.xml");
    // replace changes nothing if the fixture lacks these exact byte strings, so the camera's
    // advertised capabilities rely on the fixture's wording.
    service.replace("<X_SSH_Support>Enable", "<X_SSH_Support>Disable");
    service.replace("<X_PTP_ContentsTransferSupport>Disable", "<X_PTP_ContentsTransferSupport>Enable");
    HttpFixtureServer server;
    ASSERT_TRUE(server.listen(cameraAddress));
    server.setAnswer("/dd.xml", {HttpFixtureServer::ok(fixture("device-description.xml"))});
    server.setAnswer("/DigitalImagingDesc.xml", {HttpFixtureServer::ok(service)});
    Responder responder(cameraAddress, cameraEnd, server.url(QStringLiteral("/dd.xml")).toLatin1());
    ASSERT_TRUE(responder.isReady());

    // The PTP/IP simulator listens on the same camera address; ptpPort points the session at its
    // port.
    PtpIpCameraSimulator camera;
    ASSERT_TRUE(camera.listen(cameraAddress));

    SonySessionConfiguration configuration;
    configuration.ptpPort = camera.port();
    configuration.commandTimeout = 3.0;
    configuration.pairingTimeout = 3.0;
    InMemorySettingsStore settings;
    // With a manual clock and sleeper, the session's sleeps wait until the test advances them, so
    // poll timing is set by the test and not by wall time.
    ManualClock clock;
    ManualSonySleeper sleeper(clock);
    SonyCameraSession session(configuration, settings, clock, sleeper);

    // Each session step is bounded at 20 seconds; on failure the status text is printed to explain
    // why.
    runTask(session.discoverCameras(), std::chrono::seconds(20));
    EXPECT_EQ(responder.searches, 1);
    ASSERT_EQ(session.cameras().size(), 1) << session.statusText().toStdString();
    const SonyDiscoveredCamera found = session.cameras().first();
    EXPECT_EQ(found.host, cameraAddress.toString());
    EXPECT_EQ(session.statusText(), QStringLiteral("Select the camera you want to connect."));

    runTask(session.connectSelectedCamera(found), std::chrono::seconds(20));
    ASSERT_EQ(session.phase(), SonyConnectionPhase::connected) << session.statusText().toStdString();
    EXPECT_EQ(session.statusText(), QStringLiteral("Connected to Sony a7 IV. Paired Wi-Fi; not encrypted."));
    EXPECT_TRUE(session.supportsWirelessImport());
    // The source device ID is the discovered id with the "sony-network:" prefix.
    EXPECT_EQ(session.sourceDeviceID(), QStringLiteral("sony-network:") + found.id);
    EXPECT_EQ(camera.pairedName(), QStringLiteral("Vrel 2"));

    // The poll reads the camera's properties once a second.
    const auto propertyReads = [&camera] {
        int count = 0;
        for (const PtpIpCameraSimulator::Request& request : camera.requests())
            count += request.operation == PtpIpCameraSimulator::sonyAllPropertyInfo ? 1 : 0;
        return count;
    };
    const int before = propertyReads();
    // Waits until the poll loop is parked in exactly one sleep, then advances by one pollInterval
    // to release exactly one poll, which must add one property read.
    ASSERT_TRUE(spinUntil([&] { return sleeper.pendingSleeps() == 1; }, std::chrono::seconds(5)));
    sleeper.advance(configuration.pollInterval);
    EXPECT_TRUE(spinUntil([&] { return propertyReads() == before + 1; }, std::chrono::seconds(5)));
    // The read is applied once the poll sleeps again.
    EXPECT_TRUE(spinUntil([&] { return sleeper.pendingSleeps() == 1 && !session.wireBusy(); }, std::chrono::seconds(5)));

    // Disconnect must leave the session in the disconnected phase; drainEventLoop then runs the
    // events still queued before the locals are destroyed.
    runTask(session.disconnect(), std::chrono::seconds(5));
    EXPECT_EQ(session.phase(), SonyConnectionPhase::disconnected);
    drainEventLoop();
}

} // namespace
} // namespace kavro
