#pragma once

#include "link/VrelLinkDiscovery.h"
#include "protocol/VrelV2H264PreviewAdmission.h"

#include <QtCore/QByteArray>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QUuid>

#include <deque>
#include <functional>
#include <optional>

class QSslSocket;

namespace kavro {

// One connection of the nearby link, inbound or outbound, from its accept or
// dial until it ends. Owned by the engine's session table; everything here is
// read and written on the main thread.
struct VrelLinkSession {
    VrelLinkSession(QSslSocket* socket, bool outbound, std::optional<QString> expectedPeerID, QString localNonce,
                    double createdAt);
    ~VrelLinkSession();
    VrelLinkSession(const VrelLinkSession&) = delete;
    VrelLinkSession& operator=(const VrelLinkSession&) = delete;

    const QUuid token = QUuid::createUuid();
    // The TLS connection; none for a session a test drives by hand.
    QPointer<QSslSocket> socket;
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
    VrelV2H264PreviewAdmission h264Incoming;
    // Uptime second of creation; the handshake limit counts from here.
    const double createdAt;
    // Received bytes not yet parsed into frames.
    QByteArray buffer;
    QString path = QStringLiteral("Path not reported");
    // H.264 and JPEG previews are held back while a transfer or test runs.
    bool previewSuspended = false;
    // The JPEG preview written and not yet taken by the connection, if any.
    std::optional<QUuid> pendingPreviewTicket;

    // Writes of the frame writer still on their way, by the plaintext byte
    // count at which each is complete.
    struct PendingWrite {
        qint64 end = 0;
        std::function<void()> completion;
    };
    qint64 bytesQueued = 0;
    qint64 bytesWritten = 0;
    std::deque<PendingWrite> pendingWrites;
    // Frames a session without a connection wrote (tests read them).
    QList<QByteArray> unsentFrames;
};

} // namespace kavro
