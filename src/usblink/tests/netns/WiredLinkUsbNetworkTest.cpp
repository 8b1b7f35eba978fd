// The USB network route between two network namespaces: this process is the
// computer (joined before any thread starts), a thread of it enters the
// phone's namespace and listens there as the camera application. The real
// routing table gives the router; only the USB nature of the computer's veth
// end comes from a fake sysfs tree.
#include "testing/TestNetworkNamespace.h"
#include "testing/TestServices.h"
#include "usblink/tests/FakeSysfs.h"
#include "usblink/tests/WiredLinkTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <future>
#include <thread>

KAVRO_JOIN_USB_COMPUTER_NETWORK_NAMESPACE();

namespace kavro::testing {
namespace {

// The camera application on the phone: accepts one connection, reads the
// first frame, answers with `reply` and ends the stream.
class PhonePeer {
public:
    explicit PhonePeer(QByteArray reply)
        : m_reply(std::move(reply))
    {
        std::promise<quint16> listening;
        m_port = listening.get_future();
        m_thread = std::thread([this, listening = std::move(listening)]() mutable { run(listening); });
    }
    ~PhonePeer()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    quint16 port() { return m_port.get(); }
    // The first frame received, or nothing.
    std::optional<CamLinkFrame::Message> firstFrame()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_first;
    }
    QString error;

private:
    void run(std::promise<quint16>& listening)
    {
        const auto fail = [&](const char* what) {
            error = QString::fromLatin1(what) + ": " + QString::fromLocal8Bit(std::strerror(errno));
        };
        if (!joinNetworkNamespace(qPrintable(netnsUsbPhone()))) {
            fail("entering the phone's namespace");
            listening.set_value(0);
            return;
        }
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, qPrintable(netnsUsbPhoneAddress()), &address.sin_addr);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            fail("listening");
            listening.set_value(0);
            return;
        }
        listening.set_value(ntohs(address.sin_port));
        pollfd waiting { listener, POLLIN, 0 };
        if (::poll(&waiting, 1, 15'000) != 1) {
            fail("waiting for the computer");
            ::close(listener);
            return;
        }
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        CamLinkFrame::Parser parser;
        char buffer[4096];
        pollfd reading { connection, POLLIN, 0 };
        while (!m_first && ::poll(&reading, 1, 15'000) == 1) {
            const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
            if (count <= 0)
                break;
            parser.append(QByteArray(buffer, count));
            m_first = parser.next();
        }
        ::send(connection, m_reply.constData(), size_t(m_reply.size()), MSG_NOSIGNAL);
        ::shutdown(connection, SHUT_WR);
        // Let the computer end the connection before ours goes.
        ::poll(&reading, 1, 5'000);
        ::close(connection);
    }

    QByteArray m_reply;
    std::future<quint16> m_port;
    std::optional<CamLinkFrame::Message> m_first;
    std::thread m_thread;
};

class WiredLinkUsbNetwork : public WiredLinkTest {};

TEST_F(WiredLinkUsbNetwork, HelloReachesTheCameraAtTheRouterOfTheUsbInterface)
{
    KAVRO_REQUIRE_SERVICE("netns");
    ASSERT_TRUE(kavroJoinedUsbComputerNamespace) << "joined " << qPrintable(netnsUsbComputer());
    const QString name = netnsUsbInterface();

    // The computer's veth end, below a USB device as a phone's hotspot is.
    FakeSysfs sysfs;
    sysfs.device("devices/usb1/1-1", "usb", "usb_device");
    sysfs.device("devices/usb1/1-1/1-1:1.2", "usb", "usb_interface");
    sysfs.interface(name, 7, 1, "devices/usb1/1-1/1-1:1.2");

    const CamLinkFrame::Message reply { CamLinkFrameType::control, "{\"kind\":\"hello back\"}" };
    PhonePeer phone(CamLinkFrame::encode(reply.type, reply.payload));
    const quint16 port = phone.port();
    ASSERT_NE(port, 0) << qPrintable(phone.error);

    KavroWiredCameraLink::Options o = options();
    o.sandboxed = [] { return true; };
    o.devicePort = port;
    o.interfaceSource = std::make_shared<LinuxNetworkInterfaceSource>(sysfs.root.path());
    o.pathSource = std::make_shared<LinuxNetworkPathSource>();
    o.verificationLimit = 10s;
    o.retryDelay = 200ms;
    makeLink(o);
    start();

    const std::optional<CamLinkFrame::Message> hello = [&] {
        std::optional<CamLinkFrame::Message> first;
        auto waiting = std::async(std::launch::async, [&] { return phone.firstFrame(); });
        spinUntil([&] { return waiting.wait_for(0s) == std::future_status::ready; }, 20s);
        return waiting.get();
    }();
    ASSERT_TRUE(hello) << qPrintable(phone.error) << " / " << qPrintable(statuses.join(" | "));
    EXPECT_EQ(hello->type, CamLinkFrameType::pairHello);
    EXPECT_EQ(JsonReader::decode<KavroWiredCameraLink::Hello>(hello->payload), link->hello());
    EXPECT_TRUE(statuses.contains("Connecting through the USB network…"));

    ASSERT_TRUE(waitForStatus(kDisconnected, 10s)) << qPrintable(statuses.join(" | "));
    EXPECT_EQ(frames, QList<CamLinkFrame::Message> { reply });
    EXPECT_TRUE(statuses.contains(kVerifying));
}

} // namespace
} // namespace kavro::testing
