#include "link/VrelLinkTlsSocket.h"

#include <QtCore/QPointer>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kavro {

// What the socket's BIO knows of its connection: the descriptor, the errno of
// the last failed call (OpenSSL reports a failed system call without it),
// whether the peer's FIN arrived, and where the bytes received so far stand
// in TLS's record framing, so that an end of the stream can be placed between
// records or inside one.
struct VrelLinkTlsWire {
    int fd = -1;
    int lastError = 0;
    bool endOfFile = false;
    int headerBytes = 0; // of the current record's five
    quint32 length = 0; // the current record's, while its header is read
    quint32 recordLeft = 0; // bytes of the current record's body still to come

    void received(const unsigned char* data, size_t size)
    {
        while (size > 0) {
            if (recordLeft > 0) {
                const size_t take = std::min<size_t>(size, recordLeft);
                recordLeft -= quint32(take);
                data += take;
                size -= take;
                continue;
            }
            // Type, version (two bytes), then the body's length (two bytes).
            if (headerBytes >= 3)
                length = (length << 8) | *data;
            ++data;
            --size;
            if (++headerBytes == 5) {
                recordLeft = length;
                headerBytes = 0;
                length = 0;
            }
        }
    }
    bool betweenRecords() const { return headerBytes == 0 && recordLeft == 0; }
};

namespace {

using Wire = VrelLinkTlsWire;

Wire* wireOf(BIO* bio)
{
    return static_cast<Wire*>(BIO_get_data(bio));
}

// A socket BIO that never raises SIGPIPE: a peer that vanished makes a write
// fail with EPIPE instead of ending the process.
int bioWrite(BIO* bio, const char* data, int size)
{
    BIO_clear_retry_flags(bio);
    Wire* wire = wireOf(bio);
    for (;;) {
        const ssize_t sent = ::send(wire->fd, data, size_t(size), MSG_NOSIGNAL);
        if (sent >= 0)
            return int(sent);
        if (errno == EINTR)
            continue;
        wire->lastError = errno;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_write(bio);
        return -1;
    }
}

int bioRead(BIO* bio, char* data, int size)
{
    BIO_clear_retry_flags(bio);
    Wire* wire = wireOf(bio);
    for (;;) {
        const ssize_t got = ::recv(wire->fd, data, size_t(size), 0);
        if (got > 0) {
            wire->lastError = 0;
            wire->received(reinterpret_cast<const unsigned char*>(data), size_t(got));
            return int(got);
        }
        if (got == 0) {
            wire->lastError = 0;
            wire->endOfFile = size > 0;
            return 0;
        }
        if (errno == EINTR)
            continue;
        wire->lastError = errno;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_read(bio);
        return -1;
    }
}

long bioControl(BIO* bio, int command, long, void*)
{
    switch (command) {
    case BIO_CTRL_FLUSH:
        // Nothing is buffered here.
        return 1;
    case BIO_CTRL_EOF:
        // OpenSSL asks this when a read gave nothing: only a true answer lets
        // it tell the peer's FIN from a read that failed.
        return wireOf(bio)->endOfFile ? 1 : 0;
    default:
        return 0;
    }
}

int bioCreate(BIO* bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* socketMethod()
{
    static BIO_METHOD* const method = []() {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kavro link socket");
        BIO_meth_set_write(made, bioWrite);
        BIO_meth_set_read(made, bioRead);
        BIO_meth_set_ctrl(made, bioControl);
        BIO_meth_set_create(made, bioCreate);
        return made;
    }();
    return method;
}

// One context for every link connection: TLS 1.2 with the one PSK suite,
// nothing kept between connections, and large reads from the kernel. When
// OpenSSL refuses a part of that, no connection is made at all.
SSL_CTX* linkContext()
{
    static SSL_CTX* const context = []() -> SSL_CTX* {
        SSL_CTX* made = SSL_CTX_new(TLS_method());
        if (!made) {
            qCritical("The link's TLS context could not be made");
            return nullptr;
        }
        const QString refused =
            VrelLinkTlsSocket::configureContext(made, TLS1_2_VERSION, "PSK-AES128-GCM-SHA256");
        if (!refused.isEmpty()) {
            qCritical("The link's TLS context refused %s; the link makes no connection", qPrintable(refused));
            SSL_CTX_free(made);
            return nullptr;
        }
        SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_mode(made, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_CTX_set_read_ahead(made, 1);
        SSL_CTX_set_default_read_buffer_len(made, 128 * 1024);
        return made;
    }();
    return context;
}

QString systemErrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The socket error and its text for a failed socket call, as Qt names them.
std::pair<QAbstractSocket::SocketError, QString> socketFailure(int error)
{
    switch (error) {
    case 0:
        return {QAbstractSocket::RemoteHostClosedError, QStringLiteral("The remote host closed the connection")};
    case ECONNRESET:
    case EPIPE:
        return {QAbstractSocket::NetworkError, QStringLiteral("The remote host reset the connection")};
    case ECONNREFUSED:
        return {QAbstractSocket::ConnectionRefusedError, QStringLiteral("Connection refused")};
    case ETIMEDOUT:
        return {QAbstractSocket::SocketTimeoutError, QStringLiteral("Connection timed out")};
    case ENETUNREACH:
        return {QAbstractSocket::NetworkError, QStringLiteral("Network unreachable")};
    case EHOSTUNREACH:
        return {QAbstractSocket::NetworkError, QStringLiteral("Host unreachable")};
    default:
        return {QAbstractSocket::NetworkError, systemErrorText(error)};
    }
}

QString tlsReason()
{
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    return reason ? QString::fromLatin1(reason) : QStringLiteral("unknown error");
}

} // namespace

QString VrelLinkTlsSocket::configureContext(SSL_CTX* context, int version, const char* suite)
{
    if (SSL_CTX_set_min_proto_version(context, version) != 1 || SSL_CTX_get_min_proto_version(context) != version)
        return QStringLiteral("the lowest protocol version");
    if (SSL_CTX_set_max_proto_version(context, version) != 1 || SSL_CTX_get_max_proto_version(context) != version)
        return QStringLiteral("the highest protocol version");
    // A list that names the suite beside others, or that OpenSSL knows only
    // in part, is refused rather than taken for what it could use.
    if (SSL_CTX_set_cipher_list(context, suite) != 1)
        return QStringLiteral("the cipher suite");
    int usable = 0;
    const STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
        if (std::strcmp(SSL_CIPHER_get_version(cipher), "TLSv1.3") == 0)
            continue; // TLS 1.3's own suites, never negotiated below it
        if (std::strcmp(SSL_CIPHER_get_name(cipher), suite) != 0)
            return QStringLiteral("the cipher suite");
        ++usable;
    }
    if (usable != 1)
        return QStringLiteral("the cipher suite");
    const uint64_t options = SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION;
    if ((SSL_CTX_set_options(context, options) & options) != options)
        return QStringLiteral("the options");
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    if (SSL_CTX_get_session_cache_mode(context) != SSL_SESS_CACHE_OFF)
        return QStringLiteral("the session cache");
    return {};
}

VrelLinkTlsSocket::VrelLinkTlsSocket(QObject* parent)
    : QObject(parent)
{
}

VrelLinkTlsSocket::~VrelLinkTlsSocket()
{
    release();
}

void VrelLinkTlsSocket::release()
{
    for (QSocketNotifier** notifier : {&m_readNotifier, &m_writeNotifier}) {
        if (*notifier) {
            (*notifier)->setEnabled(false);
            // It may be the one whose signal is running now.
            (*notifier)->deleteLater();
            *notifier = nullptr;
        }
    }
    if (m_ssl) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_outgoing.clear();
    m_frontOffset = 0;
}

bool VrelLinkTlsSocket::adopt(int fd, bool connecting)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_readNotifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
    m_writeNotifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Write, this);
    m_readNotifier->setEnabled(false);
    m_writeNotifier->setEnabled(false);
    connect(m_readNotifier, &QSocketNotifier::activated, this, [this]() { readable(); });
    connect(m_writeNotifier, &QSocketNotifier::activated, this, [this]() { writable(); });
    if (!connecting) {
        m_wasConnected = true;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return true;
}

void VrelLinkTlsSocket::connectToHost(const QHostAddress& address, quint16 port)
{
    if (m_phase != Phase::idle || m_fd >= 0)
        return;
    m_phase = Phase::connecting;
    sockaddr_storage storage {};
    socklen_t length = 0;
    bool isIPv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIPv4);
    if (isIPv4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        v4->sin_addr.s_addr = htonl(ipv4);
        length = sizeof(sockaddr_in);
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&v6->sin6_addr, bytes.c, 16);
        const QString scope = address.scopeId();
        if (!scope.isEmpty()) {
            bool numeric = false;
            const uint index = scope.toUInt(&numeric);
            v6->sin6_scope_id = numeric ? index : ::if_nametoindex(scope.toLocal8Bit().constData());
        }
        length = sizeof(sockaddr_in6);
    } else {
        fail(QAbstractSocket::HostNotFoundError, QStringLiteral("Host not found"));
        return;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || !adopt(fd, true)) {
        const auto [error, text] = socketFailure(errno);
        fail(error, text);
        return;
    }
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0) {
        finishConnecting();
        return;
    }
    if (errno == EINPROGRESS || errno == EINTR) {
        m_writeNotifier->setEnabled(true);
        return;
    }
    const auto [error, text] = socketFailure(errno);
    fail(error, text);
}

void VrelLinkTlsSocket::finishConnecting()
{
    m_writeNotifier->setEnabled(false);
    int problem = 0;
    socklen_t size = sizeof problem;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &problem, &size) != 0)
        problem = errno;
    if (problem != 0) {
        const auto [error, text] = socketFailure(problem);
        fail(error, problem == 0 ? QStringLiteral("Connection refused") : text);
        return;
    }
    m_wasConnected = true;
    const int on = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    startTls(false);
}

bool VrelLinkTlsSocket::setSocketDescriptor(qintptr descriptor)
{
    if (m_phase != Phase::idle || m_fd >= 0 || descriptor < 0)
        return false;
    return adopt(int(descriptor), false);
}

bool VrelLinkTlsSocket::setLiveness(int idleSeconds, int intervalSeconds, int probes, int userTimeoutMs)
{
    if (m_fd < 0)
        return false;
    const int on = 1;
    const unsigned int timeout = unsigned(userTimeoutMs);
    return ::setsockopt(m_fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0
        && ::setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) == 0
        && ::setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds) == 0
        && ::setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0
        && ::setsockopt(m_fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout) == 0;
}

bool VrelLinkTlsSocket::setUserTimeout(int userTimeoutMs)
{
    const unsigned int timeout = unsigned(userTimeoutMs);
    return m_fd >= 0 && ::setsockopt(m_fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout) == 0;
}

int VrelLinkTlsSocket::userTimeout() const
{
    unsigned int timeout = 0;
    socklen_t length = sizeof timeout;
    if (m_fd < 0 || ::getsockopt(m_fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, &length) != 0)
        return -1;
    return int(timeout);
}

bool VrelLinkTlsSocket::holdsUnsentBytes() const
{
    // A handshake waiting to write has OpenSSL hold what the kernel refused.
    return bytesToWrite() > 0 || (m_phase == Phase::handshaking && m_writeNotifier && m_writeNotifier->isEnabled());
}

void VrelLinkTlsSocket::startServerEncryption()
{
    if (m_phase == Phase::idle && m_fd >= 0)
        startTls(true);
}

void VrelLinkTlsSocket::startTls(bool server)
{
    m_phase = Phase::handshaking;
    SSL_CTX* context = linkContext();
    m_ssl = context ? SSL_new(context) : nullptr;
    BIO* bio = m_ssl ? BIO_new(socketMethod()) : nullptr;
    if (!bio) {
        fail(QAbstractSocket::SslInternalError, QStringLiteral("TLS could not be set up"));
        return;
    }
    m_wire = std::make_unique<VrelLinkTlsWire>();
    m_wire->fd = m_fd;
    BIO_set_data(bio, m_wire.get());
    SSL_set_bio(m_ssl, bio, bio);
    SSL_set_app_data(m_ssl, this);
    if (server) {
        SSL_set_psk_server_callback(m_ssl, serverKeyCallback);
        SSL_set_msg_callback(m_ssl, handshakeMessage);
        SSL_set_accept_state(m_ssl);
    } else {
        SSL_set_psk_client_callback(m_ssl, clientKeyCallback);
        SSL_set_connect_state(m_ssl);
    }
    driveHandshake();
}

unsigned int VrelLinkTlsSocket::clientKeyCallback(SSL* ssl, const char*, char* identity, unsigned int maximumIdentity,
                                         unsigned char* key, unsigned int maximumKey)
{
    auto* self = static_cast<VrelLinkTlsSocket*>(SSL_get_app_data(ssl));
    if (!self || !self->m_clientKey)
        return 0;
    const std::optional<PreSharedKey> answer = self->m_clientKey();
    if (!answer || answer->key.isEmpty() || answer->identity.isEmpty()
        || qsizetype(maximumIdentity) < answer->identity.size() + 1 || qsizetype(maximumKey) < answer->key.size())
        return 0;
    std::memcpy(identity, answer->identity.constData(), size_t(answer->identity.size()));
    identity[answer->identity.size()] = '\0';
    std::memcpy(key, answer->key.constData(), size_t(answer->key.size()));
    return unsigned(answer->key.size());
}

unsigned int VrelLinkTlsSocket::serverKeyCallback(SSL* ssl, const char* identity, unsigned char* key,
                                                  unsigned int maximumKey)
{
    auto* self = static_cast<VrelLinkTlsSocket*>(SSL_get_app_data(ssl));
    if (!self || !self->m_serverKey || !identity)
        return 0;
    // OpenSSL hands the identity over cut at its first NUL: one that is not
    // the whole of what the client sent (a known identity, a NUL, then
    // anything) is refused before anyone compares it.
    if (self->m_identityLengthSent < 0 || std::strlen(identity) != size_t(self->m_identityLengthSent))
        return 0;
    const std::optional<QByteArray> answer = self->m_serverKey(QByteArray(identity));
    if (!answer || answer->isEmpty() || qsizetype(maximumKey) < answer->size())
        return 0;
    std::memcpy(key, answer->constData(), size_t(answer->size()));
    return unsigned(answer->size());
}

void VrelLinkTlsSocket::handshakeMessage(int writing, int, int contentType, const void* buffer, size_t length,
                                         SSL* ssl, void*)
{
    // Called with each handshake message before OpenSSL processes it. In a
    // PSK key exchange the identity comes first, after its two length bytes.
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    if (writing || contentType != SSL3_RT_HANDSHAKE || length < 6 || bytes[0] != SSL3_MT_CLIENT_KEY_EXCHANGE)
        return;
    if (auto* self = static_cast<VrelLinkTlsSocket*>(SSL_get_app_data(ssl)))
        self->m_identityLengthSent = (int(bytes[4]) << 8) | bytes[5];
}

void VrelLinkTlsSocket::driveHandshake()
{
    ERR_clear_error();
    m_wire->lastError = 0;
    const int result = SSL_do_handshake(m_ssl);
    if (result == 1) {
        m_phase = Phase::open;
        SSL_set_msg_callback(m_ssl, nullptr);
        m_readNotifier->setEnabled(false);
        m_writeNotifier->setEnabled(false);
        // The peer's first bytes may have come with its last handshake
        // message; a reader that waits for readyRead() hears of them too.
        armReading();
        emit encrypted();
        return;
    }
    switch (SSL_get_error(m_ssl, result)) {
    case SSL_ERROR_WANT_READ:
        m_writeNotifier->setEnabled(false);
        m_readNotifier->setEnabled(true);
        return;
    case SSL_ERROR_WANT_WRITE:
        m_readNotifier->setEnabled(false);
        m_writeNotifier->setEnabled(true);
        return;
    default: {
        const auto [error, text] = ending(SSL_get_error(m_ssl, result), true);
        fail(error, text);
        return;
    }
    }
}

std::pair<QAbstractSocket::SocketError, QString> VrelLinkTlsSocket::ending(int problem, bool handshaking) const
{
    // Only the peer's close_notify is the end of what it sent. A FIN between
    // records still reads as the peer's close: a peer whose process ended
    // without closing (killed, crashed) sends just that, and the link's
    // frames carry their own lengths, so a stream cut there loses nothing a
    // reader would not notice. A FIN inside a record cuts the record, and a
    // reset is no close at all.
    if (problem == SSL_ERROR_ZERO_RETURN)
        return {QAbstractSocket::RemoteHostClosedError, QStringLiteral("The remote host closed the connection")};
    if (m_wire->endOfFile && (problem == SSL_ERROR_SSL || problem == SSL_ERROR_SYSCALL)) {
        if (m_wire->betweenRecords())
            return {QAbstractSocket::RemoteHostClosedError,
                    QStringLiteral("The remote host closed the connection without a closing alert")};
        return {QAbstractSocket::SslInternalError,
                QStringLiteral("Secure connection failed: the connection ended inside a TLS record")};
    }
    if (problem == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0)
        return socketFailure(m_wire->lastError);
    if (handshaking)
        return {QAbstractSocket::SslHandshakeFailedError, QStringLiteral("Error during TLS handshake: ") + tlsReason()};
    return {QAbstractSocket::SslInternalError, QStringLiteral("Secure connection failed: ") + tlsReason()};
}

void VrelLinkTlsSocket::armReading()
{
    // What OpenSSL already took from the kernel (the rest of a record read in
    // part, records read ahead) never wakes the read notifier again.
    if (SSL_has_pending(m_ssl)) {
        m_readyReadPending = true;
        scheduleSignals();
    } else {
        m_readNotifier->setEnabled(true);
    }
}

void VrelLinkTlsSocket::readable()
{
    switch (m_phase) {
    case Phase::handshaking:
        m_readNotifier->setEnabled(false);
        driveHandshake();
        return;
    case Phase::open:
        // Quiet until the reader reads again: read() arms it anew.
        m_readNotifier->setEnabled(false);
        emit readyRead();
        return;
    case Phase::closing:
        drainWhileClosing();
        return;
    default:
        m_readNotifier->setEnabled(false);
        return;
    }
}

void VrelLinkTlsSocket::writable()
{
    switch (m_phase) {
    case Phase::connecting:
        finishConnecting();
        return;
    case Phase::handshaking:
        m_writeNotifier->setEnabled(false);
        driveHandshake();
        return;
    case Phase::open:
    case Phase::closing:
        flush();
        return;
    default:
        m_writeNotifier->setEnabled(false);
        return;
    }
}

QByteArray VrelLinkTlsSocket::read(qint64 maximum)
{
    if (m_phase != Phase::open || maximum <= 0)
        return {};
    QByteArray out(qsizetype(maximum), Qt::Uninitialized);
    qsizetype got = 0;
    while (got < out.size()) {
        ERR_clear_error();
        m_wire->lastError = 0;
        size_t count = 0;
        const int result = SSL_read_ex(m_ssl, out.data() + got, size_t(out.size() - got), &count);
        if (result == 1) {
            got += qsizetype(count);
            continue;
        }
        const int problem = SSL_get_error(m_ssl, result);
        if (problem == SSL_ERROR_WANT_READ) {
            m_readNotifier->setEnabled(true);
            break;
        }
        if (problem == SSL_ERROR_ZERO_RETURN) {
            // The peer's closing alert asks for one in reply before the
            // connection closes. What was still queued here is dropped (the
            // peer reads nothing more); a reply the kernel cannot take at once
            // is left out, as the connection ends either way.
            ERR_clear_error();
            (void)SSL_shutdown(m_ssl);
        }
        const auto [error, text] = ending(problem, false);
        fail(error, text);
        break;
    }
    // A read that filled the buffer stopped short of what has arrived.
    if (got == out.size() && m_phase == Phase::open)
        armReading();
    out.resize(got);
    if (got < out.capacity() / 4)
        out.squeeze();
    return out;
}

qint64 VrelLinkTlsSocket::write(const QByteArray& data)
{
    if (m_phase != Phase::open)
        return -1;
    if (data.isEmpty())
        return 0;
    m_outgoing.push_back(data);
    m_queued += data.size();
    flush();
    return data.size();
}

void VrelLinkTlsSocket::flush()
{
    while (!m_outgoing.empty() && m_ssl) {
        const QByteArray& front = m_outgoing.front();
        ERR_clear_error();
        m_wire->lastError = 0;
        size_t count = 0;
        const int result =
            SSL_write_ex(m_ssl, front.constData() + m_frontOffset, size_t(front.size() - m_frontOffset), &count);
        if (result == 1) {
            m_frontOffset += qsizetype(count);
            m_sent += qint64(count);
            if (m_frontOffset == front.size()) {
                m_outgoing.pop_front();
                m_frontOffset = 0;
            }
            continue;
        }
        const int problem = SSL_get_error(m_ssl, result);
        if (problem == SSL_ERROR_WANT_WRITE) {
            m_writeNotifier->setEnabled(true);
            break;
        }
        const auto [error, text] = ending(problem, false);
        fail(error, text);
        return;
    }
    if (m_outgoing.empty() && m_writeNotifier)
        m_writeNotifier->setEnabled(false);
    if (m_sent != m_sentReported)
        scheduleSignals();
    if (m_phase == Phase::closing && m_outgoing.empty())
        sendCloseAlert();
}

void VrelLinkTlsSocket::sendCloseAlert()
{
    if (m_closeAlertSent || !m_ssl)
        return;
    ERR_clear_error();
    const int result = SSL_shutdown(m_ssl);
    if (result < 0 && SSL_get_error(m_ssl, result) == SSL_ERROR_WANT_WRITE) {
        m_writeNotifier->setEnabled(true);
        return;
    }
    m_closeAlertSent = true;
    m_writeNotifier->setEnabled(false);
    ::shutdown(m_fd, SHUT_WR);
}

void VrelLinkTlsSocket::drainWhileClosing()
{
    char scratch[16 * 1024];
    for (;;) {
        const ssize_t got = ::recv(m_fd, scratch, sizeof scratch, 0);
        if (got > 0)
            continue;
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // The peer closed too, or the connection broke.
        release();
        m_phase = Phase::closed;
        deleteLater();
        return;
    }
}

void VrelLinkTlsSocket::closeAfterWriting(int lingerMs)
{
    disconnect();
    if (m_phase != Phase::open) {
        abort();
        deleteLater();
        return;
    }
    m_phase = Phase::closing;
    QTimer::singleShot(lingerMs, this, [this]() {
        release();
        m_phase = Phase::closed;
        deleteLater();
    });
    m_readNotifier->setEnabled(true);
    flush();
}

void VrelLinkTlsSocket::abort()
{
    if (m_phase == Phase::closed || (m_phase == Phase::idle && m_fd < 0))
        return;
    const bool wasUp = m_wasConnected;
    release();
    m_phase = Phase::closed;
    if (wasUp && !m_endPending) {
        m_endPending = true;
        m_error = QAbstractSocket::UnknownSocketError;
        m_errorString.clear();
        scheduleSignals();
    }
}

bool VrelLinkTlsSocket::isConnected() const
{
    return m_wasConnected && m_phase != Phase::closed && m_phase != Phase::connecting;
}

QHostAddress VrelLinkTlsSocket::localAddress() const
{
    if (m_fd < 0)
        return {};
    sockaddr_storage storage {};
    socklen_t length = sizeof storage;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return {};
    return QHostAddress(reinterpret_cast<const sockaddr*>(&storage));
}

void VrelLinkTlsSocket::fail(QAbstractSocket::SocketError error, const QString& text)
{
    if (m_phase == Phase::closed)
        return;
    if (m_phase == Phase::closing) {
        release();
        m_phase = Phase::closed;
        deleteLater();
        return;
    }
    release();
    m_phase = Phase::closed;
    m_error = error;
    m_errorString = text;
    m_endPending = true;
    m_endIsError = true;
    scheduleSignals();
}

void VrelLinkTlsSocket::scheduleSignals()
{
    if (m_signalsScheduled)
        return;
    m_signalsScheduled = true;
    // Never from inside a call of the socket's user: what the signals start
    // may end or delete this connection.
    QMetaObject::invokeMethod(
        this,
        [this]() {
            m_signalsScheduled = false;
            // Any slot may delete this socket: nothing of it is touched after
            // a signal unless it is still there.
            const QPointer<VrelLinkTlsSocket> alive(this);
            if (m_sent != m_sentReported) {
                const qint64 count = m_sent - m_sentReported;
                m_sentReported = m_sent;
                emit bytesWritten(count);
                if (!alive)
                    return;
            }
            if (std::exchange(m_readyReadPending, false) && m_phase == Phase::open) {
                emit readyRead();
                if (!alive)
                    return;
            }
            if (m_endPending && !m_endReported) {
                m_endReported = true;
                if (m_endIsError) {
                    emit errorOccurred(m_error);
                    if (!alive)
                        return;
                }
                emit disconnected();
            }
        },
        Qt::QueuedConnection);
}

} // namespace kavro
