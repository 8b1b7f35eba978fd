#pragma once

#include "sony/SonyDeviceDescription.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <optional>

namespace kavro {

// One camera the session may connect to over the network, read from its
// device description and its DigitalImaging service document.
struct SonyDiscoveredCamera {
    QString id;
    QString name;
    QString host;
    QUrl descriptorURL;
    QString firmwareVersion;
    QString serverVersion;
    QString ptpVersion;
    bool requiresPairing = false;
    std::optional<bool> requiresSSH;
    bool supportsRemoteControl = false;
    bool supportsContentsTransfer = false;
    bool supportsCombinedTransfer = false;

    bool operator==(const SonyDiscoveredCamera&) const = default;

    // Reads the service document behind `description.serviceURL`. Throws
    // SonyCameraError invalidAddress, invalidDescriptor, or unsupportedCamera
    // for anything but an a7 IV offering PTP 3.00.
    static SonyDiscoveredCamera fromDocument(const SonyDeviceDescription& description, const QByteArray& document);
};

// Reads a service document obtained from a camera on USB; returns whether it
// supports contents transfer. Throws invalidDescriptor, or
// unsupportedProtocol when PTP 3.00 remote control is not offered.
bool parseSonyDigitalImagingInfo(const QByteArray& document);

} // namespace kavro
