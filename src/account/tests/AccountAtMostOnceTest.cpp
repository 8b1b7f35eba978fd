// Every request of the account client reaches the service at most once, and a
// connection that ends early fails the call, over either loopback family.
#include "account/tests/AccountTestSupport.h"

#include <QtNetwork/QHostAddress>

namespace kavro::testing {
namespace {

// A loopback family to test; `name` only labels the trace of each case.
struct Family {
    const char* name;
    QHostAddress::SpecialAddress address;
};

const Family kFamilies[] = {
    {"IPv4", QHostAddress::LocalHost},
    {"IPv6", QHostAddress::LocalHostIPv6},
};

// One service on one loopback family, with a signed-in client of it.
struct FamilySetup {
    // The issuer key variable is set only while this constructor runs. That covers building the
    // client below, and the variable is restored when the constructor returns.
    explicit FamilySetup(const Family& family)
        : service(clock, QHostAddress(family.address))
    {
        // The service creates the session before the client exists, so the client starts already
        // signed in with it.
        session = service.createSession();
        const ScopedEnvironment issuer(VrelV2DeviceTrust::kIssuerKeyEnvironmentVariable,
                                       publicKeyJWK(service.minter().issuerKey()));
        VrelV2Account::Options options;
        options.baseURL = service.baseURL();
        options.sslConfiguration = service.clientConfiguration();
        // The session must be in the secret store before the client is built, because the client
        // reads its session from there.
        secrets.put(QStringLiteral("session"), JsonWriter::encode(session));
        account = std::make_unique<VrelV2Account>(secrets, settings, clock, std::move(options));
    }

    // Declared before `service`, so it is built first; the service's initializer takes it, and
    // moving this member below would hand it an unbuilt clock.
    ManualClock clock { Date::fromTimeIntervalSince1970(double(kTestNow)) };
    FakeAccountService service;
    RecordingSecretStore secrets;
    InMemorySettingsStore settings;
    VrelV2AccountSession session;
    // A pointer, because the client can only be built in the constructor body, after the stores it
    // uses exist.
    std::unique_ptr<VrelV2Account> account;
};

struct Operation {
    const char* name;
    QByteArray method;
    QString path;
    // A reply the operation would accept, before it is cut short.
    nlohmann::json reply;
    // Wraps each operation as a Task<void>, whatever its result type.
    std::function<QCoro::Task<void>(VrelV2Account&)> run;
};

// Discards the reply, so `send` fits the one `run` type.
QCoro::Task<void> ignoreResult(QCoro::Task<VrelV2Account::Reply> task)
{
    co_await std::move(task);
}

// Discards the credential text, so `fetchDeviceCredential` fits the one `run` type.
QCoro::Task<void> ignoreText(QCoro::Task<QString> task)
{
    co_await std::move(task);
}

// A way to cut a reply short, applied to the reply before it is queued.
struct Drop {
    const char* name;
    std::function<void(FakeAccountService::Reply&)> apply;
};

TEST(AccountAtMostOnce, ADroppedConnectionIsNeverSentAgain)
{
    // Each reply is one the operation would accept if it arrived whole, so a failure can only come
    // from the cut.
    const QList<Operation> operations = {
        {"sign-out", "POST", QStringLiteral("auth/signout"), {{"ok", true}},
         [](VrelV2Account& account) { return account.signOut(); }},
        {"deletion", "DELETE", QStringLiteral("kavro/account"), {{"ok", true}, {"appScope", "kavrovrel"}},
         [](VrelV2Account& account) { return account.deleteAccount(); }},
        {"device credential", "POST", QStringLiteral("devices/credential"),
         {{"credential", "a.b.c"}, {"pairingSecret", std::string(64, 'a')}},
         [](VrelV2Account& account) { return ignoreText(account.fetchDeviceCredential()); }},
        {"GET", "GET", QStringLiteral("devices"), {{"devices", nlohmann::json::array()}},
         [](VrelV2Account& account) {
             return ignoreResult(account.send({QStringLiteral("devices"), "GET", std::nullopt,
                                               VrelV2Account::kRequestTimeout, VrelV2Account::kReplyLimit, true}));
         }},
    };
    // The three cut points: the connection closes before any reply byte, after 12 bytes of the
    // head, or after 3 bytes of the body.
    const QList<Drop> drops = {
        {"before the reply", [](FakeAccountService::Reply& r) { r.dropConnection = true; }},
        {"inside the reply head", [](FakeAccountService::Reply& r) { r.headBytesBeforeDrop = 12; }},
        {"after the head, inside the body", [](FakeAccountService::Reply& r) { r.bodyBytesBeforeDrop = 3; }},
    };

    // There are 2 × 4 × 3 = 24 cases, each with a fresh setup, so no queued reply or count carries
    // over.
    for (const Family& family : kFamilies) {
        for (const Operation& operation : operations) {
            for (const Drop& drop : drops) {
                SCOPED_TRACE(std::string(family.name) + ", " + operation.name + ", dropped " + drop.name);
                FamilySetup setup(family);
                FakeAccountService::Reply reply = FakeAccountService::Reply::json(operation.reply);
                drop.apply(reply);
                // Only the first request is cut short; a second one would succeed.
                setup.service.enqueueReply(operation.method, operation.path, reply);

                EXPECT_THROW(runTask(operation.run(*setup.account)), VrelV2AccountTransportError);
                // Exactly one request means the client never retried after the cut.
                EXPECT_EQ(setup.service.requestCount(operation.method, operation.path), 1);
                // A deletion that fails in transport keeps the session and leaves the deleting
                // state.
                if (operation.method == "DELETE") {
                    EXPECT_EQ(setup.account->session(), setup.session) << "still signed in to the account";
                    EXPECT_FALSE(setup.account->isDeletingAccount());
                }
                // Sign-out clears the local session even though its request failed.
                if (operation.path == QLatin1String("auth/signout")) {
                    EXPECT_FALSE(setup.account->session()) << "signed out here all the same";
                }
            }
        }
    }
}

TEST(AccountAtMostOnce, EachFamilyServesACompleteExchange)
{
    for (const Family& family : kFamilies) {
        SCOPED_TRACE(family.name);
        FamilySetup setup(family);
        // The base URL's host must equal the literal loopback address of the family.
        EXPECT_EQ(setup.service.baseURL().host(), QHostAddress(family.address).toString())
            << "the address itself, never a name to resolve";
        runTask(setup.account->deleteAccount());
        EXPECT_FALSE(setup.account->session());
        // Counts every request on the service: the deletion takes two in all on each family.
        EXPECT_EQ(setup.service.requestCount(), 2);
    }
}

} // namespace
} // namespace kavro::testing
