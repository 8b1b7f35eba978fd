#include "sony/SonyUSBDiscovery.h"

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
