#pragma once

#include "base/ConnectionAdmission.h"
#include "link/VrelLinkDiscovery.h"
#include "link/VrelLinkSocketConnection.h"
#include "link/VrelLinkTlsSocket.h"
#include "preview/KavroLinkFramePump.h"
#include "preview/KavroLinkPreviewRelay.h"
#include "protocol/VrelV2H264PreviewAdmission.h"

#include <QtCore/QByteArray>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace kavro {

// One connection of the nearby link, inbound or outbound, from its accept or
// dial until it ends. Owned by the engine's session table; everything here is
// read and written on the main thread.
struct VrelLinkSession {
    VrelLinkSession(VrelLinkTlsSocket* socket, bool outbound, std::optional<QString> expectedPeerID, QString localNonce,
                    double createdAt);
    ~VrelLinkSession();
    VrelLinkSession(const VrelLinkSession&) = delete;
    VrelLinkSession& operator=(const VrelLinkSession&) = delete;

    // Ends the connection once what was written has gone out: a message
    // written just before (a "fileCancel", say) still reaches the peer. The
    // socket leaves the session and signals no one any more; it shuts its
    // sending direction, drops what still arrives until the peer closes too,
    // and is aborted if that takes longer than closeLingerMs.
    void closeSocket();
    static constexpr int closeLingerMs = 2'000;

    const QUuid token = QUuid::createUuid();
    // The TLS connection; none for a session a test drives by hand.
    QPointer<VrelLinkTlsSocket> socket;
    const bool outbound;
    std::optional<QString> expectedPeerID;
    std::optional<QString> peerID;
    bool ready = false;
    bool receivedHello = false;
    // Base64 of 32 random bytes, sent in this side's challenge.
    const QString localNonce;
    std::optional<QString> challengePeerID;
    std::optional<QString> remoteNonce;
    // Expiry (seconds since 1970) of the peer's verified device credential.
    std::optional<qint64> accountCredentialExpiry;
    bool proofVerified = false;
    bool supportsOriginalFiles = false;
    bool supportsSessionControl = false;
    bool supportsH264Preview = false;
    // This side wrote a session message here; the peer may not have read it
    // when the session ends.
    bool carriedSessionMessages = false;
    VrelV2H264PreviewAdmission h264Incoming;
    // Uptime second of creation; the handshake limit counts from here.
    const double createdAt;
    // The source an inbound connection came from (base/ConnectionSourceRule.h:
    // an IPv4 address, an IPv6 /64 off the local network; empty for dials).
    QString source;
    // An inbound connection still in TLS: the step its client owes and how
    // far it has come, followed each time the listener's places are measured.
    StepPace inboundPace;
    // Received bytes not yet parsed into frames.
    QByteArray buffer;
    // A frame from the pump not handled yet (it waits for blocks being
    // written), kept whole; taken before `buffer`.
    std::optional<QByteArray> wholeFrame;
    // Received blocks of an original handed to the transfer's write queue
    // and not written yet. The receive loop goes on while they are written,
    // up to `kMaximumOriginalWrites`; at that bound, and before a frame of
    // any other kind, it pauses (later frames stay in `buffer`,
    // `waitingForWrites` is set) and the frame pump's completion waits here.
    static constexpr int kMaximumOriginalWrites = 4;
    int originalWrites = 0;
    bool waitingForWrites = false;
    std::function<void(bool)> pendingFrameCompletion;
    QString path = QStringLiteral("Path not reported");
    // The session's serial I/O queue (the thread its socket lives on), the
    // socket as the pump's and relay's byte connection, the H.264 preview
    // relay that also holds the single JPEG preview send, and the ordered
    // frame reader once the connection is ready.
    std::shared_ptr<KavroLinkIOQueue> ioQueue;
    std::shared_ptr<VrelLinkSocketConnection> connection;
    std::shared_ptr<KavroLinkPreviewRelay> previewRelay;
    std::shared_ptr<KavroLinkFramePump> framePump;
    // The sender the engine keeps for the project whose H.264 previews this
    // session carries.
    std::optional<std::pair<QUuid, std::shared_ptr<KavroH264PreviewSender>>> legacyH264Sender;
    // Frames a session without a connection wrote (tests read them).
    const QList<QByteArray>& unsentFrames() const { return connection->unsent(); }
};

} // namespace kavro
