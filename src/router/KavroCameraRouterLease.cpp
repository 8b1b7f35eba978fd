/*
 * Prunes the camera side's lease and converts it to and from JSON. retainForReplay first chooses
 * the survivors by walking the caller's request order newest first, then any unlisted requests.
 * Only then does it remove the replies, order entries and capture projects that hang on dropped
 * requests. The JSON pair maps the six fields one to one, and the file form adds null for no
 * lease.
 */
#include "router/KavroCameraRouterLease.h"

#include "router/KavroRouterJson.h"

#include <QtCore/QHash>
#include <QtCore/QSet>

namespace kavro {

void KavroCameraRouterLease::retainForReplay(QList<QUuid>& order, qsizetype perKind,
                                             const std::function<bool(const QUuid& captureID)>& unfinished)
{
    QSet<QUuid> kept;
    QHash<int, qsizetype> newestOfKind;
    const auto consider = [&](const QUuid& id) {
        const auto request = requests.constFind(id);
        // An ordered identifier no longer in requests is skipped, and the kept check stops the
        // second pass from counting a listed request twice.
        if (request == requests.cend() || kept.contains(id))
            return;
        qsizetype& count = newestOfKind[static_cast<int>(request->kind)];
        // Within each kind the first perKind reached are kept and counted; later ones survive only
        // by naming an unfinished capture and take no slot. With perKind 16 and 20 listed stops,
        // the newest 16 stay, and of the oldest 4 only those naming a capture still held.
        bool keep = count < perKind;
        if (keep)
            ++count;
        else
            keep = request->captureID && unfinished(*request->captureID);
        if (!keep)
            return;
        kept.insert(id);
    };
    for (qsizetype i = order.size(); i-- > 0;)
        consider(order[i]);
    // Unlisted requests come after all listed ones, so they count as older; among them the map's
    // identifier order decides.
    for (auto it = requests.cbegin(); it != requests.cend(); ++it)
        consider(it.key());

    // Dropped holds only identifiers that were requests, so a reply without a request is not
    // removed; filtering replies by !kept would remove it.
    QSet<QUuid> dropped;
    for (auto it = requests.cbegin(); it != requests.cend(); ++it) {
        if (!kept.contains(it.key()))
            dropped.insert(it.key());
    }
    requests.removeIf([&dropped](const auto& entry) { return dropped.contains(entry.key()); });
    // A reply with no request (a start refused before its write-ahead) is
    // never replayed and never pruned here: only a refused start leaves one.
    replies.removeIf([&dropped](const auto& entry) { return dropped.contains(entry.key()); });
    order.removeIf([&kept](const QUuid& id) { return !kept.contains(id); });
    // The project of a capture stays while a kept request names it or the
    // camera still holds it, so a take in progress keeps its project.
    QSet<QUuid> named;
    for (const VrelV2PeerMessage& request : std::as_const(requests)) {
        if (request.captureID)
            named.insert(*request.captureID);
    }
    captureProjects.removeIf([&named, &unfinished](const auto& entry) {
        return !named.contains(entry.key()) && !unfinished(entry.key());
    });
}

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
