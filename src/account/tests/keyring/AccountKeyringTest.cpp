// The account client's items in the real Secret Service (the gnome-keyring
// that scripts/test starts on a private session bus).
#include "account/VrelV2Account.h"
#include "account/tests/AccountTestSupport.h"
#include "platform/KavroWebAuthentication.h"
#include "platform/LibsecretStore.h"
#include "platform/SettingsStore.h"
#include "testing/AsyncTest.h"
#include "testing/FakeAccountService.h"
#include "testing/ScriptedBrowser.h"
#include "testing/TestServices.h"

#include <QtCore/QUuid>
#include <gtest/gtest.h>

namespace kavro::testing {
namespace {

class AccountKeyring : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Items of this test only, whatever else the keyring holds.
        keychainService = QStringLiteral("KavroVrel.test.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    }
    void TearDown() override
    {
        if (serviceAddress("keyring").isEmpty())
            return;
        for (const QString& item : kItems)
            store.remove(keychainService, item);
    }
    std::unique_ptr<VrelV2Account> makeAccount()
    {
        // The test issuer reaches the client the way the application's does.
        const ScopedEnvironment issuer(VrelV2DeviceTrust::kIssuerKeyEnvironmentVariable,
                                       publicKeyJWK(service.minter().issuerKey()));
        VrelV2Account::Options options;
        options.baseURL = service.baseURL();
        options.sslConfiguration = service.clientConfiguration();
        options.keychainService = keychainService;
        return std::make_unique<VrelV2Account>(store, settings, clock, std::move(options));
    }
    QStringList presentItems()
    {
        QStringList present;
        for (const QString& item : kItems) {
            if (store.read(keychainService, item))
                present.append(item);
        }
        return present;
    }
    // Signs this device in the way the browser sign-in leaves it: a device
    // key the service knows, and the session stored.
    std::unique_ptr<VrelV2Account> signIn()
    {
        auto account = makeAccount();
        const EcPrivateKey key = account->deviceSigningKey();
        const VrelV2AccountSession session = service.createSession();
        service.registerDevice(session.accountID, session.deviceID, QStringLiteral("Mac"), key.publicKey());
        account->writeKeychain(JsonWriter::encode(session), QStringLiteral("session"));
        return makeAccount();
    }

    const QStringList kItems = {"session", "deviceKey", "deviceCredential", "connectionMaterial"};
    ManualClock clock { Date::fromTimeIntervalSince1970(1'800'000'000) };
    FakeAccountService service { clock };
    LibsecretStore store;
    InMemorySettingsStore settings;
    QString keychainService;
};

TEST_F(AccountKeyring, SignOutKeepsTheDeviceKeyAndDeletionRemovesEverything)
{
    KAVRO_REQUIRE_SERVICE("keyring");

    auto account = signIn();
    ASSERT_TRUE(account->session());
    const QByteArray deviceKey = *store.read(keychainService, QStringLiteral("deviceKey"));
    const VrelV2DeviceCredentialResponse material = runTask(account->deviceCredential());
    EXPECT_EQ(presentItems(), kItems);
    EXPECT_EQ(store.read(keychainService, QStringLiteral("deviceCredential")), material.credential.toUtf8());

    runTask(account->signOut());
    EXPECT_EQ(presentItems(), QStringList({"deviceKey"}));

    account = signIn();
    ASSERT_TRUE(account->session());
    EXPECT_EQ(store.read(keychainService, QStringLiteral("deviceKey")), deviceKey) << "the next sign-in reuses the key";
    runTask(account->deleteAccount());
    EXPECT_FALSE(account->session());
    EXPECT_EQ(presentItems(), QStringList());
}

TEST_F(AccountKeyring, RestartRestoresOnlyAValidSession)
{
    KAVRO_REQUIRE_SERVICE("keyring");

    auto account = signIn();
    runTask(account->deviceCredential());
    account.reset();
    EXPECT_TRUE(makeAccount()->session()) << "a valid session survives a restart";

    clock.advance(3600);
    EXPECT_FALSE(makeAccount()->session());
    EXPECT_EQ(presentItems(), QStringList({"deviceKey"}));
}

TEST_F(AccountKeyring, BrowserSignInStoresTheSessionAndTheNextStartRestoresIt)
{
    KAVRO_REQUIRE_SERVICE("keyring");

    ScriptedBrowser browser(service);
    KavroWebAuthentication web(browser.opener(), [] { return true; }, clock);
    browser.deliver = [&web](const QString& url) { web.deliverCallback(url); };
    auto account = makeAccount();
    runTask(account->signInWithBrowser(QStringLiteral("Mac \u00B7 Kavro Vrel"), [&web](QUrl url, double deadline) {
        return web.authenticate(std::move(url), deadline);
    }));
    ASSERT_TRUE(account->session());
    EXPECT_EQ(presentItems(), (QStringList { QStringLiteral("session"), QStringLiteral("deviceKey") }));
    EXPECT_EQ(service.lastAttempt()->key,
              EcPrivateKey::fromRaw(*store.read(keychainService, QStringLiteral("deviceKey"))).publicKey());

    // The stored session is the one the next start comes back signed in with.
    auto restarted = makeAccount();
    ASSERT_TRUE(restarted->session());
    EXPECT_EQ(*restarted->session(), *account->session());
    EXPECT_TRUE(spinUntil([this] { return service.openConnections() == 0; }));
}

} // namespace
} // namespace kavro::testing
