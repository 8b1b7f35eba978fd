/*
 * Maps the link's control record to and from JSON and gives it byte-level gates. decode refuses
 * oversized frames before parsing and turns a DecodingError into nothing, and encode gives the
 * compact form. fitsMeasuringLimit measures a separate indented, key-sorted form against its own
 * cap. The capability list is also built here from the five declared texts.
 */
#include "protocol/VrelLinkMessage.h"

namespace kavro {

QStringList VrelLinkCapability::all()
{
    // The order follows the declarations, which is the order a hello lists them; a new capability
    // must be added both to the namespace and here.
    return { QLatin1String(originalFile), QLatin1String(session), QLatin1String(prompterSeek),
        QLatin1String(h264Preview), QLatin1String(watchControl) };
}

} // namespace kavro

namespace kavro {

VrelLinkMessage VrelLinkMessage::fromJson(const JsonReader& r)
{
    VrelLinkMessage m;
    m.type = r.read<QString>("type");
    // Only type is read as required; every other key may be missing, and its field is then left
    // empty.
    m.version = r.readOptional<qint64>("version");
    m.deviceID = r.readOptional<QString>("deviceID");
    m.name = r.readOptional<QString>("name");
    m.platform = r.readOptional<QString>("platform");
    m.role = r.readOptional<VrelLinkRole>("role");
    m.testID = r.readOptional<QString>("testID");
    m.bytes = r.readOptional<qint64>("bytes");
    m.digest = r.readOptional<QString>("digest");
    m.detail = r.readOptional<QString>("detail");
    m.nonce = r.readOptional<QString>("nonce");
    m.proof = r.readOptional<QString>("proof");
    m.capabilities = r.readOptional<QStringList>("capabilities");
    m.transferID = r.readOptional<QString>("transferID");
    m.fileName = r.readOptional<QString>("fileName");
    m.offset = r.readOptional<qint64>("offset");
    m.accountCredential = r.readOptional<QString>("accountCredential");
    m.accountProof = r.readOptional<QString>("accountProof");
    m.sessionMessage = r.readOptional<VrelV2PeerMessage>("sessionMessage");
    return m;
}

void VrelLinkMessage::toJson(JsonWriter& w) const
{
    w.write("type", type);
    w.write("version", version);
    w.write("deviceID", deviceID);
    w.write("name", name);
    w.write("platform", platform);
    w.write("role", role);
    w.write("testID", testID);
    w.write("bytes", bytes);
    w.write("digest", digest);
    w.write("detail", detail);
    w.write("nonce", nonce);
    w.write("proof", proof);
    w.write("capabilities", capabilities);
    w.write("transferID", transferID);
    w.write("fileName", fileName);
    w.write("offset", offset);
    w.write("accountCredential", accountCredential);
    w.write("accountProof", accountProof);
    w.write("sessionMessage", sessionMessage);
}

QByteArray VrelLinkMessage::encode() const
{
    return JsonWriter::encode(*this);
}

std::optional<VrelLinkMessage> VrelLinkMessage::decode(QByteArrayView json)
{
    // The frame cap holds before any parsing.
    if (json.size() > maximumReceivedFrameBytes)
        return std::nullopt;
    // Only DecodingError is caught, so any other exception reaches the caller.
    try {
        return JsonReader::decode<VrelLinkMessage>(json);
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

QByteArray VrelLinkMessage::measuringForm() const
{
    // This form differs from the one encode writes, so a message whose compact frame is small can
    // still exceed the measured cap because of indentation.
    return JsonWriter::encode(*this, JsonFormat().prettyPrinted().withSortedKeys().withIso8601Dates());
}

bool VrelLinkMessage::fitsMeasuringLimit() const
{
    try {
        // At most 65,535 bytes fit, one under the 65,536-byte receive cap; an encoding failure
        // counts as not fitting.
        return measuringForm().size() <= maximumMeasuredBytes;
    } catch (const EncodingError&) {
        return false;
    }
}

} // namespace kavro
