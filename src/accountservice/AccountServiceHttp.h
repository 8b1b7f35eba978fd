#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtNetwork/QHostAddress>

#include <nlohmann/json.hpp>

#include <optional>

namespace kavro::accountservice {

// One HTTP/1.1 request as the account service received it.
struct Request {
    QByteArray method;
    // Relative to the API's base address "/api/", still percent-encoded
    // ("scripts/ABC"); empty for a target outside it.
    QString path;
    // The whole target's path ("/api/scripts/ABC", "/kavrovrel/app-auth/start").
    QString target;
    // The query, without "?" (still percent-encoded).
    QByteArray query;
    // Header names in lower case.
    QMap<QByteArray, QByteArray> headers;
    QByteArray body;
    // The address the request came from (null when no connection carried
    // it): its source (base/ConnectionSource.h) is the client that the
    // service's per-client bounds count against.
    QHostAddress peer;

    // The token of an "Authorization: Bearer ..." header, if any.
    std::optional<QByteArray> bearerToken() const;
    // The body parsed as JSON (null when it is not JSON).
    nlohmann::json json() const;
};

// The service's answer to one request, and how it is sent (tests script the
// transport faults).
struct Reply {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    // A "Location" header (redirects of the sign-in page).
    QByteArray location;
    // False: the body is sent without a length, ended by closing the connection.
    bool sendContentLength = true;
    // Sent this many milliseconds after the request arrived.
    int delayMs = 0;
    // Kept until released.
    bool hold = false;
    // Close the connection without answering.
    bool dropConnection = false;
    // Send only this many bytes of the head, then close the connection.
    std::optional<qsizetype> headBytesBeforeDrop;
    // Send the whole head and only this many bytes of the body, then close
    // the connection.
    std::optional<qsizetype> bodyBytesBeforeDrop;

    static Reply json(const nlohmann::json& body, int status = 200);
    static Reply error(int status, const QString& text);
    // A JSON object padded with white space to exactly `size` bytes.
    static Reply ofSize(qint64 size, int status = 200, const nlohmann::json& body = nlohmann::json::object());
    static Reply html(const QString& page, int status = 200);

    // The status line, headers and body as sent (without the transport faults).
    QByteArray head() const;
};

// The longest head and body a request may have; longer ones are refused.
// The body limit is that of the largest route; each route has its own
// (AccountServiceEngine::screen).
inline constexpr qsizetype kMaxRequestHeadBytes = 64 * 1024;
inline constexpr qsizetype kMaxRequestBodyBytes = 1024 * 1024;

// Reads one request from the bytes received on a connection so far.
struct ParsedRequest {
    enum class State { incomplete, complete, invalid };
    State state = State::incomplete;
    // Once the head has arrived (also while the body is incomplete): the
    // request without its body, and the body's announced length.
    bool headComplete = false;
    qsizetype bodyLength = 0;
    Request request;
    // For an invalid request: the status and error text to answer with.
    int errorStatus = 400;
    QString errorText;
};
ParsedRequest parseRequest(const QByteArray& received);

// The string `key` of a JSON object, if it is one.
std::optional<QString> stringField(const nlohmann::json& body, const char* key);

// Text made safe inside HTML text and attribute values.
QString escapeHtml(const QString& text);

} // namespace kavro::accountservice
