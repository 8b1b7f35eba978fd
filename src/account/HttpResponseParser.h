#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>

namespace kavro {

// Reads one HTTP/1.x response as its bytes arrive from a connection that
// carries nothing else (the request asked for "Connection: close"). Interim
// 1xx heads are skipped; the body is framed by "Transfer-Encoding: chunked",
// by "Content-Length", or by the end of the connection. Nothing is read
// beyond the end of the response.
//
// The body is never held beyond `bodyLimit` bytes: a longer body, announced
// or received, ends the parse as `oversize` at once.
class HttpResponseParser {
public:
    enum class Outcome {
        incomplete, // more bytes are needed
        complete,   // status() and body() hold the response
        oversize,   // the body is longer than the limit
        malformed,  // not an HTTP/1.x response this parser can frame
    };

    // Longest head (status line and header fields) of one response.
    static constexpr qsizetype kMaxHeadBytes = 64 * 1024;
    // Longest line of chunk framing (size, extensions, trailer field).
    static constexpr qsizetype kMaxChunkLineBytes = 4096;

    explicit HttpResponseParser(qint64 bodyLimit);

    // Takes the next bytes of the connection. Once the outcome is no longer
    // `incomplete`, further bytes are ignored.
    Outcome feed(QByteArrayView bytes);
    // The connection ended. Completes a body that runs to the end of the
    // connection; any other response still `incomplete` stays so (the
    // caller treats it as cut short).
    Outcome finish();

    Outcome outcome() const { return m_outcome; }
    // True once a final status line and its header fields have been read.
    bool headComplete() const { return m_phase != Phase::head; }
    int status() const { return m_status; }
    const QByteArray& body() const { return m_body; }

private:
    enum class Phase { head, sizedBody, closeDelimitedBody, chunkSize, chunkData, chunkDataEnd, trailer, done };

    Outcome parse();
    bool parseHead(QByteArrayView head);
    bool appendBody(QByteArrayView bytes);
    // The next line of m_buffer from m_offset (without its line end), or
    // false when no whole line has arrived yet.
    bool takeLine(QByteArrayView& line, qsizetype maxBytes);
    Outcome end(Outcome outcome);

    qint64 m_bodyLimit;
    Outcome m_outcome = Outcome::incomplete;
    Phase m_phase = Phase::head;
    QByteArray m_buffer;
    qsizetype m_offset = 0;
    int m_status = 0;
    qint64 m_remaining = 0; // of the sized body or the current chunk
    QByteArray m_body;
};

} // namespace kavro
