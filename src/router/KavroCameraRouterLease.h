#pragma once

#include "base/Json.h"
#include "protocol/VrelV2PeerMessage.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QUuid>

#include <functional>

namespace kavro {

// The control lease of this computer serving as a camera: which controller
// holds it for which project, its commands (each written before it runs),
// the replies kept for replay (keyed by the request they answer) and the
// project of each capture those commands name. Kept as "lease.json" in the
// router's account folder; all six keys are required. Only what replay
// needs is kept (retainForReplay), so the file stays small however long
// the camera serves. The router names it KavroCameraRouter::Lease.
struct KavroCameraRouterLease {
    QString accountID;
    QString peerID;
    QUuid projectID;
    QMap<QUuid, VrelV2PeerMessage> requests;
    QMap<QUuid, VrelV2PeerMessage> replies;
    QMap<QUuid, QUuid> captureProjects;

    // Drops what a retransmission can no longer need: of each kind only the
    // `perKind` newest requests stay (`order` lists requests oldest first;
    // one it does not list counts as older than all it lists), and beside
    // them every request naming a capture that `unfinished` holds; then the
    // replies of dropped requests, the dropped identifiers from `order`, and
    // the projects of captures that neither a kept request names nor
    // `unfinished` holds (the ownership archive is derived from them when
    // its own file is lost: the take in progress keeps its owner).
    // A dropped request that arrives again runs again, which each kind
    // answers from the camera's own records (a start of a capture seen
    // before is refused; a stop or finalize answers from its receipt).
    void retainForReplay(QList<QUuid>& order, qsizetype perKind,
                         const std::function<bool(const QUuid& captureID)>& unfinished);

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
