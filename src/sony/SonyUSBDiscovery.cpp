#include "sony/SonyUSBDiscovery.h"

#include <QtCore/QPointer>

namespace kavro {

SonyUSBDiscovery::SonyUSBDiscovery(std::unique_ptr<UsbPtpDeviceBrowser> browser, QObject* parent)
    : QObject(parent)
    , m_browser(std::move(browser))
{
    // Reports may come from inside the browser's own work: each is handled
    // from the event loop.
    connect(m_browser.get(), &UsbPtpDeviceBrowser::deviceAdded, this,
            [this](std::shared_ptr<UsbPtpDevice> device) { added(device); }, Qt::QueuedConnection);
    connect(m_browser.get(), &UsbPtpDeviceBrowser::deviceRemoved, this,
            [this](std::shared_ptr<UsbPtpDevice> device) { removed(device); }, Qt::QueuedConnection);
}

SonyUSBDiscovery::~SonyUSBDiscovery() = default;

void SonyUSBDiscovery::scan()
{
    m_browser->start();
    // The cameras attached now are reported by the time two turns of the
    // event loop have passed (the browser's own hop, then this object's
    // queued handling); a scan that found none then says so.
    QPointer<SonyUSBDiscovery> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            QMetaObject::invokeMethod(
                self,
                [self] {
                    if (!self || !self->m_devices.isEmpty())
                        return;
                    self->m_status = noneFoundStatus();
                    emit self->changed();
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void SonyUSBDiscovery::added(const std::shared_ptr<UsbPtpDevice>& device)
{
    if (!device || device->vendorID() != sonyVendorID)
        return;
    if (!m_devices.contains(device))
        m_devices.append(device);
    m_status = QStringLiteral("Select a Sony camera. Use PC Remote USB mode on the camera.");
    emit changed();
}

void SonyUSBDiscovery::removed(const std::shared_ptr<UsbPtpDevice>& device)
{
    m_devices.removeAll(device);
    m_status = QStringLiteral("USB camera disconnected.");
    emit changed();
}

} // namespace kavro
