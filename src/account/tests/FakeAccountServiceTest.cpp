// The fake account service's own endpoints, as the other account flows' tests
// use them through the real client.
#include "account/tests/AccountTestSupport.h"
#include "base/Jose.h"

namespace kavro::testing {
namespace {

using Booleans = QMap<QString, bool>;

// Reply shape for the devices endpoint: a list under "devices", each entry with an id, a name and
// an optional "revoked_at" time.
struct Devices {
    struct Device {
        QString id;
        QString name;
        std::optional<qint64> revokedAt;
        // readOptional leaves revokedAt empty when "revoked_at" is absent, which is how the loop
        // below tells the active device from the revoked one.
        static Device fromJson(const JsonReader& r)
        {
            return Device { r.read<QString>("id"), r.read<QString>("name"), r.readOptional<qint64>("revoked_at") };
        }
    };
    QList<Device> devices;
    static Devices fromJson(const JsonReader& r) { return Devices { r.read<QList<Device>>("devices") }; }
};

// Keeps each script as raw JSON so the test can read service fields such as "updated_at" without a
// typed record.
struct Scripts {
    QList<nlohmann::json> scripts;
    static Scripts fromJson(const JsonReader& r) { return Scripts { r.read<QList<nlohmann::json>>("scripts") }; }
};

using FakeAccountServiceEndpoints = AccountTest;

TEST_F(FakeAccountServiceEndpoints, DevicesAndScriptsFollowTheModel)
{
    const VrelV2AccountSession session = service.createSession();
    service.registerDevice(session.accountID, session.deviceID, QStringLiteral("Studio Mac"));
    const QString other = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    // This identifier was never registered, yet the test expects two devices afterwards: the
    // registered one and this one, revoked ten seconds before kTestNow.
    service.revokeDevice(session.accountID, other, kTestNow - 10);
    auto account = signedIn(session);

    const Devices devices =
        runTask(account->request<Devices>(QStringLiteral("devices"), "GET", std::nullopt, 60, true));
    // ASSERT rather than EXPECT, so a wrong count stops here instead of letting the loop check too
    // few entries.
    ASSERT_EQ(devices.devices.size(), 2);
    for (const Devices::Device& device : devices.devices) {
        if (device.id == session.deviceID) {
            EXPECT_EQ(device.name, QStringLiteral("Studio Mac"));
            EXPECT_FALSE(device.revokedAt);
        } else {
            // Any device other than the session's must be the revoked one, carrying exactly the
            // time passed to revokeDevice.
            EXPECT_EQ(device.revokedAt, kTestNow - 10);
        }
    }

    const QString scriptID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QMap<QString, QString> script = {
        {QStringLiteral("id"), scriptID}, {QStringLiteral("title"), QStringLiteral("Intro")},
        {QStringLiteral("original"), QStringLiteral("Hello.")}};
    // The reply decodes as a name-to-bool map, and the whole map must equal {"ok": true}, with no
    // extra keys.
    EXPECT_EQ(runTask(account->request<Booleans>(QStringLiteral("scripts"), "PUT", script, 60, true)),
              Booleans({{QStringLiteral("ok"), true}}));
    Scripts listed = runTask(account->request<Scripts>(QStringLiteral("scripts"), "GET", std::nullopt, 60, true));
    ASSERT_EQ(listed.scripts.size(), 1);
    EXPECT_EQ(listed.scripts.first()["title"], "Intro");
    // The service stamps the script with the test clock, so "updated_at" equals kTestNow, not a
    // wall-clock time.
    EXPECT_EQ(listed.scripts.first()["updated_at"], kTestNow);

    // scriptPath returns an optional; an uppercase UUID like scriptID is expected to give a path,
    // so the dereference holds here.
    runTask(account->request<Booleans>(*VrelV2Account::scriptPath(scriptID), "DELETE", std::nullopt, 60, true));
    listed = runTask(account->request<Scripts>(QStringLiteral("scripts"), "GET", std::nullopt, 60, true));
    EXPECT_TRUE(listed.scripts.isEmpty());
    // The last request (the final listing) carried the session token as its bearer token.
    EXPECT_EQ(service.requests().last().bearerToken(), session.token.toUtf8());
}

TEST_F(FakeAccountServiceEndpoints, UnknownOrRevokedTokensAreRefused)
{
    const VrelV2AccountSession session = service.createSession();
    auto account = signedIn(session);
    // The token is revoked after sign-in, so the client still holds it; the service's refusal
    // reaches the caller as the sentence "Sign in again."
    service.revokeToken(session.token);
    EXPECT_EQ(failureOf(account->request<Devices>(QStringLiteral("devices"), "GET", std::nullopt, 60, true)),
              QStringLiteral("Sign in again."));
}

TEST_F(FakeAccountServiceEndpoints, SlowServiceTimesOut)
{
    const VrelV2AccountSession session = service.createSession();
    auto account = signedIn(session);
    // A held reply is not sent until released; with a 0.2-second limit the request must fail with
    // a transport error instead of waiting.
    FakeAccountService::Reply held = FakeAccountService::Reply::json({{"ok", true}});
    held.hold = true;
    service.setReply("POST", QStringLiteral("auth/signout"), held);
    EXPECT_THROW(runTask(account->request<Booleans>(QStringLiteral("auth/signout"), "POST", QMap<QString, QString>(),
                                                    0.2, true)),
                 VrelV2AccountTransportError);
}

TEST_F(FakeAccountServiceEndpoints, BrowserSignInChecksEverySignatureAndIssuesASessionForTheStartedKey)
{
    using namespace KavroBrowserSignIn;
    auto account = makeAccount();
    const EcPrivateKey key = account->deviceSigningKey();
    const QString accountID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QString deviceID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    service.setSignInIdentity(accountID, deviceID);
    // Sends raw body bytes with the sign-in timeout and reply limit and returns the undecoded
    // reply, so refusals can be checked by status code.
    auto post = [&](const char* action, const QByteArray& body) {
        VrelV2Account::Call call { QStringLiteral("auth/kavro-web/") + QLatin1String(action), "POST", body,
                                   VrelV2Account::kSignInTimeout, VrelV2Account::kSignInReplyLimit, false };
        return runTask(account->send(call));
    };

    // A start signed by another key than the one it carries is refused; so is
    // the replay of a challenge that opened an attempt.
    const VrelV2AccountChallenge challenge = runTask(account->requestChallenge());
    // Signed with a fresh key, then given the device key's JWK: the signature no longer matches
    // the key it carries, which the service logs as "start: signature".
    StartRequest forged = signedStart(challenge.id, challenge.nonce, QStringLiteral("Mac"), EcPrivateKey::generate());
    forged.publicKey = QString::fromUtf8(publicKeyJWK(key));
    EXPECT_EQ(post("start", JsonWriter::encode(forged)).status, 401);
    const StartRequest start = signedStart(challenge.id, challenge.nonce, QStringLiteral("Mac"), key);
    const VrelV2Account::Reply started = post("start", JsonWriter::encode(start));
    ASSERT_EQ(started.status, 200);
    // Replaying the accepted start reuses its challenge, which the service refuses and logs as
    // "start: challenge".
    EXPECT_EQ(post("start", JsonWriter::encode(start)).status, 401);
    const Attempt attempt = JsonReader::decode<Attempt>(started.body);
    EXPECT_NO_THROW(validateLaunchURL(attempt, kTestNow));

    // A claim needs the return nonce the page gave the browser.
    const std::optional<QString> returnNonce = service.completeWebSignIn(attempt.attemptID);
    ASSERT_TRUE(returnNonce);
    // Sixty-four zeros have the form the client checks before signing, so the claim reaches the
    // service and is refused there for the wrong nonce.
    const QString wrongNonce = QString(64, QLatin1Char('0'));
    EXPECT_EQ(post("claim", JsonWriter::encode(signedProof(ProofAction::claim, attempt, key, wrongNonce, clock.now()))).status, 401);
    ProofRequest otherKey = signedProof(ProofAction::claim, attempt, EcPrivateKey::generate(), returnNonce, clock.now());
    EXPECT_EQ(post("claim", JsonWriter::encode(otherKey)).status, 401);
    const ProofRequest claim = signedProof(ProofAction::claim, attempt, key, returnNonce, clock.now());
    const VrelV2Account::Reply claimed = post("claim", JsonWriter::encode(claim));
    ASSERT_EQ(claimed.status, 200);
    const VrelV2AccountSession session = JsonReader::decode<VrelV2AccountSession>(claimed.body);
    EXPECT_EQ(session.accountID, accountID);
    EXPECT_EQ(session.deviceID, deviceID);
    EXPECT_TRUE(session.isValid(clock.now()));
    EXPECT_EQ(post("claim", JsonWriter::encode(claim)).status, 401) << "an attempt is claimed once";
    // One log entry per refused request, in order, shows each 401 came from the check each step
    // aimed at.
    EXPECT_EQ(service.refusals(),
              (QStringList { QStringLiteral("start: signature"), QStringLiteral("start: challenge"),
                             QStringLiteral("claim: return nonce"), QStringLiteral("claim: signature"),
                             QStringLiteral("claim: closed") }));

    // The service now issues credentials binding the started key.
    account->writeKeychain(JsonWriter::encode(session), QStringLiteral("session"));
    auto signedInAccount = makeAccount();
    const VrelV2DeviceCredentialResponse material = runTask(signedInAccount->deviceCredential());
    EXPECT_FALSE(material.credential.isEmpty());
    // The session and credential live in the keychain; the settings store stays empty.
    EXPECT_TRUE(settings.keys().isEmpty()) << "no secret reaches the settings";
}

} // namespace
} // namespace kavro::testing
