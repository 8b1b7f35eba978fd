/*
 * Reads and writes an original receipt as JSON, field by field under fixed keys. The file path is
 * held as a plain path in memory and converted to and from file-URL text only at the JSON
 * boundary. captureID, sourceDeviceID, sourceObjectID, bytes and evidence are read as required;
 * the remaining fields are read as optional.
 */
#include "protocol/VrelV2OriginalReceipt.h"

#include "protocol/FileURL.h"

namespace kavro {

VrelV2OriginalReceipt VrelV2OriginalReceipt::fromJson(const JsonReader& reader)
{
    VrelV2OriginalReceipt receipt;
    receipt.captureID = reader.read<QUuid>("captureID");
    receipt.sourceDeviceID = reader.read<QString>("sourceDeviceID");
    receipt.sourceObjectID = reader.read<QString>("sourceObjectID");
    receipt.bytes = reader.read<qint64>("bytes");
    if (const auto url = reader.readOptional<QString>("localURL")) {
        // Text that pathFromFileURLText does not accept leaves localURL empty, and reader.fail
        // then reports the key.
        receipt.localURL = pathFromFileURLText(*url);
        if (!receipt.localURL)
            reader.fail("localURL", QStringLiteral("not a file URL"));
    }
    receipt.sha256 = reader.readOptional<QString>("sha256");
    receipt.evidence = reader.read<Evidence>("evidence");
    receipt.sonyQueryTime = reader.readOptional<quint64>("sonyQueryTime");
    receipt.sonySlot = reader.readOptional<qint64>("sonySlot");
    return receipt;
}

void VrelV2OriginalReceipt::toJson(JsonWriter& writer) const
{
    writer.write("captureID", captureID);
    writer.write("sourceDeviceID", sourceDeviceID);
    writer.write("sourceObjectID", sourceObjectID);
    writer.write("bytes", bytes);
    // With no path, the key is not written at all; the other optional fields are handed to the
    // writer as they are.
    if (localURL)
        writer.write("localURL", fileURLText(*localURL));
    writer.write("sha256", sha256);
    writer.write("evidence", evidence);
    writer.write("sonyQueryTime", sonyQueryTime);
    writer.write("sonySlot", sonySlot);
}

} // namespace kavro
