#pragma once

#include "account/HttpResponseParser.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QAbstractSocket>
#include <QtNetwork/QSslConfiguration>

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <utility>

class QSslSocket;

namespace kavro {

// One HTTPS request and its response over a connection of its own.
//
// The request is written once, on a connection opened for it alone, and the
// connection is closed after the response ("Connection: close"). Whatever
// happens to the connection, nothing is ever sent again: a connection that
// ends before the whole response arrived fails the exchange. This is what
// makes a request reach the service at most once; general-purpose HTTP
// clients quietly re-send a request whose connection closed early.
//
// Failures:
//  - VrelV2AccountTransportError: the service could not be reached, the
//    connection ended before the whole response arrived, TLS failed, or the
//    time-out passed with no progress;
//  - VrelV2AccountError::invalidResponse: the response is not HTTP/1.x that
//    can be read, or its body is longer than the limit (found as soon as the
//    length is known or exceeded; the transfer stops there).
class AccountHttpsExchange : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        // An "https" address; its path (already percent-encoded) is sent as is.
        QUrl url;
        // Further header fields, sent in this order.
        QList<std::pair<QByteArray, QByteArray>> headers;
        std::optional<QByteArray> body;
        // Seconds without any progress (connecting, sending, receiving) after
        // which the exchange fails.
        double timeout = 60.0;
        qint64 replyLimit = 0;
        std::optional<QSslConfiguration> sslConfiguration;
    };
    struct Response {
        int status = 0;
        QByteArray body;
    };

    // Sends `request` once and returns its response, whatever its status.
    // Throws the failures above. A request that cannot be written safely
    // (see requestBytes) throws Error before anything is sent.
    static QCoro::Task<Response> send(Request request);

    // The bytes sent for `request`: nothing (no value) when a method, path,
    // host or header field would hold a byte that does not belong there (a
    // control character such as CR, LF, NUL or DEL, or a separator in a
    // name), so outside text can never add a header or another request.
    static std::optional<QByteArray> requestBytes(const Request& request);

    // True when every byte of `value` may stand in a header field value: no
    // control character (CR, LF, NUL, tab, DEL ...).
    static bool isSafeHeaderValue(QByteArrayView value);

signals:
    void done();

private:
    explicit AccountHttpsExchange(Request request, QByteArray bytes);

    void start();
    void onEncrypted();
    void onReadyRead();
    void onSocketError(QAbstractSocket::SocketError error);
    void onDisconnected();
    void onTimeout();
    void succeed();
    void fail(std::exception_ptr failure);
    void failTransport(int code, const QString& message);
    void connectionEnded();

    Request m_request;
    QByteArray m_bytes;
    QSslSocket* m_socket = nullptr;
    QTimer m_idle;
    HttpResponseParser m_parser;
    bool m_finished = false;
    Response m_response;
    std::exception_ptr m_failure;
};

} // namespace kavro
