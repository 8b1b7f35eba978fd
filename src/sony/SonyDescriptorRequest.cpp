/*
 * Checks camera descriptor URLs and fetches one descriptor document over HTTP/1.1 or HTTPS, with a
 * request head built by hand and a bounded response parser. validateSonyDescriptorURL accepts only
 * http or https URLs that name a document path and carry no credentials, query, fragment, dot
 * segments or control characters, on a host of the local network. SonyDescriptorRequest opens a
 * socket of its own, writes the head once connected and feeds every read to ResponseReader. It
 * ends once only, through finish, which hands the body or an error to the completion and has the
 * socket torn down. fetchSonyDescriptor runs one request inside a coroutine, resumes through a
 * SonyIOGate and polls an optional cancellation token.
 */
#include "sony/SonyDescriptorRequest.h"

#include "base/Text.h"

#include <QtCore/QTimer>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QTcpSocket>
#if QT_CONFIG(ssl)
#include <QtNetwork/QSslSocket>
#endif

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace kavro {

namespace {

using Kind = SonyCameraError::Kind;

// ASCII only, so letters and digits of other scripts are refused.
bool isAsciiLetterOrDigit(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
        || (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
}

// Accepts a name ending in ".local" (any case) whose labels are 1 to 63 ASCII letters, digits or
// hyphens, none starting or ending with a hyphen, within 253 UTF-8 bytes: "cam-1.local" passes,
// while ".local", "a..local" and "-cam.local" fail.
bool isLocalName(const QString& host)
{
    static const QString suffix = QStringLiteral(".local");
    if (!host.toLower().endsWith(suffix) || utf8ByteCount(host) > 253)
        return false;
    const QString labels = host.left(host.size() - suffix.size());
    if (labels.isEmpty())
        return false;
    for (const QString& label : labels.split(QLatin1Char('.'), Qt::KeepEmptyParts)) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith(QLatin1Char('-'))
            || label.endsWith(QLatin1Char('-')))
            return false;
        for (const QChar c : label) {
            if (!isAsciiLetterOrDigit(c) && c != QLatin1Char('-'))
                return false;
        }
    }
    return true;
}

[[noreturn]] void refuseAddress()
{
    throw SonyCameraError(Kind::invalidAddress);
}

} // namespace

// Walks Unicode scalars rather than UTF-16 units, so control and format characters outside the BMP
// are found too; a tab or a zero-width joiner counts.
bool containsControlCharacters(const QString& text)
{
    for (const char32_t scalar : text.toUcs4()) {
        const QChar::Category category = QChar::category(scalar);
        if (category == QChar::Other_Control || category == QChar::Other_Format)
            return true;
    }
    return false;
}

// Accepts private or link-local IPv4 literals, unique-local or link-local IPv6 literals (bracketed
// or not, optionally with a zone), or a .local name.
bool isLocalNetworkHost(const QString& host)
{
    // Brackets are stripped so "[fe80::1%en0]" is read as an IPv6 literal.
    QString address = host.toLower();
    if (address.size() >= 2 && address.startsWith(QLatin1Char('[')) && address.endsWith(QLatin1Char(']')))
        address = address.mid(1, address.size() - 2);

    const QByteArray latin = address.toLatin1();
    in_addr v4 {};
    // The Latin-1 round trip refuses text with characters Latin-1 cannot hold before inet_pton
    // sees the bytes.
    if (address == QString::fromLatin1(latin) && inet_pton(AF_INET, latin.constData(), &v4) == 1) {
        const auto* b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
        return b[0] == 10 || (b[0] == 169 && b[1] == 254) || (b[0] == 172 && b[1] >= 16 && b[1] <= 31)
            || (b[0] == 192 && b[1] == 168);
    }

    // More than one '%' is refused; a zone must be 1 to 20 ASCII letters or digits.
    const QStringList pieces = address.split(QLatin1Char('%'), Qt::KeepEmptyParts);
    if (pieces.size() > 2)
        return false;
    bool zoneValid = true;
    if (pieces.size() == 2) {
        const QString& zone = pieces[1];
        zoneValid = !zone.isEmpty() && zone.size() <= 20
            && std::all_of(zone.begin(), zone.end(), [](QChar c) { return isAsciiLetterOrDigit(c); });
    }
    const QByteArray text = pieces[0].toLatin1();
    in6_addr v6 {};
    if (pieces[0] == QString::fromLatin1(text) && inet_pton(AF_INET6, text.constData(), &v6) == 1) {
        if (!zoneValid)
            return false;
        const unsigned char* b = v6.s6_addr;
        // fc00::/7 (first byte FC or FD) and fe80::/10 pass.
        return b[0] == 0xFC || b[0] == 0xFD || (b[0] == 0xFE && b[1] >= 0x80 && b[1] <= 0xBF);
    }
    // A bad zone is refused here even when the text is no IPv6 literal. Any other text goes to
    // isLocalName with the original host, where a '%' fails a label.
    if (pieces.size() == 2 && !zoneValid)
        return false;
    return isLocalName(host);
}

void validateSonyDescriptorURL(const QString& text)
{
    const QString scheme = text.left(text.indexOf(QLatin1Char(':')));
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        refuseAddress();
    validateSonyDescriptorURL(QUrl(text, QUrl::StrictMode));
}

void validateSonyDescriptorURL(const QUrl& url)
{
    if (!url.isValid() || url.isEmpty())
        refuseAddress();
    if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
        refuseAddress();
    if (url.authority(QUrl::FullyEncoded).contains(QLatin1Char('@')) || !url.userName().isEmpty()
        || !url.password().isEmpty() || url.hasQuery() || url.hasFragment())
        refuseAddress();
    if (url.host().isEmpty())
        refuseAddress();
    const QString path = url.path(QUrl::FullyDecoded);
    // The URL must name a document, not the server root.
    if (path.isEmpty() || path == QLatin1String("/"))
        refuseAddress();
    // The limit counts UTF-8 bytes of the decoded path, not characters.
    if (utf8ByteCount(path) > sonyDescriptorMaximumPathBytes)
        refuseAddress();
    const int port = url.port();
    if (port != -1 && (port < 1 || port > 65535))
        refuseAddress();
    // Checked on the decoded path, so "%2E%2E" is caught as "..".
    for (const QString& piece : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (piece == QLatin1String(".") || piece == QLatin1String(".."))
            refuseAddress();
    }
    if (path.contains(QLatin1Char('\\')) || containsControlCharacters(path))
        refuseAddress();
    if (!isLocalNetworkHost(url.host()))
        refuseAddress();
}

// ---- the response reader ------------------------------------------------------

// Reads one HTTP/1.x response as its bytes arrive: a status line (interim 1xx
// answers other than 101 are passed over), header lines, then the body by
// Content-Length, in chunked coding or up to the close. Everything is bounded
// before it is kept: each line, the whole head, the trailers and the body
// (sonyDescriptorMaximumBytes). Only status 200 is accepted; a redirect is a
// refusal like any other status.
class SonyDescriptorRequest::ResponseReader {
public:
    enum class Result { needMore, done, refused };

    // Limits for one line and for the whole head; every line counted against the head also counts
    // its line end.
    static constexpr qsizetype maximumLineBytes = 8192;
    static constexpr qsizetype maximumHeadBytes = 32768;

    // Once done or refused, later bytes are ignored and the same result returned; otherwise steps
    // run until one needs more bytes or the result settles.
    Result feed(QByteArrayView bytes)
    {
        if (m_result != Result::needMore)
            return m_result;
        m_pending.append(bytes);
        while (m_result == Result::needMore && step()) {
        }
        return m_result;
    }

    // The peer closed the connection: only a body that runs to the close
    // ends there; anything else is cut short.
    Result end()
    {
        if (m_result == Result::needMore)
            m_result = m_stage == Stage::bodyToClose ? Result::done : Result::refused;
        return m_result;
    }

    const QByteArray& body() const { return m_body; }

private:
    enum class Stage { statusLine, headers, fixedBody, bodyToClose, chunkSize, chunkData, chunkDataEnd, trailers };

    // Returns false so a caller can stop the step loop and refuse in one statement.
    bool refuse()
    {
        m_result = Result::refused;
        return false;
    }

    // One step over the pending bytes; false when more bytes are needed.
    bool step()
    {
        // Body stages consume bytes by count rather than by line.
        switch (m_stage) {
        case Stage::fixedBody:
        case Stage::chunkData:
        case Stage::bodyToClose:
            return takeBody();
        default:
            break;
        }
        const qsizetype newline = m_pending.indexOf('\n');
        // Without a newline, a pending line already over the limit is refused at once rather than
        // buffered further.
        if (newline < 0) {
            if (m_pending.size() > maximumLineBytes)
                return refuse();
            return false;
        }
        if (newline > maximumLineBytes)
            return refuse();
        QByteArray line = m_pending.left(newline);
        m_pending.remove(0, newline + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        // Chunk-size and chunk-end lines do not use the head budget; status, header and trailer
        // lines do.
        if (m_stage != Stage::chunkSize && m_stage != Stage::chunkDataEnd) {
            m_headBytes += newline + 1;
            if (m_headBytes > maximumHeadBytes)
                return refuse();
        }
        switch (m_stage) {
        case Stage::statusLine:
            return readStatusLine(line);
        case Stage::headers:
            return line.isEmpty() ? endOfHeaders() : readHeader(line);
        case Stage::chunkSize:
            return readChunkSize(line);
        case Stage::chunkDataEnd:
            if (!line.isEmpty())
                return refuse();
            m_stage = Stage::chunkSize;
            return true;
        case Stage::trailers:
            // Trailers are only counted and passed over; the empty line ends the response, and any
            // bytes after it are ignored.
            if (line.isEmpty())
                m_result = Result::done;
            return true;
        default:
            return refuse();
        }
    }

    bool takeBody()
    {
        if (m_pending.isEmpty())
            return false;
        // A body to the close takes every pending byte; a fixed body or chunk takes at most
        // m_remaining.
        const qsizetype count = m_stage == Stage::bodyToClose ? m_pending.size()
                                                              : qsizetype(std::min<qint64>(m_remaining, m_pending.size()));
        // The size bound is checked before appending, so the body never grows past the limit.
        if (m_body.size() + count > sonyDescriptorMaximumBytes)
            return refuse();
        m_body.append(m_pending.constData(), count);
        m_pending.remove(0, count);
        // A body to the close never finishes here: only end() can finish it.
        if (m_stage == Stage::bodyToClose)
            return false;
        m_remaining -= count;
        if (m_remaining > 0)
            return false;
        // A fixed body is complete; a chunk's data must be followed by its empty line end, checked
        // in chunkDataEnd.
        if (m_stage == Stage::fixedBody)
            m_result = Result::done;
        else
            m_stage = Stage::chunkDataEnd;
        return true;
    }

    // Non-empty and at most `maximum` ASCII digits: the 18 allowed for Content-Length always fit
    // in a qint64, so toLongLong cannot overflow.
    static bool isDigits(QByteArrayView text, qsizetype maximum)
    {
        return !text.isEmpty() && text.size() <= maximum
            && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    }

    // "HTTP/1.1 200 OK" and "HTTP/1.1 200" pass; "HTTP/2 200" and "HTTP/1.1 200OK" are refused.
    bool readStatusLine(const QByteArray& line)
    {
        // "HTTP/1.x NNN[ reason]"
        if (line.size() < 12 || !line.startsWith("HTTP/1.") || !isDigits(line.mid(7, 1), 1) || line[8] != ' '
            || !isDigits(line.mid(9, 3), 3) || (line.size() > 12 && line[12] != ' '))
            return refuse();
        const int status = line.mid(9, 3).toInt();
        // Interim answers have their header names checked, then a new status line follows; 101 is
        // refused like every other status but 200.
        if (status >= 100 && status <= 199 && status != 101) {
            m_interim = true;
            m_stage = Stage::headers;
            return true;
        }
        if (status != 200)
            return refuse();
        m_interim = false;
        m_stage = Stage::headers;
        return true;
    }

    bool readHeader(const QByteArray& line)
    {
        // A folded continuation line is obsolete and not read.
        if (line.startsWith(' ') || line.startsWith('\t'))
            return refuse();
        const qsizetype colon = line.indexOf(':');
        // A colon at index 0 means an empty header name.
        if (colon <= 0)
            return refuse();
        const QByteArray name = line.left(colon);
        static constexpr QByteArrayView tokenPunctuation("!#$%&'*+-.^_`|~");
        for (const char c : name) {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
                  || tokenPunctuation.contains(c)))
                return refuse();
        }
        // Headers of an interim answer are only checked for syntax.
        if (m_interim)
            return true;
        const QByteArray lower = name.toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (lower == "content-length") {
            // A repeated Content-Length passes only with the same value: "10" then "010" passes,
            // "10" then "11" is refused.
            if (!isDigits(value, 18) || (m_contentLength && *m_contentLength != value.toLongLong()))
                return refuse();
            m_contentLength = value.toLongLong();
        } else if (lower == "transfer-encoding") {
            // Only plain chunked coding is read; anything else (gzip,
            // a list of codings, a repeated header) is refused.
            if (m_chunked || value.toLower() != "chunked")
                return refuse();
            m_chunked = true;
        }
        return true;
    }

    bool endOfHeaders()
    {
        // After an interim head, the real status line is read next.
        if (m_interim) {
            m_interim = false;
            m_stage = Stage::statusLine;
            return true;
        }
        // Both framings at once is how responses are smuggled: refused.
        if (m_chunked && m_contentLength)
            return refuse();
        // Without either framing the body runs to the close.
        if (m_chunked) {
            m_headBytes = 0; // the trailers get a budget of their own
            m_stage = Stage::chunkSize;
        } else if (m_contentLength) {
            // A declared length beyond the limit is refused before any body is read; a zero length
            // is complete at once.
            if (*m_contentLength > sonyDescriptorMaximumBytes)
                return refuse();
            m_remaining = *m_contentLength;
            m_stage = Stage::fixedBody;
            if (m_remaining == 0)
                m_result = Result::done;
        } else {
            m_stage = Stage::bodyToClose;
        }
        return true;
    }

    bool readChunkSize(const QByteArray& line)
    {
        // "<hex>[ ;extension]"; extensions are passed over.
        const qsizetype extension = line.indexOf(';');
        // "1a;name=x" gives a 26-byte chunk; with at most 8 hex digits a chunk stays below 4 GiB.
        const QByteArray size = (extension < 0 ? line : line.first(extension)).trimmed();
        if (size.isEmpty() || size.size() > 8)
            return refuse();
        bool ok = false;
        const qint64 count = size.toLongLong(&ok, 16);
        // Refuses anything but hex digits, whatever toLongLong would accept.
        if (!ok || count < 0 || !std::all_of(size.begin(), size.end(), [](char c) { return std::isxdigit(uchar(c)); }))
            return refuse();
        if (count == 0) {
            m_stage = Stage::trailers;
            return true;
        }
        // The running body size plus this chunk is bounded before any chunk data is read.
        if (m_body.size() + count > sonyDescriptorMaximumBytes)
            return refuse();
        m_remaining = count;
        m_stage = Stage::chunkData;
        return true;
    }

    Result m_result = Result::needMore;
    Stage m_stage = Stage::statusLine;
    // Bytes received but not yet parsed.
    QByteArray m_pending;
    QByteArray m_body;
    // Bytes of status and header lines so far; reset to zero when chunked trailers begin.
    qsizetype m_headBytes = 0;
    // True while the headers of a 1xx interim answer are read.
    bool m_interim = false;
    bool m_chunked = false;
    std::optional<qint64> m_contentLength;
    // Bytes still due in the current fixed body or chunk.
    qint64 m_remaining = 0;
};

namespace {

// "fe80::1%en0" gives "fe80::1"; a host without '%' is returned unchanged.
QString withoutZone(const QString& host)
{
    const qsizetype zone = host.indexOf(QLatin1Char('%'));
    return zone < 0 ? host : host.first(zone);
}

// The request target and the Host header of `url`: the path as sent on the
// wire (percent-encoded), the host in ASCII form without an IPv6 zone (the
// zone names an interface of this machine, not the server), the port only
// when one was given.
std::optional<QByteArray> requestHead(const QUrl& url)
{
    // An empty path is sent as "/".
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    QString host = url.host(QUrl::EncodeUnicode);
    // An IPv6 host is bracketed without its zone: fe80::1%en0 with port 8080 gives
    // "[fe80::1]:8080".
    if (host.contains(QLatin1Char(':')))
        host = QLatin1Char('[') + withoutZone(host) + QLatin1Char(']');
    QByteArray authority = host.toLatin1();
    if (url.port() != -1)
        authority += ':' + QByteArray::number(url.port());
    // Each field must be non-empty and hold only printable ASCII without spaces; otherwise there
    // is no head and start() refuses.
    for (const QByteArray& field : {target, authority}) {
        if (field.isEmpty() || std::any_of(field.begin(), field.end(), [](char c) { return uchar(c) <= 0x20 || uchar(c) >= 0x7F; }))
            return std::nullopt;
    }
    // Exactly these headers: no User-Agent, language, cookie or credential.
    // No compression, so the declared length is the length of the body read
    // and bounded, and nothing is inflated behind the size limit.
    return "GET " + target + " HTTP/1.1\r\nHost: " + authority
        + "\r\nAccept: text/xml, application/xml\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n";
}

} // namespace

// ---- the request --------------------------------------------------------------

SonyDescriptorRequest::SonyDescriptorRequest(QUrl url, double timeout, QObject* parent)
    : QObject(parent)
    , m_url(std::move(url))
    , m_timeout(timeout)
{
}

// The request is marked finished and its completion dropped under the lock, so a finish racing
// from another thread calls nothing; teardown then runs directly.
SonyDescriptorRequest::~SonyDescriptorRequest()
{
    {
        std::lock_guard guard(m_lock);
        m_finished = true;
        m_completion = nullptr;
    }
    tearDown();
}

// After a finish or cancel has run, the completion gets a closed error at once.
void SonyDescriptorRequest::start(Completion completion)
{
    {
        std::unique_lock guard(m_lock);
        if (m_finished) {
            // The lock is released before the completion runs, so the completion may call back
            // into the request.
            guard.unlock();
            completion(std::make_exception_ptr(SonyCameraError(Kind::closed)));
            return;
        }
        m_completion = std::move(completion);
    }

    // The caller's time-out bounds the whole transfer, not only silence.
    m_deadline = new QTimer(this);
    m_deadline->setSingleShot(true);
    m_deadline->setTimerType(Qt::PreciseTimer);
    connect(m_deadline, &QTimer::timeout, this, &SonyDescriptorRequest::refuse);
    // The timeout in seconds is rounded up to whole milliseconds and a negative one counts as
    // zero: 2.0005 gives 2001 ms, and on expiry the request is refused.
    m_deadline->start(std::chrono::milliseconds(qint64(std::ceil(std::max(0.0, m_timeout) * 1000.0))));

    const bool secure = m_url.scheme() == QLatin1String("https");
    const int port = m_url.port(secure ? 443 : 80);
    // A missing head, a wrong scheme or a bad port refuses at once, so the completion runs before
    // start returns.
    if (!requestHead(m_url) || (m_url.scheme() != QLatin1String("http") && !secure) || port < 1 || port > 65535) {
        refuse();
        return;
    }
    m_reader = std::make_unique<ResponseReader>();

    // A connection of its own: nothing (connections, cookies, credentials) is
    // shared with any other fetch, and it goes away with this request.
    QTcpSocket* socket = nullptr;
    if (secure) {
#if QT_CONFIG(ssl)
        // Without TLS support an https request is refused rather than sent in plain text.
        if (QSslSocket::supportsSsl()) {
            auto* tls = new QSslSocket(this);
            // The head is written on encrypted rather than connected, so nothing is sent before
            // the TLS handshake ends.
            connect(tls, &QSslSocket::encrypted, this, &SonyDescriptorRequest::onConnected);
            socket = tls;
        }
#endif
        if (!socket) {
            refuse();
            return;
        }
    } else {
        socket = new QTcpSocket(this);
        connect(socket, &QTcpSocket::connected, this, &SonyDescriptorRequest::onConnected);
    }
    m_socket = socket;
    // Connects directly, whatever proxy the application has set.
    socket->setProxy(QNetworkProxy::NoProxy);
    // Bytes wait in the socket only until the next read, which takes them all.
    socket->setReadBufferSize(65536);
    connect(socket, &QTcpSocket::readyRead, this, &SonyDescriptorRequest::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, &SonyDescriptorRequest::onPeerClosed);
    // A remote close reported as an error takes the same path as disconnected, so a body that runs
    // to the close can still complete.
    connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError)
            onPeerClosed();
        else
            refuse();
    });
    const QString host = m_url.host();
#if QT_CONFIG(ssl)
    if (auto* tls = qobject_cast<QSslSocket*>(socket)) {
        // The certificate must name the host (without an IPv6 zone) and be
        // trusted by the system, as for any other TLS peer.
        tls->connectToHostEncrypted(host, quint16(port), withoutZone(host));
        return;
    }
#endif
    socket->connectToHost(host, quint16(port));
}

void SonyDescriptorRequest::cancel()
{
    // Has no effect once the request has finished.
    finish(std::make_exception_ptr(SonyCameraError(Kind::closed)));
}

void SonyDescriptorRequest::refuse()
{
    finish(std::make_exception_ptr(SonyCameraError(Kind::invalidDescriptor)));
}

// m_finished, set under the lock, lets only the first finish through; the completion is taken out
// and called outside the lock.
void SonyDescriptorRequest::finish(SonyIOGate<QByteArray>::Outcome outcome)
{
    Completion completion;
    {
        std::lock_guard guard(m_lock);
        if (m_finished)
            return;
        m_finished = true;
        completion = std::exchange(m_completion, nullptr);
    }
    // The socket belongs to the request's thread; a cancel from another
    // thread leaves its teardown to that thread.
    QMetaObject::invokeMethod(this, &SonyDescriptorRequest::tearDown, Qt::AutoConnection);
    // Called in the request's thread, the teardown has already run by now, since AutoConnection
    // calls it directly there.
    if (completion)
        completion(std::move(outcome));
}

// Idempotent: m_socket is cleared first and the socket's signals are disconnected, so abort()
// calls nothing back into this request.
void SonyDescriptorRequest::tearDown()
{
    if (m_deadline)
        m_deadline->stop();
    if (QTcpSocket* socket = m_socket) {
        m_socket = nullptr;
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}

void SonyDescriptorRequest::onConnected()
{
    // No socket means the request has already finished.
    if (!m_socket)
        return;
    const std::optional<QByteArray> head = requestHead(m_url);
    // A write that does not accept the whole head refuses the request.
    if (!head || m_socket->write(*head) != head->size())
        refuse();
}

void SonyDescriptorRequest::onReadyRead()
{
    // Drains the socket in 16 KiB pieces; on done or refused it returns at once, because finish
    // has ended the request.
    while (m_socket && m_socket->bytesAvailable() > 0) {
        const QByteArray chunk = m_socket->read(16384);
        if (chunk.isEmpty())
            break;
        switch (m_reader->feed(chunk)) {
        case ResponseReader::Result::needMore:
            break;
        case ResponseReader::Result::done:
            // The body is handed over as the success alternative (index 0) of the outcome.
            finish(SonyIOGate<QByteArray>::Outcome(std::in_place_index<0>, m_reader->body()));
            return;
        case ResponseReader::Result::refused:
            refuse();
            return;
        }
    }
}

void SonyDescriptorRequest::onPeerClosed()
{
    if (!m_socket)
        return;
    // Reads what is left before judging the close, so bytes that came with the close still count.
    onReadyRead();
    // That read may itself have finished the request.
    if (!m_socket)
        return;
    if (m_reader->end() == ResponseReader::Result::done)
        finish(SonyIOGate<QByteArray>::Outcome(std::in_place_index<0>, m_reader->body()));
    else
        refuse();
}

// An already cancelled token throws before any request is made.
QCoro::Task<QByteArray> fetchSonyDescriptor(QUrl url, double timeout, std::optional<CancellationToken> cancellation)
{
    if (cancellation)
        cancellation->throwIfCancelled();
    // The completion lambda holds the gate, and the request stays alive in the coroutine frame
    // until the await returns.
    auto gate = std::make_shared<SonyIOGate<QByteArray>>();
    auto request = std::make_shared<SonyDescriptorRequest>(std::move(url), timeout);
    std::unique_ptr<QTimer> watch;
    if (cancellation) {
        // The token has no callback: a cancelled fetch is noticed here.
        watch = std::make_unique<QTimer>();
        const CancellationToken token = *cancellation;
        std::weak_ptr<SonyDescriptorRequest> weak = request;
        // The timer holds only a weak pointer, so it never keeps a finished request alive.
        QObject::connect(watch.get(), &QTimer::timeout, [token, weak] {
            if (token.isCancelled())
                if (auto live = weak.lock())
                    live->cancel();
        });
        // Polling every 20 ms, so a cancelled token is noticed within about that time.
        watch->start(20);
    }
    // The completion resumes the coroutine through the gate with either the body or the error.
    request->start([gate](SonyIOGate<QByteArray>::Outcome outcome) { gate->resumeWith(std::move(outcome)); });
    QByteArray document = co_await *gate;
    co_return document;
}

} // namespace kavro
