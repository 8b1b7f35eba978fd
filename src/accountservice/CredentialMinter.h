#pragma once

#include "base/Ecdsa.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <nlohmann/json.hpp>

namespace kavro::accountservice {

// Issues device credentials the way the account service does (compact JWS,
// ES256) with an issuer key, and lets tests change any header field or
// claim to build forged and broken credentials.
class CredentialMinter {
public:
    // The claims of one credential, with every field settable.
    struct Claims {
        QString accountID;
        QString deviceID;
        QString iss;
        QString aud;
        QString sub;
        qint64 iat = 0;
        qint64 exp = 0;
        // The JWK members ("kty", "crv", "x", "y"), kept as JSON so tests can
        // put in any value.
        nlohmann::ordered_json publicKey = nlohmann::ordered_json::object();
    };

    // A fresh random test issuer key.
    CredentialMinter();
    explicit CredentialMinter(EcPrivateKey issuer);

    const EcPrivateKey& issuerPrivateKey() const { return m_issuer; }
    EcPublicKey issuerKey() const { return m_issuer.publicKey(); }

    // Claims that verify for `deviceKey` at `now` (whole seconds since 1970):
    // the fixed issuer and audience, sub = deviceID, issued at `now`, valid
    // for one day.
    static Claims validClaims(const QString& accountID, const QString& deviceID, const EcPublicKey& deviceKey,
                              qint64 now);

    // The JWK object of a P-256 public key.
    static nlohmann::ordered_json jwk(const EcPublicKey& key);

    static nlohmann::ordered_json claimsJson(const Claims& claims);
    // {"alg":"ES256","kid":<the fixed key identifier>,"typ":"JWT"}
    static nlohmann::ordered_json validHeader();

    // A credential with the valid header and these claims.
    QString mint(const Claims& claims) const;
    // A credential of any header and payload JSON values.
    QString mint(const nlohmann::ordered_json& header, const nlohmann::ordered_json& payload) const;
    // A credential of any header and payload bytes, signed over their base64url
    // pieces with the issuer key.
    QString mintBytes(const QByteArray& headerBytes, const QByteArray& payloadBytes) const;

private:
    EcPrivateKey m_issuer;
};

} // namespace kavro::accountservice
