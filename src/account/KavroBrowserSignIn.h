#pragma once

// The records and the pure operations of the browser sign-in protocol between
// this device and the account service: the gate admitting one attempt, the
// records of the three sign-in endpoints, the two signed statements with
// their exact bytes, and the checks of the two addresses that come back from
// outside (the launch address of the service's sign-in page and the callback
// address the browser returns with).
//
// The service never receives a statement as such: it rebuilds each one from
// the request's fields, the statement's label and (for proofs) the action the
// endpoint names, and checks the signature with the public key of the
// attempt's start request. Every byte of the statements is therefore part of
// the protocol: canonical JSON (UTF-8, no whitespace, keys sorted by their
// bytes, "/" not escaped, non-ASCII as raw UTF-8, integers as plain digits),
// ECDSA P-256 with SHA-256 in the raw r || s form, base64url without padding.

#include "base/Date.h"
#include "base/Ecdsa.h"
#include "base/Json.h"
#include "platform/KavroSignInGate.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <array>
#include <optional>

namespace kavro::KavroBrowserSignIn {

// The labels of the two statement kinds (17 ASCII characters each; distinct
// from each other and from the account-proof transcript's label). The service
// uses the same.
inline constexpr char kStartLabel[] = "kavro-web-start-1";
inline constexpr char kProofLabel[] = "kavro-web-proof-1";
// The path of the service's sign-in page.
inline constexpr char kLaunchPath[] = "/kavrovrel/app-auth/start";
// The callback address: "kavrovrel-auth://complete?attempt=<id>&return=<nonce>".
inline constexpr char kCallbackScheme[] = "kavrovrel-auth";
inline constexpr char kCallbackHost[] = "complete";
// A launch address whose attempt ends later than this after now is refused.
inline constexpr qint64 kLaunchExpiryWindow = 660;

// The host (and port, when not the default) of the service's sign-in page:
// the environment variable KAVRO_VREL_SIGN_IN_HOST when set and not empty
// (a service of one's own, such as the local account service), else the
// build setting KAVRO_SIGN_IN_HOST; never taken from the service's base
// address or a reply.
inline constexpr char kLaunchHostEnvironmentVariable[] = "KAVRO_VREL_SIGN_IN_HOST";
QString launchHost();

using Gate = KavroSignInGate;

// Reply of "auth/kavro-web/start". All keys required; the values are checked
// by validateLaunchURL.
struct Attempt {
    QString attemptID;
    QString pollNonce; // 64 lowercase hexadecimal digits
    QString launchURL;
    qint64 expiresAt = 0; // seconds since 1970

    static Attempt fromJson(const JsonReader& reader);
    void toJson(JsonWriter& writer) const;
};

// Body of "auth/kavro-web/start".
struct StartRequest {
    QString challengeID;
    QString nonce;
    QString deviceName;
    QString publicKey; // the JWK text that was signed
    QString signature; // base64url, 86 characters

    static StartRequest fromJson(const JsonReader& reader);
    void toJson(JsonWriter& writer) const;
};

// Body of "auth/kavro-web/claim" and "auth/kavro-web/cancel".
struct ProofRequest {
    QString attemptID;
    QString pollNonce;
    QString requestNonce; // 64 lowercase hexadecimal digits, fresh per proof
    qint64 issuedAt = 0;  // seconds since 1970
    QString signature;    // base64url, 86 characters
    std::optional<QString> returnNonce; // claim only

    static ProofRequest fromJson(const JsonReader& reader);
    void toJson(JsonWriter& writer) const;
};

// What a proof authorises; written into the proof statement only (the
// endpoint names it in the request).
enum class ProofAction { claim, cancel };
constexpr auto rawValueTable(ProofAction)
{
    return std::to_array<RawValue<ProofAction>>({{ProofAction::claim, "claim"}, {ProofAction::cancel, "cancel"}});
}

// The canonical JSON form of the statements.
inline constexpr JsonFormat kStatementFormat = JsonFormat().withSortedKeys().withoutEscapingSlashes();

// {"crv":"P-256","kty":"EC","x":…,"y":…} of the key's public half.
QByteArray publicKeyJWK(const EcPrivateKey& key);

// The statement bytes that are signed.
QByteArray startStatement(const QString& challengeID, const QString& nonce, const QString& deviceName,
                          const QByteArray& publicKeyJWK);
QByteArray proofStatement(ProofAction action, const QString& attemptID, qint64 issuedAt, const QString& pollNonce,
                          const QString& requestNonce, const std::optional<QString>& returnNonce);

// The start request for a challenge, signed with `key`.
StartRequest signedStart(const QString& challengeID, const QString& challengeNonce, const QString& deviceName,
                         const EcPrivateKey& key);

// The launch address to open, after checking the attempt and its address
// (attempt UUID, poll nonce, expiry within 660 s of `now`, exactly
// "https://<launchHost()>/kavrovrel/app-auth/start?attempt=<attemptID>").
// Throws VrelV2AccountError::invalidResponse.
QUrl validateLaunchURL(const Attempt& attempt, qint64 now);

// The return nonce of a callback address, as received (unparsed text), after
// checking it belongs to `attempt` and the attempt is still open at `now`:
// exactly "kavrovrel-auth://complete?attempt=<attemptID>&return=<64 hex>"
// with the two items in either order. Throws invalidResponse.
QString parseCallback(const QString& callbackURL, const Attempt& attempt, qint64 now);

// A claim (with the callback's return nonce) or cancel (without) proof for
// `attempt`, issued at `now`, with a fresh random request nonce. Throws
// VrelV2AccountError::keychain when the random generator fails and
// invalidResponse for a missing, malformed or unexpected return nonce.
ProofRequest signedProof(ProofAction action, const Attempt& attempt, const EcPrivateKey& key,
                         const std::optional<QString>& returnNonce, Date now);

} // namespace kavro::KavroBrowserSignIn
