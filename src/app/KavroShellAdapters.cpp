#include "app/KavroShellAdapters.h"

namespace kavro {

KavroShellAccountAdapter::KavroShellAccountAdapter(VrelV2Account& account, QObject* parent)
    : KavroShellAccount(parent)
    , m_account(account)
{
    connect(&m_account, &VrelV2Account::changed, this, &KavroShellAccount::changed);
}

std::optional<QString> KavroShellAccountAdapter::sessionAccountID() const
{
    if (const auto& session = m_account.session())
        return session->accountID;
    return std::nullopt;
}

KavroAccountLinkAdapter::KavroAccountLinkAdapter(KavroShellCoordinator& coordinator, QObject* parent)
    : KavroAccountLink(parent)
    , m_coordinator(coordinator)
{
    connect(&m_coordinator, &KavroShellCoordinator::changed, this, &KavroAccountLink::changed);
}

} // namespace kavro
