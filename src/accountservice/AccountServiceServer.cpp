#include "accountservice/AccountServiceServer.h"

#include "base/AcceptPause.h"
#include "base/ConnectionAdmission.h"
#include "base/ConnectionSource.h"

#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QSslSocket>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kavro::accountservice {

namespace {

QString key(const QByteArray& method, const QString& path)
{
    return QString::fromLatin1(method) + QLatin1Char(' ') + path;
}

} // namespace

AccountServiceServer::AccountServiceServer(AccountServiceEngine& engine, const QSslConfiguration& tls,
                                           const QHostAddress& address, quint16 port, ServerLimits limits,
                                           QObject* parent)
    : QObject(parent)
    , m_engine(engine)
    , m_server(std::make_unique<QTcpServer>())
    , m_tls(tls)
    , m_address(address)
    , m_limits(limits)
{
    // A flood from many clients at once fills a short accept queue between
    // two turns of the event loop, and the kernel then drops other clients'
    // connection requests, which retry only after a second or more. The
    // queue is as deep as the system allows: listen(2) cuts the request to
    // net.core.somaxconn.
    m_server->setListenBacklogSize(std::numeric_limits<int>::max());
    if (!m_server->listen(address, port))
        throw std::runtime_error("account service: cannot listen on " + address.toString().toStdString() + ": "
                                 + m_server->errorString().toStdString());
    m_port = m_server->serverPort();
    // The server takes connections from the listening socket itself, a few
    // each turn of the event loop. QTcpServer's own loop goes on accepting
    // for as long as the backlog holds connections, and clients that
    // reconnect the moment one of theirs is closed (every one past a bound
    // is) keep it from ever returning: no handshake, timer or request would
    // run meanwhile. (QSslServer would also keep connections in their
    // handshake out of sight, so they could not be counted against the cap.)
    m_server->pauseAccepting();
    m_listening = new QSocketNotifier(m_server->socketDescriptor(), QSocketNotifier::Read, this);
    connect(m_listening, &QSocketNotifier::activated, this, &AccountServiceServer::acceptWaiting);
    m_acceptPause = new AcceptPause(m_listening);
    m_clock.start();
}

AccountServiceServer::~AccountServiceServer()
{
    stop();
}

void AccountServiceServer::stop()
{
    m_acceptPause = nullptr;
    delete std::exchange(m_listening, nullptr);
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
    for (const QTcpSocket* socket : findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly))
        open += socket->state() != QAbstractSocket::UnconnectedState;
    return open;
}

void AccountServiceServer::acceptWaiting()
{
    // Those still waiting are taken on the next turn (the notifier fires
    // again while the backlog holds any), after the handshakes, timers and
    // requests that became ready meanwhile.
    std::optional<Places> places;
    int closed = 0;
    for (int taken = 0; taken < kAcceptedPerTurn && closed < kClosedPerTurn;) {
        if (!places)
            places = measurePlaces();
        if (!roomForANewcomer(*places)) {
            m_acceptPause->hold();
            return;
        }
        sockaddr_storage from {};
        socklen_t fromLength = sizeof from;
        const int fd = ::accept4(static_cast<int>(m_server->socketDescriptor()), reinterpret_cast<sockaddr*>(&from),
                                 &fromLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            m_acceptPause->failed(errno);
            return;
        }
        if (accept(fd, scopedAddress(reinterpret_cast<const sockaddr*>(&from)), places))
            ++taken;
        else
            ++closed;
    }
}

AccountServiceServer::Places AccountServiceServer::measurePlaces()
{
    Places measured;
    const qint64 now = m_clock.elapsed();
    for (QSslSocket* socket : findChildren<QSslSocket*>(Qt::FindDirectChildrenOnly)) {
        if (socket->state() == QAbstractSocket::UnconnectedState)
            continue;
        Accepted& accepted = m_accepted[socket];
        // A connection whose whole answer is in the kernel holds no place:
        // the kernel finishes it or drops it (Qt closes it at once).
        if (accepted.answering && socket->encryptedBytesToWrite() == 0 && socket->bytesToWrite() == 0)
            continue;
        Places::Place place {socket, {accepted.source, ConnectionStage::nothingReceived, 0, now - accepted.acceptedAtMs},
                             socket->isEncrypted(), false};
        ++measured.fromSource[accepted.source];
        measured.handshaking += !place.encrypted;
        if (accepted.answering) {
            // The client owes taking the answer, at a real client's pace:
            // one that does not read it (a small window that never opens)
            // gives way like one that never asked.
            place.mayGiveWay = true;
            HeldConnection& connection = place.connection;
            connection.stage = ConnectionStage::takingAnswer;
            const std::optional<ReceivedProgress> progress = receivedProgress(int(socket->socketDescriptor()));
            if (progress)
                accepted.pace.updateTakingAnswer(now, *progress, connection);
            else
                connection.sinceProgressMs = connection.heldMs;
            measured.places.push_back(std::move(place));
            continue;
        }
        // Those whose request has all arrived and are not yet answered are
        // the service's own work: they wait on nobody but it.
        const auto pending = m_buffers.constFind(socket);
        if (pending != m_buffers.constEnd()) {
            place.mayGiveWay = true;
            HeldConnection& connection = place.connection;
            const std::optional<ReceivedProgress> progress = receivedProgress(int(socket->socketDescriptor()));
            // A socket the kernel cannot tell about has gone without
            // advancing for as long as it was held.
            connection.sinceProgressMs = progress ? progress->sinceMs : connection.heldMs;
            // Its bytes wait in Qt's buffers to be taken, or this side's
            // answer waits there to be sent (Qt writes on a later turn of
            // the loop): the client is waiting on the service, not the
            // other way round.
            const bool serviceBehind =
                bytesWaiting(socket) || socket->encryptedBytesToWrite() > 0 || socket->bytesToWrite() > 0;
            if (serviceBehind)
                connection.sinceProgressMs = 0;
            // Whatever it trickles, a client keeps its place only while it
            // finishes the step it owes (its hello, its part of the
            // handshake, its request) at a real client's pace.
            if (progress)
                accepted.pace.update(now, *progress, connection, serviceBehind);
            if (place.encrypted)
                connection.stage = pending->bytes.isEmpty() ? ConnectionStage::handshakeDone
                                                            : ConnectionStage::requestArriving;
            else if (progress && progress->received)
                connection.stage = ConnectionStage::handshaking;
        }
        measured.places.push_back(std::move(place));
    }
    return measured;
}

bool AccountServiceServer::accept(int fd, const QHostAddress& peer, std::optional<Places>& places)
{
    if (peer.isNull()) {
        ::close(fd);
        return false;
    }
    const QString source = connectionSource(peer);

    // A client beyond its own bound only keeps its own connections waiting.
    if (places->fromSource.value(source) >= m_limits.perAddress) {
        ::close(fd);
        return false;
    }
    // Its ClientHello is usually here already: it is advancing.
    const std::optional<ReceivedProgress> progress = receivedProgress(fd);
    const bool handshakesFull = places->handshaking >= m_limits.handshaking;
    std::optional<std::size_t> givingWay;
    if (handshakesFull || int(places->places.size()) >= m_limits.connections) {
        // One that went silent, or fell behind its hello's pace, while it
        // waited in the backlog would give way to the next newcomer at
        // once: it costs an accept and a close, not a TLS set-up.
        if (progress && stoppedBeforeAccepting(*progress)) {
            ::close(fd);
            return false;
        }
        givingWay = placeToGiveWay(*places, source, handshakesFull);
        if (!givingWay) {
            ::close(fd);
            return false;
        }
    }

    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(fd)) {
        ::close(fd);
        delete socket;
        return true;
    }
    // Only now that the newcomer is set up: one that cannot be would have
    // cost a place for nothing.
    if (givingWay) {
        Places::Place& gone = places->places[*givingWay];
        drop(gone.socket);
        --places->fromSource[gone.connection.source];
        places->handshaking -= !gone.encrypted;
        places->places.erase(places->places.begin() + std::ptrdiff_t(*givingWay));
    }
    const bool received = progress && progress->received;
    places->places.push_back({socket,
                              {source, received ? ConnectionStage::handshaking : ConnectionStage::nothingReceived,
                               progress ? progress->sinceMs : 0, 0},
                              false, true});
    ++places->fromSource[source];
    ++places->handshaking;
    m_accepted.insert(socket, {source, m_clock.elapsed()});
    connect(socket, &QObject::destroyed, this, [this, socket] { m_accepted.remove(socket); });
    m_acceptPause->watch(socket);
    socket->setSslConfiguration(m_tls);
    m_buffers.insert(socket, {});
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        m_buffers.remove(socket);
        socket->deleteLater();
    });
    // A failed handshake, a reset: the connection is over.
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket] {
        m_buffers.remove(socket);
        socket->abort();
        socket->deleteLater();
    });
    // A connection that has not even begun its handshake costs its client
    // nothing to hold, so the handshake has a short limit of its own, and so
    // has the head of the request after it, whatever bytes arrive: one byte
    // now and then does not hold a place longer.
    // Handshakes are made one after another on this one thread: a burst of
    // clients queues behind them, and the cap on handshaking connections
    // keeps that queue shorter than the limit can take.
    auto* head = new QTimer(socket);
    head->setSingleShot(true);
    connect(head, &QTimer::timeout, this, [this, socket] { endUnlessHeadArrived(socket); });
    connect(socket, &QSslSocket::encrypted, this, [this, head] { head->start(m_limits.handshakeMs); });
    head->start(m_limits.handshakeMs);
    // The request's deadline covers the handshake and the whole request: a
    // client that trickles its bytes cannot hold a connection longer.
    auto* deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, [this, socket] {
        if (m_buffers.contains(socket))
            drop(socket);
    });
    deadline->start(m_limits.requestMs);
    socket->startServerEncryption();
    return true;
}

void AccountServiceServer::endUnlessHeadArrived(QSslSocket* socket)
{
    const auto pending = m_buffers.constFind(socket);
    if (pending == m_buffers.constEnd() || (socket->isEncrypted() && pending->screened))
        return;
    // Bytes that arrived and wait for this thread: read them first (the
    // request deadline still bounds a client that keeps them coming).
    if (bytesWaiting(socket)) {
        QTimer::singleShot(100, socket, [this, socket] { endUnlessHeadArrived(socket); });
        return;
    }
    drop(socket);
}

void AccountServiceServer::drop(QTcpSocket* socket)
{
    m_buffers.remove(socket);
    // Reset, not closed: an answer the client never took would otherwise
    // stay in the kernel behind its closed window until the kernel gives
    // up on it.
    const linger reset {1, 0};
    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    socket->abort();
    socket->deleteLater();
}

bool AccountServiceServer::roomForANewcomer(const Places& places) const
{
    const bool handshakesFull = places.handshaking >= m_limits.handshaking;
    if (!handshakesFull && int(places.places.size()) < m_limits.connections)
        return true;
    return placeToGiveWay(places, QString(), handshakesFull).has_value();
}

std::optional<std::size_t> AccountServiceServer::placeToGiveWay(const Places& places, const QString& source,
                                                                bool handshakingOnly)
{
    std::vector<std::size_t> indices;
    std::vector<HeldConnection> held;
    for (std::size_t i = 0; i < places.places.size(); ++i) {
        const Places::Place& place = places.places[i];
        if (!place.mayGiveWay || (handshakingOnly && place.encrypted))
            continue;
        indices.push_back(i);
        held.push_back(place.connection);
    }
    const std::optional<std::size_t> chosen = ConnectionAdmission::givingWay(held, source);
    return chosen ? std::optional<std::size_t>(indices[*chosen]) : std::nullopt;
}

bool AccountServiceServer::bytesWaiting(QSslSocket* socket)
{
    int queued = 0;
    return socket->bytesAvailable() > 0 || socket->encryptedBytesAvailable() > 0
        || (::ioctl(static_cast<int>(socket->socketDescriptor()), FIONREAD, &queued) == 0 && queued > 0);
}

void AccountServiceServer::onReadyRead(QTcpSocket* socket)
{
    const auto found = m_buffers.find(socket);
    if (found == m_buffers.end())
        return;
    Pending& pending = *found;
    pending.bytes += socket->readAll();
    ParsedRequest parsed = parseRequest(pending.bytes);
    if (parsed.headComplete && !pending.screened) {
        // The head is enough to refuse a request nobody may make, before
        // its body is held in memory.
        pending.screened = true;
        if (!isScripted(parsed.request)) {
            if (std::optional<Reply> refusal = m_engine.screen(parsed.request, parsed.bodyLength)) {
                m_buffers.remove(socket);
                answer(socket, *refusal);
                return;
            }
        }
    }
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
        parsed.request.peer = socket->peerAddress();
        handle(socket, std::move(parsed.request));
        return;
    }
}

bool AccountServiceServer::isScripted(const Request& request) const
{
    const QString k = key(request.method, request.path);
    return !m_queued.value(k).isEmpty() || m_scripted.contains(k);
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
    // From here the client owes taking the answer: it keeps its place
    // while it does at a real client's pace (measurePlaces), and once the
    // whole answer is in the kernel it holds none.
    const auto accepted = m_accepted.find(socket);
    if (accepted != m_accepted.end()) {
        accepted->answering = true;
        if (const std::optional<ReceivedProgress> reading = receivedProgress(int(socket->socketDescriptor())))
            accepted->pace.beginAnswer(m_clock.elapsed(), *reading);
    }
    // A graceful close: what was written still arrives, then the end. The
    // reply's deadline bounds even a client that keeps the pace.
    QPointer<QTcpSocket> guarded(socket);
    QTimer::singleShot(m_limits.replyMs, socket, [this, guarded] {
        if (guarded)
            drop(guarded);
    });
    socket->disconnectFromHost();
}

} // namespace kavro::accountservice
