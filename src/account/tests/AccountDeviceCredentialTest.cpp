// Device key, device credential and connection material, account proofs.
#include "account/VrelV2AccountLinkProvider.h"
#include "account/VrelV2DeviceTrust.h"
#include "account/tests/AccountTestSupport.h"
#include "testing/CredentialMinter.h"

namespace kavro::testing {
namespace {

// Stores the device key under "deviceKey" and registers its public key with the service before
// signing in, so the key the account signs with and the key in every credential the service mints
// are the same.
class AccountDeviceCredential : public AccountTest {
protected:
    void SetUp() override
    {
        deviceKey = EcPrivateKey::generate();
        secrets.put(QStringLiteral("deviceKey"), deviceKey->rawRepresentation());
        session = service.createSession();
        service.registerDevice(session.accountID, session.deviceID, QStringLiteral("Mac"), deviceKey->publicKey());
        account = signedIn(session);
    }

    // A credential of this device minted by the service's issuer, valid from
    // `iat` to `exp` (seconds relative to now).
    QString storedCredential(qint64 iat, qint64 exp)
    {
        // validClaims sets the issue time; exp is then overwritten. For example, (-60, 3600) gives
        // a credential issued a minute ago that is good for another hour, and (-7200, -60) one
        // that expired a minute ago.
        CredentialMinter::Claims claims =
            CredentialMinter::validClaims(session.accountID, session.deviceID, deviceKey->publicKey(), kTestNow + iat);
        claims.exp = kTestNow + exp;
        return service.minter().mint(claims);
    }
    // The two items are written separately so a test can make them disagree. The material's
    // pairing secret is 64 lower-case hex digits, a shape the account accepts.
    void storeMaterial(const QString& credential, const QString& materialCredential)
    {
        secrets.put(QStringLiteral("deviceCredential"), credential.toUtf8());
        secrets.put(QStringLiteral("connectionMaterial"),
                    JsonWriter::encode(VrelV2DeviceCredentialResponse { materialCredential, QString(64, QLatin1Char('a')) }));
    }
    // With the service stopped, requests cannot reach it, which is the case where the account may
    // fall back to stored material.
    void goOffline() { service.stop(); }

    std::optional<EcPrivateKey> deviceKey;
    VrelV2AccountSession session;
    std::unique_ptr<VrelV2Account> account;
};

TEST_F(AccountDeviceCredential, FreshCredentialIsVerifiedStoredAndHandedOut)
{
    // 64 digits, half of them upper-case, to show case is not checked.
    service.pairingSecret = QString(32, QLatin1Char('A')) + QString(32, QLatin1Char('f'));
    const VrelV2DeviceCredentialResponse material = runTask(account->deviceCredential());
    EXPECT_EQ(material.pairingSecret, *service.pairingSecret) << "upper-case hexadecimal is accepted";
    // Verified here with the issuer's public key and the test clock, apart from the account's own
    // checks.
    const VrelV2DeviceCredential claims = VrelV2DeviceTrust::verifyCredential(
        material.credential, session.accountID, clock.now(), service.minter().issuerKey());
    EXPECT_EQ(claims.deviceID, session.deviceID);

    // The connection material is written before the device credential.
    EXPECT_EQ(secrets.log.mid(0, 2), QStringList({"write connectionMaterial", "write deviceCredential"}));
    EXPECT_EQ(secrets.peek(QStringLiteral("deviceCredential")), material.credential.toUtf8());
    EXPECT_EQ(JsonReader::decode<VrelV2DeviceCredentialResponse>(*secrets.peek(QStringLiteral("connectionMaterial"))),
              material);
    // Exactly one request, and its body is an empty JSON object.
    ASSERT_EQ(service.requestCount("POST", QStringLiteral("devices/credential")), 1);
    EXPECT_EQ(service.requests().first().body, QByteArray("{}"));

    VrelV2AccountLinkProvider provider(*account);
    EXPECT_EQ(provider.accountID(), session.accountID);
    EXPECT_EQ(provider.deviceID(), session.deviceID);
    // The link provider hands out the same credential material through its own type.
    const VrelV2LinkCredential linkCredential = runTask(provider.deviceCredential());
    EXPECT_FALSE(linkCredential.credential.isEmpty());
    EXPECT_EQ(linkCredential.pairingSecret, material.pairingSecret) << "the link gets the account's pairing secret";
}

TEST_F(AccountDeviceCredential, RefusedAnswersStoreNothing)
{
    const QString invalid = QStringLiteral("The account service returned an invalid response.");
    // Old items are stored first so each case can show they survive a refused answer.
    storeMaterial(QStringLiteral("old"), QStringLiteral("old"));
    struct Case {
        const char* name;
        QString pairingSecret;
        bool otherDevice;
    };
    const QList<Case> cases = {
        {"63 digits", QString(63, QLatin1Char('a')), false},
        {"65 digits", QString(65, QLatin1Char('a')), false},
        {"a letter after f", QString(63, QLatin1Char('a')) + QLatin1Char('g'), false},
        {"64 digits and a line break", QString(64, QLatin1Char('a')) + QLatin1Char('\n'), false},
        {"credential of another device", QString(64, QLatin1Char('a')), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.pairingSecret = c.pairingSecret;
        // Reset on every pass so only the case that sets it uses a custom issuer.
        service.credentialIssuer = nullptr;
        if (c.otherDevice) {
            // Declared inside the if block and captured by value, because the issuer runs later,
            // at the fetch below, after this block has ended.
            const QString other = QUuid::createUuid().toString(QUuid::WithoutBraces);
            service.credentialIssuer = [&, other](const QString& accountID, const QString&, const EcPublicKey& key,
                                                  qint64 now) {
                // Same account, key and time, and a valid signature; only the device ID differs.
                return service.minter().mint(CredentialMinter::validClaims(accountID, other, key, now));
            };
        }
        secrets.log.clear();
        // Every case ends in the same generic text; the log staying empty shows nothing was
        // written, and the old credential is still there.
        EXPECT_EQ(failureOf(account->fetchDeviceCredential()), invalid);
        EXPECT_EQ(secrets.log, QStringList());
        EXPECT_EQ(secrets.peek(QStringLiteral("deviceCredential")), QByteArray("old"));
    }
}

TEST_F(AccountDeviceCredential, CredentialOfAnotherIssuerFailsVerification)
{
    // A minter with its own issuer key, so every claim is right but the signature does not match
    // the service's key.
    const CredentialMinter stranger;
    service.credentialIssuer = [&](const QString& accountID, const QString& deviceID, const EcPublicKey& key, qint64 now) {
        return stranger.mint(CredentialMinter::validClaims(accountID, deviceID, key, now));
    };
    try {
        // The trust failure reaches the caller as is, and no credential is stored.
        runTask(account->deviceCredential());
        ADD_FAILURE() << "accepted";
    } catch (const VrelV2DeviceTrust::Failure& failure) {
        EXPECT_EQ(failure.kind(), VrelV2DeviceTrust::Failure::Kind::invalidSignature);
    }
    EXPECT_FALSE(secrets.peek(QStringLiteral("deviceCredential")));
}

TEST_F(AccountDeviceCredential, UnreachableServiceFallsBackToStoredMaterialOnlyWhileItVerifies)
{
    const QString stillValid = storedCredential(-60, 3600);
    storeMaterial(stillValid, stillValid);
    goOffline();
    // The stored credential is handed out while it still verifies.
    EXPECT_EQ(runTask(account->deviceCredential()).credential, stillValid);

    const QString expired = storedCredential(-7200, -60);
    storeMaterial(expired, expired);
    try {
        // An expired stored credential is refused with the expired kind.
        runTask(account->deviceCredential());
        ADD_FAILURE() << "accepted";
    } catch (const VrelV2DeviceTrust::Failure& failure) {
        EXPECT_EQ(failure.kind(), VrelV2DeviceTrust::Failure::Kind::expired);
    }

    // Both credentials verify, but they differ (issued 60 and 30 seconds ago), so the stored pair
    // is refused.
    storeMaterial(stillValid, storedCredential(-30, 3600));
    EXPECT_EQ(failureOf(account->deviceCredential()),
              QStringLiteral("The account service returned an invalid response."))
        << "the two stored items disagree";
}

TEST_F(AccountDeviceCredential, UnreachableServiceWithoutStoredCredential)
{
    goOffline();
    try {
        // With nothing stored, the missing keychain item is what reaches the caller.
        runTask(account->deviceCredential());
        ADD_FAILURE() << "accepted";
    } catch (const VrelV2AccountError& error) {
        EXPECT_EQ(error.kind(), VrelV2AccountError::Kind::keychain);
        EXPECT_EQ(error.status(), VrelV2Account::kKeychainItemNotFound);
    }
}

TEST_F(AccountDeviceCredential, ServiceAnswerWinsOverStoredMaterial)
{
    const QString stillValid = storedCredential(-60, 3600);
    storeMaterial(stillValid, stillValid);
    // The service answers with an error: that answer is reported, and the still-valid stored
    // material is not used.
    service.setReply("POST", QStringLiteral("devices/credential"),
                     FakeAccountService::Reply::error(403, QStringLiteral("This device was removed.")));
    EXPECT_EQ(failureOf(account->deviceCredential()), QStringLiteral("This device was removed."));
}

TEST_F(AccountDeviceCredential, AccountProofIsSignedWithTheDeviceKey)
{
    const QString peer = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Two 32-byte nonces with different fill, so swapping them would fail verification.
    const QByteArray senderNonce(32, '\x11');
    const QByteArray receiverNonce(32, '\x22');
    const QByteArray signature = account->signAccountProof(peer, senderNonce, receiverNonce);
    // 64 bytes of signature.
    ASSERT_EQ(signature.size(), 64);

    const QString credential = runTask(account->fetchDeviceCredential());
    const VrelV2DeviceCredential claims = VrelV2DeviceTrust::verifyCredential(
        credential, session.accountID, clock.now(), service.minter().issuerKey());
    // The claims carry the device's public key, so this checks the proof was signed by the key
    // registered in SetUp.
    EXPECT_NO_THROW(VrelV2DeviceTrust::verifyAccountProof(signature, claims, peer, senderNonce, receiverNonce));

    try {
        // A proof addressed to this device's own ID is refused as malformed.
        account->signAccountProof(session.deviceID, senderNonce, receiverNonce);
        ADD_FAILURE() << "signed a proof to itself";
    } catch (const VrelV2DeviceTrust::Failure& failure) {
        EXPECT_EQ(failure.kind(), VrelV2DeviceTrust::Failure::Kind::malformed);
    }

    // A store holding only the session and no device key: signing fails with a keychain error.
    RecordingSecretStore empty;
    empty.put(QStringLiteral("session"), JsonWriter::encode(session));
    VrelV2Account withoutKey(empty, settings, clock, options());
    try {
        withoutKey.signAccountProof(peer, senderNonce, receiverNonce);
        ADD_FAILURE() << "signed without a key";
    } catch (const VrelV2AccountError& error) {
        EXPECT_EQ(error.kind(), VrelV2AccountError::Kind::keychain);
    }
}

TEST_F(AccountDeviceCredential, SignedOutCannotConnectDevices)
{
    runTask(account->signOut());
    const QString text = QStringLiteral("Sign in to connect devices.");
    // The synchronous calls are wrapped in coroutines so failureOf can turn what they throw into
    // text. The pointer is passed as an argument because a coroutine copies its parameters into
    // its frame, while captures stay in the closure.
    EXPECT_EQ(failureOf([](VrelV2Account* a) -> QCoro::Task<void> {
                  a->loadDeviceCredential();
                  co_return;
              }(account.get())),
              text);
    EXPECT_EQ(failureOf([](VrelV2Account* a) -> QCoro::Task<void> {
                  a->signAccountProof(QStringLiteral("peer"), QByteArray(32, 0), QByteArray(32, 0));
                  co_return;
              }(account.get())),
              text);
    // deviceCredential reports signed-out differently, as an expired session.
    EXPECT_EQ(failureOf(account->deviceCredential()),
              QStringLiteral("Your account session expired. Sign in with Apple again."));
    VrelV2AccountLinkProvider provider(*account);
    // With no session the provider has no account or device ID.
    EXPECT_FALSE(provider.accountID());
    EXPECT_FALSE(provider.deviceID());
}

TEST_F(AccountDeviceCredential, DeviceKeyIsCreatedOnceAndNeverReplaced)
{
    // An empty store: the first call creates the key and stores it.
    RecordingSecretStore store;
    VrelV2Account fresh(store, settings, clock, options());
    const QByteArray created = fresh.deviceSigningKey().rawRepresentation();
    EXPECT_EQ(store.peek(QStringLiteral("deviceKey")), created);
    EXPECT_EQ(fresh.deviceSigningKey().rawRepresentation(), created) << "the stored key is reused";

    // While the read fails, the call throws and no new key is written over the stored one.
    store.failing.insert(QStringLiteral("read deviceKey"));
    EXPECT_THROW(fresh.deviceSigningKey(), VrelV2AccountError);
    store.failing.clear();
    EXPECT_EQ(store.peek(QStringLiteral("deviceKey")), created) << "a failing read never replaces the key";

    // Bytes that do not form a usable key make the call throw CryptoError, and they are left in
    // place.
    store.put(QStringLiteral("deviceKey"), QByteArray(32, '\0'));
    EXPECT_THROW(fresh.deviceSigningKey(), CryptoError);
    EXPECT_EQ(store.peek(QStringLiteral("deviceKey")), QByteArray(32, '\0')) << "unusable bytes stay as they are";
}

} // namespace
} // namespace kavro::testing
