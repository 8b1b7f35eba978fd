/*
 * Keeps the service's state in an SQLite file through a Qt SQL connection whose name is unique per
 * instance, so several stores can be open at once. The constructor opens the file, runs each
 * missing migration in one transaction and records the new number in user_version. It then refuses
 * to go on if any stored pairing secret is malformed. Readers return every row of one table, and
 * writers go through exec with positional bindings. Each failure throws, and removeAccount alone
 * groups several writes into a transaction.
 */
#include "accountservice/AccountStore.h"

#include "base/Crypto.h"

#include <QtCore/QUuid>
#include <QtCore/QVariant>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <stdexcept>

namespace kavro::accountservice {

namespace {

// Each entry moves the schema from version (index) to version (index + 1).
const char* const kMigrations[] = {
    "CREATE TABLE accounts (id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX accounts_by_name ON accounts (name);"
    "CREATE TABLE devices (account_id TEXT NOT NULL, device_id TEXT NOT NULL, name TEXT NOT NULL,"
    " public_key BLOB, revoked_at INTEGER, PRIMARY KEY (account_id, device_id));"
    "CREATE TABLE sessions (token_hash BLOB PRIMARY KEY, account_id TEXT NOT NULL, device_id TEXT NOT NULL,"
    " expires_at INTEGER NOT NULL, app_scope TEXT);"
    "CREATE TABLE scripts (account_id TEXT NOT NULL, script_id TEXT NOT NULL, body TEXT NOT NULL,"
    " sequence INTEGER NOT NULL, PRIMARY KEY (account_id, script_id));",
    // Accounts made before this step have no secret (NULL) until their first
    // credential fetch: making one here for an account whose devices may
    // already hold another one is the same as re-keying it.
    "ALTER TABLE accounts ADD COLUMN pairing_secret TEXT;",
};

// Every failure path of the store ends here, so callers see std::runtime_error with the step and
// the driver's message.
[[noreturn]] void fail(const QString& what, const QSqlError& error)
{
    throw std::runtime_error((QStringLiteral("account store: ") + what + QStringLiteral(": ") + error.text()).toStdString());
}

} // namespace

AccountStore::AccountStore(const QString& path)
    : m_connection(QStringLiteral("kavro-account-store-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    // The connection is registered under m_connection, and every later method looks it up by that
    // name.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    db.setDatabaseName(path);
    if (!db.open())
        fail(QStringLiteral("cannot open ") + path, db.lastError());
    exec(QStringLiteral("PRAGMA journal_mode = WAL"));
    exec(QStringLiteral("PRAGMA synchronous = FULL"));
    QSqlQuery version(db);
    // A fresh file reports user_version 0, so it runs every migration from step 0.
    if (!version.exec(QStringLiteral("PRAGMA user_version")) || !version.next())
        fail(QStringLiteral("reading the schema version"), version.lastError());
    const int current = version.value(0).toInt();
    constexpr int known = static_cast<int>(std::size(kMigrations));
    // Adding a migration without raising kSchemaVersion, or the reverse, fails to compile.
    static_assert(known == kSchemaVersion);
    if (current > known)
        throw std::runtime_error("account store: the database was written by a newer service (schema version "
                                 + std::to_string(current) + ")");
    if (current < known) {
        if (!db.transaction())
            fail(QStringLiteral("starting the upgrade"), db.lastError());
        // A file at version 1 runs only kMigrations[1], the ALTER, and is marked 2. A fresh file
        // runs both steps.
        for (int step = current; step < known; ++step) {
            // Statements are split on ';', so a migration must not hold a semicolon inside a
            // string or trigger body. SkipEmptyParts drops the empty piece after the last ';'.
            for (const QString& statement : QString::fromLatin1(kMigrations[step]).split(QLatin1Char(';'), Qt::SkipEmptyParts))
                exec(statement);
        }
        // Written inside the same transaction as the migrations, so the version and the tables are
        // committed together.
        exec(QStringLiteral("PRAGMA user_version = %1").arg(known));
        if (!db.commit())
            fail(QStringLiteral("committing the upgrade"), db.lastError());
    }
    // Runs on every open, not only after an upgrade.
    checkPairingSecrets();
}

void AccountStore::checkPairingSecrets() const
{
    // Passing false returns the already-open connection without trying to open it again.
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    if (!query.exec(QStringLiteral("SELECT id, pairing_secret FROM accounts")))
        fail(QStringLiteral("reading the accounts' pairing secrets"), query.lastError());
    // NULL is allowed, since accounts from before version 2 have none. Any other value, including
    // an empty string, must be 64 hex digits or opening fails.
    while (query.next()) {
        // Checked as the devices check it (64 hex digits, either case); the
        // secret itself never goes into the message.
        if (!query.value(1).isNull() && !isSHA256Hex(query.value(1).toString(), HexLetters::eitherCase))
            throw std::runtime_error(("account store: the pairing secret of account " + query.value(0).toString()
                                      + " is not 64 hexadecimal digits; the database was changed by "
                                        "something other than this service, so it is left as it is")
                                         .toStdString());
    }
}

AccountStore::~AccountStore()
{
    {
        // The handle lives in an inner scope so it is destroyed before removeDatabase. Qt keeps,
        // and warns about, a connection that is still referenced.
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connection);
}

// Values bind to the "?" placeholders in the order given. Errors are labelled "preparing" or
// "writing" whatever the statement is.
void AccountStore::exec(const QString& statement, const QVariantList& values) const
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    if (!query.prepare(statement))
        fail(QStringLiteral("preparing"), query.lastError());
    for (const QVariant& value : values)
        query.addBindValue(value);
    if (!query.exec())
        fail(QStringLiteral("writing"), query.lastError());
}

namespace {

// A null QVariant of a given type binds as SQL NULL, so an absent value is stored as NULL rather
// than 0 or "".
QVariant optionalInteger(const std::optional<qint64>& value)
{
    return value ? QVariant(*value) : QVariant(QMetaType(QMetaType::LongLong));
}

QVariant optionalText(const std::optional<QString>& value)
{
    return value ? QVariant(*value) : QVariant(QMetaType(QMetaType::QString));
}

} // namespace

QList<AccountStore::AccountRow> AccountStore::accounts() const
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    if (!query.exec(QStringLiteral("SELECT id, name, pairing_secret FROM accounts")))
        fail(QStringLiteral("reading accounts"), query.lastError());
    QList<AccountRow> rows;
    while (query.next())
        rows.append({query.value(0).toString(), query.value(1).toString(), query.value(2).toString()});
    return rows;
}

QList<AccountStore::DeviceRow> AccountStore::devices() const
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    if (!query.exec(QStringLiteral("SELECT account_id, device_id, name, public_key, revoked_at FROM devices")))
        fail(QStringLiteral("reading devices"), query.lastError());
    QList<DeviceRow> rows;
    while (query.next()) {
        DeviceRow row {query.value(0).toString(), query.value(1).toString(), query.value(2).toString(),
                       query.value(3).toByteArray(), std::nullopt};
        // A NULL revoked_at stays nullopt, so only revoked devices carry a time.
        if (!query.value(4).isNull())
            row.revokedAt = query.value(4).toLongLong();
        rows.append(row);
    }
    return rows;
}

QList<AccountStore::SessionRow> AccountStore::sessions() const
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    if (!query.exec(QStringLiteral("SELECT token_hash, account_id, device_id, expires_at, app_scope FROM sessions")))
        fail(QStringLiteral("reading sessions"), query.lastError());
    QList<SessionRow> rows;
    while (query.next()) {
        SessionRow row {query.value(0).toByteArray(), query.value(1).toString(), query.value(2).toString(),
                        query.value(3).toLongLong(), std::nullopt};
        if (!query.value(4).isNull())
            row.appScope = query.value(4).toString();
        rows.append(row);
    }
    return rows;
}

QList<AccountStore::ScriptRow> AccountStore::scripts() const
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    // Rows come newest first by sequence. The TEXT body is read back as the UTF-8 bytes putScript
    // wrote.
    if (!query.exec(QStringLiteral("SELECT account_id, script_id, body, sequence FROM scripts ORDER BY sequence DESC")))
        fail(QStringLiteral("reading scripts"), query.lastError());
    QList<ScriptRow> rows;
    while (query.next())
        rows.append({query.value(0).toString(), query.value(1).toString(), query.value(2).toByteArray(),
                     query.value(3).toLongLong()});
    return rows;
}

void AccountStore::putAccount(const QString& accountID, const QString& name, const QString& pairingSecret)
{
    // Uses the same rule checkPairingSecrets applies on open, so a secret written here is never
    // one the next open refuses. A bad secret throws std::invalid_argument, not runtime_error.
    if (!isSHA256Hex(pairingSecret, HexLetters::eitherCase))
        throw std::invalid_argument("account store: a pairing secret is 64 hexadecimal digits");
    // A null QString binds as NULL; the column holds "" for no name.
    exec(QStringLiteral("INSERT INTO accounts (id, name, pairing_secret) VALUES (?, ?, ?) ON CONFLICT (id) DO NOTHING"),
         {accountID, name.isNull() ? QStringLiteral("") : name, pairingSecret});
}

void AccountStore::setMissingPairingSecret(const QString& accountID, const QString& pairingSecret)
{
    if (!isSHA256Hex(pairingSecret, HexLetters::eitherCase))
        throw std::invalid_argument("account store: a pairing secret is 64 hexadecimal digits");
    // The IS NULL condition makes this a no-op for an account that already has a secret or does
    // not exist.
    exec(QStringLiteral("UPDATE accounts SET pairing_secret = ? WHERE id = ? AND pairing_secret IS NULL"),
         {pairingSecret, accountID});
}

void AccountStore::putDevice(const DeviceRow& device)
{
    // INSERT OR REPLACE rewrites the whole row for the account and device, so each column comes
    // from `device`. Putting a device without revokedAt clears an earlier revocation, and an empty
    // key is stored as NULL.
    exec(QStringLiteral("INSERT OR REPLACE INTO devices (account_id, device_id, name, public_key, revoked_at)"
                        " VALUES (?, ?, ?, ?, ?)"),
         {device.accountID, device.deviceID, device.name,
          device.publicKey.isEmpty() ? QVariant(QMetaType(QMetaType::QByteArray)) : QVariant(device.publicKey),
          optionalInteger(device.revokedAt)});
}

void AccountStore::putSession(const SessionRow& session)
{
    // A session with the same token hash is replaced whole.
    exec(QStringLiteral("INSERT OR REPLACE INTO sessions (token_hash, account_id, device_id, expires_at, app_scope)"
                        " VALUES (?, ?, ?, ?, ?)"),
         {session.tokenHash, session.accountID, session.deviceID, session.expiresAt, optionalText(session.appScope)});
}

void AccountStore::removeSession(const QByteArray& tokenHash)
{
    exec(QStringLiteral("DELETE FROM sessions WHERE token_hash = ?"), {tokenHash});
}

void AccountStore::putScript(const ScriptRow& script)
{
    // The JSON is stored as UTF-8 text. Its sequence decides its place in scripts().
    exec(QStringLiteral("INSERT OR REPLACE INTO scripts (account_id, script_id, body, sequence) VALUES (?, ?, ?, ?)"),
         {script.accountID, script.scriptID, QString::fromUtf8(script.json), script.sequence});
}

void AccountStore::removeScript(const QString& accountID, const QString& scriptID)
{
    exec(QStringLiteral("DELETE FROM scripts WHERE account_id = ? AND script_id = ?"), {accountID, scriptID});
}

void AccountStore::removeAccount(const QString& accountID)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    if (!db.transaction())
        fail(QStringLiteral("starting a deletion"), db.lastError());
    // The three dependent tables are cleared before the account row. If any step throws, the
    // transaction is rolled back and the exception passed on, so a partial deletion is never
    // committed.
    try {
        for (const char* table : {"devices", "sessions", "scripts"})
            exec(QStringLiteral("DELETE FROM %1 WHERE account_id = ?").arg(QLatin1String(table)), {accountID});
        exec(QStringLiteral("DELETE FROM accounts WHERE id = ?"), {accountID});
    } catch (...) {
        db.rollback();
        throw;
    }
    if (!db.commit())
        fail(QStringLiteral("committing a deletion"), db.lastError());
}

} // namespace kavro::accountservice
