#include "coordination/KavroWatchBridge.h"

#include "account/VrelV2Account.h"

namespace kavro {

KavroWatchBridge::KavroWatchBridge(const VrelV2Account& account, QObject* parent)
    : QObject(parent)
    , m_account(account)
{
    m_observation = connect(&account, &VrelV2Account::changed, this, &KavroWatchBridge::sessionDelivered);
    sessionDelivered();
}

KavroWatchBridge::~KavroWatchBridge()
{
    disconnect(m_observation);
}

void KavroWatchBridge::sessionDelivered()
{
    // The account client announces every change of its state; only a new
    // session value (or its end) counts as a delivery here.
    const auto& session = m_account.session();
    if (m_seenSession && *m_seenSession == session)
        return;
    m_seenSession = session;
    m_generation = QUuid::createUuid();
    m_context.reset();
    emit changed();
}

void KavroWatchBridge::deactivate()
{
    m_active = false;
    m_generation = QUuid::createUuid();
    m_context.reset();
    m_reachable = false;
    m_status = QString::fromUtf8(kSignInStatus);
    emit changed();
}

} // namespace kavro
