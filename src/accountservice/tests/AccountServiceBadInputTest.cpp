// Requests the account service must refuse: each gets the status and error
// body the account client understands, and the database stays as it was.
#include "accountservice/AccountServiceEngine.h"
#include "accountservice/AccountServiceHttp.h"
#include "accountservice/AccountStore.h"
#include "base/Clock.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

namespace kavro::accountservice {
namespace {

// The manual clock's time in seconds since 1970. Every expiry below is measured from it: kNow +
// 3600 is still valid, kNow - 1 has already passed.
constexpr qint64 kNow = 1'800'000'000;
// These are fixed identifiers, so the dump and the delete target come out the same on every run. A
// and B are separate accounts, used at the end to show that one account's token cannot reach the
// other's script.
const QString kAccountA = QStringLiteral("4F1C8E2A-9B3D-4C5E-8F6A-7B8C9D0E1F2A");
const QString kAccountB = QStringLiteral("5A2B3C4D-5E6F-4A7B-8C9D-0E1F2A3B4C5D");
const QString kScriptA = QStringLiteral("6B1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");

// Every row of the store, as text.
QStringList dump(const AccountStore& store)
{
    // Rows are listed in the order the store returns them, and the whole list is compared. So an
    // added, removed or altered row, or a change in their order, makes a case fail.
    QStringList rows;
    for (const auto& row : store.accounts())
        rows.append(QStringLiteral("account %1 %2").arg(row.accountID, row.name));
    for (const auto& row : store.devices())
        rows.append(QStringLiteral("device %1 %2 %3").arg(row.accountID, row.deviceID, row.name));
    // The session rows include their expiry, so a session whose expiry was pushed forward also
    // counts as a change. The chained arg() fills %1 first, then %2.
    for (const auto& row : store.sessions())
        rows.append(QStringLiteral("session %1 %2").arg(row.accountID).arg(row.expiresAt));
    for (const auto& row : store.scripts())
        rows.append(QStringLiteral("script %1 %2 %3").arg(row.accountID, row.scriptID, QString::fromUtf8(row.json)));
    return rows;
}

// Builds one HTTP/1.1 request with CRLF line ends. An empty token leaves out the Authorization
// header entirely, which is how the "no token" case is made.
QByteArray raw(const QByteArray& method, const QByteArray& target, const QByteArray& token,
               const QByteArray& body = {}, const QByteArray& extraHeaders = {})
{
    QByteArray request = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.isEmpty())
        request += "Authorization: Bearer " + token + "\r\n";
    request += extraHeaders;
    // PUT and POST always state a length, even with no body. For example, raw("PUT",
    // "/api/scripts", tokenA, "[1,2]") gives "Content-Length: 5", and a PUT with an empty body
    // gives "Content-Length: 0".
    if (!body.isEmpty() || method == "PUT" || method == "POST")
        request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    // The blank line ends the head, and the body follows right after it.
    return request + "\r\n" + body;
}

// Each bad request gets its status and exact JSON error, and the store is compared with its
// snapshot after every one.
TEST(AccountServiceBadInput, RefusesWithTheClientsErrorsAndChangesNothing)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // A manual clock fixed at kNow makes the expiry checks give the same result on every run.
    ManualClock clock(Date::fromTimeIntervalSince1970(double(kNow)));
    // The engine shares this store, so dump() sees exactly what the engine wrote to the SQLite
    // file in the temporary folder.
    auto store = std::make_shared<AccountStore>(folder.filePath(QStringLiteral("accounts.sqlite")));
    AccountServiceEngine engine(clock, EcPrivateKey::generate(), store);
    // Three sessions are made, each with its own device id. A's and B's expire an hour from now.
    // The third belongs to A but expired one second before now, so its token is refused while the
    // other two are accepted.
    const QByteArray tokenA = engine.createSession(kAccountA, QStringLiteral("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"),
                                                   kNow + 3600).token.toUtf8();
    const QByteArray tokenB = engine.createSession(kAccountB, QStringLiteral("1A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"),
                                                   kNow + 3600).token.toUtf8();
    const QByteArray expired = engine.createSession(kAccountA, QStringLiteral("2A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"),
                                                    kNow - 1).token.toUtf8();
    // A gets one stored script. This way "changes nothing" also covers an existing row, and B's
    // delete at the end aims at it.
    engine.setScripts(kAccountA, {{{"id", kScriptA.toStdString()}, {"title", "Mine"}, {"original", "Hello."},
                                   {"updated_at", kNow}}});
    // The snapshot is taken after all setup, so the sessions and A's script are part of the
    // expected state.
    const QStringList before = dump(*store);

    // A well-formed script body. With it, the token cases are refused for the token alone, not for
    // the body.
    const QByteArray validScript = R"({"id":"7C1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","title":"T","original":"Hi."})";
    // A claim with every field present and well-shaped. Its signature is a run of 86 'A'
    // characters rather than one made with a sign-in key. So the only expected refusal is for a
    // proof that does not verify.
    const QByteArray forgedClaim = R"({"attemptID":"8D1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","pollNonce":"00","requestNonce":")"
        + QByteArray(64, 'a') + R"(","issuedAt":1800000000,"returnNonce":"ab","signature":")" + QByteArray(86, 'A')
        + R"("})";
    // A null error leaves the body unchecked. The one case that uses this expects a 404 whose body
    // is not the JSON error form.
    struct Case {
        const char* name;
        QByteArray request;
        int status;
        const char* error;
    };
    // The body-over-cap and head-over-cap cases carry no body and no end of head. They pass only
    // if the parser refuses them from what has arrived; otherwise the loop reports them as
    // incomplete. 1048577 is one byte over 1048576. The "..%2F..%2Fx" delete must be refused as a
    // bad id, not resolved as a path.
    const QList<Case> cases {
        {"malformed request line", "GET /api/scripts\r\n\r\n", 400, "The request is malformed."},
        {"header without a colon", "GET /api/scripts HTTP/1.1\r\nBroken\r\n\r\n", 400, "The request is malformed."},
        {"length that is not a number", "PUT /api/scripts HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400,
         "The request is malformed."},
        {"bare LF line ends", "GET /api/scripts HTTP/1.1\nHost: x\n\n", 400, "The request is malformed."},
        {"bare LF before the head is complete", "GET /api/scripts HTTP/1.1\r\nHost: x\n", 400,
         "The request is malformed."},
        {"chunked body", "PUT /api/scripts HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
         "The request is malformed."},
        {"body over the cap", "PUT /api/scripts HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", 413,
         "The request is too large."},
        {"head over the cap", "GET /api/scripts HTTP/1.1\r\nX: " + QByteArray(70'000, 'a'), 431,
         "The request's head is too long."},
        {"unknown path", raw("GET", "/api/nothing-here", tokenA), 404, "Not found."},
        {"path outside the API", raw("GET", "/etc/passwd", tokenA), 404, "Not found."},
        {"no token", raw("GET", "/api/scripts", {}), 401, "Sign in again."},
        {"unknown token", raw("PUT", "/api/scripts", QByteArray(64, 'f'), validScript), 401, "Sign in again."},
        {"expired session", raw("PUT", "/api/scripts", expired, validScript), 401, "Sign in again."},
        {"malformed JSON", raw("PUT", "/api/scripts", tokenA, "{\"id\":"), 400, "The script is not valid."},
        {"JSON that is not an object", raw("PUT", "/api/scripts", tokenA, "[1,2]"), 400, "The script is not valid."},
        {"script id not a UUID", raw("PUT", "/api/scripts", tokenA, R"({"id":"x","title":"T","original":"Hi."})"), 400,
         "The script is not valid."},
        {"title over the cap",
         raw("PUT", "/api/scripts", tokenA,
             R"({"id":"7C1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","title":")" + QByteArray(121, 't') + R"(","original":"Hi."})"),
         400, "The script is not valid."},
        {"text over the cap",
         raw("PUT", "/api/scripts", tokenA,
             R"({"id":"7C1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","title":"T","original":")" + QByteArray(40'001, 'o')
                 + R"("})"),
         400, "The script is not valid."},
        {"empty script text",
         raw("PUT", "/api/scripts", tokenA, R"({"id":"7C1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","title":"T","original":""})"),
         400, "The script is not valid."},
        {"script text of white space only",
         raw("PUT", "/api/scripts", tokenA,
             R"({"id":"7C1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","title":"T","original":" \n\t "})"),
         400, "The script is not valid."},
        {"wrong method on a sign-in path", raw("GET", "/api/auth/challenge", {}), 405, "Not allowed."},
        {"wrong method on a signed-in path", raw("POST", "/api/scripts", tokenA, "{}"), 405, "Not allowed."},
        {"wrong method on the sign-in page", raw("PUT", "/kavrovrel/app-auth/start", {}), 405, "Not allowed."},
        {"deleting an id that is not a UUID", raw("DELETE", "/api/scripts/..%2F..%2Fx", tokenA), 400,
         "The script is not valid."},
        {"forged claim proof", raw("POST", "/api/auth/kavro-web/claim", {}, forgedClaim), 401,
         "The sign-in proof is not valid."},
        {"start without a challenge", raw("POST", "/api/auth/kavro-web/start", {}, "{}"), 401,
         "The sign-in request is not valid."},
        {"sign-in form of no attempt",
         raw("POST", "/kavrovrel/app-auth/complete", {}, "attempt=x&name=Eve",
             "Content-Type: application/x-www-form-urlencoded\r\n"),
         404, nullptr},
        {"sign-in form that is not a form", raw("POST", "/kavrovrel/app-auth/complete", {}, "{}"), 400,
         "The form is not valid."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server's flow is replayed here: a parser refusal is answered with the parser's own
        // status and text, and only a complete request reaches the engine.
        const ParsedRequest parsed = parseRequest(c.request);
        Reply reply;
        if (parsed.state == ParsedRequest::State::invalid)
            reply = Reply::error(parsed.errorStatus, parsed.errorText);
        else if (parsed.state == ParsedRequest::State::complete)
            reply = engine.handle(parsed.request);
        else
            FAIL() << "incomplete";
        EXPECT_EQ(reply.status, c.status);
        if (c.error) {
            // The body must match byte for byte, with no spaces, in the form {"error":"..."}.
            EXPECT_EQ(reply.body, QByteArray(R"({"error":")") + c.error + R"("})");
        }
        // This is checked after every case, including the ones the parser refused.
        EXPECT_EQ(dump(*store), before);
    }

    // Another account's token reaches only that account: A's script stays.
    const Reply deleted = engine.handle(parseRequest(raw("DELETE", "/api/scripts/" + kScriptA.toUtf8(), tokenB)).request);
    EXPECT_EQ(deleted.status, 200);
    const Reply listed = engine.handle(parseRequest(raw("GET", "/api/scripts", tokenB)).request);
    // B's list is empty even though the store holds A's script.
    EXPECT_EQ(listed.body, R"({"scripts":[]})");
    // The store must still match the snapshot after B's delete and list.
    EXPECT_EQ(dump(*store), before);
}

TEST(AccountServiceBadInput, ReadsARequestOnlyOnceItHasAllArrived)
{
    const QByteArray whole = "PUT /api/scripts?x=1 HTTP/1.1\r\nContent-Length: 5\r\nX-A:  b \r\n\r\nhello";
    // Every proper prefix must read as incomplete, never invalid. That includes the empty one (cut
    // 0) and prefixes whose head is whole but whose body is short; for example, the longest prefix
    // ends in "hell".
    for (qsizetype cut = 0; cut < whole.size(); ++cut)
        EXPECT_EQ(parseRequest(whole.left(cut)).state, ParsedRequest::State::incomplete) << cut;
    const ParsedRequest parsed = parseRequest(whole);
    ASSERT_EQ(parsed.state, ParsedRequest::State::complete);
    // The path comes back as "scripts", without the "/api/" prefix, and the query is split off.
    EXPECT_EQ(parsed.request.path, QStringLiteral("scripts"));
    EXPECT_EQ(parsed.request.query, "x=1");
    // Header names are looked up in lower case. The value is trimmed, so "X-A:  b " gives "b".
    EXPECT_EQ(parsed.request.headers.value("x-a"), "b");
    EXPECT_EQ(parsed.request.body, "hello");
}

TEST(AccountServiceBadInput, StatusLinesCarryTheirReasonPhrases)
{
    const QList<std::pair<int, QByteArray>> statuses {
        {200, "OK"},           {303, "See Other"},          {400, "Bad Request"},
        {401, "Unauthorized"}, {404, "Not Found"},          {405, "Method Not Allowed"},
        {413, "Content Too Large"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"}, {503, "Service Unavailable"},
    };
    for (const auto& [status, phrase] : statuses) {
        // Only the start of the head is compared. Each status must produce its status line ending
        // in CRLF, with exactly this reason phrase.
        EXPECT_TRUE(Reply::error(status, QStringLiteral("x")).head().startsWith(
            "HTTP/1.1 " + QByteArray::number(status) + ' ' + phrase + "\r\n"))
            << status;
    }
}

TEST(AccountServiceBadInput, EscapesEveryMarkupCharacter)
{
    // All five characters &, <, >, " and ' are replaced. The single quote becomes &#39;, and the &
    // in the input becomes &amp; once.
    EXPECT_EQ(escapeHtml(QStringLiteral("<a href=\"x\" onclick='y'>&</a>")),
              QStringLiteral("&lt;a href=&quot;x&quot; onclick=&#39;y&#39;&gt;&amp;&lt;/a&gt;"));
}

} // namespace
} // namespace kavro::accountservice
