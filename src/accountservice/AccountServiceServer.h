#pragma once

#include "accountservice/AccountServiceEngine.h"
#include "accountservice/AccountServiceHttp.h"
#include "base/ConnectionAdmission.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslSocket>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QSocketNotifier;
class QTcpServer;
class QTcpSocket;

namespace kavro {
class AcceptPause;
}

namespace kavro::accountservice {

// How many connections the server keeps, and for how long. Places are held
// by progress (base/ConnectionAdmission.h): when they are full, a newcomer
// takes the place of the connection that has gone longest without
// advancing, first of the source holding the most, and is refused only when
// every held connection is a real client advancing. One client (one source)
// reaches its own bound long before the service's, and every state of a
// connection has a deadline, so clients that open connections and never go
// on, or go on a byte at a time, cannot keep others out.
struct ServerLimits {
    // Connections open at once, whatever their state. Cheap to hold while
    // they say nothing (a descriptor and a socket object; a TLS session once
    // the handshake is done, some 40 KiB each), and each may hold a body of
    // at most its route's limit (16 KiB before a session is shown), so many
    // places bound little memory while a flood needs many addresses to fill
    // them.
    int connections = 256;
    // Connections still in their TLS handshake, among those: a newcomer past
    // it takes the place of one of them (as above) or waits. A half-made
    // session costs little more than a made one, and a place a flood holds
    // by a hello alone frees only once it has been silent for the grace: a
    // smaller bound here would let a quarter as many flooders keep real
    // clients waiting as long. It may be set lower to bound memory.
    int handshaking = 256;
    // Connections open at once from one source (an IPv4 address, an IPv6
    // /64: base/ConnectionSource.h); a newcomer beyond it is closed as soon
    // as it is accepted.
    int perAddress = 16;
    // From accepting a connection to its handshake done, and again from
    // there to the whole head of its request, whatever bytes arrive
    // meanwhile: a client that has not begun, or trickles, costs nothing to
    // hold, so holding is kept short.
    int handshakeMs = 5'000;
    // From accepting a connection to having its whole request.
    int requestMs = 30'000;
    // From the reply being written to the client having taken all of it.
    int replyMs = 30'000;
};

// The account service's HTTPS server: one request per connection, answered
// by the engine, closed after the reply. Connections are bounded by
// ServerLimits, and a request's head is screened by the
// engine (path, method, session, body length) before its body is read. Tests script any endpoint's reply
// (status, body, missing length, delay, held until released, dropped
// connection) and inspect every request received.
//
// Runs on the thread that created it, driven by its event loop.
class AccountServiceServer : public QObject {
    Q_OBJECT
public:
    // Listens on `address`:`port` (0: chosen by the system) with `tls`.
    // Throws std::runtime_error when it cannot listen.
    AccountServiceServer(AccountServiceEngine& engine, const QSslConfiguration& tls, const QHostAddress& address,
                         quint16 port, ServerLimits limits = {}, QObject* parent = nullptr);
    ~AccountServiceServer() override;

    quint16 port() const { return m_port; }
    QHostAddress address() const { return m_address; }
    // Stops listening and drops every open connection.
    void stop();

    // ---- scripted replies -----------------------------------------------------------
    // Every following request of (method, path) gets `reply`.
    void setReply(const QByteArray& method, const QString& path, Reply reply);
    // Only the next request of (method, path) gets `reply` (before setReply's).
    void enqueueReply(const QByteArray& method, const QString& path, Reply reply);
    void clearReplies();
    int heldCount() const { return static_cast<int>(m_held.size()); }
    void releaseHeld();
    // Called when a request has arrived, before it is answered.
    std::function<void(const Request&)> onRequest;
    // Keep every request received (tests).
    bool recordRequests = false;
    QList<Request> requests() const { return m_requests; }
    void clearRequests() { m_requests.clear(); }
    int openConnections() const;

    // Connections accepted in one turn of the event loop at most: enough
    // that a turn's own cost is spread over many (a flood from four times
    // as many addresses as places keeps hundreds waiting in the backlog, and
    // a real client waits behind them), few enough that handshakes, timers
    // and requests run in between.
    static constexpr int kAcceptedPerTurn = 32;
    // Connections closed as soon as accepted (judged from the kernel
    // before anything is made for them) cost a system call or two each:
    // many more of them are taken in a turn, so a backlog of stale ones
    // drains quickly.
    static constexpr int kClosedPerTurn = 512;

private:
    // The bytes of a request still arriving.
    struct Pending {
        QByteArray bytes;
        // Its head was shown to the engine's screen.
        bool screened = false;
    };
    // What the server knows of an accepted connection.
    struct Accepted {
        QString source;
        // On m_clock.
        qint64 acceptedAtMs = 0;
        // The step its client owes, followed through each measuring.
        StepPace pace {};
        // Its answer was written: the client's step is taking it.
        bool answering = false;
    };

    // The held connections as one turn of accepting sees them: each is
    // measured once a turn (the kernel is asked about every socket), not
    // once per newcomer, and newcomers taken in during the turn are added.
    struct Places {
        struct Place {
            QSslSocket* socket = nullptr;
            HeldConnection connection;
            bool encrypted = false;
            // Its request is still arriving, or its client is taking the
            // answer: it may give way.
            bool mayGiveWay = false;
        };
        std::vector<Place> places;
        QHash<QString, int> fromSource;
        int handshaking = 0;
    };

    // Accepts what waits in the backlog, at most kAcceptedPerTurn.
    void acceptWaiting();
    // Measures the held connections (and follows each one's steps).
    Places measurePlaces();
    // Takes the accepted connection `fd` from `peer` in, or closes it;
    // `places` is measured when first needed. True when something was made
    // for it (a socket), false when it was closed at once.
    bool accept(int fd, const QHostAddress& peer, std::optional<Places>& places);
    // Closes a connection whose request has not been answered.
    void drop(QTcpSocket* socket);
    // The place in `places` a newcomer from `source` takes, among those whose
    // request is still arriving (only the handshaking ones when
    // `handshakingOnly`), by base/ConnectionAdmission.h; none when the
    // newcomer is to be refused.
    // Whether a newcomer from a source holding nothing would be taken in:
    // a place is free, or one gives way.
    bool roomForANewcomer(const Places& places) const;
    static std::optional<std::size_t> placeToGiveWay(const Places& places, const QString& source,
                                                     bool handshakingOnly);
    // Ends a connection whose request head has not all arrived by its limit.
    void endUnlessHeadArrived(QSslSocket* socket);
    // Whether a connection's bytes are on their way: read by TLS, or still
    // in the socket's receive queue.
    static bool bytesWaiting(QSslSocket* socket);
    // Whether a scripted reply answers the request (it is then not screened).
    bool isScripted(const Request& request) const;
    void onReadyRead(QTcpSocket* socket);
    void handle(QTcpSocket* socket, Request request);
    void answer(QTcpSocket* socket, const Reply& reply);

    AccountServiceEngine& m_engine;
    // Listens only: its own accepting is paused, connections are taken from
    // its socket by m_listening's notifier.
    std::unique_ptr<QTcpServer> m_server;
    QSocketNotifier* m_listening = nullptr;
    // Switches m_listening off while accepting fails for want of
    // descriptors (a child of it).
    AcceptPause* m_acceptPause = nullptr;
    QSslConfiguration m_tls;
    QHostAddress m_address;
    quint16 m_port = 0;
    ServerLimits m_limits;
    QElapsedTimer m_clock;
    QHash<const QObject*, Accepted> m_accepted;

    QHash<QTcpSocket*, Pending> m_buffers;
    QMap<QString, QList<Reply>> m_queued;
    QMap<QString, Reply> m_scripted;
    QList<std::pair<QPointer<QTcpSocket>, Reply>> m_held;
    QList<Request> m_requests;
};

} // namespace kavro::accountservice
