#pragma once

// Shared pieces of the account client's tests: a secret store that records
// the order of its operations, and a fixture with a fake account service over
// real TLS and a manual clock.

#include "account/VrelV2Account.h"
#include "base/Clock.h"
#include "base/Jose.h"
#include "base/Json.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"
#include "testing/AsyncTest.h"
#include "testing/FakeAccountService.h"

#include <gtest/gtest.h>

#include <QtCore/QSet>
#include <QtCore/QStringList>

#include <memory>

namespace kavro::testing {

// In-memory items that log "write <item>" / "remove <item>" / "read <item>"
// and can fail chosen operations.
class RecordingSecretStore final : public SecretStore {
public:
    std::optional<QByteArray> read(const QString& service, const QString& account) override
    {
        log.append(QStringLiteral("read ") + account);
        failIfAsked(QStringLiteral("read ") + account);
        return m_store.read(service, account);
    }
    void add(const QString& service, const QString& account, const QByteArray& secret) override
    {
        log.append(QStringLiteral("write ") + account);
        failIfAsked(QStringLiteral("write ") + account);
        m_store.add(service, account, secret);
    }
    bool update(const QString& service, const QString& account, const QByteArray& secret) override
    {
        failIfAsked(QStringLiteral("write ") + account);
        const bool updated = m_store.update(service, account, secret);
        if (updated)
            log.append(QStringLiteral("write ") + account);
        return updated;
    }
    bool remove(const QString& service, const QString& account) override
    {
        log.append(QStringLiteral("remove ") + account);
        failIfAsked(QStringLiteral("remove ") + account);
        return m_store.remove(service, account);
    }

    // Item bytes without logging.
    std::optional<QByteArray> peek(const QString& account)
    {
        return m_store.read(QString::fromLatin1(VrelV2Account::kKeychainService), account);
    }
    void put(const QString& account, const QByteArray& bytes)
    {
        m_store.write(QString::fromLatin1(VrelV2Account::kKeychainService), account, bytes);
    }
    // Which items exist, of the four the account client uses.
    QStringList items()
    {
        QStringList present;
        for (const char* name : {"session", "deviceKey", "deviceCredential", "connectionMaterial"}) {
            if (peek(QString::fromLatin1(name)))
                present.append(QString::fromLatin1(name));
        }
        return present;
    }

    QStringList log;
    // Operations ("write session", "read deviceKey" ...) that throw a store failure.
    QSet<QString> failing;

private:
    void failIfAsked(const QString& operation)
    {
        if (failing.contains(operation))
            throw SecretStoreError(SecretStoreError::Kind::failure, 42, QStringLiteral("injected"));
    }

    InMemorySecretStore m_store;
};

// The sentence of what `task` threw, or "<no error>".
template <typename T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task));
    } catch (const Error& error) {
        return error.message();
    }
    return QStringLiteral("<no error>");
}

inline constexpr qint64 kTestNow = 1'800'000'000;

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const QByteArray& value)
        : m_name(name)
        , m_saved(qgetenv(name))
        , m_wasSet(qEnvironmentVariableIsSet(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnvironment()
    {
        if (m_wasSet)
            qputenv(m_name, m_saved);
        else
            qunsetenv(m_name);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* m_name;
    QByteArray m_saved;
    bool m_wasSet;
};

class AccountTest : public ::testing::Test {
protected:
    // The test issuer reaches the client the way the application's issuer
    // key does: through the environment override of the build setting.
    VrelV2Account::Options options()
    {
        const ScopedEnvironment issuer(VrelV2DeviceTrust::kIssuerKeyEnvironmentVariable,
                                       publicKeyJWK(service.minter().issuerKey()));
        VrelV2Account::Options o;
        o.baseURL = service.baseURL();
        o.sslConfiguration = service.clientConfiguration();
        return o;
    }
    std::unique_ptr<VrelV2Account> makeAccount() { return makeAccount(options()); }
    std::unique_ptr<VrelV2Account> makeAccount(VrelV2Account::Options o)
    {
        return std::make_unique<VrelV2Account>(secrets, settings, clock, std::move(o));
    }
    void storeSession(const VrelV2AccountSession& session)
    {
        secrets.put(QStringLiteral("session"), JsonWriter::encode(session));
    }
    // An account client restored from a stored session the service knows.
    std::unique_ptr<VrelV2Account> signedIn(const VrelV2AccountSession& session)
    {
        storeSession(session);
        auto account = makeAccount();
        secrets.log.clear();
        return account;
    }

    ManualClock clock { Date::fromTimeIntervalSince1970(double(kTestNow)) };
    FakeAccountService service { clock };
    RecordingSecretStore secrets;
    InMemorySettingsStore settings;
};

} // namespace kavro::testing
