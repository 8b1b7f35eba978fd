#pragma once

// A client of the usbmuxd daemon, which owns the iPhones and iPads attached by
// USB: it lists them and opens byte streams to TCP ports on them. Every call
// makes its own connection to the daemon (one request, one reply), blocks,
// and keeps no state, so it belongs on a serial I/O queue, never on the main
// thread.

#include "base/Error.h"
#include "usblink/PropertyList.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <chrono>
#include <optional>

namespace kavro {

struct UsbmuxDevice {
    qint64 deviceID = 0;
    // "unknown" when the daemon gives none.
    QString serial;

    friend bool operator==(const UsbmuxDevice&, const UsbmuxDevice&) = default;
};

class UsbmuxError : public Error {
public:
    enum class Kind { socket, badReply, connectFailed, closed };

    static UsbmuxError socket(const QString& text);     // "usbmux socket error: <text>"
    static UsbmuxError badReply(const QString& text);   // "usbmux unexpected reply: <text>"
    static UsbmuxError connectFailed(qint64 number);    // "usbmux Connect failed (Number=<n>)"
    static UsbmuxError closed();                        // "usbmux connection closed"

    Kind kind() const noexcept { return m_kind; }
    // The text of `socket` and `badReply`.
    const QString& text() const noexcept { return m_text; }
    // The daemon's "Number" of `connectFailed` (-1 when it gave none).
    qint64 number() const noexcept { return m_number; }

private:
    UsbmuxError(Kind kind, QString message, QString text, qint64 number);

    Kind m_kind;
    QString m_text;
    qint64 m_number;
};

struct UsbmuxOptions {
    QString socketPath = QStringLiteral("/var/run/usbmuxd");
    // Bounds every send and receive of one exchange, so a daemon that accepts
    // and never answers fails the attempt instead of holding the queue.
    std::chrono::milliseconds exchangeTimeout { 5000 };
};

// The devices attached by USB, in the daemon's order (devices it reaches over
// the network are left out). Throws UsbmuxError or PropertyListError.
QList<UsbmuxDevice> usbmuxListDevices(const UsbmuxOptions& options = {});

// An open descriptor that is from now on a plain byte stream to `port` on the
// device, without time-outs; the caller owns it. Throws UsbmuxError or
// PropertyListError.
int usbmuxConnect(qint64 deviceID, quint16 port, const UsbmuxOptions& options = {});

// The steps of an exchange, for tests and fuzzing.
constexpr quint32 usbmuxHeaderSize = 16;
constexpr quint32 usbmuxMaximumReplyLength = 1024 * 1024;

int usbmuxOpenSocket(const UsbmuxOptions& options);
// Writes one request; a request whose length does not fit the header is a
// socket error ("request too large"), as is a failed or timed-out write.
void usbmuxSendRequest(int fd, plist_t request, quint32 tag);
PropertyList usbmuxReadReply(int fd);

// Header fields little-endian: length (header included), version 1, message
// type 8 (property list), tag.
QByteArray usbmuxPacket(const QByteArray& payload, quint32 tag);
// The payload length a reply header declares; throws UsbmuxError::badReply.
quint32 usbmuxReplyPayloadLength(const char* header);
// A reply's payload as a dictionary; throws PropertyListError or badReply.
PropertyList usbmuxReplyDictionary(const QByteArray& payload);

PropertyList usbmuxListDevicesRequest();
PropertyList usbmuxConnectRequest(qint64 deviceID, quint16 port);
std::optional<UsbmuxDevice> usbmuxParseDevice(plist_t entry);
// The USB devices of a "ListDevices" reply; empty when it has no list.
QList<UsbmuxDevice> usbmuxDeviceList(plist_t reply);
// A "Connect" reply's "Number", -1 when it has none.
qint64 usbmuxConnectNumber(plist_t reply);

} // namespace kavro
