#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QUrl>

namespace kavro {

// The DigitalImaging service type a Sony camera announces and describes.
inline constexpr char sonyDigitalImagingServiceType[] = "urn:schemas-sony-com:service:DigitalImaging:1";

// A Sony camera's UPnP device description: its identity, name and the
// address of its one DigitalImaging service document.
struct SonyDeviceDescription {
    QString id;   // "uuid:" and the UDN's UUID in lower case
    QString name; // the friendly name, trimmed
    QUrl descriptorURL;
    QUrl serviceURL;

    // Reads the descriptor fetched from `descriptorURL`. Throws
    // SonyCameraError invalidAddress (either URL off the local network) or
    // invalidDescriptor (anything else, a foreign maker or model included).
    static SonyDeviceDescription fromDocument(const QByteArray& document, const QUrl& descriptorURL);
};

} // namespace kavro
