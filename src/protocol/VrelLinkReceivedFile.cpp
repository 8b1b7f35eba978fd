/*
 * Converts a received-file receipt to and from JSON, field by field. The stored path is written as
 * file URL text and read back through pathFromFileURLText, and a url that is not a file URL fails
 * decoding. Receipt encoding sorts keys and writes ISO-8601 dates, and decoding expects that same
 * date form, so the two settings must change together.
 */
#include "protocol/VrelLinkReceivedFile.h"

#include "protocol/FileURL.h"

namespace kavro {

VrelLinkReceivedFile VrelLinkReceivedFile::fromJson(const JsonReader& r)
{
    VrelLinkReceivedFile file;
    file.id = r.read<QUuid>("id");
    file.peerID = r.read<QString>("peerID");
    file.peerName = r.read<QString>("peerName");
    file.fileName = r.read<QString>("fileName");
    file.bytes = r.read<qint64>("bytes");
    file.sha256 = r.read<QString>("sha256");
    file.receivedAt = r.read<Date>("receivedAt");
    // fail ends decoding with an error, so the dereference below runs only when path holds a
    // value.
    const auto path = pathFromFileURLText(r.read<QString>("url"));
    if (!path)
        r.fail("url", QStringLiteral("not a file URL"));
    file.url = *path;
    // transferID and accountID are the only optional keys, and every other key must be present.
    file.transferID = r.readOptional<QUuid>("transferID");
    file.accountID = r.readOptional<QString>("accountID");
    return file;
}

void VrelLinkReceivedFile::toJson(JsonWriter& w) const
{
    w.write("id", id);
    w.write("peerID", peerID);
    w.write("peerName", peerName);
    w.write("fileName", fileName);
    w.write("bytes", bytes);
    w.write("sha256", sha256);
    w.write("receivedAt", receivedAt);
    w.write("url", fileURLText(url));
    w.write("transferID", transferID);
    w.write("accountID", accountID);
}

QByteArray VrelLinkReceivedFile::encodeReceiptFile() const
{
    return JsonWriter::encode(*this, JsonFormat().withSortedKeys().withIso8601Dates());
}

VrelLinkReceivedFile VrelLinkReceivedFile::decodeReceiptFile(QByteArrayView json)
{
    return JsonReader::decode<VrelLinkReceivedFile>(json, JsonDateForm::iso8601);
}

} // namespace kavro
