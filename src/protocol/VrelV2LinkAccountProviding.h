#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace kavro {

// This device's credential for the signed-in account, with the account's
// pairing secret (64 hexadecimal digits) from which the link's session keys
// are derived. The secret is never shown, logged or stored by the link.
struct VrelV2LinkCredential {
    QString credential;
    QString pairingSecret;
};

// How the nearby link engine reaches the signed-in account. The account
// client implements it; the link engine only uses it.
class VrelV2LinkAccountProviding {
public:
    virtual ~VrelV2LinkAccountProviding() = default;

    // Account of the current session; absent when signed out.
    virtual std::optional<QString> accountID() const = 0;
    // This device's identifier in the current session; absent when signed out.
    virtual std::optional<QString> deviceID() const = 0;
    // A currently valid device credential for the signed-in account and the
    // account's pairing secret. Throws on failure.
    virtual QCoro::Task<VrelV2LinkCredential> deviceCredential() = 0;
    // The raw signature, with this device's key, over the account-proof
    // statement naming this device as sender and `receiver` as the peer.
    // Throws on failure.
    virtual QByteArray signAccountProof(const QString& receiver, const QByteArray& senderNonce,
        const QByteArray& receiverNonce) = 0;
};

} // namespace kavro
