/*
 * Adapts the account client to the device link's provider interface: identifiers come straight
 * from the published session, the credential from the account's `deviceCredential`, and proofs
 * from `signAccountProof`. The client is held through a QPointer, so once it is destroyed every
 * member answers as signed out, with nothing or the sign-in failure.
 */
#include "account/VrelV2AccountLinkProvider.h"

#include "account/VrelV2Account.h"

namespace kavro {

VrelV2AccountLinkProvider::VrelV2AccountLinkProvider(VrelV2Account& account)
    : m_account(&account)
{
}

std::optional<QString> VrelV2AccountLinkProvider::accountID() const
{
    // Only presence is checked, so an expired session's identifiers are still reported.
    if (!m_account || !m_account->session())
        return std::nullopt;
    return m_account->session()->accountID;
}

std::optional<QString> VrelV2AccountLinkProvider::deviceID() const
{
    if (!m_account || !m_account->session())
        return std::nullopt;
    return m_account->session()->deviceID;
}

QCoro::Task<VrelV2LinkCredential> VrelV2AccountLinkProvider::deviceCredential()
{
    if (!m_account)
        throw VrelV2AccountError::server(QString::fromLatin1(AccountText::signInToConnect));
    QCoro::Task<VrelV2DeviceCredentialResponse> pending = m_account->deviceCredential();
    VrelV2DeviceCredentialResponse material = co_await std::move(pending);
    // Keeps only the credential and pairing secret of the connection material.
    co_return VrelV2LinkCredential{std::move(material.credential), std::move(material.pairingSecret)};
}

QByteArray VrelV2AccountLinkProvider::signAccountProof(const QString& receiver, const QByteArray& senderNonce,
                                                       const QByteArray& receiverNonce)
{
    if (!m_account)
        throw VrelV2AccountError::server(QString::fromLatin1(AccountText::signInToConnect));
    return m_account->signAccountProof(receiver, senderNonce, receiverNonce);
}

} // namespace kavro
