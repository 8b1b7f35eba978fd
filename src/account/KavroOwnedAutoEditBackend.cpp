/*
 * Guards each auto-edit request with the owner's account identifier. The check runs once before
 * the POST goes out through the account client, and once after its reply arrives. A sign-out or an
 * account switch at either point becomes AutoEditAccountChangedError.
 */
#include "account/KavroOwnedAutoEditBackend.h"

#include "account/VrelV2Account.h"

namespace kavro {

AutoEditAccountChangedError::AutoEditAccountChangedError()
    : Error(QStringLiteral("The account changed before saving finished."))
{
}

KavroOwnedAutoEditBackend::KavroOwnedAutoEditBackend(VrelV2Account& account, QString owner)
    : m_account(&account)
    , m_owner(std::move(owner))
{
}

bool KavroOwnedAutoEditBackend::ownerSignedIn() const
{
    return m_account && m_account->session() && m_account->session()->accountID == m_owner;
}

QCoro::Task<QByteArray> KavroOwnedAutoEditBackend::performAutoEditRequestData(QString path, QByteArray jsonBody,
                                                                             double timeout)
{
    if (!ownerSignedIn())
        throw AutoEditAccountChangedError();
    // Copies: the backend value may be gone when the request returns.
    const QPointer<VrelV2Account> account = m_account;
    const QString owner = m_owner;
    QCoro::Task<QByteArray> pending = account->postJSONData(std::move(path), std::move(jsonBody), timeout);
    QByteArray reply = co_await std::move(pending);
    // A null pointer means the account object itself was destroyed during the request, and that
    // counts as a change too.
    if (!account || !account->session() || account->session()->accountID != owner)
        throw AutoEditAccountChangedError();
    co_return reply;
}

} // namespace kavro
