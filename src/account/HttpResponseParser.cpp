/*
 * Reads an HTTP/1.x response incrementally. feed appends arriving bytes to m_buffer, and parse
 * advances a phase machine from m_offset until it needs more bytes or reaches a final outcome. The
 * head phase finds the blank line, and parseHead checks the status line and fields and picks the
 * framing. The body phases then collect bytes into m_body under m_bodyLimit, dropping consumed
 * bytes from m_buffer so the buffer does not grow with the body. end records a final outcome,
 * moves to Phase::done and clears the buffer, keeping the body only on success. finish lets a
 * close-delimited body complete when the connection ends.
 */
#include "account/HttpResponseParser.h"
#include "base/Text.h"

#include <limits>

namespace kavro {

namespace {

// The same token set as on the request side, checked here for header names.
bool isTokenCharacter(char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Strips only spaces and tabs, the optional whitespace around field values and list items.
QByteArrayView trimmed(QByteArrayView text)
{
    while (!text.isEmpty() && (text.front() == ' ' || text.front() == '\t'))
        text = text.sliced(1);
    while (!text.isEmpty() && (text.back() == ' ' || text.back() == '\t'))
        text.chop(1);
    return text;
}

bool equalsIgnoringCase(QByteArrayView a, const char* b)
{
    // Compares ASCII case-insensitively, so "Content-Length" matches "content-length".
    return QByteArrayView(b).compare(a, Qt::CaseInsensitive) == 0;
}

// A field value may hold visible characters, spaces and tabs only: a bare CR
// or any other control character makes the head unreadable.
bool isFieldValue(QByteArrayView value)
{
    // Bytes 0x80 and above are accepted.
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F)
            return false;
    }
    return true;
}

// Marks a missing or malformed length; real lengths are never negative.
constexpr qint64 kNoLength = -1;
// A saturated value for a length too long to hold. It makes parseHead report oversize whenever the
// limit is smaller.
constexpr qint64 kTooLong = std::numeric_limits<qint64>::max();

// A Content-Length value: digits, or a list of equal digit runs. kTooLong
// when it cannot be held; kNoLength when malformed.
qint64 parseContentLength(QByteArrayView value)
{
    qint64 result = kNoLength;
    while (true) {
        // Each comma-separated item must be non-empty digits equal to the others. E.g. "5, 5"
        // gives 5, while "5, 6", "5," and "" give kNoLength.
        const qsizetype comma = value.indexOf(',');
        const QByteArrayView item = trimmed(comma < 0 ? value : value.first(comma));
        if (item.isEmpty())
            return kNoLength;
        qint64 length = 0;
        for (char c : item) {
            if (!isDigit(c))
                return kNoLength;
            // Once another digit could overflow, the value saturates at kTooLong and stays there.
            // E.g. a 30-digit length yields kTooLong instead of wrapping.
            if (length > (kTooLong - 9) / 10)
                length = kTooLong;
            else
                length = length * 10 + (c - '0');
        }
        if (result != kNoLength && result != length)
            return kNoLength;
        result = length;
        if (comma < 0)
            return result;
        value = value.sliced(comma + 1);
    }
}

} // namespace

HttpResponseParser::HttpResponseParser(qint64 bodyLimit)
    : m_bodyLimit(bodyLimit)
{
}

HttpResponseParser::Outcome HttpResponseParser::feed(QByteArrayView bytes)
{
    // After a final outcome the bytes are dropped and the same outcome is returned; empty input
    // changes nothing.
    if (m_outcome != Outcome::incomplete || bytes.isEmpty())
        return m_outcome;
    m_buffer.append(bytes);
    return parse();
}

HttpResponseParser::Outcome HttpResponseParser::finish()
{
    // Only a body framed by the close can end here. Every other phase keeps its outcome, e.g. a
    // sized body missing bytes stays incomplete.
    if (m_outcome == Outcome::incomplete && m_phase == Phase::closeDelimitedBody)
        return end(Outcome::complete);
    return m_outcome;
}

HttpResponseParser::Outcome HttpResponseParser::end(Outcome outcome)
{
    m_outcome = outcome;
    m_phase = Phase::done;
    m_buffer.clear();
    m_offset = 0;
    // A failed parse keeps no partial body, so body() is empty unless the outcome is complete.
    if (outcome != Outcome::complete)
        m_body.clear();
    return outcome;
}

bool HttpResponseParser::takeLine(QByteArrayView& line, qsizetype maxBytes)
{
    const QByteArrayView rest = QByteArrayView(m_buffer).sliced(m_offset);
    // Searches at most maxBytes plus two bytes for the LF, so a line longer than maxBytes is never
    // found. A bare LF also ends a line, and a trailing CR is dropped. With maxBytes 0, only an
    // immediate CRLF or LF qualifies.
    const qsizetype lf = rest.first(std::min(rest.size(), maxBytes + 2)).indexOf('\n');
    if (lf < 0)
        return false;
    line = rest.first(lf);
    if (line.endsWith('\r'))
        line.chop(1);
    m_offset += lf + 1;
    return true;
}

bool HttpResponseParser::appendBody(QByteArrayView bytes)
{
    // The limit counts the whole body across all chunks. A read or chunk that would pass it fails
    // whole and adds nothing.
    if (m_body.size() + bytes.size() > m_bodyLimit)
        return false;
    m_body.append(bytes);
    return true;
}

HttpResponseParser::Outcome HttpResponseParser::parse()
{
    // Each phase either moves on with break or returns when it needs more bytes or has ended.
    while (m_outcome == Outcome::incomplete) {
        const QByteArrayView rest = QByteArrayView(m_buffer).sliced(m_offset);
        switch (m_phase) {
        case Phase::head: {
            // The head ends at the first empty line.
            qsizetype end = -1;
            qsizetype endLength = 0;
            // Looks at no more than kMaxHeadBytes plus the four bytes of a closing CRLFCRLF, so
            // the search of a head is bounded.
            const QByteArrayView window = rest.first(std::min(rest.size(), kMaxHeadBytes + 4));
            for (qsizetype i = 0; i < window.size(); ++i) {
                if (window[i] != '\n')
                    continue;
                // The terminator is an LF followed by LF or by CRLF, and end is the position of
                // that first LF. E.g. in "a\r\n\r\n" the LF at index 2 matches with endLength 3,
                // leaving the head "a\r"; parseHead chops that CR.
                if (i + 1 < window.size() && window[i + 1] == '\n') {
                    end = i;
                    endLength = 2;
                    break;
                }
                if (i + 2 < window.size() && window[i + 1] == '\r' && window[i + 2] == '\n') {
                    end = i;
                    endLength = 3;
                    break;
                }
            }
            if (end < 0) {
                // No terminator yet. More than kMaxHeadBytes buffered means the head is too long;
                // otherwise the parser waits.
                if (rest.size() > kMaxHeadBytes)
                    return this->end(Outcome::malformed);
                return m_outcome;
            }
            const QByteArrayView head = rest.first(end);
            // Moves past the blank line. After an interim 1xx head, parseHead leaves the phase at
            // head, so the loop reads the next head from here.
            m_offset += end + endLength;
            if (!parseHead(head))
                return this->end(Outcome::malformed);
            break;
        }
        case Phase::sizedBody: {
            // Takes no more than the announced remainder, so bytes past the body are never read
            // into it.
            const qsizetype take = static_cast<qsizetype>(std::min<qint64>(m_remaining, rest.size()));
            if (!appendBody(rest.first(take)))
                return end(Outcome::oversize);
            m_offset += take;
            m_remaining -= take;
            if (m_remaining == 0)
                return end(Outcome::complete);
            // Reached only when every buffered byte went into the body, so the buffer is reset.
            m_buffer.clear();
            m_offset = 0;
            return m_outcome;
        }
        case Phase::closeDelimitedBody:
            // Everything that arrives is body until finish is called at the close.
            if (!appendBody(rest))
                return end(Outcome::oversize);
            m_buffer.clear();
            m_offset = 0;
            return m_outcome;
        case Phase::chunkSize: {
            QByteArrayView line;
            if (!takeLine(line, kMaxChunkLineBytes)) {
                // No line end within the allowed length. If more than that has arrived the line is
                // too long; otherwise the parser waits.
                if (rest.size() > kMaxChunkLineBytes + 2)
                    return end(Outcome::malformed);
                return m_outcome;
            }
            // Chunk extensions after ';' are ignored; e.g. "1a;name=x" gives size 0x1a, 26.
            if (const qsizetype semicolon = line.indexOf(';'); semicolon >= 0)
                line = line.first(semicolon);
            line = trimmed(line);
            if (line.isEmpty())
                return end(Outcome::malformed);
            qint64 size = 0;
            for (char c : line) {
                // A negative value marks a character that is not a hex digit.
                const int digit = hexDigitValue(c);
                if (digit < 0)
                    return end(Outcome::malformed);
                // Stops before the next shift once the size already passes the limit, so a long
                // run of hex digits ends as oversize instead of growing further.
                if (size > m_bodyLimit)
                    return end(Outcome::oversize);
                size = size * 16 + digit;
            }
            // The chunk must fit in what is left of the limit, so an oversize body is refused
            // before the chunk's data arrives.
            if (size > m_bodyLimit - m_body.size())
                return end(Outcome::oversize);
            m_remaining = size;
            // A zero-size chunk ends the data; the trailer and a final empty line follow.
            m_phase = size == 0 ? Phase::trailer : Phase::chunkData;
            break;
        }
        case Phase::chunkData: {
            const qsizetype take = static_cast<qsizetype>(std::min<qint64>(m_remaining, rest.size()));
            if (!appendBody(rest.first(take)))
                return end(Outcome::oversize);
            m_offset += take;
            m_remaining -= take;
            // The chunk continues in later bytes, and the fully consumed buffer is reset.
            if (m_remaining > 0) {
                m_buffer.clear();
                m_offset = 0;
                return m_outcome;
            }
            m_phase = Phase::chunkDataEnd;
            break;
        }
        case Phase::chunkDataEnd: {
            QByteArrayView line;
            // Each chunk's data must be followed by an empty line, and maxBytes 0 accepts only
            // CRLF or LF. Two or more buffered bytes without one mean the data ran past its
            // announced size.
            if (!takeLine(line, 0)) {
                if (rest.size() >= 2)
                    return end(Outcome::malformed);
                return m_outcome;
            }
            if (!line.isEmpty())
                return end(Outcome::malformed);
            m_phase = Phase::chunkSize;
            break;
        }
        case Phase::trailer: {
            QByteArrayView line;
            if (!takeLine(line, kMaxChunkLineBytes)) {
                if (rest.size() > kMaxChunkLineBytes + 2)
                    return end(Outcome::malformed);
                return m_outcome;
            }
            // The empty line after the trailer ends the response; any bytes after it stay unread.
            if (line.isEmpty())
                return end(Outcome::complete);
            // Trailer fields are read past, never used.
            break;
        }
        case Phase::done:
            return m_outcome;
        }
    }
    return m_outcome;
}

bool HttpResponseParser::parseHead(QByteArrayView head)
{
    qsizetype lineEnd = head.indexOf('\n');
    QByteArrayView statusLine = lineEnd < 0 ? head : head.first(lineEnd);
    if (statusLine.endsWith('\r'))
        statusLine.chop(1);
    // "HTTP/1.x" SP 3DIGIT [SP reason]
    if (statusLine.size() < 12 || !statusLine.startsWith("HTTP/1.") || !isDigit(statusLine[7]) || statusLine[8] != ' '
        || !isDigit(statusLine[9]) || !isDigit(statusLine[10]) || !isDigit(statusLine[11])
        || (statusLine.size() > 12 && statusLine[12] != ' ') || !isFieldValue(statusLine))
        return false;
    // Built from the three checked digits, e.g. "HTTP/1.1 404 Not Found" gives 404.
    const int status = (statusLine[9] - '0') * 100 + (statusLine[10] - '0') * 10 + (statusLine[11] - '0');
    // 101 is refused because switching protocols leaves nothing this parser can frame. Other 1xx
    // heads are accepted and skipped.
    if (status < 100 || status > 599 || status == 101)
        return false;

    bool chunked = false;
    bool transferEncoding = false;
    qint64 contentLength = kNoLength;
    QByteArrayView fields = lineEnd < 0 ? QByteArrayView() : head.sliced(lineEnd + 1);
    while (!fields.isEmpty()) {
        lineEnd = fields.indexOf('\n');
        QByteArrayView line = lineEnd < 0 ? fields : fields.first(lineEnd);
        fields = lineEnd < 0 ? QByteArrayView() : fields.sliced(lineEnd + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        // No folded continuation lines, no empty names, no space before the colon.
        const qsizetype colon = line.indexOf(':');
        // A colon at 0 means an empty name, and -1 means there is no colon. A folded continuation
        // line either lacks a colon or has a space in its name, so it fails.
        if (colon <= 0)
            return false;
        const QByteArrayView name = line.first(colon);
        for (char c : name) {
            if (!isTokenCharacter(c))
                return false;
        }
        const QByteArrayView value = trimmed(line.sliced(colon + 1));
        if (!isFieldValue(value))
            return false;
        if (equalsIgnoringCase(name, "transfer-encoding")) {
            // Only "chunked" alone can be framed; a second field adds codings.
            if (transferEncoding || !equalsIgnoringCase(value, "chunked"))
                return false;
            transferEncoding = true;
            chunked = true;
        } else if (equalsIgnoringCase(name, "content-length")) {
            const qint64 length = parseContentLength(value);
            // Repeated Content-Length fields must agree: two fields of 10 pass, while 10 and 12
            // fail.
            if (length == kNoLength || (contentLength != kNoLength && contentLength != length))
                return false;
            contentLength = length;
        }
    }

    // An interim head's fields are checked, but its framing is ignored and the phase stays head.
    if (status < 200) {
        // An interim answer: the real one follows on the same connection.
        return true;
    }
    m_status = status;
    // 204 and 304 carry no body, so the response completes with an empty body whatever the fields
    // say.
    if (status == 204 || status == 304) {
        m_phase = Phase::sizedBody;
        m_remaining = 0;
        end(Outcome::complete);
        return true;
    }
    if (chunked) {
        // Transfer-Encoding decides the framing even next to a length.
        m_phase = Phase::chunkSize;
    } else if (contentLength != kNoLength) {
        // An announced length over the limit fails at once, before any body byte is read.
        // parseHead still returns true because the head itself was readable.
        if (contentLength > m_bodyLimit) {
            end(Outcome::oversize);
            return true;
        }
        m_remaining = contentLength;
        m_phase = Phase::sizedBody;
        if (contentLength == 0)
            end(Outcome::complete);
    } else {
        // With neither field, the body runs until the connection ends, which finish reports.
        m_phase = Phase::closeDelimitedBody;
    }
    return true;
}

} // namespace kavro
