#pragma once

// The records exchanged with the account service and kept in the secret
// store, and the failures of the account client.

#include "base/Date.h"
#include "base/Error.h"

#include <QtCore/QString>

#include <optional>

namespace kavro {

class JsonReader;
class JsonWriter;

// The product word a usable session and the service's scope answers carry.
inline constexpr char kKavroAppScope[] = "kavrovrel";

// The signed-in session: reply of the sign-in claim, kept as the secret-store
// item "session". `token` is the bearer token: a secret, never logged or shown.
struct VrelV2AccountSession {
    QString accountID;
    QString deviceID;
    QString token;
    qint64 expiresAt = 0; // seconds since 1970
    std::optional<QString> appScope;

    // Whether the session may still be used at `now`: both identifiers are
    // UUID texts, the scope is "kavrovrel", the token is 1 to 256 UTF-8 bytes
    // with no control character, and `expiresAt` lies after the current whole
    // second.
    bool isValid(Date now) const;

    static VrelV2AccountSession fromJson(const JsonReader& reader);
    void toJson(JsonWriter& writer) const;
    friend bool operator==(const VrelV2AccountSession&, const VrelV2AccountSession&) = default;
};

// Reply of POST "auth/challenge".
struct VrelV2AccountChallenge {
    QString id;
    QString nonce;
    qint64 expiresAt = 0; // seconds since 1970

    static VrelV2AccountChallenge fromJson(const JsonReader& reader);
};

// Reply of GET "auth/session": whom the service thinks the token belongs to.
struct VrelV2AccountScope {
    QString accountID;
    QString deviceID;
    QString appScope;

    static VrelV2AccountScope fromJson(const JsonReader& reader);
};

// Reply of DELETE "kavro/account".
struct VrelV2AccountDeletion {
    bool ok = false;
    QString appScope;
    std::optional<QString> notice;

    static VrelV2AccountDeletion fromJson(const JsonReader& reader);
};

// Reply of POST "devices/credential", kept as the secret-store item
// "connectionMaterial". Both values are secrets.
struct VrelV2DeviceCredentialResponse {
    QString credential;    // compact JWS
    QString pairingSecret; // 64 hexadecimal digits

    static VrelV2DeviceCredentialResponse fromJson(const JsonReader& reader);
    void toJson(JsonWriter& writer) const;
    friend bool operator==(const VrelV2DeviceCredentialResponse&, const VrelV2DeviceCredentialResponse&) = default;
};

// The account client's failure; `message()` is the sentence shown to the user.
class VrelV2AccountError : public Error {
public:
    enum class Kind { server, keychain, unavailable, invalidResponse };

    // A sentence of the service or of the client, shown as it is.
    static VrelV2AccountError server(QString text);
    // The secret store failed with `status` (kept for diagnostics, never shown).
    static VrelV2AccountError keychain(qint32 status);
    static VrelV2AccountError unavailable();
    static VrelV2AccountError invalidResponse();

    Kind kind() const noexcept { return m_kind; }
    qint32 status() const noexcept { return m_status; }

private:
    VrelV2AccountError(Kind kind, QString message, qint32 status);

    Kind m_kind;
    qint32 m_status;
};

// The account service could not be reached: no network, refused connection,
// TLS failure, time-out. Its sentence is the network library's own text.
// `code()` is the QNetworkReply::NetworkError value.
class VrelV2AccountTransportError : public Error {
public:
    VrelV2AccountTransportError(int code, QString message);

    int code() const noexcept { return m_code; }

private:
    int m_code;
};

// Sentences of the account client.
namespace AccountText {
inline constexpr char sessionExpired[] = "Your account session expired. Sign in with Apple again.";
inline constexpr char sessionChanged[] = "The signed-in session changed. Reopen account settings and retry.";
inline constexpr char requestFailed[] = "Account request failed.";
inline constexpr char waitForAccountChange[] = "Wait for the current account change to finish.";
inline constexpr char finishRecording[] = "Finish or recover recording, then sign in again.";
inline constexpr char signInToConnect[] = "Sign in to connect devices.";
inline constexpr char signInBeforeDeleting[] = "Sign in to Kavro Vrel again before deleting your account.";
inline constexpr char deletionNotConfirmed[] =
    "The server could not confirm a separate Kavro Vrel account. Nothing was deleted.";
inline constexpr char accountDeleted[] = "Your Kavro Vrel account was deleted.";
inline constexpr char signInExpired[] = "Apple sign-in expired. Try again.";
inline constexpr char signInRequestFailed[] = "Apple sign-in request failed.";
inline constexpr char signInNotFinished[] = "Kavro Vrel could not finish Apple sign-in. Start sign-in again.";
inline constexpr char serviceUnreachable[] =
    "Kavro Vrel could not reach its account service. Check your connection and try again.";
} // namespace AccountText

} // namespace kavro
