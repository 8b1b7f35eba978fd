#include "router/KavroCameraRouterLease.h"

#include "router/KavroRouterJson.h"

namespace kavro {

KavroCameraRouterLease KavroCameraRouterLease::fromJson(const JsonReader& reader)
{
    KavroCameraRouterLease lease;
    lease.accountID = reader.read<QString>("accountID");
    lease.peerID = reader.read<QString>("peerID");
    lease.projectID = reader.read<QUuid>("projectID");
    lease.requests = readUuidMap<VrelV2PeerMessage>(reader, "requests");
    lease.replies = readUuidMap<VrelV2PeerMessage>(reader, "replies");
    lease.captureProjects = readUuidMap<QUuid>(reader, "captureProjects");
    return lease;
}

void KavroCameraRouterLease::toJson(JsonWriter& writer) const
{
    writer.write("accountID", accountID);
    writer.write("peerID", peerID);
    writer.write("projectID", projectID);
    writeUuidMap(writer, "requests", requests);
    writeUuidMap(writer, "replies", replies);
    writeUuidMap(writer, "captureProjects", captureProjects);
}

QByteArray KavroCameraRouterLease::encodeFile(const std::optional<KavroCameraRouterLease>& lease)
{
    if (!lease)
        return QByteArrayLiteral("null");
    return JsonWriter::encode(*lease);
}

std::optional<KavroCameraRouterLease> KavroCameraRouterLease::decodeFile(QByteArrayView bytes)
{
    const nlohmann::json document = JsonReader::parse(bytes);
    if (document.is_null())
        return std::nullopt;
    return JsonCoder<KavroCameraRouterLease>::decode(document, JsonContext(JsonDateForm::referenceSeconds, nullptr, {}));
}

} // namespace kavro
