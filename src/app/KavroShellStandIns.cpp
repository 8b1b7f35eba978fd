#include "app/KavroShellStandIns.h"

#include "account/VrelV2Account.h"
#include "platform/ComputerName.h"

namespace kavro {

KavroStandInCoordinator::KavroStandInCoordinator(VrelV2Account& account, QObject* parent)
    : KavroShellCoordinator(parent)
    , m_account(account)
    , m_deviceName(computerName())
{
}

void KavroStandInCoordinator::syncAccount()
{
    // Nothing records here yet, so an expired session always ends.
    m_account.expireSessionIfNeeded(false);
}

void KavroStandInCoordinator::setRole(KavroDeviceRole role)
{
    if (role == m_role)
        return;
    m_role = role;
    emit changed();
}

} // namespace kavro
