/*
 * Serves scripted HTTP answers on a loopback TCP port from the Qt event loop. Each connection gets
 * its own head buffer; once a complete request head up to the blank line has arrived, it is
 * recorded, checked against the required header set if one was given, and answered with the raw
 * bytes scripted for its path, or with 400 or 404. Request bodies are never read, and answers are
 * looked up at request time, so they must be set before the client asks.
 */
#include "testing/HttpFixtureServer.h"

#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

namespace kavro::testing {

HttpFixtureServer::HttpFixtureServer(QObject* parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &HttpFixtureServer::onNewConnection);
}

HttpFixtureServer::~HttpFixtureServer() = default;

bool HttpFixtureServer::listen(const QHostAddress& address)
{
    // Port 0 lets the system choose a free port; port() and url() read the chosen one back after a
    // successful listen.
    return m_server->listen(address, 0);
}

QHostAddress HttpFixtureServer::address() const
{
    return m_server->serverAddress();
}

quint16 HttpFixtureServer::port() const
{
    return m_server->serverPort();
}

QString HttpFixtureServer::url(const QString& path) const
{
    return QStringLiteral("http://%1:%2%3").arg(address().toString()).arg(port()).arg(path);
}

void HttpFixtureServer::setAnswer(const QByteArray& path, Answer answer)
{
    m_answers.insert(path, std::move(answer));
}

void HttpFixtureServer::requireExactHeaders(QHash<QByteArray, QByteArray> headers)
{
    m_requiredHeaders = std::move(headers);
}

std::optional<QHash<QByteArray, QByteArray>> HttpFixtureServer::headersOf(const QByteArray& request)
{
    QHash<QByteArray, QByteArray> headers;
    const QList<QByteArray> lines = request.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (line.endsWith('\r'))
            line.chop(1);
        const qsizetype colon = line.indexOf(':');
        // A line with no colon, or with an empty name before it, makes the whole head invalid.
        if (colon <= 0)
            return std::nullopt;
        const QByteArray name = line.left(colon).toLower();
        // A name repeated in any letter case rejects the head rather than merging, so a duplicate
        // cannot slip past the exact comparison.
        if (headers.contains(name))
            return std::nullopt;
        headers.insert(name, line.mid(colon + 1).trimmed());
    }
    return headers;
}

QByteArray HttpFixtureServer::ok(const QByteArray& body, const QByteArray& contentType)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\nConnection: close\r\n\r\n" + body;
}

QByteArray HttpFixtureServer::chunked(const QByteArray& body, int pieces)
{
    QByteArray raw = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // The step is size divided by pieces, rounded up: 10 bytes in 3 pieces give chunks of 4, 4 and
    // 2. A `pieces` of 0 or less counts as 1, and an empty body yields only the closing zero
    // chunk.
    const qsizetype step = std::max<qsizetype>(1, (body.size() + pieces - 1) / std::max(1, pieces));
    for (qsizetype offset = 0; offset < body.size(); offset += step) {
        const QByteArray piece = body.mid(offset, step);
        // Each chunk's size is written in hexadecimal, as chunked coding requires.
        raw += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    }
    return raw + "0\r\n\r\n";
}

void HttpFixtureServer::onNewConnection()
{
    // Drains every pending connection, since one signal may stand for several.
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        // Parented to the server, so a socket still open goes with it.
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Drops the socket's buffer entry once the socket is gone, so m_buffers holds no dead
        // keys.
        connect(socket, &QObject::destroyed, this, [this, socket] { m_buffers.remove(socket); });
    }
}

void HttpFixtureServer::onReadyRead(QTcpSocket* socket)
{
    QByteArray& buffer = m_buffers[socket];
    buffer += socket->readAll();
    // Waits for more data until the head's closing blank line has arrived.
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    const QByteArray head = buffer.left(end);
    // Cleared so the next request on the connection starts fresh; any bytes that followed the
    // blank line in this read are lost.
    buffer.clear();
    m_requests.append(head);
    const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
    // The path is the second token: "GET /a?x=1 HTTP/1.1" gives "/a?x=1", query included, so
    // answers must be keyed with it. A malformed request line gives an empty path.
    const QByteArray path = requestLine.size() >= 2 ? requestLine[1] : QByteArray();
    // An invalid head makes headersOf return nothing, which never equals the required set, so it
    // is refused as well.
    if (m_requiredHeaders && headersOf(head) != m_requiredHeaders) {
        ++m_refused;
        socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        return;
    }
    const auto found = m_answers.constFind(path);
    if (found == m_answers.cend()) {
        socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        return;
    }
    socket->write(found->raw);
    // With keepOpen the socket stays open after the bytes, so the client waits for a body that
    // never ends.
    if (!found->keepOpen)
        socket->disconnectFromHost();
}

} // namespace kavro::testing
