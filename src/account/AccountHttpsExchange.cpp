/*
 * Sends one HTTPS request over its own QSslSocket and reads the reply with an HttpResponseParser,
 * giving the result back through a coroutine. send validates and serializes the request with
 * requestBytes, creates an exchange, starts the TLS connection and awaits done. onEncrypted writes
 * the bytes, onReadyRead feeds the parser, and socket errors, the close and the idle timer each
 * lead to fail, which records the outcome, stops the timer, aborts the socket and emits done.
 * m_finished guards every handler so only the first outcome counts. The idle timer restarts on
 * connect, on encryption, on each confirmed write and on each read, so the time-out measures time
 * without progress.
 */
#include "account/AccountHttpsExchange.h"

#include "account/VrelV2AccountRecords.h"

#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QSslSocket>
#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace kavro {

namespace {

// A token character in the HTTP grammar: ASCII letters, digits and the listed punctuation. It is
// used for the method and for header names.
bool isTokenCharacter(char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(QByteArrayView text)
{
    // An empty text is not a token, so an empty method or header name is refused.
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), isTokenCharacter);
}

// Visible ASCII only: no space, no control character, nothing above 0x7E.
bool isVisibleAscii(QByteArrayView text)
{
    // Bytes 0x80 and above are refused whether char is signed (they read as negative, below 0x20)
    // or unsigned (they are not below 0x7F).
    return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// The QNetworkReply::NetworkError value of a socket failure, so callers see
// the same codes whichever layer reached the service.
int networkErrorCode(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError:
        return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError:
        return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError:
        return QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return QNetworkReply::SslHandshakeFailedError;
    case QAbstractSocket::ProxyConnectionRefusedError:
        return QNetworkReply::ProxyConnectionRefusedError;
    case QAbstractSocket::ProxyConnectionClosedError:
        return QNetworkReply::ProxyConnectionClosedError;
    case QAbstractSocket::ProxyNotFoundError:
        return QNetworkReply::ProxyNotFoundError;
    case QAbstractSocket::ProxyConnectionTimeoutError:
        return QNetworkReply::ProxyTimeoutError;
    case QAbstractSocket::ProxyAuthenticationRequiredError:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case QAbstractSocket::TemporaryError:
        return QNetworkReply::TemporaryNetworkFailureError;
    default:
        // Any socket error not listed maps to UnknownNetworkError.
        return QNetworkReply::UnknownNetworkError;
    }
}

// Deletes the exchange from the event loop: it finishes inside a handler of
// its own socket, which must not be destroyed under it.
struct LaterDeleter {
    void operator()(QObject* object) const { object->deleteLater(); }
};

} // namespace

bool AccountHttpsExchange::isSafeHeaderValue(QByteArrayView value)
{
    // Bytes 0x80 and above pass here. The cast to unsigned char keeps them from reading as
    // negative and being refused.
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

std::optional<QByteArray> AccountHttpsExchange::requestBytes(const Request& request)
{
    const QUrl& url = request.url;
    // Only a valid https address with a token method is written. Anything else yields no value,
    // and send turns that into an error before connecting.
    if (!url.isValid() || url.scheme() != QLatin1String("https") || !isToken(request.method))
        return std::nullopt;
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    // Checked after assembly: the target and host must be visible ASCII and the target must start
    // with '/'. This rules out CR, LF or spaces that could split the request line.
    if (host.isEmpty() || !isVisibleAscii(target) || !target.startsWith('/') || !isVisibleAscii(host))
        return std::nullopt;
    // A host holding ':' is an IPv6 literal and needs brackets in the Host field, e.g. ::1 becomes
    // [::1].
    if (host.contains(':'))
        host = '[' + host + ']';
    // The default port is left out of Host; e.g. port 8443 gives "Host: example.org:8443".
    const int port = url.port(443);
    if (port != 443)
        host += ':' + QByteArray::number(port);

    QByteArray bytes = request.method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& [name, value] : request.headers) {
        // A bad name or value refuses the whole request rather than dropping that field.
        if (!isToken(name) || !isSafeHeaderValue(value))
            return std::nullopt;
        bytes += name + ": " + value + "\r\n";
    }
    // A body that is present, even an empty one, gets a length (e.g. "Content-Length: 0"). Without
    // a body no length is sent.
    if (request.body)
        bytes += "Content-Length: " + QByteArray::number(request.body->size()) + "\r\n";
    // Connection: close keeps the connection to this one request, which is what lets the parser
    // take the end of the connection as the end of a reply without a length.
    bytes += "Connection: close\r\n\r\n";
    if (request.body)
        bytes += *request.body;
    return bytes;
}

QCoro::Task<AccountHttpsExchange::Response> AccountHttpsExchange::send(Request request)
{
    std::optional<QByteArray> bytes = requestBytes(request);
    if (!bytes)
        throw VrelV2AccountError::server(QString::fromLatin1(AccountText::requestFailed));
    // The exchange lives until send returns. LaterDeleter defers its deletion because fail emits
    // done from within a handler of the socket the exchange owns.
    const std::unique_ptr<AccountHttpsExchange, LaterDeleter> exchange(
        new AccountHttpsExchange(std::move(request), std::move(*bytes)));
    exchange->start();
    // If the exchange already finished during start, done was emitted before anything listened, so
    // waiting for it again would never resume.
    if (!exchange->m_finished)
        co_await qCoro(exchange.get(), &AccountHttpsExchange::done);
    // A null m_failure means success, because succeed passes nullptr to fail.
    if (exchange->m_failure)
        std::rethrow_exception(exchange->m_failure);
    co_return std::move(exchange->m_response);
}

AccountHttpsExchange::AccountHttpsExchange(Request request, QByteArray bytes)
    : m_request(std::move(request))
    , m_bytes(std::move(bytes))
    , m_parser(m_request.replyLimit)
{
    m_idle.setSingleShot(true);
    // Converts the time-out in seconds to milliseconds, clamped to 1 ms to 24 h so it fits
    // QTimer's int. E.g. 60.0 gives 60000, and 0 or a negative value gives 1.
    m_idle.setInterval(static_cast<int>(std::clamp(std::llround(m_request.timeout * 1000.0), 1LL, 24LL * 3600 * 1000)));
    connect(&m_idle, &QTimer::timeout, this, &AccountHttpsExchange::onTimeout);
}

void AccountHttpsExchange::start()
{
    // Parented to the exchange, so the socket is deleted with it.
    m_socket = new QSslSocket(this);
    if (m_request.sslConfiguration)
        m_socket->setSslConfiguration(*m_request.sslConfiguration);
    connect(m_socket, &QSslSocket::encrypted, this, &AccountHttpsExchange::onEncrypted);
    connect(m_socket, &QSslSocket::readyRead, this, &AccountHttpsExchange::onReadyRead);
    connect(m_socket, &QSslSocket::errorOccurred, this, &AccountHttpsExchange::onSocketError);
    connect(m_socket, &QSslSocket::disconnected, this, &AccountHttpsExchange::onDisconnected);
    // Connecting and each batch of encrypted bytes written count as progress and restart the idle
    // timer.
    connect(m_socket, &QSslSocket::connected, &m_idle, qOverload<>(&QTimer::start));
    connect(m_socket, &QSslSocket::encryptedBytesWritten, &m_idle, qOverload<>(&QTimer::start));
    // Started here so the time-out also covers name lookup and the TCP connect, before any socket
    // signal arrives.
    m_idle.start();
    // The peer's name is checked against the address's host, as given.
    m_socket->connectToHostEncrypted(m_request.url.host(), static_cast<quint16>(m_request.url.port(443)));
}

void AccountHttpsExchange::onEncrypted()
{
    if (m_finished)
        return;
    // A completed handshake counts as progress.
    m_idle.start();
    // The one and only time the request is written.
    m_socket->write(std::exchange(m_bytes, {}));
}

void AccountHttpsExchange::onReadyRead()
{
    if (m_finished)
        return;
    m_idle.start();
    // Everything buffered goes to the parser. Once it reports a final outcome the exchange ends,
    // and later data is dropped by the m_finished check.
    switch (m_parser.feed(m_socket->readAll())) {
    case HttpResponseParser::Outcome::incomplete:
        return;
    case HttpResponseParser::Outcome::complete:
        succeed();
        return;
    case HttpResponseParser::Outcome::oversize:
    case HttpResponseParser::Outcome::malformed:
        // A reply that is too long or unreadable fails as an invalid response, not as a transport
        // failure.
        fail(std::make_exception_ptr(VrelV2AccountError::invalidResponse()));
        return;
    }
}

void AccountHttpsExchange::onSocketError(QAbstractSocket::SocketError error)
{
    if (m_finished)
        return;
    // A peer closing the connection is not an error by itself. A reply delimited by the close may
    // be complete, so it goes through connectionEnded.
    if (error == QAbstractSocket::RemoteHostClosedError) {
        connectionEnded();
        return;
    }
    // Other socket errors are reported with the matching QNetworkReply code and the socket's own
    // message.
    failTransport(networkErrorCode(error), m_socket->errorString());
}

void AccountHttpsExchange::onDisconnected()
{
    // One close can arrive both here and through RemoteHostClosedError. connectionEnded's
    // m_finished check makes the second call do nothing.
    connectionEnded();
}

void AccountHttpsExchange::connectionEnded()
{
    if (m_finished)
        return;
    // What arrived with the close still counts.
    if (m_socket->bytesAvailable() > 0)
        onReadyRead();
    if (m_finished)
        return;
    // finish completes only a body that runs to the close. A sized or chunked body that is still
    // short stays incomplete and is reported as a connection that closed early.
    switch (m_parser.finish()) {
    case HttpResponseParser::Outcome::complete:
        succeed();
        return;
    case HttpResponseParser::Outcome::oversize:
    case HttpResponseParser::Outcome::malformed:
        fail(std::make_exception_ptr(VrelV2AccountError::invalidResponse()));
        return;
    case HttpResponseParser::Outcome::incomplete:
        failTransport(QNetworkReply::RemoteHostClosedError,
                      QStringLiteral("The connection to the account service closed before its reply was complete."));
        return;
    }
}

void AccountHttpsExchange::onTimeout()
{
    if (m_finished)
        return;
    failTransport(QNetworkReply::TimeoutError, QStringLiteral("The account service did not answer in time."));
}

void AccountHttpsExchange::succeed()
{
    m_response = Response { m_parser.status(), m_parser.body() };
    // Success goes through fail with no exception, so both outcomes share one teardown.
    fail(nullptr);
}

void AccountHttpsExchange::failTransport(int code, const QString& message)
{
    fail(std::make_exception_ptr(VrelV2AccountTransportError(code, message)));
}

void AccountHttpsExchange::fail(std::exception_ptr failure)
{
    // Set before abort, because abort's own signals may re-enter the handlers; they then return at
    // once.
    m_finished = true;
    m_failure = std::move(failure);
    m_idle.stop();
    // The connection ends with the exchange; nothing more is read or sent.
    m_socket->abort();
    emit done();
}

} // namespace kavro
