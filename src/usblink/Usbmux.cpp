/*
 * Speaks the usbmux protocol over a Unix socket. Each public call opens its own socket with send
 * and receive time-outs, writes one property-list request in a 16-byte header, reads one reply,
 * and closes the socket. The exception is usbmuxConnect, which, after the daemon accepts, clears
 * the time-outs and hands back the open descriptor as a byte stream to the device.
 * DaemonConnection closes the socket on every exception path. All reads and writes go through
 * transferAll, which turns short transfers, interruptions, time-outs and disconnects into complete
 * transfers or UsbmuxError.
 */
#include "usblink/Usbmux.h"

#include <QtCore/QtEndian>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace kavro {

namespace {

const QString clientVersion = QStringLiteral("KavroVrel-1.0");
const QString programName = QStringLiteral("KavroVrel");
constexpr quint32 requestTag = 1;

// Closes the daemon connection on every way out except a successful hand-over.
class DaemonConnection {
public:
    // Takes ownership of the descriptor; a negative value means there is nothing to close.
    explicit DaemonConnection(int fd)
        : m_fd(fd)
    {
    }
    ~DaemonConnection()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    DaemonConnection(const DaemonConnection&) = delete;
    DaemonConnection& operator=(const DaemonConnection&) = delete;

    int fd() const noexcept { return m_fd; }
    // Gives up ownership: the destructor then sees -1 and leaves the descriptor open for the
    // caller.
    int release() noexcept { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool setTimeouts(int fd, std::chrono::milliseconds timeout)
{
    // The time-out is split into whole seconds and leftover microseconds, e.g. 1500 ms gives
    // tv_sec 1 and tv_usec 500000. A zero time-out sets both to 0, which under POSIX turns the
    // time-out off.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    timeval value {};
    value.tv_sec = time_t(micros / 1'000'000);
    value.tv_usec = suseconds_t(micros % 1'000'000);
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0
        && ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0;
}

// Moves `count` bytes, `step(done)` being one recv() or send() from offset
// `done`; interrupted calls are retried.
template <typename Step>
void transferAll(qsizetype count, const char* direction, Step step)
{
    qsizetype done = 0;
    while (done < count) {
        // step may move fewer bytes than asked for, so the loop keeps going from done until count
        // bytes have been moved.
        const ssize_t n = step(done);
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // With SO_RCVTIMEO or SO_SNDTIMEO set, a call that runs out of time fails with EAGAIN or
        // EWOULDBLOCK, which is reported as "read timed out" or "write timed out".
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            throw UsbmuxError::socket(QLatin1String(direction) + QStringLiteral(" timed out"));
        // A return of 0 (the peer closed) and any other error both end up here as closed.
        throw UsbmuxError::closed();
    }
}

void readExactly(int fd, char* into, qsizetype count)
{
    transferAll(count, "read", [&](qsizetype done) { return ::recv(fd, into + done, size_t(count - done), 0); });
}

void addText(plist_t dictionary, const char* key, const QString& value)
{
    plist_dict_set_item(dictionary, key, plist_new_string(value.toUtf8().constData()));
}

PropertyList baseRequest(const char* messageType)
{
    PropertyList request(plist_new_dict());
    // Every request carries these three keys; the callers add whatever else the message needs.
    addText(request.get(), "MessageType", QString::fromLatin1(messageType));
    addText(request.get(), "ClientVersionString", clientVersion);
    addText(request.get(), "ProgName", programName);
    return request;
}

} // namespace

UsbmuxError::UsbmuxError(Kind kind, QString message, QString text, qint64 number)
    : Error(std::move(message))
    , m_kind(kind)
    , m_text(std::move(text))
    , m_number(number)
{
}

UsbmuxError UsbmuxError::socket(const QString& text)
{
    return UsbmuxError(Kind::socket, QStringLiteral("usbmux socket error: ") + text, text, 0);
}

UsbmuxError UsbmuxError::badReply(const QString& text)
{
    return UsbmuxError(Kind::badReply, QStringLiteral("usbmux unexpected reply: ") + text, text, 0);
}

UsbmuxError UsbmuxError::connectFailed(qint64 number)
{
    return UsbmuxError(Kind::connectFailed,
        QStringLiteral("usbmux Connect failed (Number=") + QString::number(number) + QLatin1Char(')'), {}, number);
}

UsbmuxError UsbmuxError::closed()
{
    return UsbmuxError(Kind::closed, QStringLiteral("usbmux connection closed"), {}, 0);
}

int usbmuxOpenSocket(const UsbmuxOptions& options)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw UsbmuxError::socket(QStringLiteral("socket() failed"));
    DaemonConnection connection(fd);
    if (!setTimeouts(fd, options.exchangeTimeout))
        throw UsbmuxError::socket(QStringLiteral("setsockopt() failed: ") + errnoText(errno));

    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray path = options.socketPath.toLocal8Bit();
    // A path cut short would be another file: refuse it.
    if (path.isEmpty() || path.size() >= qsizetype(sizeof address.sun_path) || path.contains('\0'))
        throw UsbmuxError::socket(QStringLiteral("connect(") + options.socketPath + QStringLiteral(") failed: path too long"));
    // sun_path is shorter than the address buffer and the address was zero-initialized, so the
    // length check above leaves room for the terminating NUL.
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved before building the message, because the string operations could change
        // it.
        const int error = errno;
        throw UsbmuxError::socket(
            QStringLiteral("connect(") + options.socketPath + QStringLiteral(") failed: ") + errnoText(error));
    }
    // Only after a successful connect does ownership pass to the caller; every throw above closes
    // fd.
    return connection.release();
}

QByteArray usbmuxPacket(const QByteArray& payload, quint32 tag)
{
    QByteArray bytes(usbmuxHeaderSize, Qt::Uninitialized);
    // The length field counts the header too: a 100-byte payload is written as 116.
    qToLittleEndian(quint32(payload.size() + usbmuxHeaderSize), bytes.data());
    qToLittleEndian(quint32(1), bytes.data() + 4);
    qToLittleEndian(quint32(8), bytes.data() + 8);
    qToLittleEndian(tag, bytes.data() + 12);
    return bytes + payload;
}

void usbmuxSendRequest(int fd, plist_t request, quint32 tag)
{
    const QByteArray payload = propertyListToXml(request);
    // Nothing was received, so this is no bad reply: the request cannot be
    // sent, as a write refused by the socket cannot.
    if (quint64(payload.size()) + usbmuxHeaderSize > 0xFFFFFFFFu)
        throw UsbmuxError::socket(QStringLiteral("request too large"));
    const QByteArray bytes = usbmuxPacket(payload, tag);
    // MSG_NOSIGNAL: a daemon that went away gives EPIPE here, not SIGPIPE.
    transferAll(bytes.size(), "write", [&](qsizetype done) {
        return ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
    });
}

quint32 usbmuxReplyPayloadLength(const char* header)
{
    const quint32 length = qFromLittleEndian<quint32>(header);
    // A declared length of 16 means an empty payload and 15 is refused. The largest accepted
    // value, 1048576, leaves 1048560 bytes of payload.
    if (length < usbmuxHeaderSize)
        throw UsbmuxError::badReply(QStringLiteral("negative payload length"));
    // Checked before anything is allocated for it.
    if (length > usbmuxMaximumReplyLength)
        throw UsbmuxError::badReply(QStringLiteral("reply too large"));
    return length - usbmuxHeaderSize;
}

PropertyList usbmuxReplyDictionary(const QByteArray& payload)
{
    PropertyList reply = propertyListFromBytes(payload);
    if (!propertyListIsDictionary(reply.get()))
        throw UsbmuxError::badReply(QStringLiteral("payload was not a dictionary"));
    return reply;
}

PropertyList usbmuxReadReply(int fd)
{
    char header[usbmuxHeaderSize];
    readExactly(fd, header, usbmuxHeaderSize);
    // The header is read first so the payload buffer can be sized from it, and only after the
    // length has passed the bounds check.
    QByteArray payload(qsizetype(usbmuxReplyPayloadLength(header)), Qt::Uninitialized);
    readExactly(fd, payload.data(), payload.size());
    return usbmuxReplyDictionary(payload);
}

PropertyList usbmuxListDevicesRequest()
{
    return baseRequest("ListDevices");
}

PropertyList usbmuxConnectRequest(qint64 deviceID, quint16 port)
{
    PropertyList request = baseRequest("Connect");
    // Negative IDs are stored as their two's-complement unsigned value, which propertyListInteger
    // turns back into the same number.
    plist_dict_set_item(request.get(), "DeviceID", plist_new_uint(uint64_t(deviceID)));
    // The daemon wants the port in network byte order, read as a host integer.
    plist_dict_set_item(request.get(), "PortNumber", plist_new_uint(qbswap(port)));
    return request;
}

std::optional<UsbmuxDevice> usbmuxParseDevice(plist_t entry)
{
    const std::optional<qint64> deviceID = propertyListInteger(plist_dict_get_item(entry, "DeviceID"));
    const plist_t properties = plist_dict_get_item(entry, "Properties");
    if (!deviceID || !propertyListIsDictionary(properties))
        return std::nullopt;
    // A missing or non-string ConnectionType compares as nullopt, which is not equal to "USB", so
    // that device is skipped as well.
    if (propertyListString(plist_dict_get_item(properties, "ConnectionType")) != QStringLiteral("USB"))
        return std::nullopt;
    const std::optional<QString> serial = propertyListString(plist_dict_get_item(properties, "SerialNumber"));
    // Only DeviceID and the Properties dictionary are required; a missing serial falls back to
    // "unknown".
    return UsbmuxDevice { *deviceID, serial.value_or(QStringLiteral("unknown")) };
}

QList<UsbmuxDevice> usbmuxDeviceList(plist_t reply)
{
    const plist_t list = plist_dict_get_item(reply, "DeviceList");
    if (!propertyListIsArray(list))
        return {};
    // Two passes: the first rejects the whole list if any entry is not a dictionary, and only then
    // does the second parse each entry and drop the ones usbmuxParseDevice refuses.
    const uint32_t count = plist_array_get_size(list);
    // A list holding anything but dictionaries is no device list.
    for (uint32_t i = 0; i < count; ++i) {
        if (!propertyListIsDictionary(plist_array_get_item(list, i)))
            return {};
    }
    QList<UsbmuxDevice> devices;
    for (uint32_t i = 0; i < count; ++i) {
        if (auto device = usbmuxParseDevice(plist_array_get_item(list, i)))
            devices.append(*device);
    }
    return devices;
}

qint64 usbmuxConnectNumber(plist_t reply)
{
    // A reply with no integer Number gives -1, so usbmuxConnect treats it as a failed connect.
    return propertyListInteger(plist_dict_get_item(reply, "Number")).value_or(-1);
}

QList<UsbmuxDevice> usbmuxListDevices(const UsbmuxOptions& options)
{
    PropertyList reply;
    {
        DaemonConnection connection(usbmuxOpenSocket(options));
        usbmuxSendRequest(connection.fd(), usbmuxListDevicesRequest().get(), requestTag);
        reply = usbmuxReadReply(connection.fd());
    }
    return usbmuxDeviceList(reply.get());
}

int usbmuxConnect(qint64 deviceID, quint16 port, const UsbmuxOptions& options)
{
    DaemonConnection connection(usbmuxOpenSocket(options));
    usbmuxSendRequest(connection.fd(), usbmuxConnectRequest(deviceID, port).get(), requestTag);
    const PropertyList reply = usbmuxReadReply(connection.fd());
    const qint64 number = usbmuxConnectNumber(reply.get());
    // Only Number 0 counts as success; any other value, -1 included, becomes connectFailed
    // carrying that number.
    if (number != 0)
        throw UsbmuxError::connectFailed(number);
    // From here on the descriptor is the device's byte stream, which may be
    // quiet for as long as it likes.
    if (!setTimeouts(connection.fd(), std::chrono::milliseconds(0)))
        throw UsbmuxError::socket(QStringLiteral("setsockopt() failed: ") + errnoText(errno));
    return connection.release();
}

} // namespace kavro
