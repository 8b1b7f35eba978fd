/*
 * Fakes usbmuxd on a Unix socket in a folder of its own, served by one background thread. serve
 * accepts connections one at a time. For a complete request, handle records it and takes the next
 * scripted Exchange. It writes that exchange's reply, then closes the connection, holds it open or
 * hands it to the device end. A self-pipe stops the thread: once written, its read end stays
 * readable, waking both the accept loop and any blocked read. The static helpers build reply
 * packets and property-list bodies for scripts.
 */
#include "testing/FakeUsbmuxd.h"

#include "usblink/PropertyList.h"

#include <QtCore/QtEndian>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kavro::testing {

namespace {

// Reads exactly `count` bytes unless the peer closes first or the fake stops.
bool readAll(int fd, int stop, char* into, qsizetype count)
{
    qsizetype done = 0;
    while (done < count) {
        // Waits on the connection and the stop pipe together, so the destructor's write interrupts
        // a read that would otherwise block forever.
        pollfd fds[2] = { { fd, POLLIN, 0 }, { stop, POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (fds[1].revents)
            return false;
        const ssize_t n = ::recv(fd, into + done, size_t(count - done), 0);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

} // namespace

FakeUsbmuxd::FakeUsbmuxd()
{
    m_path = m_folder.filePath(QStringLiteral("usbmuxd"));
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray path = m_path.toLocal8Bit();
    // The path must be shorter than sun_path so the zeroed address keeps a terminating zero. The
    // stop pipe must exist before the thread starts.
    if (m_listener < 0 || path.size() >= qsizetype(sizeof address.sun_path) || ::pipe(m_stop) != 0)
        throw std::runtime_error("FakeUsbmuxd: cannot make its socket");
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    if (::bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_listener, 16) != 0)
        throw std::runtime_error("FakeUsbmuxd: cannot listen");
    m_thread = std::thread([this] { serve(); });
}

FakeUsbmuxd::~FakeUsbmuxd()
{
    // The byte is never read, so every later poll in the thread returns. Joining before closing
    // keeps the descriptors open while the thread may still use them.
    const char stop = 1;
    (void)!::write(m_stop[1], &stop, 1);
    m_thread.join();
    // Connections handed to the device end are not in m_held and are not closed here.
    for (int fd : std::as_const(m_held))
        ::close(fd);
    ::close(m_listener);
    ::close(m_stop[0]);
    ::close(m_stop[1]);
}

void FakeUsbmuxd::enqueue(Exchange exchange)
{
    std::lock_guard lock(m_mutex);
    m_script.append(std::move(exchange));
}

void FakeUsbmuxd::setDeviceEnd(DeviceEnd deviceEnd)
{
    std::lock_guard lock(m_mutex);
    m_deviceEnd = std::move(deviceEnd);
}

QList<FakeUsbmuxd::Request> FakeUsbmuxd::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

qsizetype FakeUsbmuxd::heldConnections() const
{
    std::lock_guard lock(m_mutex);
    return m_held.size();
}

void FakeUsbmuxd::serve()
{
    for (;;) {
        pollfd fds[2] = { { m_listener, POLLIN, 0 }, { m_stop[0], POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        // Requests are handled on this thread one after another, so a slow device end delays the
        // next accept.
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            handle(fd);
    }
}

void FakeUsbmuxd::handle(int fd)
{
    char header[16];
    Request request;
    bool complete = readAll(fd, m_stop[0], header, sizeof header);
    if (complete) {
        request.length = qFromLittleEndian<quint32>(header);
        request.version = qFromLittleEndian<quint32>(header + 4);
        request.messageType = qFromLittleEndian<quint32>(header + 8);
        request.tag = qFromLittleEndian<quint32>(header + 12);
        // A length below the 16-byte header or above 1 MiB marks the request as broken, and no
        // payload is read.
        if (request.length < 16 || request.length > 1024 * 1024) {
            complete = false;
        } else {
            request.payload.resize(qsizetype(request.length) - 16);
            complete = readAll(fd, m_stop[0], request.payload.data(), request.payload.size());
        }
    }
    Exchange exchange;
    DeviceEnd deviceEnd;
    {
        std::lock_guard lock(m_mutex);
        // A broken request is not recorded, but it still uses up the next scripted exchange.
        if (complete)
            m_requests.append(request);
        if (!m_script.isEmpty())
            exchange = m_script.takeFirst();
        deviceEnd = m_deviceEnd;
    }
    if (!complete) {
        ::close(fd);
        return;
    }
    qsizetype done = 0;
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A failed send just stops writing, and
    // the exchange's next step still applies.
    while (done < exchange.reply.size()) {
        const ssize_t n = ::send(fd, exchange.reply.constData() + done, size_t(exchange.reply.size() - done), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        done += n;
    }
    switch (exchange.then) {
    case Exchange::Then::close:
        ::close(fd);
        break;
    case Exchange::Then::handToDevice:
        if (deviceEnd) {
            deviceEnd(fd);
            break;
        }
        // Without a device end, a connection meant for the device is held open instead.
        [[fallthrough]];
    case Exchange::Then::holdOpen: {
        std::lock_guard lock(m_mutex);
        m_held.append(fd);
        break;
    }
    }
}

QByteArray FakeUsbmuxd::packet(const QByteArray& payload, std::optional<quint32> length, quint32 version,
    quint32 messageType, quint32 tag)
{
    QByteArray bytes(16, Qt::Uninitialized);
    // Unless a length is forced, it is the payload plus the header, so a 100-byte payload gives
    // 116.
    qToLittleEndian(length.value_or(quint32(payload.size() + 16)), bytes.data());
    qToLittleEndian(version, bytes.data() + 4);
    qToLittleEndian(messageType, bytes.data() + 8);
    qToLittleEndian(tag, bytes.data() + 12);
    return bytes + payload;
}

QByteArray FakeUsbmuxd::xml(const QByteArray& body)
{
    return QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                             "<plist version=\"1.0\">\n")
        + body + QByteArrayLiteral("\n</plist>\n");
}

QByteArray FakeUsbmuxd::binary(const QByteArray& xmlDocument)
{
    return propertyListToBinary(propertyListFromBytes(xmlDocument).get());
}

FakeUsbmuxd::Exchange FakeUsbmuxd::connectResult(qint64 number)
{
    const QByteArray body = "<dict><key>MessageType</key><string>Result</string><key>Number</key><integer>"
        + QByteArray::number(number) + "</integer></dict>";
    // Only a zero result leaves the connection to the device end; any other number closes it.
    return { packet(xml(body)), number == 0 ? Exchange::Then::handToDevice : Exchange::Then::close };
}

FakeUsbmuxd::Exchange FakeUsbmuxd::deviceList(const QList<QByteArray>& entries)
{
    return { packet(xml("<dict><key>DeviceList</key><array>" + entries.join() + "</array></dict>")),
        Exchange::Then::close };
}

} // namespace kavro::testing
