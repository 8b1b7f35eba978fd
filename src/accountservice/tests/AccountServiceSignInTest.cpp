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
    explicit SignInDriver(AccountServiceEngine& engine)
        : m_engine(engine)
    {
    }

    Reply send(const QByteArray& method, const QByteArray& target, const QByteArray& body = {},
               const QByteArray& contentType = "application/json")
    {
        QByteArray raw = method + ' ' + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + contentType
            + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        const ParsedRequest parsed = parseRequest(raw);
        EXPECT_EQ(parsed.state, ParsedRequest::State::complete);
        return m_engine.handle(parsed.request);
    }

    // Opens an attempt: its identifier.
    QString start()
    {
        const nlohmann::json challenge = nlohmann::json::parse(send("POST", "/api/auth/challenge", "{}").body.toStdString());
        const KavroBrowserSignIn::StartRequest start = KavroBrowserSignIn::signedStart(
            QString::fromStdString(challenge["id"]), QString::fromStdString(challenge["nonce"]),
            QStringLiteral("Studio"), m_key);
        const Reply reply = send("POST", "/api/auth/kavro-web/start", JsonWriter::encode(start));
        EXPECT_EQ(reply.status, 200);
        m_attempt = JsonReader::decode<KavroBrowserSignIn::Attempt>(reply.body);
        return m_attempt.attemptID;
    }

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

} // namespace
} // namespace kavro::accountservice
