// The engine's listener and what it admits: connections are accepted a few
// at a time, and a connection still in TLS holds one of the places for
// inbound connections, kept by advancing in its handshake
// (base/ConnectionAdmission.h).

#include "link/VrelLinkEngine.h"
#include "link/VrelLinkTlsSocket.h"

#include "base/AcceptPause.h"
#include "base/Clock.h"
#include "base/ConnectionAdmission.h"
#include "base/ConnectionSource.h"
#include "link/VrelLinkEngineInternal.h"

#include <QtCore/QHash>
#include <QtCore/QSocketNotifier>
#include <QtNetwork/QTcpServer>

#include <chrono>
#include <limits>

#include <sys/socket.h>

namespace kavro {

using linkengine::text;

namespace {

// Accepts inbound connections and hands their descriptors to the engine,
// which makes the TLS socket itself.
class LinkListener final : public QTcpServer {
public:
    // `mayAccept` tells whether a newcomer would be taken in now; while it
    // would not, newcomers wait in the backlog.
    LinkListener(std::function<void(qintptr)> accept, std::function<bool()> mayAccept)
        : m_accept(std::move(accept))
        , m_mayAccept(std::move(mayAccept))
    {
    }

    // Once listening, takes connections from the socket itself, a few each
    // turn of the event loop. QTcpServer's own loop accepts for as long as
    // the backlog holds connections, and a flood that reopens every
    // connection the engine drops to make room kept it from returning for
    // long: handshakes, the watchdog and the ends of sessions waited.
    void acceptInTurns()
    {
        pauseAccepting();
        auto* waiting = new QSocketNotifier(socketDescriptor(), QSocketNotifier::Read, this);
        m_pause = new AcceptPause(waiting);
        connect(waiting, &QSocketNotifier::activated, this, [this] {
            // Those still waiting are taken on the next turn.
            for (int taken = 0; taken < kAcceptedPerTurn; ++taken) {
                // Every place busy with a connection that is advancing:
                // accepting one more would only close it again, or push
                // out a peer mid-handshake.
                if (!m_mayAccept()) {
                    m_pause->hold();
                    return;
                }
                const int fd = ::accept4(int(socketDescriptor()), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) {
                    // Out of descriptors, accepting waits for one of ours
                    // to close (or a short delay) instead of spinning.
                    m_pause->failed(errno);
                    return;
                }
                m_accept(fd);
            }
        });
    }

    // `connection` was made from a descriptor this listener accepted.
    void watch(QObject* connection)
    {
        if (m_pause)
            m_pause->watch(connection);
    }

protected:
    void incomingConnection(qintptr descriptor) override { m_accept(descriptor); }

private:
    static constexpr int kAcceptedPerTurn = 8;
    std::function<void(qintptr)> m_accept;
    std::function<bool()> m_mayAccept;
    AcceptPause* m_pause = nullptr;
};

} // namespace

bool VrelLinkEngine::listen()
{
    auto listener = std::make_unique<LinkListener>([this](qintptr descriptor) { acceptInbound(descriptor); },
                                                   [this] { return hasRoomForInbound(); });
    // While every place is busy advancing, newcomers wait in the backlog:
    // a short one would make the kernel drop a peer's connection request,
    // sent again only after a second or more, behind a flood's.
    listener->setListenBacklogSize(std::numeric_limits<int>::max());
    if (!listener->listen(m_options.listenAddress, 0))
        return false;
    listener->acceptInTurns();
    m_listener = std::move(listener);
    return true;
}

void VrelLinkEngine::acceptInbound(qintptr descriptor)
{
    sockaddr_storage peer {};
    socklen_t peerLength = sizeof peer;
    const QString source = ::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0
        ? connectionSource(reinterpret_cast<const sockaddr*>(&peer), peerLength)
        : QString();
    auto* socket = new VrelLinkTlsSocket();
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    static_cast<LinkListener*>(m_listener.get())->watch(socket);
    if (!m_isRunning || slotCount() >= maximumSessions) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    socket->setLiveness(livenessIdleSeconds, livenessIntervalSeconds, livenessProbes, livenessTimeoutMs);
    // Room is made only now that the newcomer is set up.
    if (!makeRoomForInbound(source)) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    SessionPtr session = makeSession(socket, false, std::nullopt);
    session->source = source;
    installSession(session);
    socket->startServerEncryption();
}

std::vector<VrelLinkEngine::InboundPlace> VrelLinkEngine::pendingInbound(const QString* onlyOf)
{
    std::vector<InboundPlace> places;
    const double now = m_clock.uptime();
    // A step is timed against the kernel's readings, which run in real time:
    // on the monotonic clock, not the engine's (a test's manual clock stands
    // still while bytes arrive).
    const std::int64_t nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    for (const auto& [token, session] : m_sessions) {
        if (session->ready || session->outbound || (onlyOf && session->source != *onlyOf))
            continue;
        HeldConnection connection {session->source, ConnectionStage::nothingReceived, 0,
                                   std::int64_t((now - session->createdAt) * 1000)};
        const std::optional<ReceivedProgress> progress =
            session->socket ? receivedProgress(session->socket->socketDescriptor()) : std::nullopt;
        connection.sinceProgressMs = progress ? progress->sinceMs : connection.heldMs;
        // A place is held only until TLS ends, so the steps a client owes
        // here are its ClientHello, from the connection's set-up, and its
        // part of the handshake, from this side's flight (the link's own
        // handshake follows in a session slot). Bytes keep the place only
        // while they finish the step at a real client's pace: one trickled a
        // little more often than the grace has stopped as surely as silence.
        if (progress)
            session->inboundPace.update(nowMs, *progress, connection, session->socket->holdsUnsentBytes());
        if (session->socket && session->socket->isEncrypted())
            connection.stage =
                session->receivedHello ? ConnectionStage::requestArriving : ConnectionStage::handshakeDone;
        else if (progress && progress->received)
            connection.stage = ConnectionStage::handshaking;
        places.push_back({session, connection});
    }
    return places;
}

std::optional<std::size_t> VrelLinkEngine::givingWayOf(const std::vector<InboundPlace>& places,
                                                       const QString& source)
{
    std::vector<HeldConnection> held;
    held.reserve(places.size());
    for (const InboundPlace& place : places)
        held.push_back(place.connection);
    return ConnectionAdmission::givingWay(held, source);
}

bool VrelLinkEngine::hasRoomForInbound()
{
    if (!m_isRunning)
        return true;
    const std::vector<InboundPlace> places = pendingInbound(nullptr);
    return int(places.size()) < maximumPendingConnections || givingWayOf(places, QString()).has_value();
}

bool VrelLinkEngine::makeRoomForInbound(const QString& source)
{
    QHash<QString, int> perSource;
    int pending = 0;
    for (const auto& [token, session] : m_sessions) {
        if (!session->ready && !session->outbound) {
            ++perSource[session->source];
            ++pending;
        }
    }
    const bool sourceFull = perSource.value(source) >= maximumPendingPerSource;
    if (!sourceFull && pending < maximumPendingConnections)
        return true;
    // Among the newcomer's own when its source is full, else among all: the
    // one that has gone longest without advancing, first of the source
    // holding the most (base/ConnectionAdmission.h). A peer whose handshake
    // is under way keeps its place while a flood from elsewhere churns,
    // however many addresses it has.
    const std::vector<InboundPlace> places = pendingInbound(sourceFull ? &source : nullptr);
    const std::optional<std::size_t> chosen = givingWayOf(places, source);
    if (!chosen)
        return false;
    disconnectSession(places[*chosen].session, text("Disconnected"));
    return true;
}

} // namespace kavro
