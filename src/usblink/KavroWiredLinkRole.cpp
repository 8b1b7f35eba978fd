/*
 * Adapts the link coordinator to KavroWiredLinkRole: role() reads the coordinator's role on every
 * call, and the coordinator's changed signal is passed on as this object's own.
 */
#include "usblink/KavroWiredLinkRole.h"

#include "coordination/KavroLinkCoordinator.h"

namespace kavro {

// The coordinator is held by reference, so it must outlive this object.
KavroCoordinatorWiredLinkRole::KavroCoordinatorWiredLinkRole(KavroLinkCoordinator& coordinator, QObject* parent)
    : KavroWiredLinkRole(parent)
    , m_coordinator(coordinator)
{
    connect(&m_coordinator, &KavroLinkCoordinator::changed, this, &KavroWiredLinkRole::changed);
}

KavroDeviceRole KavroCoordinatorWiredLinkRole::role() const
{
    return m_coordinator.role();
}

} // namespace kavro
