// The service's side of the browser sign-in, driven through its requests:
// the statements it rebuilds are the client's bytes, the page binds an
// attempt once, and a service other computers reach asks for its pairing
// code.
#include "account/KavroBrowserSignIn.h"
#include "accountservice/AccountServiceEngine.h"
#include "accountservice/AccountServiceHttp.h"
#include "accountservice/AccountServiceSignIn.h"
#include "base/Clock.h"

#include <gtest/gtest.h>

#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>
#include <QtNetwork/QHostAddress>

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
    Reply open()
    {
        const Reply challengeReply = send("POST", "/api/auth/challenge", "{}");
        if (challengeReply.status != 200)
            return challengeReply;
        const nlohmann::json challenge = nlohmann::json::parse(challengeReply.body.toStdString());
        const KavroBrowserSignIn::StartRequest start = KavroBrowserSignIn::signedStart(
            QString::fromStdString(challenge["id"]), QString::fromStdString(challenge["nonce"]),
            QStringLiteral("Studio"), m_key);
        const Reply reply = send("POST", "/api/auth/kavro-web/start", JsonWriter::encode(start));
        if (reply.status == 200)
            m_attempt = JsonReader::decode<KavroBrowserSignIn::Attempt>(reply.body);
        return reply;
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

} // namespace
} // namespace kavro::accountservice
