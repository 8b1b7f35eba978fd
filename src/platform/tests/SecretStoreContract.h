/*
 * Defines the parameterised contract every SecretStore must pass, one instance per factory. SetUp
 * checks any test service the factory names through KAVRO_REQUIRE_SERVICE and then builds a fresh
 * store. The tests work under a random service name per fixture, and TearDown removes the four
 * account names they use under that name, ignoring store errors. Secrets are fixed byte arrays
 * compared through EXPECT_SECRET_EQ, which reports only sizes, never contents.
 */
#pragma once

// Behaviour every SecretStore implementation shares, instantiated for each
// one. Secrets are compared without printing them.
#include "platform/SecretStore.h"
#include "testing/TestServices.h"

#include <QtCore/QUuid>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace kavro::testing {

// One instance parameter: a display name, a factory for a fresh store and an optional service
// label; PrintTo makes gtest print only the name.
struct SecretStoreFactory {
    const char* name;
    std::function<std::unique_ptr<SecretStore>()> make;
    const char* service = nullptr; // the test service label the store needs, if any
    friend void PrintTo(const SecretStoreFactory& factory, std::ostream* os) { *os << factory.name; }
};

class SecretStoreContract : public ::testing::TestWithParam<SecretStoreFactory> {
protected:
    void SetUp() override;
    void TearDown() override;

    // A service name no other test (or run) uses, so tests can run in parallel
    // against one keyring.
    QString m_service = QStringLiteral("KavroVrel.test.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Null when SetUp returned before the factory ran, which TearDown checks.
    std::unique_ptr<SecretStore> m_store;
};

// The explicit length keeps the leading zero byte and everything after it, covering the literal's
// 18 characters plus its terminating zero. A mix of zero, control and high bytes does not
// round-trip through a store that handles secrets as text.
inline const QByteArray kSecretA = QByteArray("\0\x01\xfe\xff session-token", 19);
// Its length differs from kSecretA's, so a replaced value also shows in the size that
// EXPECT_SECRET_EQ reports.
inline const QByteArray kSecretB = QByteArray(32, '\x5a');

// Asserts equality of two secrets without putting either in the output.
#define EXPECT_SECRET_EQ(actual, expected)                                                   \
    do {                                                                                     \
        const std::optional<QByteArray> kavroActual_ = (actual);                             \
        EXPECT_TRUE(kavroActual_.has_value()) << "no item was found";                        \
        if (kavroActual_) {                                                                  \
            EXPECT_TRUE(*kavroActual_ == (expected))                                         \
                << "the item's bytes differ (" << kavroActual_->size() << " bytes read)";    \
        }                                                                                    \
    } while (false)

// The service check is reached only for factories that name a service, and the store is made after
// it, so a test stopped there has no store.
inline void SecretStoreContract::SetUp()
{
    if (GetParam().service) {
        KAVRO_REQUIRE_SERVICE(GetParam().service);
    }
    m_store = GetParam().make();
}

// Removes every account name the tests use under m_service. An absent item is not an error, and a
// store error is swallowed so cleanup never fails a test. Items under other service names are
// removed by the tests themselves.
inline void SecretStoreContract::TearDown()
{
    if (!m_store)
        return;
    for (const char* account : {"session", "deviceKey", "deviceCredential", "connectionMaterial"}) {
        try {
            m_store->remove(m_service, QString::fromLatin1(account));
        } catch (const SecretStoreError&) {
        }
    }
}

// Update and remove report whether an item existed: false before add, true after. Update never
// creates an item.
TEST_P(SecretStoreContract, AddReadUpdateRemove)
{
    const QString session = QStringLiteral("session");
    EXPECT_FALSE(m_store->read(m_service, session));
    EXPECT_FALSE(m_store->update(m_service, session, kSecretA));
    EXPECT_FALSE(m_store->read(m_service, session)) << "update must not create an item";

    m_store->add(m_service, session, kSecretA);
    EXPECT_SECRET_EQ(m_store->read(m_service, session), kSecretA);

    EXPECT_TRUE(m_store->update(m_service, session, kSecretB));
    EXPECT_SECRET_EQ(m_store->read(m_service, session), kSecretB);

    EXPECT_TRUE(m_store->remove(m_service, session));
    EXPECT_FALSE(m_store->read(m_service, session));
    // A second remove finds nothing and reports false.
    EXPECT_FALSE(m_store->remove(m_service, session));
}

// A second add of the same service and account must throw duplicateItem and leave the first bytes
// in place.
TEST_P(SecretStoreContract, AddingAnExistingItemIsRefusedAndKeepsIt)
{
    m_store->add(m_service, QStringLiteral("deviceKey"), kSecretA);
    try {
        m_store->add(m_service, QStringLiteral("deviceKey"), kSecretB);
        ADD_FAILURE() << "a second add succeeded";
    } catch (const SecretStoreError& error) {
        EXPECT_EQ(error.kind(), SecretStoreError::Kind::duplicateItem);
    }
    EXPECT_SECRET_EQ(m_store->read(m_service, QStringLiteral("deviceKey")), kSecretA);
}

// The same account under another service, and another account under the same service, are distinct
// items; removing the other service's item leaves this one. That removal also cleans up, since
// TearDown covers only m_service.
TEST_P(SecretStoreContract, ItemsAreSeparatedByServiceAndAccount)
{
    const QString otherService = m_service + QStringLiteral(".other");
    m_store->add(m_service, QStringLiteral("deviceCredential"), kSecretA);
    m_store->add(m_service, QStringLiteral("connectionMaterial"), kSecretB);
    m_store->add(otherService, QStringLiteral("deviceCredential"), kSecretB);

    EXPECT_SECRET_EQ(m_store->read(m_service, QStringLiteral("deviceCredential")), kSecretA);
    EXPECT_SECRET_EQ(m_store->read(m_service, QStringLiteral("connectionMaterial")), kSecretB);
    EXPECT_TRUE(m_store->remove(otherService, QStringLiteral("deviceCredential")));
    EXPECT_SECRET_EQ(m_store->read(m_service, QStringLiteral("deviceCredential")), kSecretA);
}

// Write adds or replaces, unlike add, which refuses an existing item, and update, which refuses a
// missing one.
TEST_P(SecretStoreContract, WriteAddsOrReplaces)
{
    m_store->write(m_service, QStringLiteral("session"), kSecretA);
    EXPECT_SECRET_EQ(m_store->read(m_service, QStringLiteral("session")), kSecretA);
    m_store->write(m_service, QStringLiteral("session"), kSecretB);
    EXPECT_SECRET_EQ(m_store->read(m_service, QStringLiteral("session")), kSecretB);
}

// An empty secret must read back as present and empty, not as absent.
TEST_P(SecretStoreContract, KeepsEmptyAndLargeSecrets)
{
    m_store->add(m_service, QStringLiteral("session"), QByteArray());
    EXPECT_SECRET_EQ(m_store->read(m_service, QStringLiteral("session")), QByteArray());

    QByteArray large(64 * 1024, '\0');
    for (qsizetype i = 0; i < large.size(); ++i)
        large[i] = char(i * 31 + 7);
    m_store->add(m_service, QStringLiteral("connectionMaterial"), large);
    EXPECT_SECRET_EQ(m_store->read(m_service, QStringLiteral("connectionMaterial")), large);
}

} // namespace kavro::testing
