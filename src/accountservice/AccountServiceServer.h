#pragma once

#include "accountservice/AccountServiceEngine.h"
#include "accountservice/AccountServiceHttp.h"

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

class QSocketNotifier;
class QTcpServer;
class QTcpSocket;

namespace kavro {
class AcceptPause;
}

namespace kavro::accountservice {

// How many connections the server keeps, and for how long. One client (one
// source) reaches its own bound long before the service's, and connections
// that have sent no request yet (still in their TLS handshake, or past it
// and silent) have less time than the others and give their place to
// newcomers, so clients that open connections and never go on cannot keep
// others out.
struct ServerLimits {
    // Connections open at once, whatever their state. A newcomer beyond it
    // takes the place of one that has sent no request yet (as below) or is
    // closed. Each may hold a body of at most its route's limit, so this
    // bounds the memory clients can make the service hold.
    int connections = 64;
    // Connections still in their TLS handshake. A newcomer beyond it takes the
    // place of one of them (as below) or is closed.
    //
    // The place a newcomer takes is that of the oldest connection of the
    // source holding the most, and only when that source holds more than
    // the newcomer's does and more than one: a client of one connection
    // keeps its place, and a flooding source churns among its own
    // connections by closing its newcomers at once, without making the
    // service set up TLS for each.
    int handshaking = 32;
    // Connections open at once from one source (an IPv4 address, an IPv6
    // /64: base/ConnectionSource.h); a newcomer beyond it is closed as soon
    // as it is accepted.
    int perAddress = 16;
    // From accepting a connection to its handshake done, and again from
    // there to the first bytes of its request: a client that has not begun
    // costs nothing to hold, so holding is kept short.
    int handshakeMs = 5'000;
    // From accepting a connection to having its whole request.
    int requestMs = 30'000;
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

    // Connections accepted in one turn of the event loop at most.
    static constexpr int kAcceptedPerTurn = 8;

private:
    // The bytes of a request still arriving.
    struct Pending {
        QByteArray bytes;
        // Its head was shown to the engine's screen.
        bool screened = false;
    };

    // Accepts what waits in the backlog, at most kAcceptedPerTurn.
    void acceptWaiting();
    // Takes the accepted connection `fd` from `peer` in, or closes it.
    void accept(int fd, const QHostAddress& peer);
    // The source (base/ConnectionSource.h) a connection was accepted from.
    QString sourceOf(const QTcpSocket* socket) const;
    // Closes a connection whose request has not been answered.
    void drop(QTcpSocket* socket);
    // The connection a newcomer from `source` takes the place of, among
    // those that have sent no request yet (only the handshaking ones when
    // `handshakingOnly`); none when the newcomer is to be closed.
    QSslSocket* connectionToGiveWay(const QString& source, bool handshakingOnly);
    // Whether a silent connection's request bytes are on their way: read
    // by TLS, or still in the socket's receive queue.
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
    // Connections that have sent no request bytes yet, oldest first: in
    // their TLS handshake, or past it and silent.
    QList<QPointer<QSslSocket>> m_silent;
    QHash<const QObject*, QString> m_sources;
    QHash<QTcpSocket*, Pending> m_buffers;
    QMap<QString, QList<Reply>> m_queued;
    QMap<QString, Reply> m_scripted;
    QList<std::pair<QPointer<QTcpSocket>, Reply>> m_held;
    QList<Request> m_requests;
};

} // namespace kavro::accountservice
