#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace kavro::testing {

// A usbmuxd stand-in on a UNIX socket in a temporary folder, scripted per
// connection: each accepted connection reads one request, writes the next
// scripted reply bytes and then closes, stays silent, or (after a "Number" 0
// reply) hands the socket to the device end, which from then on is the
// device's side of the byte stream. Runs on a thread of its own, so the
// blocking client can be called from the test's thread.
class FakeUsbmuxd {
public:
    struct Exchange {
        enum class Then { close, holdOpen, handToDevice };
        // Written after the request was read; may be a cut-off packet.
        QByteArray reply;
        Then then = Then::close;
    };

    struct Request {
        quint32 length = 0;
        quint32 version = 0;
        quint32 messageType = 0;
        quint32 tag = 0;
        QByteArray payload;
    };

    // Takes the accepted socket over (closes it when done). Called on the
    // fake's thread; it should hand the socket on rather than block.
    using DeviceEnd = std::function<void(int fd)>;

    FakeUsbmuxd();
    ~FakeUsbmuxd();
    FakeUsbmuxd(const FakeUsbmuxd&) = delete;
    FakeUsbmuxd& operator=(const FakeUsbmuxd&) = delete;

    QString socketPath() const { return m_path; }

    // Appended to the script; a connection beyond the script is closed after
    // its request.
    void enqueue(Exchange exchange);
    // Without one, handed sockets stay open until the fake is destroyed.
    void setDeviceEnd(DeviceEnd deviceEnd);
    // The requests read so far, in order.
    QList<Request> requests() const;
    // Connections the fake keeps open (silent ones, and handed ones without
    // a device end) until it is destroyed.
    qsizetype heldConnections() const;

    // A packet with these header fields; `length` defaults to the true one.
    static QByteArray packet(const QByteArray& payload, std::optional<quint32> length = {}, quint32 version = 1,
        quint32 messageType = 8, quint32 tag = 1);
    // An XML property list document around `body` (its root element).
    static QByteArray xml(const QByteArray& body);
    // The same property list in the binary format.
    static QByteArray binary(const QByteArray& xmlDocument);
    // A "Connect" result; "Number" 0 hands the socket to the device end.
    static Exchange connectResult(qint64 number);
    // A "ListDevices" reply holding these <dict> entries.
    static Exchange deviceList(const QList<QByteArray>& entries);

private:
    void serve();
    void handle(int fd);

    QTemporaryDir m_folder;
    QString m_path;
    int m_listener = -1;
    int m_stop[2] = { -1, -1 };
    std::thread m_thread;

    mutable std::mutex m_mutex;
    QList<Exchange> m_script;
    QList<Request> m_requests;
    DeviceEnd m_deviceEnd;
    QList<int> m_held;
};

} // namespace kavro::testing
