/*
 * Turns a fetched UPnP device description into a SonyDeviceDescription, refusing anything but an
 * accepted Sony model with exactly one DigitalImaging service. It checks the descriptor address
 * and parses the XML under "root". It then checks maker, name size, model and UDN in turn. Last,
 * it resolves the chosen service's SCPDURL against the descriptor address, requiring the same
 * origin and a valid address again.
 */
#include "sony/SonyDeviceDescription.h"

#include "sony/SonyCameraError.h"
#include "sony/SonyDescriptorRequest.h"
#include "sony/SonyXMLDocument.h"

#include "base/Text.h"

#include <QtCore/QUuid>

namespace kavro {

namespace {

[[noreturn]] void refuse()
{
    throw SonyCameraError(SonyCameraError::Kind::invalidDescriptor);
}

// Requires the 8-4-4-4-12 layout: 36 characters, hyphens at offsets 8, 13, 18 and 23, and hex
// digits of either case everywhere else.
bool isCanonicalUuid(const QString& text)
{
    if (text.size() != 36)
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != QLatin1Char('-'))
                return false;
        } else if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
                       || (c >= QLatin1Char('A') && c <= QLatin1Char('F')))) {
            return false;
        }
    }
    return true;
}

} // namespace

SonyDeviceDescription SonyDeviceDescription::fromDocument(const QByteArray& document, const QUrl& descriptorURL)
{
    validateSonyDescriptorURL(descriptorURL);
    const std::unique_ptr<SonyXMLNode> root = parseSonyXML(document, QStringLiteral("root"));
    const SonyXMLNode* device = root->child(QStringLiteral("device"), true);

    // The maker is compared in lower case, so "Sony Corporation" and "SONY" both pass.
    const QString manufacturer = device->childText(QStringLiteral("manufacturer"), true)->toLower();
    if (manufacturer != QLatin1String("sony") && manufacturer != QLatin1String("sony corporation"))
        refuse();
    const QString friendlyName = *device->childText(QStringLiteral("friendlyName"), true);
    // The limit counts UTF-8 bytes, not characters: 43 three-byte characters make 129 bytes and
    // are refused.
    if (utf8ByteCount(friendlyName) > 128)
        refuse();
    const QString model = *device->childText(QStringLiteral("modelName"), true);
    if (model != QLatin1String("SonyImagingDevice") && model != QLatin1String("ILCE-7M4"))
        refuse();
    const QString udn = *device->childText(QStringLiteral("UDN"), true);
    // The "uuid:" prefix may be in any case; mid(5) drops those five characters, and the id is
    // rebuilt in lower case, so "UUID:AB…" and "uuid:ab…" yield the same id.
    if (!udn.toLower().startsWith(QLatin1String("uuid:")))
        refuse();
    const QString uuid = udn.mid(5);
    if (!isCanonicalUuid(uuid))
        refuse();

    const SonyXMLNode* serviceList = device->child(QStringLiteral("serviceList"), true);
    const SonyXMLNode* selected = nullptr;
    for (const auto& service : serviceList->children) {
        if (service->name != QLatin1String("service"))
            continue;
        const std::optional<QString> type = service->childText(QStringLiteral("serviceType"), false);
        if (!type || *type != QLatin1String(sonyDigitalImagingServiceType))
            continue;
        // A second matching service is refused rather than picking one, so the service address is
        // never ambiguous.
        if (selected)
            refuse();
        selected = service.get();
    }
    if (!selected)
        refuse();
    const QUrl reference(*selected->childText(QStringLiteral("SCPDURL"), true), QUrl::StrictMode);
    if (!reference.isValid())
        refuse();
    const QUrl serviceURL = descriptorURL.resolved(reference);
    if (!serviceURL.isValid() || serviceURL.isRelative())
        refuse();
    if (!isSameOrigin(descriptorURL, serviceURL))
        refuse();
    // The resolved address is held to the same local-network and path rules as the descriptor
    // address.
    validateSonyDescriptorURL(serviceURL);

    return SonyDeviceDescription { QStringLiteral("uuid:") + uuid.toLower(), friendlyName, descriptorURL, serviceURL };
}

} // namespace kavro
