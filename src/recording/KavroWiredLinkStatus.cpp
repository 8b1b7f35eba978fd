/*
 * Presents the USB camera link as the status the guide reads. Each of the three reads forwards to
 * the link, and the link's changed is relayed as the adapter's own changed signal.
 */
#include "recording/KavroWiredLinkStatus.h"

#include "usblink/KavroWiredCameraLink.h"

namespace kavro {

KavroWiredCameraLinkStatusAdapter::KavroWiredCameraLinkStatusAdapter(KavroWiredCameraLink& link, QObject* parent)
    : KavroWiredLinkStatus(parent)
    , m_link(link)
{
    connect(&link, &KavroWiredCameraLink::changed, this, &KavroWiredLinkStatus::changed);
}

QString KavroWiredCameraLinkStatusAdapter::status() const
{
    return m_link.status();
}

bool KavroWiredCameraLinkStatusAdapter::running() const
{
    return m_link.isRunning();
}

bool KavroWiredCameraLinkStatusAdapter::usesUSBNetwork() const
{
    return m_link.usesUSBNetwork();
}

} // namespace kavro
