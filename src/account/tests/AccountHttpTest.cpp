// The account client's own HTTP/1.1 exchange: the request bytes it writes and
// the response framing it reads.
#include "account/AccountHttpsExchange.h"
#include "account/HttpResponseParser.h"

#include <gtest/gtest.h>

namespace kavro {
namespace {

using Outcome = HttpResponseParser::Outcome;

// Each case states the outcome twice: after all bytes are fed and after the connection ends. This
// separates responses framed by their own length from those that last until the connection closes.
struct ParseCase {
    const char* name;
    QByteArray bytes;
    // The outcome after the bytes, and after the connection then ends.
    Outcome afterBytes;
    Outcome afterEnd;
    // Status and body are checked only when the response ends complete.
    int status = 0;
    QByteArray body = {};
};

// Feeds the bytes in slices of piece bytes, with a shorter last slice; 10 bytes in pieces of 4 go
// in as 4, 4 and 2. limit is the body limit the parser enforces.
void expectParse(const ParseCase& c, qint64 limit, qsizetype piece)
{
    HttpResponseParser parser(limit);
    for (qsizetype at = 0; at < c.bytes.size(); at += piece)
        parser.feed(QByteArrayView(c.bytes).sliced(at, std::min(piece, c.bytes.size() - at)));
    EXPECT_EQ(parser.outcome(), c.afterBytes);
    // finish gives the outcome once the connection has ended, after outcome has been checked on
    // the fed bytes alone.
    EXPECT_EQ(parser.finish(), c.afterEnd);
    if (c.afterEnd == Outcome::complete) {
        EXPECT_EQ(parser.status(), c.status);
        EXPECT_EQ(parser.body(), c.body);
    }
}

// Each case runs whole and byte by byte, so the outcome cannot depend on how reads split the
// stream. A few rules: extensions after a chunk size are ignored ("A" is ten bytes),
// Transfer-Encoding is matched without case, a 100 response is skipped, and a body with no length
// stays incomplete until the connection ends.
TEST(HttpResponseParser, FramesResponsesWholeOrByteByByte)
{
    const QList<ParseCase> cases = {
        {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", Outcome::complete, Outcome::complete,
         200, "hello"},
        {"bytes after the response are not read", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhiHTTP/1.1 500 X\r\n",
         Outcome::complete, Outcome::complete, 200, "hi"},
        {"length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", Outcome::incomplete,
         Outcome::incomplete},
        {"head cut short", "HTTP/1.1 200 OK\r\nContent-Len", Outcome::incomplete, Outcome::incomplete},
        {"nothing at all", "", Outcome::incomplete, Outcome::incomplete},
        {"to the end of the connection", "HTTP/1.0 404 Not Found\r\n\r\n{\"error\":\"x\"}", Outcome::incomplete,
         Outcome::complete, 404, "{\"error\":\"x\"}"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n",
         Outcome::complete, Outcome::complete, 200, "abc0123456789"},
        {"chunked with trailer", "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n1\r\nx\r\n0\r\nT: v\r\n\r\n",
         Outcome::complete, Outcome::complete, 200, "x"},
        {"chunked cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", Outcome::incomplete,
         Outcome::incomplete},
        {"chunked wins over a length", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         Outcome::complete, Outcome::complete, 200, "ok"},
        {"interim 100 skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
         Outcome::complete, Outcome::complete, 201, ""},
        {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", Outcome::complete, Outcome::complete, 204, ""},
        {"line feeds alone", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", Outcome::complete, Outcome::complete, 200, "ok"},
        {"no reason phrase", "HTTP/1.1 299\r\nContent-Length: 0\r\n\r\n", Outcome::complete, Outcome::complete, 299, ""},
        {"repeated equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok", Outcome::complete,
         Outcome::complete, 200, "ok"},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", Outcome::malformed, Outcome::malformed},
        {"HTTP/2 status line", "HTTP/2 200\r\n\r\n", Outcome::malformed, Outcome::malformed},
        {"status 600", "HTTP/1.1 600 X\r\n\r\n", Outcome::malformed, Outcome::malformed},
        {"switching protocols", "HTTP/1.1 101 Switching\r\n\r\n", Outcome::malformed, Outcome::malformed},
        {"folded field", "HTTP/1.1 200 OK\r\nX: a\r\n b\r\nContent-Length: 0\r\n\r\n", Outcome::malformed,
         Outcome::malformed},
        {"space before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 0\r\n\r\n", Outcome::malformed,
         Outcome::malformed},
        {"bare CR in a value", "HTTP/1.1 200 OK\r\nX: a\rb\r\nContent-Length: 0\r\n\r\n", Outcome::malformed,
         Outcome::malformed},
        {"NUL in a value", QByteArray("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n", 27), Outcome::malformed,
         Outcome::malformed},
        {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", Outcome::malformed,
         Outcome::malformed},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", Outcome::malformed, Outcome::malformed},
        {"other transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", Outcome::malformed,
         Outcome::malformed},
        {"chunk size not hexadecimal", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n",
         Outcome::malformed, Outcome::malformed},
        {"chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nxy\r\n",
         Outcome::malformed, Outcome::malformed},
        {"head without end", "HTTP/1.1 200 OK\r\n" + QByteArray(HttpResponseParser::kMaxHeadBytes, 'a'),
         Outcome::malformed, Outcome::malformed},
    };
    // std::max keeps the step at least 1 for the empty case.
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        {
            SCOPED_TRACE("whole");
            // A limit of 1000 is far above every body here, so only framing decides the outcome.
            expectParse(c, 1000, std::max<qsizetype>(1, c.bytes.size()));
        }
        {
            SCOPED_TRACE("byte by byte");
            expectParse(c, 1000, 1);
        }
    }
}

TEST(HttpResponseParser, BodyLimitHoldsForEveryFraming)
{
    const QByteArray ten(10, 'x');
    // Limit 10. An announced length or chunk size over the limit is oversize before any body byte
    // arrives, even a length too large for 64 bits; a body read until close becomes oversize at
    // the eleventh byte.
    const QList<ParseCase> cases = {
        {"length at the limit", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + ten, Outcome::complete,
         Outcome::complete, 200, ten},
        {"length over the limit, announced", "HTTP/1.1 500 X\r\nContent-Length: 11\r\n\r\n", Outcome::oversize,
         Outcome::oversize},
        {"length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         Outcome::oversize, Outcome::oversize},
        {"to the end, at the limit", "HTTP/1.1 200 OK\r\n\r\n" + ten, Outcome::incomplete, Outcome::complete, 200, ten},
        {"to the end, over the limit", "HTTP/1.1 200 OK\r\n\r\n" + ten + 'x', Outcome::oversize, Outcome::oversize},
        {"chunks at the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nxxxxx\r\n5\r\nxxxxx\r\n0\r\n\r\n",
         Outcome::complete, Outcome::complete, 200, ten},
        {"chunks over the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nxxxxx\r\n6\r\n",
         Outcome::oversize, Outcome::oversize},
        {"huge chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n",
         Outcome::oversize, Outcome::oversize},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs whole and then byte by byte.
        expectParse(c, 10, std::max<qsizetype>(1, c.bytes.size()));
        expectParse(c, 10, 1);
    }
}

TEST(AccountHttpsRequest, WrittenOnceWithNothingOutsideTextCanAdd)
{
    AccountHttpsExchange::Request request;
    request.method = "POST";
    request.url = QUrl(QStringLiteral("https://[::1]:8443/api/auth/signout"));
    request.headers = {{"Authorization", "Bearer abc"}, {"Content-Type", "application/json"}};
    request.body = QByteArray("{}");
    // Host comes from the URL with brackets and port, Content-Length is counted from the body (2
    // for "{}"), the headers keep their order, and Connection: close ends the head.
    EXPECT_EQ(AccountHttpsExchange::requestBytes(request),
              QByteArray("POST /api/auth/signout HTTP/1.1\r\nHost: [::1]:8443\r\nAuthorization: Bearer abc\r\n"
                         "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"));

    AccountHttpsExchange::Request get;
    get.method = "GET";
    get.url = QUrl(QStringLiteral("https://accounts.example.test/devices"));
    // A request with no body gets no Content-Length line.
    EXPECT_EQ(AccountHttpsExchange::requestBytes(get),
              QByteArray("GET /devices HTTP/1.1\r\nHost: accounts.example.test\r\nConnection: close\r\n\r\n"));

    struct Case {
        const char* name;
        std::function<void(AccountHttpsExchange::Request&)> change;
    };
    // Each change makes requestBytes return nothing rather than write a request. A tab in a value
    // and a plain http URL are refused as well.
    const QList<Case> refused = {
        {"CR LF in a header value", [](auto& r) { r.headers[0].second += "\r\nX-Injected: yes"; }},
        {"LF in a header value", [](auto& r) { r.headers[0].second += "\nX-Injected: yes"; }},
        {"NUL in a header value", [](auto& r) { r.headers[0].second += QByteArray(1, '\0'); }},
        {"DEL in a header value", [](auto& r) { r.headers[0].second += '\x7F'; }},
        {"tab in a header value", [](auto& r) { r.headers[0].second += '\t'; }},
        {"colon in a header name", [](auto& r) { r.headers[0].first = "X-A: b"; }},
        {"space in the method", [](auto& r) { r.method = "GET /x"; }},
        {"CR LF in the method", [](auto& r) { r.method = "GET\r\n"; }},
        {"plain http", [](auto& r) { r.url.setScheme(QStringLiteral("http")); }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // Each change is applied to a fresh copy of the valid request, so each case tests only its
        // own change.
        AccountHttpsExchange::Request changed = request;
        c.change(changed);
        EXPECT_FALSE(AccountHttpsExchange::requestBytes(changed));
    }
    // A path with a space or line end can only reach the request line percent-encoded.
    AccountHttpsExchange::Request path = request;
    path.url.setPath(QStringLiteral("/api/a b\r\nX: y"));
    // Only the request line is checked; the path's space, CR and LF come out percent-encoded.
    EXPECT_TRUE(AccountHttpsExchange::requestBytes(path)->startsWith("POST /api/a%20b%0D%0AX:%20y HTTP/1.1\r\n"));
}

} // namespace
} // namespace kavro
