// The account service listening on a network address (inside the test run's
// own network namespace): the name alone signs nobody in; the pairing code
// the service printed does.
#include "accountservice/tests/AccountServiceTestSupport.h"
#include "testing/TestNetworkNamespace.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>

KAVRO_JOIN_TEST_NETWORK_NAMESPACE();

namespace kavro::testing {
namespace {

TEST(AccountServicePairing, OnTheNetworkANameWithoutTheCodeSignsNobodyIn)
{
    ASSERT_TRUE(joinedTestNetworkNamespace());
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    const QString address = netnsHostAddress();
    ServiceProcess service(data.path(), {{}, address});
    ASSERT_EQ(service.baseURL.host(), address);
    ASSERT_FALSE(service.pairingCode.isEmpty());
    SystemClock clock;

    // The owner's computer signs in with the code and saves a script.
    InMemorySecretStore ownerSecrets;
    InMemorySettingsStore ownerSettings;
    Client owner(service, ownerSecrets, ownerSettings, clock);
    ASSERT_EQ(signInThroughPage(service, *owner.account, QStringLiteral("Shared"), clock, nullptr,
                                service.currentPairingCode()),
              QStringLiteral("<no error>"));
    ASSERT_TRUE(runTask(owner.library->save(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
                                            QStringLiteral("Private"), QStringLiteral("Only mine."))));

    // Another computer types the same name: without the code or with a
    // wrong one, the page refuses and no session is made.
    const QList<std::pair<const char*, std::function<QString()>>> cases {
        {"no code", nullptr},
        {"a wrong code", [] { return QStringLiteral("0000-0000"); }},
    };
    for (const auto& [what, code] : cases) {
        SCOPED_TRACE(what);
        InMemorySecretStore secrets;
        InMemorySettingsStore settings;
        Client other(service, secrets, settings, clock);
        QStringList pages;
        QList<int> statuses;
        const QString outcome =
            signInThroughPage(service, *other.account, QStringLiteral("Shared"), clock, &pages, code, 3.0, &statuses);
        EXPECT_TRUE(outcome.startsWith(QStringLiteral("Apple sign-in expired. Try again."))) << outcome.toStdString();
        EXPECT_EQ(statuses, (QList<int> {200, 401}));
        EXPECT_TRUE(pages.value(0).contains(QStringLiteral("Pairing code")));
        EXPECT_FALSE(other.account->session());
        runTask(other.library->reload());
        EXPECT_TRUE(other.library->scripts().isEmpty());
    }

    // With the code, the next computer reaches the same account.
    InMemorySecretStore secondSecrets;
    InMemorySettingsStore secondSettings;
    Client second(service, secondSecrets, secondSettings, clock);
    ASSERT_EQ(signInThroughPage(service, *second.account, QStringLiteral("Shared"), clock, nullptr,
                                service.currentPairingCode()),
              QStringLiteral("<no error>"));
    EXPECT_EQ(second.account->session()->accountID, owner.account->session()->accountID);

    // The owner's account is as it was.
    runTask(owner.library->reload());
    ASSERT_EQ(owner.library->scripts().size(), 1);
    EXPECT_EQ(owner.library->scripts().first().title, QStringLiteral("Private"));
}

} // namespace
} // namespace kavro::testing
