// The account's pairing secret as the service keeps it: one per account,
// handed out with every device credential, written before it is handed out,
// given to accounts stored before secrets were kept at their first fetch, and
// never replaced: a database whose secrets are not what the service wrote is
// refused rather than re-keyed under devices that still hold the old secret.
#include "accountservice/AccountServiceEngine.h"
#include "accountservice/AccountServiceHttp.h"
#include "accountservice/AccountStore.h"
#include "base/Clock.h"

#include <gtest/gtest.h>

#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <stdexcept>

namespace kavro::accountservice {
namespace {

constexpr qint64 kNow = 1'800'000'000;
const QString kAccount = QStringLiteral("4F1C8E2A-9B3D-4C5E-8F6A-7B8C9D0E1F2A");
const QString kDevice = QStringLiteral("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");

// Runs SQL on the file outside the store, as another program would.
void onFile(const QString& path, const QStringList& statements)
{
    const QString name = QUuid::createUuid().toString();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        for (const QString& statement : statements) {
            QSqlQuery query(db);
            ASSERT_TRUE(query.exec(statement)) << statement.toStdString();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

// A database as the service wrote it before secrets were kept, with one account.
void writeFirstSchema(const QString& path)
{
    onFile(path, {
        QStringLiteral("CREATE TABLE accounts (id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '')"),
        QStringLiteral("CREATE INDEX accounts_by_name ON accounts (name)"),
        QStringLiteral("CREATE TABLE devices (account_id TEXT NOT NULL, device_id TEXT NOT NULL, name TEXT NOT NULL,"
                       " public_key BLOB, revoked_at INTEGER, PRIMARY KEY (account_id, device_id))"),
        QStringLiteral("CREATE TABLE sessions (token_hash BLOB PRIMARY KEY, account_id TEXT NOT NULL,"
                       " device_id TEXT NOT NULL, expires_at INTEGER NOT NULL, app_scope TEXT)"),
        QStringLiteral("CREATE TABLE scripts (account_id TEXT NOT NULL, script_id TEXT NOT NULL, body TEXT NOT NULL,"
                       " sequence INTEGER NOT NULL, PRIMARY KEY (account_id, script_id))"),
        QStringLiteral("INSERT INTO accounts (id, name) VALUES ('%1', 'Studio')").arg(kAccount),
        QStringLiteral("PRAGMA user_version = 1"),
    });
}

// The service as it runs over the file: a device of the account with a key
// and a session, and its credential fetch.
struct Service {
    explicit Service(const QString& path)
        : store(std::make_shared<AccountStore>(path))
        , engine(clock, EcPrivateKey::generate(), store)
    {
    }

    Reply call(const QByteArray& method, const QByteArray& path, const QByteArray& token)
    {
        const ParsedRequest parsed = parseRequest(method + " /api/" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                  "Authorization: Bearer " + token + "\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(parsed.state, ParsedRequest::State::complete);
        return engine.handle(parsed.request);
    }

    // A new device of the account signs in and fetches its credential.
    QString fetchSecret(const QString& accountID, const QString& deviceID, QByteArray* token = nullptr)
    {
        engine.registerDevice(accountID, deviceID, QStringLiteral("Studio computer"), EcPrivateKey::generate().publicKey());
        const QByteArray session = engine.createSession(accountID, deviceID, kNow + 3600).token.toUtf8();
        if (token)
            *token = session;
        const Reply reply = call("POST", "devices/credential", session);
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        const nlohmann::json body = nlohmann::json::parse(reply.body.toStdString(), nullptr, false);
        return QString::fromStdString(body.value("pairingSecret", ""));
    }

    ManualClock clock {Date::fromTimeIntervalSince1970(double(kNow))};
    std::shared_ptr<AccountStore> store;
    AccountServiceEngine engine;
};

QString deviceName()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

TEST(AccountPairingSecret, AnAccountStoredBeforeSecretsGetsOneAtItsFirstFetchAndKeepsIt)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("accounts.sqlite"));
    writeFirstSchema(path);

    QString secret;
    {
        Service service(path);
        ASSERT_EQ(service.store->accounts().size(), 1);
        EXPECT_TRUE(service.store->accounts().first().pairingSecret.isEmpty());
        secret = service.fetchSecret(kAccount, deviceName());
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(secret).hasMatch()) << secret.toStdString();
        EXPECT_EQ(service.fetchSecret(kAccount, deviceName()), secret);
        EXPECT_EQ(service.store->accounts().first().pairingSecret, secret);
    }
    // Kept by a restarted service; a new account gets another.
    Service service(path);
    QByteArray token;
    EXPECT_EQ(service.fetchSecret(kAccount, deviceName(), &token), secret);
    const QString other = service.fetchSecret(QStringLiteral("5A2B3C4D-5E6F-4A7B-8C9D-0E1F2A3B4C5D"), deviceName());
    EXPECT_EQ(other.size(), 64);
    EXPECT_NE(other, secret);

    // Deleted, the account's devices get the client's "sign in again", and
    // the secret goes with it: the identity made again has a new one.
    EXPECT_EQ(service.call("DELETE", "kavro/account", token).status, 200);
    EXPECT_EQ(service.call("POST", "devices/credential", token).status, 401);
    const QString again = service.fetchSecret(kAccount, deviceName());
    EXPECT_EQ(again.size(), 64);
    EXPECT_NE(again, secret);
}

TEST(AccountPairingSecret, ADatabaseWhoseSecretIsMalformedOrMissingIsRefusedAndLeftAsItIs)
{
    struct Case {
        const char* name;
        QStringList change; // applied to a database the service made and left
        const char* message; // part of the refusal
    };
    const QString secretColumn = QStringLiteral("UPDATE accounts SET pairing_secret = '%1'");
    const QList<Case> cases {
        {"63 digits", {secretColumn.arg(QString(63, QLatin1Char('a')))}, "is not 64 hexadecimal digits"},
        {"65 digits", {secretColumn.arg(QString(65, QLatin1Char('a')))}, "is not 64 hexadecimal digits"},
        {"a letter after f", {secretColumn.arg(QString(63, QLatin1Char('a')) + QLatin1Char('g'))},
         "is not 64 hexadecimal digits"},
        {"empty", {secretColumn.arg(QString())}, "is not 64 hexadecimal digits"},
        {"column gone",
         {QStringLiteral("ALTER TABLE accounts DROP COLUMN pairing_secret")},
         "reading the accounts' pairing secrets"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("accounts.sqlite"));
        {
            Service service(path);
            service.fetchSecret(kAccount, deviceName());
        }
        onFile(path, c.change);
        try {
            AccountStore store(path);
            ADD_FAILURE() << "opened";
        } catch (const std::runtime_error& error) {
            EXPECT_TRUE(QString::fromUtf8(error.what()).contains(QLatin1String(c.message))) << error.what();
            EXPECT_FALSE(QString::fromUtf8(error.what()).contains(QString(60, QLatin1Char('a')))) << error.what();
        }
        // Still refused: nothing was re-keyed by the failed start.
        EXPECT_THROW(AccountStore {path}, std::runtime_error);
    }

    // A secret in upper case is one the devices accept: kept as it is.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("accounts.sqlite"));
    {
        Service service(path);
        service.fetchSecret(kAccount, deviceName());
    }
    const QString upper = QString(32, QLatin1Char('A')) + QString(32, QLatin1Char('0'));
    onFile(path, {secretColumn.arg(upper)});
    Service service(path);
    EXPECT_EQ(service.fetchSecret(kAccount, deviceName()), upper);
}

} // namespace
} // namespace kavro::accountservice
