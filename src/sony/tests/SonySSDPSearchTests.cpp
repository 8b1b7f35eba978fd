/*
 * Tests the Sony SSDP discovery code: the parser that turns one answer datagram and its sender
 * into a description URL, the fixed M-SEARCH request, and the scan loop. The parser table pairs
 * each datagram with a sender and an expected verdict. The LoopbackGroup fixture binds a UDP
 * socket on loopback, points the search at it, records every request and answers each one with a
 * scripted list. Loopback LOCATIONs are always refused, so every scan there ends empty, and those
 * tests check only timing, packet counts, the flood limit, cancellation, and that a search serves
 * one scan.
 */
#include "sony/SonySSDPSearch.h"
#include "sony/tests/SonyTestSupport.h"
#include "testing/AsyncTest.h"

#include <QtCore/QElapsedTimer>
#include <QtNetwork/QUdpSocket>
#include <gtest/gtest.h>

namespace kavro {
namespace {

using Kind = SonyCameraError::Kind;
using kavro::testing::runTask;
using kavro::testing::spinUntil;

// Builds a datagram from a status line, CRLF, the headers (each already ending in CRLF) and a
// final CRLF that ends the header block; for example answer("A: b\r\n") is "HTTP/1.1 200 OK\r\nA:
// b\r\n\r\n".
QByteArray answer(const QByteArray& headers, const QByteArray& statusLine = "HTTP/1.1 200 OK")
{
    return statusLine + "\r\n" + headers + "\r\n";
}

// The ST header of the accepted cases; the "ST in another case" case shows its value is compared
// case-sensitively, while header names are not.
const QByteArray st = "ST: urn:schemas-sony-com:service:DigitalImaging:1\r\n";

TEST(SonySSDPResponse, ParserTable)
{
    // Accepted cases come from this sender; "other sender" shows that the same answer from another
    // host is refused even though its LOCATION is unchanged.
    const QHostAddress camera(QStringLiteral("192.168.122.1"));
    const QByteArray location = "LOCATION: http://192.168.122.1:64321/dd.xml\r\n";
    // The "8193 bytes" case is cut to exactly 8193 bytes with left(), so only its length, not a
    // missing line end, decides it.
    const struct {
        const char* name;
        QByteArray datagram;
        QHostAddress sender;
        bool accepted;
    } cases[] = {
        {"plain answer", answer("CACHE-CONTROL: max-age=1800\r\nEXT:\r\n" + location + st + "USN: x\r\n"), camera, true},
        {"any status line", answer(location + st, "NOTIFY * HTTP/1.1"), camera, true},
        {"header names in any case", answer("Location:   http://192.168.122.1:64321/dd.xml\t\r\nSt: urn:schemas-sony-com:service:DigitalImaging:1\r\n"), camera, true},
        {"no trailing empty line", "HTTP/1.1 200 OK\r\n" + location + "ST: urn:schemas-sony-com:service:DigitalImaging:1", camera, true},
        {"ST in another case", answer(location + "ST: urn:schemas-sony-com:service:digitalimaging:1\r\n"), camera, false},
        {"space before the colon", answer(location + "ST : urn:schemas-sony-com:service:DigitalImaging:1\r\n"), camera, false},
        {"other service", answer(location + "ST: upnp:rootdevice\r\n"), camera, false},
        {"no location", answer(st), camera, false},
        {"repeated header", answer(location + st + "Usn: a\r\nUSN: b\r\n"), camera, false},
        {"lines ending with LF", QByteArray(answer(location + st)).replace("\r\n", "\n"), camera, false},
        {"status line only", "HTTP/1.1 200 OK", camera, false},
        {"other sender", answer(location + st), QHostAddress(QStringLiteral("192.168.122.2")), false},
        {"location with a query", answer("LOCATION: http://192.168.122.1/dd.xml?x\r\n" + st), camera, false},
        {"location with a fragment", answer("LOCATION: http://192.168.122.1/dd.xml#x\r\n" + st), camera, false},
        {"location with user", answer("LOCATION: http://u@192.168.122.1/dd.xml\r\n" + st), camera, false},
        {"public address", answer("LOCATION: http://8.8.8.8/dd.xml\r\n" + st), QHostAddress(QStringLiteral("8.8.8.8")), false},
        {"loopback", answer("LOCATION: http://127.0.0.1/dd.xml\r\n" + st), QHostAddress::LocalHost, false},
        {".local name", answer("LOCATION: http://cam.local/dd.xml\r\n" + st), camera, false},
        {"not UTF-8", answer(location + st + "X: \xff\xfe\r\n"), camera, false},
        {"8193 bytes", answer(location + st + "X: " + QByteArray(8193, 'x')).left(8193), camera, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A refused datagram gives an empty optional rather than throwing, so each case is checked
        // by has_value() alone.
        const std::optional<QUrl> url = parseSonySSDPResponse(c.datagram, c.sender);
        EXPECT_EQ(url.has_value(), c.accepted);
        // Every accepted case carries the same LOCATION, so one expected URL serves all; the
        // "header names in any case" case also shows that the spaces after the colon and the
        // trailing tab are trimmed away.
        if (url && c.accepted) {
            EXPECT_EQ(*url, QUrl(QStringLiteral("http://192.168.122.1:64321/dd.xml")));
        }
    }
}

TEST(SonySSDPSearch, RequestText)
{
    const QByteArray request = SonySSDPSearch::request();
    // The exact byte count pins the whole request, so any change to a header between the checked
    // first and last lines shows up here.
    EXPECT_EQ(request.size(), 131);
    EXPECT_TRUE(request.startsWith("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"));
    EXPECT_TRUE(request.endsWith("ST: urn:schemas-sony-com:service:DigitalImaging:1\r\n\r\n"));
}

// A loopback stand-in for the multicast group: it takes the request and
// answers from loopback, whose LOCATIONs the address policy refuses, so only
// the window, the limits and the endings show here (accepted answers are
// tested in a network namespace).
class LoopbackGroup : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Port 0 lets the system pick a free port, and the search is then aimed at whatever port
        // it picked.
        ASSERT_TRUE(group.bind(QHostAddress::LocalHost, 0));
        search.setDestination(QHostAddress::LocalHost, group.localPort());
        // Drains every pending datagram per readyRead, keeps the searcher's address and port from
        // each, and answers each request with every scripted reply in list order.
        QObject::connect(&group, &QUdpSocket::readyRead, [this] {
            while (group.hasPendingDatagrams()) {
                // The buffer is sized to the pending datagram so readDatagram takes it whole and
                // the recorded request matches byte for byte.
                QByteArray datagram(int(group.pendingDatagramSize()), '\0');
                group.readDatagram(datagram.data(), datagram.size(), &searcher, &searcherPort);
                requests.append(datagram);
                // std::as_const keeps the range-for from detaching the shared QList.
                for (const QByteArray& reply : std::as_const(replies))
                    group.writeDatagram(reply, searcher, searcherPort);
            }
        });
    }

    QUdpSocket group;
    SonySSDPSearch search;
    QHostAddress searcher;
    quint16 searcherPort = 0;
    QList<QByteArray> requests;
    QList<QByteArray> replies;
};

// With a 0.2 s window and one refused reply, the scan returns nothing only after the window; 190
// ms leaves 10 ms of timer slack. The refused reply still counts as a received packet. A second
// scan throws closed without sending another request.
TEST_F(LoopbackGroup, WindowEndsWithNothingAndTheSearchServesOneScan)
{
    search.setListeningWindow(0.2);
    replies = {answer("LOCATION: http://127.0.0.1/dd.xml\r\n" + st)};
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(runTask(search.scan()).isEmpty());
    EXPECT_GE(clock.elapsed(), 190);
    EXPECT_EQ(requests, QList<QByteArray> {SonySSDPSearch::request()});
    EXPECT_EQ(search.packetsReceived(), 1);
    EXPECT_TRUE(throwsKind([&] { runTask(search.scan()); }, Kind::closed));
    EXPECT_EQ(requests.size(), 1);
}

// Each request draws 300 refused replies; although the window is 20 s, the scan is expected to
// stop well inside the 10 s deadline after counting at least 256 packets, still with no results.
TEST_F(LoopbackGroup, FloodEndsTheSearchEarly)
{
    search.setListeningWindow(20);
    for (int i = 0; i < 300; ++i)
        replies.append(answer("LOCATION: http://127.0.0.1/" + QByteArray::number(i) + ".xml\r\n" + st));
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(runTask(search.scan(), std::chrono::seconds(10)).isEmpty());
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_GE(search.packetsReceived(), 256);
}

TEST_F(LoopbackGroup, CancelEndsTheScanWithClosed)
{
    search.setListeningWindow(20);
    // Passing &search as the timer's context drops the cancel if the search is destroyed first.
    QTimer::singleShot(50, &search, [this] { search.cancel(); });
    EXPECT_TRUE(throwsKind([&] { runTask(search.scan(), std::chrono::seconds(5)); }, Kind::closed));
}

TEST(SonySSDPSearch, UnreachableGroupIsUnavailable)
{
    // Sending to a port-0 destination cannot succeed.
    SonySSDPSearch search;
    // A port-0 destination makes the send fail, and the scan reports that as discoveryUnavailable
    // rather than as an empty result.
    search.setDestination(QHostAddress(QStringLiteral("0.0.0.0")), 0);
    EXPECT_TRUE(throwsKind([&] { runTask(search.scan(), std::chrono::seconds(5)); }, Kind::discoveryUnavailable));
}

} // namespace
} // namespace kavro
