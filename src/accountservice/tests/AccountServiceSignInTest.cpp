// The service's side of the browser sign-in, driven through its requests:
// the statements it rebuilds are the client's bytes, the page binds an
// attempt once, and a service other computers reach asks for its pairing
// code.
#include "account/KavroBrowserSignIn.h"
#include "accountservice/AccountServiceEngine.h"
#include "accountservice/AccountServiceHttp.h"
#include "accountservice/AccountServiceSignIn.h"
#include "base/Clock.h"
#include "base/Crypto.h"

#include <gtest/gtest.h>

#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>
#include <QtNetwork/QHostAddress>

#include <cstdio>
#include <functional>

namespace kavro::accountservice {
namespace {

constexpr qint64 kNow = 1'800'000'000;

TEST(AccountServiceSignIn, RebuildsTheClientsStatementsByteForByte)
{
    const QStringList texts {
        QStringLiteral("Studio/Mac · Kavro Vrel"),
        QStringLiteral("tab\there"),
        QStringLiteral("line\u2028separator\u2029paragraph"),
        QStringLiteral("\"quoted\" and back\\slash"),
        QStringLiteral("control \u0001\u001f and \u007f"),
        QStringLiteral("é, ü, 😀 and 🇫🇷"),
        QStringLiteral("</script>"),
        QString(),
    };
    const QByteArray jwk = KavroBrowserSignIn::publicKeyJWK(EcPrivateKey::generate());
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(QByteArray::fromStdString(startStatementText(text, text, text, QString::fromUtf8(jwk))),
                  KavroBrowserSignIn::startStatement(text, text, text, jwk));
        for (const auto action : {KavroBrowserSignIn::ProofAction::claim, KavroBrowserSignIn::ProofAction::cancel}) {
            const std::optional<QString> returnNonce =
                action == KavroBrowserSignIn::ProofAction::claim ? std::optional(text) : std::nullopt;
            EXPECT_EQ(QByteArray::fromStdString(proofStatementText(rawValue(action).toStdString().c_str(), text, kNow,
                                                                   text, text, returnNonce)),
                      KavroBrowserSignIn::proofStatement(action, text, kNow, text, text, returnNonce));
        }
    }
}

// One computer signing in against the engine: the requests its client sends
// and the form a browser posts.
class SignInDriver {
public:
    explicit SignInDriver(AccountServiceEngine& engine, QHostAddress peer = {})
        : m_engine(engine)
        , m_peer(std::move(peer))
    {
    }

    Reply send(const QByteArray& method, const QByteArray& target, const QByteArray& body = {},
               const QByteArray& contentType = "application/json")
    {
        QByteArray raw = method + ' ' + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + contentType
            + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        ParsedRequest parsed = parseRequest(raw);
        EXPECT_EQ(parsed.state, ParsedRequest::State::complete);
        parsed.request.peer = m_peer;
        return m_engine.handle(parsed.request);
    }

    // Asks for a challenge and opens an attempt with it: the refusal of
    // either, or the attempt.
    Reply open() { return openAs(QStringLiteral("Studio")); }

    // The same with the device name `deviceName` and the key's JWK text
    // `jwk` (the key's own when empty), each signed as sent; `change` may
    // alter the request's fields before it is sent.
    Reply openAs(const QString& deviceName, QByteArray jwk = {},
                 const std::function<void(nlohmann::json&)>& change = {})
    {
        const Reply challengeReply = send("POST", "/api/auth/challenge", "{}");
        if (challengeReply.status != 200)
            return challengeReply;
        const nlohmann::json challenge = nlohmann::json::parse(challengeReply.body.toStdString());
        if (jwk.isEmpty())
            jwk = KavroBrowserSignIn::publicKeyJWK(m_key);
        const QString id = QString::fromStdString(challenge["id"]);
        const QString nonce = QString::fromStdString(challenge["nonce"]);
        KavroBrowserSignIn::StartRequest start;
        start.challengeID = id;
        start.nonce = nonce;
        start.deviceName = deviceName;
        start.publicKey = QString::fromUtf8(jwk);
        start.signature = QString::fromLatin1(
            base64UrlEncode(m_key.sign(KavroBrowserSignIn::startStatement(id, nonce, deviceName, jwk))));
        nlohmann::json body = nlohmann::json::parse(JsonWriter::encode(start).toStdString());
        if (change)
            change(body);
        const Reply reply = send("POST", "/api/auth/kavro-web/start", QByteArray::fromStdString(body.dump()));
        if (reply.status == 200)
            m_attempt = JsonReader::decode<KavroBrowserSignIn::Attempt>(reply.body);
        return reply;
    }

    const EcPrivateKey& key() const { return m_key; }

    // A proof of `action` for the open attempt (the return nonce of the last
    // completed form for a claim), its fields altered by `change`.
    Reply prove(KavroBrowserSignIn::ProofAction action, Date now, const std::function<void(nlohmann::json&)>& change)
    {
        const KavroBrowserSignIn::ProofRequest proof = KavroBrowserSignIn::signedProof(
            action, m_attempt, m_key,
            action == KavroBrowserSignIn::ProofAction::claim ? std::optional(m_returnNonce) : std::nullopt, now);
        nlohmann::json body = nlohmann::json::parse(JsonWriter::encode(proof).toStdString());
        change(body);
        return send("POST", action == KavroBrowserSignIn::ProofAction::claim ? "/api/auth/kavro-web/claim"
                                                                             : "/api/auth/kavro-web/cancel",
                    QByteArray::fromStdString(body.dump()));
    }

    // Opens an attempt: its identifier.
    QString start()
    {
        EXPECT_EQ(open().status, 200);
        return m_attempt.attemptID;
    }

    // The browser loading the sign-in page of the open attempt.
    Reply page() { return send("GET", QByteArray(AccountServiceEngine::kLaunchPath) + "?attempt=" + m_attempt.attemptID.toUtf8()); }

    // The sign-in page's form posted for the open attempt.
    Reply post(const QString& name, const std::optional<QString>& code = std::nullopt)
    {
        QUrlQuery form;
        form.addQueryItem(QStringLiteral("attempt"), m_attempt.attemptID);
        form.addQueryItem(QStringLiteral("name"), QString::fromLatin1(QUrl::toPercentEncoding(name)));
        if (code)
            form.addQueryItem(QStringLiteral("code"), QString::fromLatin1(QUrl::toPercentEncoding(*code)));
        const Reply reply = send("POST", AccountServiceEngine::kCompletePath,
                                 form.query(QUrl::FullyEncoded).toUtf8(), "application/x-www-form-urlencoded");
        if (reply.status == 303)
            m_returnNonce = QUrlQuery(QUrl(QString::fromUtf8(reply.location))).queryItemValue(QStringLiteral("return"));
        return reply;
    }

    // Claims the attempt with the return nonce of the last completed form:
    // the account signed in.
    QString claim(Date now)
    {
        const KavroBrowserSignIn::ProofRequest proof = KavroBrowserSignIn::signedProof(
            KavroBrowserSignIn::ProofAction::claim, m_attempt, m_key, m_returnNonce, now);
        const Reply reply = send("POST", "/api/auth/kavro-web/claim", JsonWriter::encode(proof));
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        return QString::fromStdString(nlohmann::json::parse(reply.body.toStdString()).value("accountID", ""));
    }

private:
    AccountServiceEngine& m_engine;
    QHostAddress m_peer;
    EcPrivateKey m_key = EcPrivateKey::generate();
    KavroBrowserSignIn::Attempt m_attempt;
    QString m_returnNonce;
};

TEST(AccountServiceSignIn, TheFirstCompletedFormBindsTheAttempt)
{
    ManualClock clock(Date::fromTimeIntervalSince1970(double(kNow)));
    AccountServiceEngine engine(clock, EcPrivateKey::generate());
    SignInDriver ada(engine);
    ada.start();
    ASSERT_EQ(ada.post(QStringLiteral("Ada")).status, 303);
    const QString adaAccount = engine.accountNamed(QStringLiteral("Ada")).value_or(QString());
    ASSERT_FALSE(adaAccount.isEmpty());
    // Posting the form again, under another name or the same one, rebinds nothing.
    for (const QString& name : {QStringLiteral("Eve"), QStringLiteral("Ada")}) {
        const Reply again = ada.post(name);
        EXPECT_EQ(again.status, 404);
        EXPECT_TRUE(again.body.contains("This sign-in is no longer open."));
    }
    EXPECT_FALSE(engine.accountNamed(QStringLiteral("Eve")));
    EXPECT_EQ(ada.claim(clock.now()), adaAccount);
}

TEST(AccountServiceSignIn, AServiceOnTheNetworkAsksForItsPairingCode)
{
    ManualClock clock(Date::fromTimeIntervalSince1970(double(kNow)));
    AccountServiceEngine engine(clock, EcPrivateKey::generate());
    SignInDriver loopback(engine);
    loopback.start();
    EXPECT_FALSE(loopback.send("GET", QByteArray(AccountServiceEngine::kLaunchPath) + "?attempt=" + engine.lastAttempt()->attemptID.toUtf8())
                     .body.contains("Pairing code"));

    QStringList printed;
    engine.onPairingCode = [&](const QString& code) { printed.append(code); };
    const QString code = engine.newPairingCode();
    ASSERT_EQ(printed, QStringList {code});
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9]{4}-[0-9]{4}$")).match(code).hasMatch()) << code.toStdString();
    const QString wrong = code == QStringLiteral("0000-0000") ? QStringLiteral("1111-1111") : QStringLiteral("0000-0000");

    SignInDriver other(engine);
    other.start();
    EXPECT_TRUE(other.send("GET", QByteArray(AccountServiceEngine::kLaunchPath) + "?attempt=" + engine.lastAttempt()->attemptID.toUtf8())
                    .body.contains("Pairing code"));
    struct Row {
        const char* what;
        qint64 advance;
        std::optional<QString> code;
        int status;
    };
    const QString spaced = QString(code).replace(QLatin1Char('-'), QLatin1Char(' '));
    const QList<Row> rows {
        {"no code", 0, std::nullopt, 401},
        {"an empty code", 0, QString(), 401},
        {"a wrong code", 0, wrong, 401},
        {"letters", 0, QStringLiteral("abcd-efgh"), 401},
        {"the fifth wrong code in a minute", 10, wrong, 401},
        {"the right code while locked", 0, code, 429},
        {"the right code still locked", 59, code, 429},
        {"the right code a minute later, spaced", 2, spaced, 303},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        clock.advance(double(row.advance));
        const Reply reply = other.post(QStringLiteral("Grace"), row.code);
        EXPECT_EQ(reply.status, row.status) << reply.body.toStdString();
        EXPECT_EQ(engine.accountNamed(QStringLiteral("Grace")).has_value(), row.status == 303);
    }
    // The code stays valid for the next computer until a new one replaces it.
    SignInDriver third(engine);
    third.start();
    EXPECT_EQ(third.post(QStringLiteral("Hedy"), code).status, 303);
    EXPECT_FALSE(third.claim(clock.now()).isEmpty());
    const QString replaced = engine.newPairingCode();
    SignInDriver fourth(engine);
    fourth.start();
    if (replaced != code) {
        EXPECT_EQ(fourth.post(QStringLiteral("Ida"), code).status, 401);
    }
    EXPECT_EQ(fourth.post(QStringLiteral("Ida"), replaced).status, 303);
    EXPECT_EQ(printed, (QStringList {code, replaced}));
}

// Clients that keep opening sign-ins without finishing them (asking for
// challenges, or starting attempts) are refused once they reach a bound, of
// their own address or of the service; nothing open is dropped for them, so
// the sign-in another computer opened first, its page already loaded, still
// completes.
TEST(AccountServiceSignIn, ClientsOpeningTooManySignInsAreRefusedWithoutEndingAnothers)
{
    struct Row {
        const char* what;
        bool attempts; // start attempts, or only ask for challenges
        bool manyAddresses;
        qsizetype accepted; // before the first refusal
        int refusal;
    };
    using Engine = AccountServiceEngine;
    const QList<Row> rows {
        {"challenges from one client", false, false, Engine::kMaxPendingChallengesPerAddress, 429},
        {"attempts from one client", true, false, Engine::kMaxOpenAttemptsPerAddress, 429},
        // The other computer's attempt counts against the service's bound.
        {"challenges from many clients", false, true, Engine::kMaxPendingChallenges, 503},
        {"attempts from many clients", true, true, Engine::kMaxOpenAttempts - 1, 503},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ManualClock clock(Date::fromTimeIntervalSince1970(double(kNow)));
        Engine engine(clock, EcPrivateKey::generate());
        SignInDriver ada(engine, QHostAddress(QStringLiteral("10.1.0.1")));
        ada.start();
        ASSERT_EQ(ada.page().status, 200);

        qsizetype accepted = 0;
        QStringList flooded;
        Reply refused;
        for (int address = 2; refused.status == 200 && address < 150; ++address) {
            SignInDriver flood(engine, QHostAddress(QStringLiteral("10.2.%1.%2").arg(address / 250).arg(address % 250 + 1)));
            while (true) {
                const Reply reply = row.attempts ? flood.open() : flood.send("POST", "/api/auth/challenge", "{}");
                if (reply.status != 200) {
                    refused = reply;
                    break;
                }
                ++accepted;
                if (row.attempts)
                    flooded.append(QString::fromStdString(nlohmann::json::parse(reply.body.toStdString())["attemptID"]));
            }
            if (!row.manyAddresses || refused.status == 503)
                break;
            refused = Reply();
        }
        EXPECT_EQ(refused.status, row.refusal) << refused.body.toStdString();
        EXPECT_EQ(accepted, row.accepted);
        // Every attempt the flood opened is still open: the refusals made no room.
        for (const QString& id : flooded) {
            const std::optional<Engine::SignInAttempt> attempt = engine.attempt(id);
            ASSERT_TRUE(attempt && attempt->state == Engine::AttemptState::open) << id.toStdString();
        }

        EXPECT_EQ(ada.post(QStringLiteral("Ada")).status, 303);
        EXPECT_FALSE(ada.claim(clock.now()).isEmpty());
    }
}

// What a client sends before it is signed in is bounded to what the
// application sends: each field one byte (or character) over its bound is
// refused with its sentence, and at the bound it is taken. The device name,
// shown on the page an unauthenticated client may ask for, is shown whole at
// its bound, every character of it one the page escapes, and the page stays
// a few KiB.
TEST(AccountServiceSignIn, FieldsOfAClientNotSignedInAreBoundedWithASentenceEach)
{
    using Engine = AccountServiceEngine;
    using Action = KavroBrowserSignIn::ProofAction;
    ManualClock clock(Date::fromTimeIntervalSince1970(double(kNow)));
    Engine engine(clock, EcPrivateKey::generate());
    const auto padded = [](const QByteArray& jwk, qsizetype size) {
        return jwk.left(1) + QByteArray(size - jwk.size(), ' ') + jwk.mid(1);
    };
    const auto longer = [](const char* key) {
        return [key](nlohmann::json& body) { body[key] = body[key].get<std::string>() + "0"; };
    };
    // 510 quotes and an "é": 512 bytes, 3,071 once escaped.
    const QString longest = QString(Engine::kMaxDeviceNameBytes - 2, QLatin1Char('"')) + QStringLiteral("é");
    ASSERT_EQ(longest.toUtf8().size(), Engine::kMaxDeviceNameBytes);

    SignInDriver atTheBound(engine);
    ASSERT_EQ(
        atTheBound.openAs(longest, padded(KavroBrowserSignIn::publicKeyJWK(atTheBound.key()), Engine::kMaxPublicKeyBytes))
            .status,
        200);
    const Reply page = atTheBound.page();
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(page.body.contains(escapeHtml(longest).toUtf8()));
    EXPECT_LT(page.body.size(), 5 * 1024);
    std::printf("[ figures  ] the sign-in page at the device name's bound: %lld bytes\n",
                static_cast<long long>(page.body.size()));
    EXPECT_EQ(engine.lastAttempt()->deviceName, longest);

    const QString deviceSentence =
        QStringLiteral("The device name is too long: the account service takes at most %1 bytes.")
            .arg(Engine::kMaxDeviceNameBytes);
    const auto fieldSentence = [](const char* key, qsizetype bound) {
        return QStringLiteral("The sign-in request's %1 is too long: the account service takes at most %2 bytes.")
            .arg(QLatin1String(key))
            .arg(bound);
    };
    const struct {
        const char* name;
        std::function<Reply(SignInDriver&)> send;
        QString sentence;
    } starts[] = {
        {"a device name a byte over", [&](SignInDriver& d) { return d.openAs(longest + QLatin1Char('x')); },
         deviceSentence},
        {"a key's JWK a byte over",
         [&](SignInDriver& d) {
             return d.openAs(QStringLiteral("Studio"),
                             padded(KavroBrowserSignIn::publicKeyJWK(d.key()), Engine::kMaxPublicKeyBytes + 1));
         },
         fieldSentence("publicKey", Engine::kMaxPublicKeyBytes)},
        {"a challenge identifier a byte over",
         [&](SignInDriver& d) { return d.openAs(QStringLiteral("Studio"), {}, longer("challengeID")); },
         fieldSentence("challengeID", Engine::kMaxIdentifierBytes)},
        {"a challenge nonce a byte over",
         [&](SignInDriver& d) { return d.openAs(QStringLiteral("Studio"), {}, longer("nonce")); },
         fieldSentence("nonce", Engine::kMaxIdentifierBytes)},
        {"a signature a byte over",
         [&](SignInDriver& d) { return d.openAs(QStringLiteral("Studio"), {}, longer("signature")); },
         fieldSentence("signature", Engine::kMaxSignatureBytes)},
    };
    for (const auto& c : starts) {
        SCOPED_TRACE(c.name);
        SignInDriver driver(engine);
        const Reply reply = c.send(driver);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(nlohmann::json::parse(reply.body.toStdString()).value("error", ""), c.sentence.toStdString());
    }

    // The proofs that end an attempt, each field a byte over.
    SignInDriver ada(engine);
    ada.start();
    ASSERT_EQ(ada.post(QStringLiteral("Ada")).status, 303);
    const struct {
        Action action;
        const char* key;
        qsizetype bound;
    } proofs[] = {
        {Action::claim, "attemptID", Engine::kMaxIdentifierBytes}, {Action::claim, "pollNonce", Engine::kMaxNonceBytes},
        {Action::claim, "requestNonce", Engine::kMaxNonceBytes},   {Action::claim, "returnNonce", Engine::kMaxNonceBytes},
        {Action::claim, "signature", Engine::kMaxSignatureBytes},  {Action::cancel, "pollNonce", Engine::kMaxNonceBytes},
    };
    for (const auto& c : proofs) {
        SCOPED_TRACE(c.key);
        const Reply reply = ada.prove(c.action, clock.now(), longer(c.key));
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(nlohmann::json::parse(reply.body.toStdString()).value("error", ""),
                  fieldSentence(c.key, c.bound).toStdString());
    }
    // None of them touched the attempt: it is still claimed.
    EXPECT_FALSE(ada.claim(clock.now()).isEmpty());

    // The page and its form: an attempt identifier a byte over, a pairing
    // code a character over.
    SignInDriver bob(engine);
    const QString attempt = bob.start();
    const QByteArray over = attempt.toUtf8() + "0";
    const Reply longAddress = bob.send("GET", QByteArray(Engine::kLaunchPath) + "?attempt=" + over);
    EXPECT_EQ(longAddress.status, 400);
    EXPECT_TRUE(longAddress.body.contains("This sign-in address is not valid."));
    const Reply longFormAttempt = bob.send("POST", Engine::kCompletePath, "attempt=" + over + "&name=Bob",
                                           "application/x-www-form-urlencoded");
    EXPECT_EQ(longFormAttempt.status, 400);
    EXPECT_TRUE(longFormAttempt.body.contains("This sign-in address is not valid."));
    const Reply longCode =
        bob.send("POST", Engine::kCompletePath,
                 "attempt=" + attempt.toUtf8() + "&name=Bob&code=" + QByteArray(Engine::kMaxPairingCodeLength + 1, '1'),
                 "application/x-www-form-urlencoded");
    EXPECT_EQ(longCode.status, 400);
    EXPECT_TRUE(longCode.body.contains("A pairing code has at most 20 characters."));
    // At the code's bound (this service asks for none, so any is taken).
    EXPECT_EQ(bob.send("POST", Engine::kCompletePath,
                       "attempt=" + attempt.toUtf8() + "&name=Bob&code=" + QByteArray(Engine::kMaxPairingCodeLength, '1'),
                       "application/x-www-form-urlencoded")
                  .status,
              303);
}

} // namespace
} // namespace kavro::accountservice
