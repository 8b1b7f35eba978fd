#pragma once

#include "protocol/VrelV2LinkAccountProviding.h"

#include <QtCore/QPointer>

namespace kavro {

class VrelV2Account;

// The signed-in account as the nearby device link sees it: the current
// session's account and device (no validity check), the device credential of
// the connection material, and account proofs signed with this device's key.
// The account client must outlive the provider's use; a provider whose client
// is gone answers as signed out.
class VrelV2AccountLinkProvider final : public VrelV2LinkAccountProviding {
public:
    explicit VrelV2AccountLinkProvider(VrelV2Account& account);

    std::optional<QString> accountID() const override;
    std::optional<QString> deviceID() const override;
    QCoro::Task<VrelV2LinkCredential> deviceCredential() override;
    QByteArray signAccountProof(const QString& receiver, const QByteArray& senderNonce,
                                const QByteArray& receiverNonce) override;

private:
    QPointer<VrelV2Account> m_account;
};

} // namespace kavro
