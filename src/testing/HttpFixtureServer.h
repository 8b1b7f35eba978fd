#pragma once

// A scripted HTTP/1.1 server for tests: each path answers with raw bytes the
// test writes (status line, headers and body exactly as given), so answers no
// well-behaved server would give can be scripted too.

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtNetwork/QHostAddress>

#include <optional>

class QTcpServer;
class QTcpSocket;

namespace kavro::testing {

class HttpFixtureServer : public QObject {
    Q_OBJECT

public:
    struct Answer {
        QByteArray raw;          // written as soon as the request has arrived
        bool keepOpen = false;   // leave the connection open afterwards (a stalled body)
    };

    explicit HttpFixtureServer(QObject* parent = nullptr);
    ~HttpFixtureServer() override;

    // Listens on `address`, port chosen by the system.
    bool listen(const QHostAddress& address = QHostAddress::LocalHost);
    QHostAddress address() const;
    quint16 port() const;
    // "http://<address>:<port><path>"
    QString url(const QString& path) const;

    void setAnswer(const QByteArray& path, Answer answer);
    // A 200 answer with Content-Length and the given body.
    static QByteArray ok(const QByteArray& body, const QByteArray& contentType = "text/xml; charset=\"utf-8\"");
    // A 200 answer in chunked transfer coding, the body cut into `pieces` chunks.
    static QByteArray chunked(const QByteArray& body, int pieces);

    // From now on a request must carry exactly these headers (names in lower
    // case, values exact, each once, nothing else); any other request is
    // answered "400 Bad Request" and counted in refusedRequests().
    void requireExactHeaders(QHash<QByteArray, QByteArray> headers);
    // The header lines of `request` (its raw head), names in lower case.
    // A repeated name, or a line that is no header, gives nothing.
    static std::optional<QHash<QByteArray, QByteArray>> headersOf(const QByteArray& request);
    int refusedRequests() const { return m_refused; }

    // The raw requests received (request line and headers), in order.
    const QList<QByteArray>& requests() const { return m_requests; }

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);

    QTcpServer* m_server;
    QHash<QByteArray, Answer> m_answers;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QList<QByteArray> m_requests;
    std::optional<QHash<QByteArray, QByteArray>> m_requiredHeaders;
    int m_refused = 0;
};

} // namespace kavro::testing
