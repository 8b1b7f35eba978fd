#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtSql/QSqlDatabase>

#include <optional>

namespace kavro::accountservice {

// The account service's lasting state in one SQLite file (through Qt SQL):
// accounts, their devices and scripts, and sessions with their expiry.
// Sessions are kept by the SHA-256 of their token, never the token itself.
//
// The schema carries its version in "PRAGMA user_version"; opening a file of
// an older version upgrades it in one transaction, and a newer one is
// refused. Used from one thread.
class AccountStore {
public:
    static constexpr int kSchemaVersion = 2;

    struct DeviceRow {
        QString accountID;
        QString deviceID;
        QString name;
        QByteArray publicKey; // X9.63 point; empty when none
        std::optional<qint64> revokedAt;
    };
    struct SessionRow {
        QByteArray tokenHash;
        QString accountID;
        QString deviceID;
        qint64 expiresAt = 0;
        std::optional<QString> appScope;
    };
    struct ScriptRow {
        QString accountID;
        QString scriptID;
        QByteArray json; // the script object as stored
        qint64 sequence = 0; // larger: more recently written
    };
    struct AccountRow {
        QString accountID;
        QString name; // the sign-in page's name; empty for accounts made otherwise
        // The secret every device of the account shares (64 hex digits);
        // empty for an account from before secrets were kept, until
        // its first credential fetch gives it one.
        QString pairingSecret;
    };

    // Opens (creating when missing) the database at `path`. Throws
    // std::runtime_error when it cannot be opened, has a newer schema, or
    // holds a pairing secret that is not 64 hexadecimal digits
    // (re-keying would cut off every device still holding the old one).
    explicit AccountStore(const QString& path);
    ~AccountStore();
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    QList<AccountRow> accounts() const;
    QList<DeviceRow> devices() const;
    QList<SessionRow> sessions() const;
    QList<ScriptRow> scripts() const;

    // Adds the account unless it exists (an existing one keeps its name and secret).
    void putAccount(const QString& accountID, const QString& name, const QString& pairingSecret);
    // Gives an account without a secret its first one; never replaces one.
    void setMissingPairingSecret(const QString& accountID, const QString& pairingSecret);
    // The device's account must exist (putAccount).
    void putDevice(const DeviceRow& device);
    void putSession(const SessionRow& session);
    void removeSession(const QByteArray& tokenHash);
    void putScript(const ScriptRow& script);
    void removeScript(const QString& accountID, const QString& scriptID);
    // The account with its devices, sessions and scripts, in one transaction.
    void removeAccount(const QString& accountID);

private:
    void exec(const QString& statement, const QVariantList& values = {}) const;
    void checkPairingSecrets() const;
    QString m_connection;
};

} // namespace kavro::accountservice
