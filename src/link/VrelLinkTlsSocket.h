#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtNetwork/QAbstractSocket>
#include <QtNetwork/QHostAddress>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QSocketNotifier;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kavro {

struct VrelLinkTlsWire;

// One TCP connection of the nearby link under TLS 1.2 with a pre-shared key
// (PSK-AES128-GCM-SHA256 only; no session tickets, caching or
// renegotiation), driven by OpenSSL on a non-blocking socket from the event
// loop of the thread that owns it.
//
// There is no buffer of plaintext between the socket and its reader: read()
// decrypts straight into the bytes it returns and write() encrypts straight
// onto the socket, so an original streamed over the link is copied once on
// each side beyond what TLS itself costs. It also keeps flow control plain:
// nothing is read from the kernel while nobody asks, so the kernel's buffers
// fill and TCP slows the peer.
//
// Signals are queued, never sent from inside a call of the socket's user, and
// the slot of any of them may delete the socket.
class VrelLinkTlsSocket final : public QObject {
    Q_OBJECT
public:
    // Asked during the handshake, on the owning thread. The client answers
    // its identity and key (nothing fails the handshake); the server is
    // given the identity the client named and answers its key, or nothing
    // to refuse the client.
    struct PreSharedKey {
        QByteArray identity;
        QByteArray key;
    };
    using ClientKey = std::function<std::optional<PreSharedKey>()>;
    using ServerKey = std::function<std::optional<QByteArray>(const QByteArray& identity)>;

    explicit VrelLinkTlsSocket(QObject* parent = nullptr);
    ~VrelLinkTlsSocket() override;
    VrelLinkTlsSocket(const VrelLinkTlsSocket&) = delete;
    VrelLinkTlsSocket& operator=(const VrelLinkTlsSocket&) = delete;

    void setClientKey(ClientKey key) { m_clientKey = std::move(key); }
    void setServerKey(ServerKey key) { m_serverKey = std::move(key); }

    // Dials `address` and then runs the client handshake.
    void connectToHost(const QHostAddress& address, quint16 port);
    // Takes over an accepted connection; false when it cannot be used (the
    // descriptor is then closed).
    bool setSocketDescriptor(qintptr descriptor);
    // Runs the server handshake on the connection taken over.
    void startServerEncryption();
    // Lets the kernel end a connection whose peer stopped answering: TCP
    // keep-alive probes it after `idleSeconds` without traffic, every
    // `intervalSeconds`, and once probes or written bytes stay unanswered for
    // `userTimeoutMs` the connection fails (errorOccurred(), then
    // disconnected()). Nothing a peer reads changes. Needs the socket (after
    // connectToHost() or setSocketDescriptor()); false when there is none or
    // an option was refused.
    bool setLiveness(int idleSeconds, int intervalSeconds, int probes, int userTimeoutMs);
    // Changes only how long written bytes may stay unacknowledged, or unsent
    // behind a peer's closed window, before the connection fails; keep-alive
    // probes that stay unanswered are held to it too. False without a socket.
    bool setUserTimeout(int userTimeoutMs);
    // The kernel's current value, or -1 without a socket.
    int userTimeout() const;

    // The TCP connection is up (the handshake may still be running).
    bool isConnected() const;
    // The socket's descriptor, or -1 without one.
    int socketDescriptor() const { return m_fd; }
    // The handshake finished and the connection has not ended.
    bool isEncrypted() const { return m_phase == Phase::open; }
    QHostAddress localAddress() const;
    QAbstractSocket::SocketError error() const { return m_error; }
    QString errorString() const { return m_errorString; }

    // Up to `maximum` decrypted bytes. After encrypted() and after each
    // read(), readyRead() follows once more has arrived (at once when it is
    // here already); a reader that stops reading hears nothing more, and the
    // kernel's buffers fill. The end of the stream and failures are reported
    // by errorOccurred() and disconnected() after the bytes that came before
    // them were read. Ends: the peer's close_notify (answered with this
    // side's) and a FIN between records are RemoteHostClosedError (the
    // latter's text says no closing alert came); a FIN inside a record is
    // SslInternalError; a reset is NetworkError.
    QByteArray read(qint64 maximum);
    // Queues all of `data` for sending and returns its size, or -1 when the
    // connection is not open. bytesWritten() reports what the kernel took.
    qint64 write(const QByteArray& data);
    // Bytes queued and not yet handed to the kernel.
    qint64 bytesToWrite() const { return m_queued - m_sent; }
    // Whether this side has bytes for the peer the kernel has not taken yet:
    // queued writes, or a handshake message waiting for room in the kernel's
    // buffer. The peer then owes nothing until they are out.
    bool holdsUnsentBytes() const;

    // Closes at once; what was queued is dropped. disconnected() follows
    // when the connection was up.
    void abort();
    // Ends the connection gracefully and deletes this object: signals stop,
    // what was queued is sent, then the closing alert, and the sending
    // direction is shut. What still arrives is dropped until the peer closes
    // too (closing with unread bytes would reset the connection, and a peer
    // still sending would lose the last message before reading it). Aborted
    // after `lingerMs` at the latest. A connection not yet open is aborted.
    void closeAfterWriting(int lingerMs);

    // Sets `context` up for the link: TLS `version` only, the one `suite`,
    // no tickets, session cache, renegotiation or compression. Empty when
    // done, else the setting OpenSSL refused.
    static QString configureContext(SSL_CTX* context, int version, const char* suite);

signals:
    void encrypted();
    void readyRead();
    void bytesWritten(qint64 count);
    void errorOccurred(QAbstractSocket::SocketError error);
    void disconnected();

private:
    enum class Phase { idle, connecting, handshaking, open, closing, closed };

    bool adopt(int fd, bool connecting);
    void startTls(bool server);
    void driveHandshake();
    // The error and text for an SSL_get_error() outcome that ends the connection.
    std::pair<QAbstractSocket::SocketError, QString> ending(int problem, bool handshaking) const;
    // Have readyRead() follow once more has arrived.
    void armReading();
    void finishConnecting();
    void readable();
    void writable();
    void flush();
    void sendCloseAlert();
    void drainWhileClosing();
    // Ends the connection with `error` (reported after the current call).
    void fail(QAbstractSocket::SocketError error, const QString& text);
    void release();
    void scheduleSignals();

    static unsigned int clientKeyCallback(SSL* ssl, const char* hint, char* identity, unsigned int maximumIdentity,
                                 unsigned char* key, unsigned int maximumKey);
    static unsigned int serverKeyCallback(SSL* ssl, const char* identity, unsigned char* key,
                                          unsigned int maximumKey);
    static void handshakeMessage(int writing, int version, int contentType, const void* buffer, size_t length,
                                 SSL* ssl, void* argument);

    Phase m_phase = Phase::idle;
    int m_fd = -1;
    SSL* m_ssl = nullptr;
    std::unique_ptr<VrelLinkTlsWire> m_wire;
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    ClientKey m_clientKey;
    ServerKey m_serverKey;

    std::deque<QByteArray> m_outgoing;
    qsizetype m_frontOffset = 0;
    qint64 m_queued = 0;
    qint64 m_sent = 0;
    qint64 m_sentReported = 0;
    bool m_closeAlertSent = false;
    bool m_signalsScheduled = false;
    bool m_readyReadPending = false;
    // The length of the PSK identity as the client sent it (-1 until its
    // key exchange arrived).
    int m_identityLengthSent = -1;
    // An end was reached (peer closed, failure, abort), and it was signalled.
    bool m_endPending = false;
    bool m_endReported = false;
    // The end is a failure or the peer's close (errorOccurred() before
    // disconnected()), not this side's abort.
    bool m_endIsError = false;
    bool m_wasConnected = false;
    QAbstractSocket::SocketError m_error = QAbstractSocket::UnknownSocketError;
    QString m_errorString;
};

} // namespace kavro
