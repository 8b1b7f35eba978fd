// The request pipeline against the fake account service over real TLS.
#include "account/tests/AccountTestSupport.h"

namespace kavro::testing {
namespace {

using Booleans = QMap<QString, bool>;

class AccountRequest : public AccountTest {
protected:
    QCoro::Task<Booleans> signoutRequest(VrelV2Account& account)
    {
        return account.request<Booleans>(QStringLiteral("auth/signout"), "POST", QMap<QString, QString>(), 60, true);
    }
    QCoro::Task<Booleans> devicesRequest(VrelV2Account& account)
    {
        return account.request<Booleans>(QStringLiteral("devices"), "GET", std::nullopt, 60, true);
    }
};

// Two cases, no base address and an http one, are both refused with the same "not configured"
// text. The session is present, so only the address causes the refusal. Both an authorized request
// and the unauthenticated challenge are checked.
TEST_F(AccountRequest, NoHttpsBaseAddressSendsNothing)
{
    const VrelV2AccountSession session = service.createSession();
    storeSession(session);
    QUrl http = service.baseURL();
    http.setScheme(QStringLiteral("http"));
    for (const std::optional<QUrl>& base : {std::optional<QUrl>(), std::optional<QUrl>(http)}) {
        SCOPED_TRACE(base ? base->toString().toStdString() : "no base address");
        VrelV2Account::Options o = options();
        o.baseURL = base;
        auto account = makeAccount(o);
        // With a session restored, the refusal cannot come from being signed out.
        ASSERT_TRUE(account->session());
        EXPECT_EQ(failureOf(devicesRequest(*account)), QStringLiteral("Account service is not configured."));
        EXPECT_EQ(failureOf(account->requestChallenge()), QStringLiteral("Account service is not configured."));
    }
    // Counted over both cases: a refused address must stop the request before it reaches the
    // service.
    EXPECT_EQ(service.requestCount(), 0);
}

// An authorized request needs a valid session. A missing or expired one fails locally with the
// expiry text, and nothing is sent.
TEST_F(AccountRequest, AuthorizedRequestWithoutValidSessionSendsNothing)
{
    auto signedOut = makeAccount();
    EXPECT_EQ(failureOf(devicesRequest(*signedOut)),
              QStringLiteral("Your account session expired. Sign in with Apple again."));

    // Expires at kTestNow + 5. After advancing the clock by 5, expiresAt equals the current
    // second, which the validity rule counts as expired.
    const VrelV2AccountSession session = service.createSession(QUuid::createUuid().toString(QUuid::WithoutBraces),
                                                               QUuid::createUuid().toString(QUuid::WithoutBraces),
                                                               kTestNow + 5);
    auto account = signedIn(session);
    clock.advance(5);
    EXPECT_EQ(failureOf(devicesRequest(*account)),
              QStringLiteral("Your account session expired. Sign in with Apple again."));
    // The request only refuses. It neither clears the session nor sets errorMessage;
    // expireSessionIfNeeded does that.
    EXPECT_EQ(account->session(), session) << "the state is unchanged";
    EXPECT_FALSE(account->errorMessage());
    EXPECT_EQ(service.requestCount(), 0);
}

// Three requests go out in this order: the signout POST, the challenge POST and the devices GET.
// Their recorded headers and bodies show which ones carry the token.
TEST_F(AccountRequest, BearerTokenOnlyOnAuthorizedRequests)
{
    const VrelV2AccountSession session = service.createSession();
    auto account = signedIn(session);

    // The signout reply is the service's default, as no reply is enqueued for it here.
    EXPECT_EQ(runTask(signoutRequest(*account)), Booleans({{QStringLiteral("ok"), true}}));
    runTask(account->requestChallenge());
    // The devices path needs an explicit reply, unlike signout and challenge.
    service.setReply("GET", QStringLiteral("devices"), FakeAccountService::Reply::json({{"ok", true}}));
    runTask(devicesRequest(*account));

    const QList<FakeAccountService::Request> requests = service.requests();
    ASSERT_EQ(requests.size(), 3);
    // The empty QMap body of the signout helper is sent as "{}" with a JSON content type and the
    // session token.
    EXPECT_EQ(requests[0].bearerToken(), session.token.toUtf8());
    EXPECT_EQ(requests[0].body, QByteArray("{}"));
    EXPECT_EQ(requests[0].headers.value("content-type"), QByteArray("application/json"));
    EXPECT_EQ(requests[1].path, QStringLiteral("auth/challenge"));
    // The challenge goes without an authorization header even while signed in, but still posts
    // "{}".
    EXPECT_FALSE(requests[1].headers.contains("authorization"));
    EXPECT_EQ(requests[1].body, QByteArray("{}"));
    EXPECT_EQ(requests[2].method, QByteArray("GET"));
    // A nullopt body on GET means no body and no content-type header at all.
    EXPECT_TRUE(requests[2].body.isEmpty());
    EXPECT_FALSE(requests[2].headers.contains("content-type"));
}

// Reply limits are inclusive: 1,000,000 bytes for ordinary requests and 4,000,000 for postJSON.
// One byte over becomes the invalid-response error, whether or not Content-Length is sent, and
// also for error statuses. So an oversized 500 never shows its service text.
TEST_F(AccountRequest, ReplyLimits)
{
    const VrelV2AccountSession session = service.createSession();
    auto account = signedIn(session);
    const QString invalid = QStringLiteral("The account service returned an invalid response.");
    struct Case {
        const char* name;
        bool postJSON;
        qint64 size;
        int status;
        bool withLength;
        QString expected;
    };
    // "<no error>" marks a case whose request succeeds.
    const QList<Case> cases = {
        {"request at the limit", false, 1'000'000, 200, true, QStringLiteral("<no error>")},
        {"request over the limit", false, 1'000'001, 200, true, invalid},
        {"request over the limit, streamed", false, 1'000'001, 200, false, invalid},
        {"request at the limit, streamed", false, 1'000'000, 200, false, QStringLiteral("<no error>")},
        {"error over the limit", false, 1'000'001, 500, true, invalid},
        {"error at the limit", false, 1'000'000, 500, true, QStringLiteral("Too busy.")},
        {"postJSON at its limit", true, 4'000'000, 200, true, QStringLiteral("<no error>")},
        {"postJSON over its limit", true, 4'000'001, 200, false, invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A 200 reply carries {"ok":true} so it decodes as Booleans. Other statuses carry an error
        // text, so the at-limit 500 case surfaces "Too busy.".
        const nlohmann::json body = c.status == 200 ? nlohmann::json {{"ok", true}} : nlohmann::json {{"error", "Too busy."}};
        FakeAccountService::Reply reply = FakeAccountService::Reply::ofSize(c.size, c.status, body);
        // Without Content-Length the size is unknown up front, so the limit has to hold while the
        // body streams in.
        reply.sendContentLength = c.withLength;
        if (c.postJSON) {
            // Each case enqueues one reply for its path, consumed by the single request that
            // follows.
            service.enqueueReply("POST", QStringLiteral("edit/script-judgments"), reply);
            EXPECT_EQ(failureOf(account->postJSON<Booleans>(QStringLiteral("edit/script-judgments"),
                                                            QMap<QString, QString>(), 60)),
                      c.expected);
        } else {
            service.enqueueReply("POST", QStringLiteral("auth/signout"), reply);
            EXPECT_EQ(failureOf(signoutRequest(*account)), c.expected);
        }
    }
}

// A sign-in call uses send with kSignInReplyLimit, and the limit is inclusive. The final false in
// Call keeps the bearer token off, even with a session present.
TEST_F(AccountRequest, SignInPostsHaveTheirOwnLimitAndSendNoToken)
{
    const VrelV2AccountSession session = service.createSession();
    auto account = signedIn(session);
    for (const qint64 size : {VrelV2Account::kSignInReplyLimit, VrelV2Account::kSignInReplyLimit + 1}) {
        SCOPED_TRACE(size);
        service.enqueueReply("POST", QStringLiteral("auth/kavro-web/cancel"),
                             FakeAccountService::Reply::ofSize(size, 200, {{"ok", true}}));
        // The fields are path, method, body, timeout, reply limit and the authorization flag, in
        // that order.
        VrelV2Account::Call call { QStringLiteral("auth/kavro-web/cancel"), "POST", QByteArray("{}"),
                                   VrelV2Account::kSignInTimeout, VrelV2Account::kSignInReplyLimit, false };
        if (size == VrelV2Account::kSignInReplyLimit) {
            EXPECT_EQ(runTask(account->send(call)).status, 200);
        } else {
            EXPECT_EQ(failureOf(account->send(call)), QStringLiteral("The account service returned an invalid response."));
        }
        // The over-limit request was still sent, so the last recorded request exists in both
        // iterations.
        EXPECT_FALSE(service.requests().last().headers.contains("authorization"));
    }
}

// The environment variable wins over the build setting. The test saves the variable's prior value
// and puts it back, so later tests see what they saw before.
TEST(AccountBaseAddress, EnvironmentOverridesTheBuildSetting)
{
    const QByteArray saved = qgetenv("KAVRO_VREL_API_URL");
    qputenv("KAVRO_VREL_API_URL", "https://accounts.example.test/v2");
    EXPECT_EQ(VrelV2Account::configuredBaseURL(), QUrl(QStringLiteral("https://accounts.example.test/v2")));
    qunsetenv("KAVRO_VREL_API_URL");
    // With the variable unset, the address falls back to the build setting.
    const std::optional<QUrl> built = VrelV2Account::configuredBaseURL();
    ASSERT_TRUE(built);
    EXPECT_EQ(built->scheme(), QStringLiteral("https")) << "the build setting is an https address";
    // qgetenv returns a null QByteArray for an unset variable. Only a value that was really set is
    // restored.
    if (!saved.isNull())
        qputenv("KAVRO_VREL_API_URL", saved);
}

// An issuer key in the environment that lacks a coordinate makes the account constructor throw
// IssuerKeyError. The object is never built.
TEST(AccountIssuerKey, MalformedSettingStopsTheStart)
{
    // ScopedEnvironment holds the malformed key only for this test's scope.
    const ScopedEnvironment issuer(VrelV2DeviceTrust::kIssuerKeyEnvironmentVariable, "{\"kty\":\"EC\",\"crv\":\"P-256\"}");
    InMemorySecretStore secrets;
    InMemorySettingsStore settings;
    const ManualClock clock(Date::fromTimeIntervalSince1970(double(kTestNow)));
    try {
        VrelV2Account account(secrets, settings, clock);
        // Reached only if construction did not throw.
        ADD_FAILURE() << "started with a malformed issuer key";
    } catch (const VrelV2DeviceTrust::IssuerKeyError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("The device issuer key in KAVRO_VREL_DEVICE_ISSUER_KEY cannot be "
                                                  "used: it lacks the \"x\" or \"y\" coordinate."));
    }
}

// A token holding CR/LF (header injection), LF, NUL or DEL is treated as an expired session. Such
// a token never goes into a header.
TEST_F(AccountRequest, TokenWithControlCharactersIsNeverSent)
{
    VrelV2AccountSession session = service.createSession();
    auto account = signedIn(session);
    for (const QString& suffix : {QStringLiteral("\r\nX-Injected: yes"), QStringLiteral("\n"), QString(QChar(0)),
                                  QString(QChar(0x7F))}) {
        SCOPED_TRACE(suffix.toStdString());
        VrelV2AccountSession injected = session;
        injected.token += suffix;
        // publishSession swaps the in-memory session directly, skipping the store, so each suffix
        // is tested on its own.
        account->publishSession(injected);
        EXPECT_EQ(failureOf(devicesRequest(*account)),
                  QStringLiteral("Your account session expired. Sign in with Apple again."));
    }
    // No case may have reached the service.
    EXPECT_EQ(service.requestCount(), 0);

    // Stored that way, it is not restored at all.
    VrelV2AccountSession stored = session;
    stored.token += QStringLiteral("\r\nX-Injected: yes");
    storeSession(stored);
    // The restore applies the same rule and starts signed out.
    EXPECT_FALSE(makeAccount()->session());
}

// A failed status shows the service's "error" string only when the body is a JSON object whose
// every value is a string. Any other shape gets the fallback. An empty error string stays empty
// rather than falling back.
TEST_F(AccountRequest, FailedStatusShowsTheServiceTextOnlyFromAnAllTextObject)
{
    const VrelV2AccountSession session = service.createSession();
    auto account = signedIn(session);
    const QString fallback = QStringLiteral("Account request failed.");
    struct Case {
        const char* name;
        int status;
        QByteArray body;
        QString expected;
    };
    // Statuses 200 to 299 count as success (299 succeeds, 300 fails). A 2xx body that does not
    // decode throws DecodingError instead of producing a failure text.
    const QList<Case> cases = {
        {"error text", 404, R"({"error":"No such thing."})", QStringLiteral("No such thing.")},
        {"error text among texts", 400, R"({"code":"x","error":"Bad."})", QStringLiteral("Bad.")},
        {"empty error text", 404, R"({"error":""})", QString()},
        {"error is a number", 404, R"({"error":7})", fallback},
        {"a value that is not text", 404, R"({"error":"Bad.","retry":true})", fallback},
        {"nested value", 404, R"({"error":"Bad.","detail":{}})", fallback},
        {"no error key", 404, R"({"message":"Bad."})", fallback},
        {"not JSON", 502, "<html>Bad gateway</html>", fallback},
        {"array", 404, R"(["error"])", fallback},
        {"empty body", 500, "", fallback},
        {"status 300", 300, R"({"ok":true})", fallback},
        {"status 299", 299, R"({"ok":true})", QStringLiteral("<no error>")},
        {"status 200 that does not decode", 200, R"({"ok":"yes"})", QStringLiteral("the key names")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAccountService::Reply reply;
        reply.status = c.status;
        reply.body = c.body;
        service.enqueueReply("POST", QStringLiteral("auth/signout"), reply);
        // "the key names" is a sentinel for the one case expected to throw rather than return a
        // message.
        if (c.expected == QLatin1String("the key names")) {
            EXPECT_THROW(runTask(signoutRequest(*account)), DecodingError);
        } else {
            EXPECT_EQ(failureOf(signoutRequest(*account)), c.expected);
        }
    }
}

// A reply arrives after the session changed mid-flight. It is discarded with the "changed" error
// when the session is gone or its token or device ID differ. A change of expiry or scope alone
// lets the reply through.
TEST_F(AccountRequest, ReplyForAnotherSessionIsDiscarded)
{
    const VrelV2AccountSession session = service.createSession();
    VrelV2AccountSession laterExpiry = session;
    laterExpiry.expiresAt += 100;
    VrelV2AccountSession otherScope = session;
    otherScope.appScope = QStringLiteral("other");
    VrelV2AccountSession newToken = session;
    newToken.token = QStringLiteral("another-token");
    VrelV2AccountSession otherDevice = session;
    otherDevice.deviceID = QUuid::createUuid().toString(QUuid::WithoutBraces);

    const QString changed = QStringLiteral("The signed-in session changed. Reopen account settings and retry.");
    struct Case {
        const char* name;
        std::optional<VrelV2AccountSession> replacement;
        QString expected;
    };
    const QList<Case> cases = {
        {"signed out", std::nullopt, changed},
        {"new token, same account and device", newToken, changed},
        {"another device", otherDevice, changed},
        {"only the expiry differs", laterExpiry, QStringLiteral("<no error>")},
        {"only the scope differs", otherScope, QStringLiteral("<no error>")},
    };
    auto account = signedIn(session);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the original session, because the previous case replaced it.
        account->publishSession(session);
        FakeAccountService::Reply reply = FakeAccountService::Reply::json({{"ok", true}});
        // hold keeps the reply back until releaseHeld, so the session can be swapped while the
        // request is in flight.
        reply.hold = true;
        service.enqueueReply("POST", QStringLiteral("auth/signout"), reply);

        // The result lives in a shared_ptr passed into the coroutine.
        auto result = std::make_shared<QString>();
        // Captureless lambdas take account and result as parameters, which are copied into the
        // coroutine frame. Lambda captures would not outlive the lambda object once the coroutine
        // suspends.
        auto run = [](VrelV2Account* account, std::shared_ptr<QString> result) -> QCoro::Task<void> {
            *result = co_await [](VrelV2Account* a) -> QCoro::Task<QString> {
                try {
                    co_await a->request<Booleans>(QStringLiteral("auth/signout"), "POST", QMap<QString, QString>(),
                                                  60, true);
                } catch (const Error& error) {
                    co_return error.message();
                }
                co_return QStringLiteral("<no error>");
            }(account);
        };
        QCoro::Task<void> task = run(account.get(), result);
        // Waiting until the service holds the request proves it was sent before the swap.
        ASSERT_TRUE(spinUntil([&] { return service.heldCount() == 1; }));
        account->publishSession(c.replacement);
        service.releaseHeld();
        // Release first, then drive the task, so the reply lands after the replacement session is
        // published.
        runTask(std::move(task));
        EXPECT_EQ(*result, c.expected);
    }
}

// A stopped service gives a transport error. Neither its message nor its underlying text contains
// the session token.
TEST_F(AccountRequest, UnreachableServiceIsATransportFailure)
{
    const VrelV2AccountSession session = service.createSession();
    auto account = signedIn(session);
    service.stop();
    try {
        runTask(signoutRequest(*account));
        ADD_FAILURE() << "reached a stopped service";
    } catch (const VrelV2AccountTransportError& error) {
        EXPECT_FALSE(error.message().contains(session.token)) << "the token never reaches an error text";
        EXPECT_FALSE(error.underlying().contains(session.token));
    }
}

TEST_F(AccountRequest, ServiceOutsideTheTrustedAuthoritiesIsRefused)
{
    const VrelV2AccountSession session = service.createSession();
    storeSession(session);
    VrelV2Account::Options o = options();
    // Without the test configuration the system authorities apply. The handshake fails, so the
    // service records no request.
    o.sslConfiguration.reset(); // the system's authorities do not know the test authority
    auto account = makeAccount(o);
    EXPECT_THROW(runTask(signoutRequest(*account)), VrelV2AccountTransportError);
    EXPECT_EQ(service.requestCount(), 0);
}

// The first challenge uses the default reply and must expire after now. Replies whose id or nonce
// are not UUIDs are rejected as invalid, and so is one that expires exactly now, which shows the
// check is strictly later.
TEST_F(AccountRequest, ChallengeIsChecked)
{
    auto account = makeAccount();
    const VrelV2AccountChallenge challenge = runTask(account->requestChallenge());
    EXPECT_TRUE(challenge.expiresAt > kTestNow);

    const std::string uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    const QString invalid = QStringLiteral("The account service returned an invalid response.");
    const QList<std::pair<const char*, nlohmann::json>> cases = {
        {"nonce not a UUID", {{"id", uuid}, {"nonce", "nonce"}, {"expiresAt", kTestNow + 60}}},
        {"id not a UUID", {{"id", "1"}, {"nonce", uuid}, {"expiresAt", kTestNow + 60}}},
        {"expires now", {{"id", uuid}, {"nonce", uuid}, {"expiresAt", kTestNow}}},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        service.enqueueReply("POST", QStringLiteral("auth/challenge"), FakeAccountService::Reply::json(body));
        EXPECT_EQ(failureOf(account->requestChallenge()), invalid);
    }
}

// Only canonical UUID text, upper case included, becomes the single segment after "scripts/".
// Traversal, empty text, slashes, percent escapes, a trailing "/.." and braces all give no path.
TEST(AccountScriptPath, OnlyServiceIdentifiersBecomeOneSegment)
{
    EXPECT_EQ(VrelV2Account::scriptPath(QStringLiteral("0E3C5B55-8E6B-4B0E-A0C1-2B2C5B2F8D11")),
              QStringLiteral("scripts/0E3C5B55-8E6B-4B0E-A0C1-2B2C5B2F8D11"));
    for (const char* id : {"../kavro/account", "", "a/b", "0E3C5B55-8E6B-4B0E-A0C1-2B2C5B2F8D1%", "%2e%2e",
                           "0E3C5B55-8E6B-4B0E-A0C1-2B2C5B2F8D11/..", "{0E3C5B55-8E6B-4B0E-A0C1-2B2C5B2F8D11}"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(VrelV2Account::scriptPath(QString::fromLatin1(id)));
    }
}

} // namespace
} // namespace kavro::testing
