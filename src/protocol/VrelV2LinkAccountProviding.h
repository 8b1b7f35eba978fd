#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace kavro {

// How the nearby link engine reaches the signed-in account. The account
// client implements it; the link engine only uses it.
class VrelV2LinkAccountProviding {
public:
    virtual ~VrelV2LinkAccountProviding() = default;

    // Account of the current session; absent when signed out.
    virtual std::optional<QString> accountID() const = 0;
    // This device's identifier in the current session; absent when signed out.
    virtual std::optional<QString> deviceID() const = 0;
    // A currently valid device credential for the signed-in account. Throws on failure.
    virtual QCoro::Task<QString> deviceCredential() = 0;
    // The raw signature, with this device's key, over the account-proof
    // statement naming this device as sender and `receiver` as the peer.
    // Throws on failure.
    virtual QByteArray signAccountProof(const QString& receiver, const QByteArray& senderNonce,
        const QByteArray& receiverNonce) = 0;
};

} // namespace kavro
