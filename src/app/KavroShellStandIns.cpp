#include "app/KavroShellStandIns.h"

namespace kavro {

void KavroStandInCoordinator::setRole(KavroDeviceRole role)
{
    if (role == m_role)
        return;
    m_role = role;
    emit changed();
}

} // namespace kavro
