/*
 * Tests the usbmux client functions (usbmuxListDevices, usbmuxConnect, usbmuxSendRequest) against
 * FakeUsbmuxd. The fake listens on a Unix socket, replies with queued exchanges, and records each
 * request it receives. Each exchange gives the raw reply bytes and whether the fake then closes
 * the socket or holds it open. The fixture counts the process's open file descriptors before and
 * after each test. That shows every success and error path closed its daemon connection. Replies
 * are checked in XML and binary property-list form, and bad ones must throw a UsbmuxError of a
 * known kind or a PropertyListError.
 */
#include "testing/FakeUsbmuxd.h"
#include "usblink/Usbmux.h"

#include <QtCore/QDir>

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace kavro::testing {
namespace {

using Then = FakeUsbmuxd::Exchange::Then;
using namespace std::chrono_literals;

qsizetype openDescriptors()
{
    // Counts the process's open descriptors via the Linux /proc filesystem, so the leak check only
    // works where /proc exists.
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size();
}

QByteArray device(const QByteArray& id, const QByteArray& properties)
{
    // Joins raw XML fragments without checking them, so tests can give a DeviceID of the wrong
    // type or any properties they like.
    return "<dict><key>DeviceID</key>" + id + "<key>Properties</key><dict>" + properties + "</dict></dict>";
}

class Usbmux : public ::testing::Test {
protected:
    FakeUsbmuxd daemon;
    // The 300 ms read time-out keeps the "never answers" cases short.
    UsbmuxOptions options { daemon.socketPath(), 300ms };
    qsizetype descriptorsBefore = openDescriptors();

    void TearDown() override
    {
        // Every way out closed its daemon connection (the fake may still be
        // closing its own end of the last one).
        const auto clientDescriptors = [&] { return openDescriptors() - daemon.heldConnections(); };
        // Polls for up to 100 × 10 ms, about one second, while the fake finishes closing.
        for (int i = 0; i < 100 && clientDescriptors() != descriptorsBefore; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(clientDescriptors(), descriptorsBefore);
    }
};

TEST_F(Usbmux, RequestsCarryExactlyTheirKeysInXml)
{
    daemon.enqueue(FakeUsbmuxd::deviceList({}));
    daemon.enqueue(FakeUsbmuxd::connectResult(3));
    EXPECT_TRUE(usbmuxListDevices(options).isEmpty());
    // A Connect reply with Number 3 is a failure, so this throws, but the request was still sent
    // and recorded.
    EXPECT_THROW(usbmuxConnect(7, 52381, options), UsbmuxError);

    const auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), 2);
    const QList<QList<std::pair<const char*, QVariant>>> expected = {
        { { "MessageType", "ListDevices" }, { "ClientVersionString", "KavroVrel-1.0" }, { "ProgName", "KavroVrel" } },
        { { "MessageType", "Connect" }, { "ClientVersionString", "KavroVrel-1.0" }, { "ProgName", "KavroVrel" },
            { "DeviceID", 7 }, { "PortNumber", 40396 } },
    };
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto& request = requests[i];
        // The header length covers the 16-byte header plus the payload.
        EXPECT_EQ(request.length, quint32(request.payload.size() + 16));
        EXPECT_EQ(request.version, 1u);
        EXPECT_EQ(request.messageType, 8u);
        // Each call opens its own connection, so the tag is 1 in both requests.
        EXPECT_EQ(request.tag, 1u);
        EXPECT_TRUE(request.payload.startsWith("<?xml"));
        const PropertyList dictionary = propertyListFromBytes(request.payload);
        ASSERT_TRUE(propertyListIsDictionary(dictionary.get()));
        // Checking the key count means any extra key fails the test, not only a missing or wrong
        // one.
        EXPECT_EQ(plist_dict_get_size(dictionary.get()), uint32_t(expected[i].size()));
        for (const auto& [key, value] : expected[i]) {
            const plist_t item = plist_dict_get_item(dictionary.get(), key);
            if (value.typeId() == QMetaType::QString)
                EXPECT_EQ(propertyListString(item), value.toString()) << key;
            else
                EXPECT_EQ(propertyListInteger(item), value.toLongLong()) << key;
        }
    }
}

TEST_F(Usbmux, ListsOnlyUsbDevicesInTheDaemonsOrder)
{
    const QByteArray usb = "<key>ConnectionType</key><string>USB</string>";
    const QByteArray listed = FakeUsbmuxd::xml("<dict><key>DeviceList</key><array>"
        + device("<integer>4</integer>", usb + "<key>SerialNumber</key><string>00008110-AAA</string>")
        + device("<integer>5</integer>", "<key>ConnectionType</key><string>Network</string>")
        + device("<integer>6</integer>", usb)
        + device("<string>7</string>", usb)
        + device("<integer>8</integer>", "<key>ConnectionType</key><string>usb</string>")
        + device("<integer>9</integer>", "<key>SerialNumber</key><string>no type</string>")
        + "<dict><key>DeviceID</key><integer>10</integer></dict>"
        + device("<integer>11</integer>", usb + "<key>SerialNumber</key><integer>12</integer>")
        + "</array></dict>");
    // The daemon's order is kept. Device 5 is on the network, 7 has a text ID, 8 spells USB in
    // lower case, 9 has no ConnectionType, and 10 has no Properties, so all of these are dropped.
    // Device 6 has no serial number and device 11 has one that is not text, so both become
    // "unknown".
    const QList<UsbmuxDevice> expected = { { 4, "00008110-AAA" }, { 6, "unknown" }, { 11, "unknown" } };
    const QByteArray textWithNul = QByteArray::fromHex(
        "62706c6973743030d101025a4465766963654c697374a20310d3040506070809584465766963"
        "6549445b4d657373616765547970655a50726f706572746965731004584174746163686564d4"
        "0a040b0c0d070e0f5e436f6e6e656374696f6e547970655950726f6475637449445c53657269"
        "616c4e756d626564696374421112a85c000000000000013f2d414141d2040611121005d10a0d"
        "574e6574776f726b080b161920293540424b54636d7a7e818e93959800000000000001010000"
        "000000000014000000000000000000000000000000a0");
    struct Case {
        const char* name;
        QByteArray reply;
        QList<UsbmuxDevice> devices;
    };
    const QList<Case> cases = {
        { "XML", FakeUsbmuxd::packet(listed), expected },
        { "binary", FakeUsbmuxd::packet(FakeUsbmuxd::binary(listed)), expected },
        { "any version, type and tag", FakeUsbmuxd::packet(listed, {}, 77, 0, 0xFFFFFFFF), expected },
        // A binary list whose serial number text starts with NUL bytes:
        // libplist's copying text reader aborts the process on it.
        { "binary text holding a NUL", FakeUsbmuxd::packet(textWithNul), {} },
        { "no DeviceList", FakeUsbmuxd::packet(FakeUsbmuxd::xml("<dict><key>Number</key><integer>0</integer></dict>")), {} },
        { "DeviceList not an array",
            FakeUsbmuxd::packet(FakeUsbmuxd::xml("<dict><key>DeviceList</key><string>x</string></dict>")), {} },
        { "DeviceList with a non-dictionary",
            FakeUsbmuxd::packet(FakeUsbmuxd::xml("<dict><key>DeviceList</key><array>"
                + device("<integer>4</integer>", usb) + "<integer>5</integer></array></dict>")),
            {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each reply is followed by a close, so every call uses a fresh connection.
        daemon.enqueue({ c.reply, Then::close });
        EXPECT_EQ(usbmuxListDevices(options), c.devices);
    }
}

TEST_F(Usbmux, BadRepliesFailClearlyAndNeverHang)
{
    const QByteArray dictionary = FakeUsbmuxd::xml("<dict><key>DeviceList</key><array/></dict>");
    const QByteArray whole = FakeUsbmuxd::packet(dictionary);
    enum Expect { socket, badReply, closed, propertyList };
    struct Case {
        const char* name;
        FakeUsbmuxd::Exchange exchange;
        Expect expect;
        QString description;
    };
    // The header length counts its own 16 bytes, so 15 and 0 leave a negative payload, and 16
    // leaves an empty one that fails as a property list. The held-open cases fail on the header
    // alone: a time-out would give a socket error instead, so the length must be checked before
    // any payload is read.
    const QList<Case> cases = {
        { "length 15", { FakeUsbmuxd::packet({}, 15), Then::close }, badReply,
            "usbmux unexpected reply: negative payload length" },
        { "length 0", { FakeUsbmuxd::packet(dictionary, 0), Then::holdOpen }, badReply,
            "usbmux unexpected reply: negative payload length" },
        { "length 16: empty payload", { FakeUsbmuxd::packet({}, 16), Then::holdOpen }, propertyList, {} },
        { "declares 4 GiB", { FakeUsbmuxd::packet({}, 0xFFFFFFFF), Then::holdOpen }, badReply,
            "usbmux unexpected reply: reply too large" },
        { "declares 1 MiB and a byte", { FakeUsbmuxd::packet({}, 1024 * 1024 + 1), Then::holdOpen }, badReply,
            "usbmux unexpected reply: reply too large" },
        { "array payload", { FakeUsbmuxd::packet(FakeUsbmuxd::xml("<array><dict/></array>")), Then::close }, badReply,
            "usbmux unexpected reply: payload was not a dictionary" },
        { "text payload", { FakeUsbmuxd::packet(FakeUsbmuxd::xml("<string>hello</string>")), Then::close }, badReply,
            "usbmux unexpected reply: payload was not a dictionary" },
        { "binary array payload",
            { FakeUsbmuxd::packet(FakeUsbmuxd::binary(FakeUsbmuxd::xml("<array/>"))), Then::close }, badReply,
            "usbmux unexpected reply: payload was not a dictionary" },
        { "not a property list", { FakeUsbmuxd::packet("hello"), Then::close }, propertyList, {} },
        { "closed mid-header", { whole.left(7), Then::close }, closed, "usbmux connection closed" },
        { "closed mid-payload", { whole.left(whole.size() - 10), Then::close }, closed, "usbmux connection closed" },
        { "closed without a reply", { {}, Then::close }, closed, "usbmux connection closed" },
        { "never answers", { {}, Then::holdOpen }, socket, "usbmux socket error: read timed out" },
        { "stops mid-payload", { whole.left(whole.size() - 10), Then::holdOpen }, socket,
            "usbmux socket error: read timed out" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs through both the list and the connect paths, since both read replies the
        // same way.
        for (bool connect : { false, true }) {
            daemon.enqueue(c.exchange);
            try {
                if (connect)
                    ::close(usbmuxConnect(1, 52381, options));
                else
                    usbmuxListDevices(options);
                ADD_FAILURE() << "no error";
            } catch (const UsbmuxError& error) {
                // A case marked propertyList must throw a PropertyListError, never a UsbmuxError.
                EXPECT_NE(c.expect, propertyList);
                EXPECT_EQ(error.kind(), c.expect == socket ? UsbmuxError::Kind::socket
                        : c.expect == badReply                ? UsbmuxError::Kind::badReply
                                                              : UsbmuxError::Kind::closed);
                EXPECT_EQ(error.message(), c.description);
            } catch (const PropertyListError&) {
                EXPECT_EQ(c.expect, propertyList);
            }
        }
    }
}

TEST_F(Usbmux, ConnectReturnsTheDevicesByteStreamOrFailsWithItsNumber)
{
    std::promise<int> handed;
    // The fake hands over its end of the device stream through this callback, and the future waits
    // until the end arrives.
    daemon.setDeviceEnd([&](int fd) { handed.set_value(fd); });
    daemon.enqueue(FakeUsbmuxd::connectResult(0));
    const int stream = usbmuxConnect(3, 52381, options);
    const int deviceEnd = handed.get_future().get();

    // The exchange's time-outs are gone: a quiet device does not end the stream.
    timeval timeout { 1, 0 };
    socklen_t size = sizeof timeout;
    ASSERT_EQ(::getsockopt(stream, SOL_SOCKET, SO_RCVTIMEO, &timeout, &size), 0);
    // The timeout starts at one second, so a sum of zero proves getsockopt overwrote it with no
    // receive time-out. Both fields are non-negative, so a zero sum means both are zero.
    EXPECT_EQ(timeout.tv_sec + timeout.tv_usec, 0);
    // Bytes pass both ways between the returned descriptor and the device end.
    ASSERT_EQ(::write(deviceEnd, "camera", 6), 6);
    char received[6];
    ASSERT_EQ(::read(stream, received, 6), 6);
    EXPECT_EQ(QByteArray(received, 6), "camera");
    ASSERT_EQ(::write(stream, "mac", 3), 3);
    ASSERT_EQ(::read(deviceEnd, received, 3), 3);
    EXPECT_EQ(QByteArray(received, 3), "mac");
    ::close(stream);
    ::close(deviceEnd);

    struct Case {
        FakeUsbmuxd::Exchange exchange;
        qint64 number;
        QString description;
    };
    // A Number other than 0 is reported as it is. A reply with no Number, or with Number as text,
    // fails with Number -1.
    const QList<Case> cases = {
        { FakeUsbmuxd::connectResult(3), 3, "usbmux Connect failed (Number=3)" },
        { FakeUsbmuxd::connectResult(-5), -5, "usbmux Connect failed (Number=-5)" },
        { { FakeUsbmuxd::packet(FakeUsbmuxd::xml("<dict><key>MessageType</key><string>Result</string></dict>")),
              Then::holdOpen },
            -1, "usbmux Connect failed (Number=-1)" },
        { { FakeUsbmuxd::packet(FakeUsbmuxd::xml("<dict><key>Number</key><string>0</string></dict>")), Then::holdOpen },
            -1, "usbmux Connect failed (Number=-1)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        daemon.enqueue(c.exchange);
        try {
            ::close(usbmuxConnect(3, 52381, options));
            ADD_FAILURE() << "connected";
        } catch (const UsbmuxError& error) {
            EXPECT_EQ(error.kind(), UsbmuxError::Kind::connectFailed);
            EXPECT_EQ(error.number(), c.number);
            EXPECT_EQ(error.message(), c.description);
        }
    }
}

TEST_F(Usbmux, UnreachableDaemonIsASocketError)
{
    // The process ID in the name keeps the path unused by other runs.
    UsbmuxOptions missing { QDir::tempPath() + QStringLiteral("/no-such-usbmuxd-") + QString::number(::getpid()) };
    try {
        usbmuxListDevices(missing);
        ADD_FAILURE() << "listed";
    } catch (const UsbmuxError& error) {
        EXPECT_EQ(error.kind(), UsbmuxError::Kind::socket);
        // The message ends with the system's error text for the failed connect.
        EXPECT_EQ(error.message(),
            "usbmux socket error: connect(" + missing.socketPath + ") failed: No such file or directory");
    }
    // A path the socket address cannot hold is refused, not cut to another file.
    UsbmuxOptions tooLong { QDir::tempPath() + "/" + QString(120, 'u') };
    EXPECT_THROW(usbmuxConnect(1, 52381, tooLong), UsbmuxError);
}

TEST_F(Usbmux, DaemonClosingWhileARequestIsWrittenIsClosedNotASignal)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ::close(pair[1]);
    // With the default action, a raised SIGPIPE would end the test process, so reaching the catch
    // shows the write did not raise one. The previous handler is put back afterwards.
    const auto previous = std::signal(SIGPIPE, SIG_DFL);
    try {
        usbmuxSendRequest(pair[0], usbmuxListDevicesRequest().get(), 1);
        ADD_FAILURE() << "sent";
    } catch (const UsbmuxError& error) {
        EXPECT_EQ(error.kind(), UsbmuxError::Kind::closed);
        EXPECT_EQ(error.message(), "usbmux connection closed");
    }
    std::signal(SIGPIPE, previous);
    ::close(pair[0]);
}

} // namespace
} // namespace kavro::testing
