/*
 * Reads a camera's DigitalImaging service document into a SonyDiscoveredCamera. fromDocument first
 * re-checks both addresses from the device description and that they share an origin. It then
 * parses the XML under "scpd" and requires the ILCE-7M4 model, well-formed version strings, a
 * server version of at least 3.0, PTP 3.00 and a known pairing word. Identity, name and host come
 * from the description, not from this document. parseSonyDigitalImagingInfo applies only the PTP
 * version and remote-control checks and returns the contents-transfer flag.
 */
#include "sony/SonyDiscoveredCamera.h"

#include "sony/SonyCameraError.h"
#include "sony/SonyDescriptorRequest.h"
#include "sony/SonyXMLDocument.h"

#include <QtCore/QRegularExpression>

namespace kavro {

namespace {

using Kind = SonyCameraError::Kind;

[[noreturn]] void fail(Kind kind)
{
    throw SonyCameraError(kind);
}

// Splits on runs of commas, semicolons or whitespace, so "2.00, 3.00;3.10" passes; only the exact
// token "3.00" counts, so "3.0" alone does not.
bool offersPTP3(const QString& versions)
{
    static const QRegularExpression separators(QStringLiteral("[,;\\s]+"));
    const QStringList tokens = versions.split(separators, Qt::SkipEmptyParts);
    return tokens.contains(QStringLiteral("3.00"));
}

// "Enable"/"Disable" (or absence, when `absent` is given); any other word is
// not a description this reader can trust.
std::optional<bool> enableWord(const SonyXMLNode& parent, const QString& name, std::optional<bool> absent)
{
    const std::optional<QString> word = parent.childText(name, false);
    if (!word)
        return absent;
    if (*word == QLatin1String("Enable"))
        return true;
    if (*word == QLatin1String("Disable"))
        return false;
    // Any other word, lower-case "enable" included, throws instead of falling back to `absent`.
    fail(Kind::invalidDescriptor);
}

} // namespace

SonyDiscoveredCamera SonyDiscoveredCamera::fromDocument(const SonyDeviceDescription& description,
                                                        const QByteArray& document)
{
    validateSonyDescriptorURL(description.descriptorURL);
    validateSonyDescriptorURL(description.serviceURL);
    if (!isSameOrigin(description.descriptorURL, description.serviceURL))
        fail(Kind::invalidDescriptor);

    const std::unique_ptr<SonyXMLNode> root = parseSonyXML(document, QStringLiteral("scpd"));
    const SonyXMLNode* info = root->child(QStringLiteral("X_DigitalImagingDeviceInfo"), true);
    const SonyXMLNode* deviceInfo = info->child(QStringLiteral("X_DeviceInfo"), true);

    if (*deviceInfo->childText(QStringLiteral("X_ModelName"), true) != QLatin1String("ILCE-7M4"))
        fail(Kind::unsupportedCamera);
    const QString firmware = *deviceInfo->childText(QStringLiteral("X_FirmwareVersion"), true);
    if (!isSonyVersionString(firmware))
        fail(Kind::unsupportedCamera);
    const QString server = *deviceInfo->childText(QStringLiteral("X_ServerVersion"), true);
    bool isNumber = false;
    // The server version must also parse as a number: "2.10" reads as 2.1 and is refused, as is
    // any text that is not a number.
    const double serverNumber = server.toDouble(&isNumber);
    if (!isSonyVersionString(server) || !isNumber || serverNumber < 3.0)
        fail(Kind::unsupportedCamera);

    const SonyXMLNode* ptp = info->child(QStringLiteral("X_PTP_Information"), true);
    if (!offersPTP3(*ptp->childText(QStringLiteral("X_PTP_Versions"), true)))
        fail(Kind::unsupportedCamera);
    const QString pairing = *ptp->childText(QStringLiteral("X_PTP_PairingNecessity"), true);
    bool requiresPairing = false;
    // Necessary or Enable means pairing is required, Unnecessary or Disable means it is not; any
    // other word is a malformed document rather than an unsupported camera.
    if (pairing == QLatin1String("Necessary") || pairing == QLatin1String("Enable"))
        requiresPairing = true;
    else if (pairing != QLatin1String("Unnecessary") && pairing != QLatin1String("Disable"))
        fail(Kind::invalidDescriptor);

    // Stays empty when X_ConnectionInfo or X_SSH_Support is missing, keeping "not stated" apart
    // from Disable.
    std::optional<bool> requiresSSH;
    if (const SonyXMLNode* connection = info->child(QStringLiteral("X_ConnectionInfo"), false))
        requiresSSH = enableWord(*connection, QStringLiteral("X_SSH_Support"), std::nullopt);

    SonyDiscoveredCamera camera;
    // With false as the absent value, enableWord returns a value or throws, so these dereferences
    // always have a value.
    camera.supportsRemoteControl = *enableWord(*ptp, QStringLiteral("X_PTP_RemoteControlSupport"), false);
    camera.supportsContentsTransfer = *enableWord(*ptp, QStringLiteral("X_PTP_MediaServerSupport"), false);
    camera.supportsCombinedTransfer = *enableWord(*ptp, QStringLiteral("X_PTP_ContentsTransferSupport"), false);
    camera.id = description.id;
    camera.name = description.name;
    camera.host = description.descriptorURL.host();
    camera.descriptorURL = description.descriptorURL;
    camera.firmwareVersion = firmware;
    camera.serverVersion = server;
    // Fixed, since offersPTP3 has already required the "3.00" token.
    camera.ptpVersion = QStringLiteral("3.00");
    camera.requiresPairing = requiresPairing;
    camera.requiresSSH = requiresSSH;
    return camera;
}

bool parseSonyDigitalImagingInfo(const QByteArray& document)
{
    const std::unique_ptr<SonyXMLNode> root = parseSonyXML(document, QStringLiteral("scpd"));
    const SonyXMLNode* info = root->child(QStringLiteral("X_DigitalImagingDeviceInfo"), true);
    const SonyXMLNode* ptp = info->child(QStringLiteral("X_PTP_Information"), true);
    if (!offersPTP3(*ptp->childText(QStringLiteral("X_PTP_Versions"), true)))
        fail(Kind::unsupportedProtocol);
    // A missing or disabled remote-control flag makes the camera unusable over this protocol, not
    // the document malformed.
    if (!*enableWord(*ptp, QStringLiteral("X_PTP_RemoteControlSupport"), false))
        fail(Kind::unsupportedProtocol);
    return *enableWord(*ptp, QStringLiteral("X_PTP_ContentsTransferSupport"), false);
}

} // namespace kavro
