// The Secret Service implementation against the gnome-keyring that
// scripts/test starts on a private session bus.
#include "platform/LibsecretStore.h"
#include "platform/tests/SecretStoreContract.h"
#include "testing/TestServices.h"

#include <QtCore/QProcess>

namespace kavro::testing {
namespace {

// Every contract case; the fixture's SetUp requires the keyring service.
INSTANTIATE_TEST_SUITE_P(Libsecret, SecretStoreContract,
                         ::testing::Values(SecretStoreFactory{
                             "Libsecret", [] { return std::make_unique<LibsecretStore>(); }, "keyring"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The item is an ordinary Secret Service item: other clients find it by the
// schema name and the "service" and "account" attributes.
TEST(LibsecretStore, ItemCarriesTheSchemaAndItemNameAsAttributes)
{
    KAVRO_REQUIRE_SERVICE("keyring");

    LibsecretStore store;
    const QString service = QStringLiteral("KavroVrel.test.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QByteArray secret = QUuid::createUuid().toByteArray();
    store.add(service, QStringLiteral("deviceCredential"), secret);

    QProcess tool;
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("lookup"), QStringLiteral("xdg:schema"), QStringLiteral("KavroVrel"),
                QStringLiteral("service"), service, QStringLiteral("account"), QStringLiteral("deviceCredential")});
    ASSERT_TRUE(tool.waitForFinished(30000));
    EXPECT_EQ(tool.exitCode(), 0);
    EXPECT_TRUE(tool.readAllStandardOutput() == secret) << "secret-tool read different bytes";

    EXPECT_TRUE(store.remove(service, QStringLiteral("deviceCredential")));
}

} // namespace
} // namespace kavro::testing
