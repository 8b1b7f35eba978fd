#include "accountservice/AccountServiceServer.h"

#include <QtCore/QTimer>
#include <QtNetwork/QSslServer>
#include <QtNetwork/QSslSocket>

#include <stdexcept>

namespace kavro::accountservice {

namespace {

QString key(const QByteArray& method, const QString& path)
{
    return QString::fromLatin1(method) + QLatin1Char(' ') + path;
}

// A client that sends nothing for this long is dropped, and so is one whose
// TLS handshake has not finished by then. Handshakes are made one after
// another on this one thread, so a burst of clients queues behind them: Qt's
// own handshake limit (5 s) would drop the queued ones half-made, the work
// spent on them lost, and a burst larger than five seconds of handshakes would
// see every connection fail rather than merely wait.
constexpr int kIdleTimeoutMs = 30'000;

} // namespace

AccountServiceServer::AccountServiceServer(AccountServiceEngine& engine, const QSslConfiguration& tls,
                                           const QHostAddress& address, quint16 port, QObject* parent)
    : QObject(parent)
    , m_engine(engine)
    , m_server(std::make_unique<QSslServer>())
    , m_address(address)
{
    m_server->setSslConfiguration(tls);
    m_server->setHandshakeTimeout(kIdleTimeoutMs);
    connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this, &AccountServiceServer::onPendingConnection);
    if (!m_server->listen(address, port))
        throw std::runtime_error("account service: cannot listen on " + address.toString().toStdString() + ": "
                                 + m_server->errorString().toStdString());
    m_port = m_server->serverPort();
}

AccountServiceServer::~AccountServiceServer()
{
    stop();
}

void AccountServiceServer::stop()
{
    m_server->close();
    m_buffers.clear();
    m_held.clear();
    for (QTcpSocket* socket : findChildren<QTcpSocket*>()) {
        socket->abort();
        socket->deleteLater();
    }
}

void AccountServiceServer::setReply(const QByteArray& method, const QString& path, Reply reply)
{
    m_scripted.insert(key(method, path), std::move(reply));
}

void AccountServiceServer::enqueueReply(const QByteArray& method, const QString& path, Reply reply)
{
    m_queued[key(method, path)].append(std::move(reply));
}

void AccountServiceServer::clearReplies()
{
    m_scripted.clear();
    m_queued.clear();
}

void AccountServiceServer::releaseHeld()
{
    const auto held = std::exchange(m_held, {});
    for (const auto& [socket, reply] : held) {
        if (socket)
            answer(socket, reply);
    }
}

int AccountServiceServer::openConnections() const
{
    int open = 0;
    for (const QTcpSocket* socket : findChildren<QTcpSocket*>())
        open += socket->state() != QAbstractSocket::UnconnectedState;
    return open;
}

void AccountServiceServer::onPendingConnection()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        m_buffers.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
        // Restarted by every arrival: a slow client that keeps sending is
        // not cut off in the middle of its request.
        auto* idle = new QTimer(socket);
        idle->setObjectName(QStringLiteral("idle"));
        idle->setSingleShot(true);
        idle->setInterval(kIdleTimeoutMs);
        connect(idle, &QTimer::timeout, this, [this, socket] {
            if (m_buffers.remove(socket))
                socket->abort();
        });
        idle->start();
        if (socket->bytesAvailable() > 0)
            onReadyRead(socket);
    }
}

void AccountServiceServer::onReadyRead(QTcpSocket* socket)
{
    if (!m_buffers.contains(socket))
        return;
    if (auto* idle = socket->findChild<QTimer*>(QStringLiteral("idle"), Qt::FindDirectChildrenOnly))
        idle->start();
    QByteArray& buffer = m_buffers[socket];
    buffer += socket->readAll();
    ParsedRequest parsed = parseRequest(buffer);
    switch (parsed.state) {
    case ParsedRequest::State::incomplete:
        return;
    case ParsedRequest::State::invalid:
        m_buffers.remove(socket);
        answer(socket, Reply::error(parsed.errorStatus, parsed.errorText));
        return;
    case ParsedRequest::State::complete:
        // One request per connection: the reply closes it.
        m_buffers.remove(socket);
        handle(socket, std::move(parsed.request));
        return;
    }
}

void AccountServiceServer::handle(QTcpSocket* socket, Request request)
{
    if (recordRequests)
        m_requests.append(request);
    if (onRequest)
        onRequest(request);

    const QString k = key(request.method, request.path);
    Reply reply;
    if (auto queued = m_queued.find(k); queued != m_queued.end() && !queued->isEmpty())
        reply = queued->takeFirst();
    else if (auto scripted = m_scripted.find(k); scripted != m_scripted.end())
        reply = *scripted;
    else {
        try {
            reply = m_engine.handle(request);
        } catch (const std::exception& error) {
            qWarning("account service: %s", error.what());
            reply = Reply::error(500, QStringLiteral("The account service failed."));
        }
    }

    if (reply.hold) {
        reply.hold = false;
        m_held.append({QPointer<QTcpSocket>(socket), reply});
        return;
    }
    if (reply.delayMs > 0) {
        const int delay = std::exchange(reply.delayMs, 0);
        QPointer<QTcpSocket> guarded(socket);
        QTimer::singleShot(delay, this, [this, guarded, reply] {
            if (guarded)
                answer(guarded, reply);
        });
        return;
    }
    answer(socket, reply);
}

void AccountServiceServer::answer(QTcpSocket* socket, const Reply& reply)
{
    if (reply.dropConnection) {
        socket->abort();
        return;
    }
    QByteArray head = reply.head();
    if (reply.headBytesBeforeDrop)
        head.truncate(*reply.headBytesBeforeDrop);
    socket->write(head);
    if (!reply.headBytesBeforeDrop)
        socket->write(reply.bodyBytesBeforeDrop ? reply.body.left(*reply.bodyBytesBeforeDrop) : reply.body);
    // A graceful close: what was written still arrives, then the end.
    socket->disconnectFromHost();
}

} // namespace kavro::accountservice
