/*
 * Decodes a device credential's claims from JSON, including the nested public key object. Every
 * field is read with `read`, so each one is required. Neither type has a toJson.
 */
#include "account/VrelV2DeviceCredential.h"

#include "base/Json.h"

namespace kavro {

VrelV2DeviceCredential::Key VrelV2DeviceCredential::Key::fromJson(const JsonReader& reader)
{
    Key key;
    key.kty = reader.read<QString>("kty");
    key.crv = reader.read<QString>("crv");
    key.x = reader.read<QString>("x");
    key.y = reader.read<QString>("y");
    return key;
}

VrelV2DeviceCredential VrelV2DeviceCredential::fromJson(const JsonReader& reader)
{
    VrelV2DeviceCredential credential;
    credential.accountID = reader.read<QString>("accountID");
    credential.deviceID = reader.read<QString>("deviceID");
    // The nested `publicKey` object is decoded as a Key, meaning its kty, crv, x and y.
    credential.publicKey = reader.read<Key>("publicKey");
    credential.iss = reader.read<QString>("iss");
    credential.aud = reader.read<QString>("aud");
    credential.sub = reader.read<QString>("sub");
    credential.iat = reader.read<qint64>("iat");
    credential.exp = reader.read<qint64>("exp");
    return credential;
}

} // namespace kavro
