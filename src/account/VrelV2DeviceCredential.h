#pragma once

#include <QtCore/QString>

namespace kavro {

class JsonReader;

// The claims of a device credential: one device identifier and one P-256
// device public key bound to one account for a bounded time. Decoded only
// (the account service issues credentials; this program never writes one).
// Every field is required; other keys are ignored.
struct VrelV2DeviceCredential {
    // The device's public key as a JSON Web Key.
    struct Key {
        QString kty; // must be "EC"
        QString crv; // must be "P-256"
        QString x;   // base64url of the 32-byte affine x coordinate
        QString y;   // base64url of the 32-byte affine y coordinate

        static Key fromJson(const JsonReader& reader);
        friend bool operator==(const Key&, const Key&) = default;
    };

    QString accountID;
    QString deviceID;
    Key publicKey;
    QString iss;
    QString aud;
    QString sub;
    qint64 iat = 0; // issued at, whole seconds since 1970-01-01 UTC
    qint64 exp = 0; // expiry, whole seconds since 1970-01-01 UTC

    static VrelV2DeviceCredential fromJson(const JsonReader& reader);
    friend bool operator==(const VrelV2DeviceCredential&, const VrelV2DeviceCredential&) = default;
};

} // namespace kavro
