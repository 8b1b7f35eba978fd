/*
 * Maps one link measurement to and from JSON field by field, and reads and writes the results file
 * as a JSON array of these records. The file is indented, key-sorted and uses ISO-8601 dates, and
 * decoding expects the same date form, so encoder and decoder settings must change together. Only
 * latencyMilliseconds may be absent when reading.
 */
#include "protocol/VrelLinkResult.h"

namespace kavro {

VrelLinkResult VrelLinkResult::fromJson(const JsonReader& r)
{
    VrelLinkResult result;
    result.id = r.read<QUuid>("id");
    result.timestamp = r.read<Date>("timestamp");
    result.peerName = r.read<QString>("peerName");
    result.peerID = r.read<QString>("peerID");
    // mode travels as its raw name from the table in VrelLinkRole.h, for example "nearbyAllowed".
    result.mode = r.read<VrelLinkMode>("mode");
    result.observedPath = r.read<QString>("observedPath");
    result.kind = r.read<QString>("kind");
    result.bytes = r.read<qint64>("bytes");
    result.elapsedSeconds = r.read<double>("elapsedSeconds");
    // The stored rate is taken as written and is not recomputed from bytes and elapsedSeconds.
    result.mebibytesPerSecond = r.read<double>("mebibytesPerSecond");
    result.latencyMilliseconds = r.readOptional<double>("latencyMilliseconds");
    result.integrityVerified = r.read<bool>("integrityVerified");
    result.outcome = r.read<QString>("outcome");
    return result;
}

void VrelLinkResult::toJson(JsonWriter& w) const
{
    w.write("id", id);
    w.write("timestamp", timestamp);
    w.write("peerName", peerName);
    w.write("peerID", peerID);
    w.write("mode", mode);
    w.write("observedPath", observedPath);
    w.write("kind", kind);
    w.write("bytes", bytes);
    w.write("elapsedSeconds", elapsedSeconds);
    w.write("mebibytesPerSecond", mebibytesPerSecond);
    w.write("latencyMilliseconds", latencyMilliseconds);
    w.write("integrityVerified", integrityVerified);
    w.write("outcome", outcome);
}

QByteArray VrelLinkResult::encodeResultsFile(const QList<VrelLinkResult>& results)
{
    // The same record set always encodes to the same bytes, since keys are sorted.
    return JsonWriter::encode(results, JsonFormat().prettyPrinted().withSortedKeys().withIso8601Dates());
}

QList<VrelLinkResult> VrelLinkResult::decodeResultsFile(QByteArrayView json)
{
    return JsonReader::decode<QList<VrelLinkResult>>(json, JsonDateForm::iso8601);
}

} // namespace kavro
