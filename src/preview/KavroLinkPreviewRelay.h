#pragma once

#include "base/Clock.h"
#include "preview/KavroLinkConnection.h"
#include "protocol/VrelV2H264PreviewAdmission.h"
#include "protocol/VrelV2H264PreviewFrame.h"

#include <QtCore/QByteArrayView>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QUuid>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kavro {

class KavroLinkPreviewRelay;

// A registered source of outgoing preview frames on one session. Dropping
// the last reference unregisters it (and fails its frame if one is pending).
class KavroH264PreviewSender {
public:
    ~KavroH264PreviewSender();
    KavroH264PreviewSender(const KavroH264PreviewSender&) = delete;
    KavroH264PreviewSender& operator=(const KavroH264PreviewSender&) = delete;

    const std::shared_ptr<KavroLinkPreviewRelay>& relay() const { return m_relay; }
    const QUuid& projectID() const { return m_projectID; }
    const QUuid& id() const { return m_id; }

private:
    friend class KavroLinkPreviewRelay;
    KavroH264PreviewSender(std::shared_ptr<KavroLinkPreviewRelay> relay, const QUuid& projectID, const QUuid& id)
        : m_relay(std::move(relay)), m_projectID(projectID), m_id(id)
    {
    }

    std::shared_ptr<KavroLinkPreviewRelay> m_relay;
    QUuid m_projectID;
    QUuid m_id;
};

// The single consumer of a session's incoming preview frames. Its handlers
// run on the session's I/O queue with the receiver's own lock held, so a
// deactivation waits for a delivery in progress and a handler may re-enter
// the receiver.
class KavroH264PreviewReceiver {
public:
    using FrameHandler = std::function<void(const VrelV2H264PreviewFrame&)>;
    using KeyframeHandler = std::function<void()>;

    const QUuid& id() const { return m_id; }
    const QUuid& projectID() const { return m_projectID; }

    // Calls the frame handler with `frame`, or the key-frame handler when
    // there is none, unless deactivated.
    void deliver(const VrelV2H264PreviewFrame* frame);
    // No handler is called again once this returns.
    void deactivate();
    bool isActive() const;

private:
    friend class KavroLinkPreviewRelay;
    KavroH264PreviewReceiver(const QUuid& projectID, FrameHandler frame, KeyframeHandler keyframe)
        : m_id(QUuid::createUuid()), m_projectID(projectID), m_frame(std::move(frame)), m_keyframe(std::move(keyframe))
    {
    }

    const QUuid m_id;
    const QUuid m_projectID;
    const FrameHandler m_frame;
    const KeyframeHandler m_keyframe;
    mutable std::recursive_mutex m_lock;
    bool m_active = true;
};

// The gate and transport of H.264 preview on one link session: preview flows
// only under an active authority (the session authenticated for the account,
// the peer supporting H.264 preview, its credential unexpired), with at most
// four senders, one frame in flight shared with the session's JPEG previews,
// an ordering and key-frame gate per direction, and key-frame requests to
// the receiver after any gap. Every operation may be called from any thread;
// writes, their completions and the receiver's handlers run on the session's
// I/O queue.
class KavroLinkPreviewRelay : public std::enable_shared_from_this<KavroLinkPreviewRelay> {
public:
    static constexpr int maximumSenders = 4;
    static constexpr char frameKind = 5;

    using Completion = std::function<void(bool delivered)>;

    // The clock's wall time decides whether the peer's credential has expired;
    // the system clock when none is given.
    static std::shared_ptr<KavroLinkPreviewRelay> create(std::shared_ptr<KavroLinkConnection> connection,
        std::shared_ptr<KavroLinkIOQueue> queue, std::shared_ptr<const Clock> clock = {});
    ~KavroLinkPreviewRelay();
    KavroLinkPreviewRelay(const KavroLinkPreviewRelay&) = delete;
    KavroLinkPreviewRelay& operator=(const KavroLinkPreviewRelay&) = delete;

    // Installs the session's authority once the peer's hello is accepted.
    // `credentialExpiry` is in whole seconds since 1970; without one the
    // authority never becomes active. Ignored once invalidated.
    void authorize(const QString& accountID, const QString& peerID, const QUuid& sessionID,
        std::optional<qint64> credentialExpiry, bool supportsH264);
    // Final: drops the authority, senders and receiver, fails the pending
    // send (its completion gets false on the queue). Idempotent.
    void invalidate();
    // While an original-file transfer or a link test runs. A change resets
    // both gates; resuming with a receiver asks it for a key frame.
    void setSuspended(bool suspended);

    // Nothing without an active authority or with four senders registered.
    std::shared_ptr<KavroH264PreviewSender> makeSender(const QUuid& projectID);
    void removeSender(const QUuid& id);
    // Replaces (and deactivates) the previous receiver. Nothing without an
    // active authority.
    std::shared_ptr<KavroH264PreviewReceiver> makeReceiver(const QUuid& projectID,
        KavroH264PreviewReceiver::FrameHandler frame, KavroH264PreviewReceiver::KeyframeHandler keyframe);

    // True: the frame is taken and `completion` runs exactly once on the
    // queue (unless the relay is destroyed first). False: nothing was sent
    // and `completion` is never called.
    bool send(const VrelV2H264PreviewFrame& frame, const QUuid& projectID, const QUuid& senderID, Completion completion);
    // One incoming kind-5 packet, on the I/O queue. False when the relay does
    // not take it (no active authority or no receiver): the link engine
    // decides what to do with the frame.
    bool receive(QByteArrayView packet);

    // Lends the single pending-send slot to a JPEG preview write; released by
    // completePending with the same identifier.
    std::optional<QUuid> reserveProjectPreviewSend();
    void completePending(const QUuid& id);

    // Called on the queue after a preview write failed (after its completion).
    void setOnSendFailure(std::function<void()> handler);

    bool hasActiveAuthority() const;
    bool isSuspended() const;

    // The kind-5 frame that carries `packet`: length, kind, packet.
    static QByteArray makeFrame(QByteArrayView packet);

private:
    struct Authority {
        QString accountID;
        QString peerID;
        QUuid sessionID;
    };
    struct Pending {
        QUuid id;
        std::optional<QUuid> authorityID;
        Completion completion;
    };

    KavroLinkPreviewRelay(std::shared_ptr<KavroLinkConnection> connection, std::shared_ptr<KavroLinkIOQueue> queue,
        std::shared_ptr<const Clock> clock);

    bool activeLocked() const;
    bool unexpiredLocked() const;
    void transmit(const QUuid& senderID, const QUuid& pendingID, const QByteArray& packet);
    void sendCompleted(const QUuid& pendingID, bool failed);
    void finishSend(const QUuid& pendingID, bool success);
    void failLater(Completion completion);
    void requestKeyframeLater(std::shared_ptr<KavroH264PreviewReceiver> receiver);

    const std::shared_ptr<KavroLinkConnection> m_connection;
    const std::shared_ptr<KavroLinkIOQueue> m_queue;
    const std::shared_ptr<const Clock> m_clock;

    mutable std::mutex m_lock;
    bool m_valid = true;
    bool m_authenticated = false;
    std::optional<Authority> m_authority;
    qint64 m_expiresAt = 0;
    bool m_supportsH264 = false;
    bool m_suspended = false;
    std::shared_ptr<KavroH264PreviewReceiver> m_receiver;
    VrelV2H264PreviewAdmission m_incoming;
    VrelV2H264PreviewAdmission m_outgoing;
    QSet<QUuid> m_senders;
    std::optional<Pending> m_pending;
    std::function<void()> m_onSendFailure;
};

} // namespace kavro
