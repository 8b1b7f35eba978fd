/*
 * Turns the bytes received on one connection into a Request, and a Reply back into the bytes of an
 * HTTP/1.1 answer. parseRequest works on everything received so far, so it is called again after
 * each read. It reports incomplete until the head's blank line arrives. It then reports the head
 * alone with the body's announced length, so a caller can screen it before holding the body, and
 * finally the complete request. Any breach yields an invalid result carrying the status and text
 * to answer with. Reply's factories fill status, body and content type, and head() builds the
 * status line and headers, always ending with "Connection: close".
 */
#include "accountservice/AccountServiceHttp.h"

#include <stdexcept>

namespace kavro::accountservice {

namespace {

// Only the statuses this service sends have their own phrase; any other gets the generic "Status",
// so the status line stays well formed.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 303:
        return "See Other";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 413:
        return "Content Too Large";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

const QString kBasePath = QStringLiteral("/api/");

// True for a non-empty run of HTTP token characters, as a method or header name must be; a space,
// colon or control byte makes it false.
bool isToken(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
            || c == '_' || c == '.' || c == '!' || c == '#' || c == '$' || c == '%' || c == '&' || c == '\''
            || c == '*' || c == '+' || c == '^' || c == '`' || c == '|' || c == '~';
        if (!ok)
            return false;
    }
    return true;
}

// The target must start with '/' and hold only visible ASCII: a space, control byte, DEL or any
// byte with the high bit set refuses it, so an absolute-form or "*" target is invalid.
bool isVisibleTarget(QByteArrayView text)
{
    if (text.isEmpty() || text.front() != '/')
        return false;
    for (const char c : text) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            return false;
    }
    return true;
}

// headComplete stays false here, so a caller never screens the head of an invalid request.
ParsedRequest invalid(int status, const char* text)
{
    ParsedRequest parsed;
    parsed.state = ParsedRequest::State::invalid;
    parsed.errorStatus = status;
    parsed.errorText = QString::fromLatin1(text);
    return parsed;
}

} // namespace

std::optional<QByteArray> Request::bearerToken() const
{
    const QByteArray value = headers.value("authorization");
    // Case-sensitive and with exactly one space; mid(7) skips the seven bytes of "Bearer ", so any
    // second space stays at the token's start.
    if (!value.startsWith("Bearer "))
        return std::nullopt;
    return value.mid(7);
}

nlohmann::json Request::json() const
{
    // With exceptions off, malformed text yields a discarded value (is_discarded) instead of
    // throwing.
    return nlohmann::json::parse(body.toStdString(), nullptr, false);
}

Reply Reply::json(const nlohmann::json& body, int status)
{
    Reply reply;
    reply.status = status;
    reply.body = QByteArray::fromStdString(body.dump());
    return reply;
}

Reply Reply::error(int status, const QString& text)
{
    return json(nlohmann::json {{"error", text.toStdString()}}, status);
}

// Serializes first, then pads with spaces, which JSON allows after a value: an empty object dumps
// to "{}", so ofSize(10) appends eight spaces; a body longer than size throws instead of being
// cut.
Reply Reply::ofSize(qint64 size, int status, const nlohmann::json& body)
{
    Reply reply = json(body, status);
    if (reply.body.size() > size)
        throw std::invalid_argument("Reply::ofSize: the body is longer than the size");
    reply.body += QByteArray(size - reply.body.size(), ' ');
    return reply;
}

Reply Reply::html(const QString& page, int status)
{
    Reply reply;
    reply.status = status;
    reply.body = page.toUtf8();
    reply.contentType = "text/html; charset=utf-8";
    return reply;
}

QByteArray Reply::head() const
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    head += "Content-Type: " + contentType + "\r\n";
    if (!location.isEmpty())
        head += "Location: " + location + "\r\n";
    // HTML pages alone get a policy that blocks scripts and framing and limits form posts to this
    // origin and the kavrovrel-auth: scheme, and they are not cached.
    if (contentType.startsWith("text/html"))
        head += "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; form-action 'self' "
                "kavrovrel-auth:\r\nX-Frame-Options: DENY\r\nCache-Control: no-store\r\n";
    if (sendContentLength)
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    return head;
}

ParsedRequest parseRequest(const QByteArray& received)
{
    const qsizetype headEnd = received.indexOf("\r\n\r\n");
    // A line ended by a bare LF is refused as soon as it arrives: waiting for
    // a CRLF CRLF that such a client never sends would only hold the
    // connection open.
    const qsizetype headBytes = headEnd < 0 ? received.size() : headEnd + 2;
    // headBytes reaches through the head's last CRLF (headEnd + 2), or covers all bytes while the
    // blank line is missing; an LF at position 0 or after any byte but CR refuses the request, so
    // "GET / HTTP/1.1\n" fails at once.
    for (qsizetype lf = received.indexOf('\n'); lf >= 0 && lf < headBytes; lf = received.indexOf('\n', lf + 1)) {
        if (lf == 0 || received[lf - 1] != '\r')
            return invalid(400, "The request is malformed.");
    }
    // Without the blank line: more than the head limit already means 431; otherwise a default
    // result, which is incomplete, asks for more bytes.
    if (headEnd < 0) {
        if (received.size() > kMaxRequestHeadBytes)
            return invalid(431, "The request's head is too long.");
        return {};
    }
    // headEnd excludes the final CRLF CRLF, so a head of exactly kMaxRequestHeadBytes bytes is
    // still accepted.
    if (headEnd > kMaxRequestHeadBytes)
        return invalid(431, "The request's head is too long.");
    // Split on LF only, so each line keeps its CR; trimmed() removes it from the request line, and
    // the loop below chops it from each header.
    const QList<QByteArray> lines = received.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    // Exactly three parts are required, so two spaces in a row produce an empty part and fail.
    if (requestLine.size() != 3 || !isToken(requestLine[0]) || !isVisibleTarget(requestLine[1])
        || requestLine[2] != "HTTP/1.1")
        return invalid(400, "The request is malformed.");

    ParsedRequest parsed;
    Request& request = parsed.request;
    request.method = requestLine[0];
    QByteArray target = requestLine[1];
    // Only the first '?' splits: "/api/x?a=1?b" gives the query "a=1?b" and the target "/api/x".
    if (const qsizetype query = target.indexOf('?'); query >= 0) {
        request.query = target.mid(query + 1);
        target.truncate(query);
    }
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
        const qsizetype colon = line.indexOf(':');
        // A missing colon, a colon at index 0, or a name that is not a token (a space before the
        // colon, or a folded line starting with white space) refuses the request.
        if (colon <= 0 || !isToken(line.left(colon)))
            return invalid(400, "The request is malformed.");
        const QByteArray name = line.left(colon).toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        // A repeated Content-Length or Authorization is refused, so no two readings of it can
        // disagree; any other repeated header keeps its last value.
        if (request.headers.contains(name) && (name == "content-length" || name == "authorization"))
            return invalid(400, "The request is malformed.");
        request.headers.insert(name, value);
    }
    // A Transfer-Encoding of any value is refused: only a Content-Length body is read.
    if (request.headers.contains("transfer-encoding"))
        return invalid(400, "The request is malformed.");
    qsizetype length = 0;
    if (request.headers.contains("content-length")) {
        const QByteArray text = request.headers.value("content-length");
        // Digits only and at most 12 of them, so toLongLong cannot overflow; a sign, an inner
        // space or an empty value is refused.
        bool ok = !text.isEmpty() && text.size() <= 12;
        for (const char c : text)
            ok = ok && c >= '0' && c <= '9';
        if (!ok)
            return invalid(400, "The request is malformed.");
        length = text.toLongLong();
        // This is the global cap; the screening step applies each route's smaller one using
        // bodyLength.
        if (length > kMaxRequestBodyBytes)
            return invalid(413, "The request is too large.");
    }
    request.target = QString::fromLatin1(target);
    // A target outside "/api/" leaves path empty; "/api/scripts/ABC" gives "scripts/ABC".
    if (request.target.startsWith(kBasePath))
        request.path = request.target.mid(kBasePath.size());
    parsed.headComplete = true;
    parsed.bodyLength = length;
    // With headEnd 100 and length 10, the request is complete once 114 bytes are here (4 for the
    // blank line); until then the head alone is returned.
    if (received.size() < headEnd + 4 + length)
        return parsed;
    // Bytes beyond the announced length are ignored.
    request.body = received.mid(headEnd + 4, length);
    parsed.state = ParsedRequest::State::complete;
    return parsed;
}

std::optional<QString> stringField(const nlohmann::json& body, const char* key)
{
    // An absent key, a body that is not an object (a discarded parse included) or a non-string
    // value gives nullopt.
    if (!body.is_object() || !body.contains(key) || !body[key].is_string())
        return std::nullopt;
    return QString::fromStdString(body[key].get<std::string>());
}

QString escapeHtml(const QString& text)
{
    QString escaped;
    // The five characters that can end text or a quoted attribute are replaced; '&' is among them,
    // so an entity already in the text is escaped again, e.g. "&lt;" becomes "&amp;lt;".
    escaped.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&':
            escaped += QStringLiteral("&amp;");
            break;
        case '<':
            escaped += QStringLiteral("&lt;");
            break;
        case '>':
            escaped += QStringLiteral("&gt;");
            break;
        case '"':
            escaped += QStringLiteral("&quot;");
            break;
        case '\'':
            escaped += QStringLiteral("&#39;");
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

} // namespace kavro::accountservice
