#pragma once

#include "base/Json.h"
#include "protocol/VrelV2PeerMessage.h"

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QUuid>

namespace kavro {

// The control lease of this computer serving as a camera: which controller
// holds it for which project, every command it sent (written before the
// command runs), the replies kept for replay (keyed by the request they
// answer) and the project of each capture started under it. Kept as
// "lease.json" in the router's account folder; all six keys are required.
// The router names it KavroCameraRouter::Lease.
struct KavroCameraRouterLease {
    QString accountID;
    QString peerID;
    QUuid projectID;
    QMap<QUuid, VrelV2PeerMessage> requests;
    QMap<QUuid, VrelV2PeerMessage> replies;
    QMap<QUuid, QUuid> captureProjects;

    static KavroCameraRouterLease fromJson(const JsonReader& reader);
    void toJson(JsonWriter& writer) const;
    friend bool operator==(const KavroCameraRouterLease&, const KavroCameraRouterLease&) = default;

    // The content of "lease.json": the lease, or the JSON null value for none.
    static QByteArray encodeFile(const std::optional<KavroCameraRouterLease>& lease);
    // The JSON null value reads as no lease. Throws DecodingError for
    // anything that is neither null nor a lease.
    static std::optional<KavroCameraRouterLease> decodeFile(QByteArrayView bytes);
};

} // namespace kavro
