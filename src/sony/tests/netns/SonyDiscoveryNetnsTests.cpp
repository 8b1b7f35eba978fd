// The whole nearby scan on a network that is not loopback: inside the test
// run's network namespace, a fixture camera answers the real multicast
// M-SEARCH and serves its descriptions over HTTP from its own address.
#include "sony/SonyDescriptorRequest.h"
#include "sony/SonyDeviceDescription.h"
#include "sony/SonyDiscoveredCamera.h"
#include "sony/SonySSDPSearch.h"
#include "testing/AsyncTest.h"
#include "testing/HttpFixtureServer.h"
#include "testing/TestNetworkNamespace.h"
#include "testing/TestServices.h"

#include <QtCore/QFile>
#include <QtNetwork/QNetworkInterface>
#include <QtNetwork/QUdpSocket>
#include <gtest/gtest.h>

KAVRO_JOIN_TEST_NETWORK_NAMESPACE();

namespace kavro {
namespace {

using kavro::testing::HttpFixtureServer;
using kavro::testing::runTask;

QByteArray fixture(const char* name)
{
    QFile file(QStringLiteral(KAVRO_TEST_DATA_DIR "/") + QLatin1String(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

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
    Responder(const QHostAddress& from, const QNetworkInterface& cameraEnd, QByteArray location)
        : m_location(std::move(location))
    {
        m_ok = m_listener.bind(QHostAddress(QHostAddress::AnyIPv4), SonySSDPSearch::multicastPort,
                               QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)
            && m_listener.joinMulticastGroup(QHostAddress(QString::fromLatin1(SonySSDPSearch::multicastGroup)), cameraEnd)
            && m_sender.bind(from, 0);
        QObject::connect(&m_listener, &QUdpSocket::readyRead, [this] {
            while (m_listener.hasPendingDatagrams()) {
                QByteArray datagram(int(m_listener.pendingDatagramSize()), '\0');
                QHostAddress searcher;
                quint16 port = 0;
                m_listener.readDatagram(datagram.data(), datagram.size(), &searcher, &port);
                if (!datagram.startsWith("M-SEARCH * HTTP/1.1\r\n"))
                    continue;
                ++searches;
                m_sender.writeDatagram("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: " + m_location
                                           + "\r\nSERVER: UPnP/1.0 fixture\r\n"
                                             "ST: urn:schemas-sony-com:service:DigitalImaging:1\r\n"
                                             "USN: uuid:0000c0de-0010-1000-8000-e0b3d1a2b3c4::urn:schemas-sony-com:service:DigitalImaging:1\r\n\r\n",
                                       searcher, port);
            }
        });
    }
    bool isReady() const { return m_ok; }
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

    const QHostAddress host(kavro::testing::netnsHostAddress());
    const QHostAddress camera(kavro::testing::netnsPeerAddress());
    const QNetworkInterface cameraEnd = interfaceWith(camera);
    ASSERT_TRUE(cameraEnd.isValid());

    HttpFixtureServer server;
    ASSERT_TRUE(server.listen(camera));
    server.setAnswer("/dd.xml", {HttpFixtureServer::ok(fixture("device-description.xml"))});
    server.setAnswer("/DigitalImagingDesc.xml", {HttpFixtureServer::ok(fixture("digital-imaging.xml"))});
    const QByteArray location = server.url(QStringLiteral("/dd.xml")).toLatin1();

    // The camera, and an answer naming another host than the one that sent it.
    Responder honest(camera, cameraEnd, location);
    Responder foreign(camera, cameraEnd,
                      "http://" + host.toString().toLatin1() + ":" + QByteArray::number(server.port()) + "/dd.xml");
    ASSERT_TRUE(honest.isReady());
    ASSERT_TRUE(foreign.isReady());

    SonySSDPSearch search;
    search.setListeningWindow(1.0);
    const QList<QUrl> urls = runTask(search.scan());
    EXPECT_EQ(honest.searches, 1);
    EXPECT_EQ(foreign.searches, 1);
    EXPECT_EQ(search.packetsReceived(), 2);
    ASSERT_EQ(urls, QList<QUrl> {QUrl(QString::fromLatin1(location))});

    // What the session does with each URL: check, fetch, read, fetch, read.
    validateSonyDescriptorURL(urls[0]);
    const QByteArray descriptor = runTask(fetchSonyDescriptor(urls[0], 3.0));
    const SonyDeviceDescription description = SonyDeviceDescription::fromDocument(descriptor, urls[0]);
    const QByteArray service = runTask(fetchSonyDescriptor(description.serviceURL, 3.0));
    const SonyDiscoveredCamera found = SonyDiscoveredCamera::fromDocument(description, service);
    EXPECT_EQ(found.host, camera.toString());
    EXPECT_EQ(found.id, QStringLiteral("uuid:0000c0de-0010-1000-8000-e0b3d1a2b3c4"));
    EXPECT_EQ(found.name, QStringLiteral("ILCE-7M4"));
    EXPECT_TRUE(found.supportsRemoteControl);
}

} // namespace
} // namespace kavro
