/*
 * Gates and carries one link session's H.264 preview frames in both directions. An outgoing frame
 * passes the checks in send under m_lock and takes the single m_pending slot. It is then written
 * by transmit on the I/O queue, and the slot is released by finishSend, which calls the caller's
 * completion. An incoming packet goes through receive, which filters it by project and by the
 * m_incoming gate and hands the result to the receiver. All shared state sits behind m_lock, and
 * completions, handlers and deactivations are called only after it is released.
 */
#include "preview/KavroLinkPreviewRelay.h"

#include <QtCore/QtEndian>

#include <cmath>
#include <cstring>
#include <utility>

namespace kavro {

KavroH264PreviewSender::~KavroH264PreviewSender()
{
    // The sender keeps the relay alive until this point, so removeSender always has a relay to act
    // on; any frame of this sender still pending is failed there.
    m_relay->removeSender(m_id);
}

void KavroH264PreviewReceiver::deliver(const VrelV2H264PreviewFrame* frame)
{
    std::lock_guard lock(m_lock);
    if (!m_active)
        return;
    // A null frame is the relay's key-frame request, sent after a gap in receive or on resuming
    // from suspension.
    if (frame) {
        if (m_frame)
            m_frame(*frame);
    } else if (m_keyframe) {
        m_keyframe();
    }
}

void KavroH264PreviewReceiver::deactivate()
{
    std::lock_guard lock(m_lock);
    m_active = false;
}

bool KavroH264PreviewReceiver::isActive() const
{
    std::lock_guard lock(m_lock);
    return m_active;
}

std::shared_ptr<KavroLinkPreviewRelay> KavroLinkPreviewRelay::create(std::shared_ptr<KavroLinkConnection> connection,
    std::shared_ptr<KavroLinkIOQueue> queue, std::shared_ptr<const Clock> clock)
{
    // The constructor is private, so every relay is owned by a shared_ptr; shared_from_this in
    // makeSender and weak_from_this in send and transmit rely on this.
    if (!clock)
        clock = std::make_shared<SystemClock>();
    return std::shared_ptr<KavroLinkPreviewRelay>(
        new KavroLinkPreviewRelay(std::move(connection), std::move(queue), std::move(clock)));
}

KavroLinkPreviewRelay::KavroLinkPreviewRelay(std::shared_ptr<KavroLinkConnection> connection,
    std::shared_ptr<KavroLinkIOQueue> queue, std::shared_ptr<const Clock> clock)
    : m_connection(std::move(connection)), m_queue(std::move(queue)), m_clock(std::move(clock))
{
}

KavroLinkPreviewRelay::~KavroLinkPreviewRelay() = default;

bool KavroLinkPreviewRelay::unexpiredLocked() const
{
    // Whole seconds: an expiry equal to the current second has passed.
    const double now = m_clock->now().timeIntervalSince1970();
    // Example: with m_expiresAt 100, a clock reading of 99.7 truncates to 99 and is unexpired,
    // while 100.0 is expired; NaN or infinite readings count as expired.
    return std::isfinite(now) && m_expiresAt > static_cast<qint64>(std::trunc(now));
}

bool KavroLinkPreviewRelay::activeLocked() const
{
    // m_expiresAt stays 0 when authorize had no expiry, and 0 is never greater than any truncated
    // time from 1970 on, so that authority never becomes active.
    return m_valid && m_authenticated && m_authority && m_supportsH264 && unexpiredLocked();
}

bool KavroLinkPreviewRelay::hasActiveAuthority() const
{
    std::lock_guard lock(m_lock);
    return activeLocked();
}

bool KavroLinkPreviewRelay::isSuspended() const
{
    std::lock_guard lock(m_lock);
    return m_suspended;
}

void KavroLinkPreviewRelay::authorize(const QString& accountID, const QString& peerID, const QUuid& sessionID,
    std::optional<qint64> credentialExpiry, bool supportsH264)
{
    std::lock_guard lock(m_lock);
    // Nothing in the shown code sets m_valid back to true, so an invalidated relay stays unusable.
    if (!m_valid)
        return;
    m_expiresAt = credentialExpiry.value_or(0);
    m_supportsH264 = supportsH264;
    m_authenticated = true;
    m_authority = Authority { accountID, peerID, sessionID };
}

void KavroLinkPreviewRelay::invalidate()
{
    // The completion and receiver are taken out under the lock but used after it is released,
    // because deactivate may wait for a delivery that is calling back into the relay.
    Completion completion;
    std::shared_ptr<KavroH264PreviewReceiver> receiver;
    {
        std::lock_guard lock(m_lock);
        m_valid = false;
        m_authority.reset();
        m_senders.clear();
        if (m_pending) {
            completion = std::move(m_pending->completion);
            m_pending.reset();
        }
        receiver = std::move(m_receiver);
        m_receiver.reset();
        m_incoming.reset();
        m_outgoing.reset();
    }
    if (receiver)
        receiver->deactivate();
    // Posted to the queue rather than called here, so the completion runs on the queue like every
    // other completion.
    if (completion)
        failLater(std::move(completion));
}

void KavroLinkPreviewRelay::setSuspended(bool suspended)
{
    std::shared_ptr<KavroH264PreviewReceiver> askKeyframe;
    {
        std::lock_guard lock(m_lock);
        const bool was = m_suspended;
        m_suspended = suspended;
        // Repeating the current state changes nothing: the gates are not reset and no key frame is
        // requested.
        if (was == suspended)
            return;
        m_incoming.reset();
        m_outgoing.reset();
        // A key frame is requested only on resuming (true to false), and only when a receiver
        // exists and the authority is still active.
        if (was && activeLocked())
            askKeyframe = m_receiver;
    }
    if (askKeyframe)
        requestKeyframeLater(std::move(askKeyframe));
}

std::shared_ptr<KavroH264PreviewSender> KavroLinkPreviewRelay::makeSender(const QUuid& projectID)
{
    QUuid id;
    {
        std::lock_guard lock(m_lock);
        if (!activeLocked() || m_senders.size() >= maximumSenders)
            return nullptr;
        id = QUuid::createUuid();
        m_senders.insert(id);
    }
    return std::shared_ptr<KavroH264PreviewSender>(new KavroH264PreviewSender(shared_from_this(), projectID, id));
}

void KavroLinkPreviewRelay::removeSender(const QUuid& id)
{
    Completion completion;
    {
        std::lock_guard lock(m_lock);
        m_senders.remove(id);
        // JPEG reservations have no authorityID, so removing a sender never releases one. The
        // outgoing gate is reset because this sender's frame will not arrive.
        if (m_pending && m_pending->authorityID == id) {
            completion = std::move(m_pending->completion);
            m_pending.reset();
            m_outgoing.reset();
        }
    }
    if (completion)
        failLater(std::move(completion));
}

std::shared_ptr<KavroH264PreviewReceiver> KavroLinkPreviewRelay::makeReceiver(const QUuid& projectID,
    KavroH264PreviewReceiver::FrameHandler frame, KavroH264PreviewReceiver::KeyframeHandler keyframe)
{
    std::shared_ptr<KavroH264PreviewReceiver> previous;
    std::shared_ptr<KavroH264PreviewReceiver> receiver;
    {
        std::lock_guard lock(m_lock);
        if (!activeLocked())
            return nullptr;
        receiver.reset(new KavroH264PreviewReceiver(projectID, std::move(frame), std::move(keyframe)));
        // The incoming gate is reset so the new receiver does not continue the previous receiver's
        // stream state.
        previous = std::exchange(m_receiver, receiver);
        m_incoming.reset();
    }
    if (previous)
        previous->deactivate();
    return receiver;
}

bool KavroLinkPreviewRelay::send(const VrelV2H264PreviewFrame& frame, const QUuid& projectID, const QUuid& senderID,
    Completion completion)
{
    // Encoding happens before locking; a packet that cannot be encoded is refused without touching
    // the gate.
    auto packet = VrelV2H264PreviewFrame::encodePacket(projectID, frame);
    if (!packet)
        return false;
    QUuid pendingID;
    {
        std::lock_guard lock(m_lock);
        if (!(activeLocked() && m_senders.contains(senderID) && !m_suspended && !m_pending)) {
            // A refused frame breaks the stream: the next one must be a key frame.
            m_outgoing.reset();
            return false;
        }
        if (m_outgoing.admit(frame, projectID) != VrelV2H264PreviewAdmission::Outcome::accepted)
            return false;
        pendingID = QUuid::createUuid();
        // From here the completion belongs to m_pending and ends through finishSend, removeSender
        // or invalidate, whichever clears the slot first.
        m_pending = Pending { pendingID, senderID, std::move(completion) };
    }
    // Only a weak reference is captured: if the relay is destroyed before the task runs, nothing
    // is sent and the completion is never called.
    m_queue->async([weak = weak_from_this(), senderID, pendingID, packet = std::move(*packet)] {
        if (auto self = weak.lock())
            self->transmit(senderID, pendingID, packet);
    });
    return true;
}

QByteArray KavroLinkPreviewRelay::makeFrame(QByteArrayView packet)
{
    // Example: a 10-byte packet gives a 15-byte frame, made of a big-endian length of 11 (the kind
    // byte plus the packet), the kind byte 5, and then the packet.
    QByteArray frame(4 + 1 + packet.size(), Qt::Uninitialized);
    qToBigEndian(static_cast<quint32>(packet.size() + 1), frame.data());
    frame[4] = frameKind;
    std::memcpy(frame.data() + 5, packet.data(), static_cast<size_t>(packet.size()));
    return frame;
}

void KavroLinkPreviewRelay::transmit(const QUuid& senderID, const QUuid& pendingID, const QByteArray& packet)
{
    QByteArray frame = makeFrame(packet);
    {
        std::lock_guard lock(m_lock);
        // This check is repeated because the state may have changed between send and this task
        // running on the queue.
        if (activeLocked() && !m_suspended && m_senders.contains(senderID) && m_pending && m_pending->id == pendingID) {
            // Issued under the lock, so an invalidation or a removal cannot
            // slip in between the check and the write.
            m_connection->send(std::move(frame), [weak = weak_from_this(), pendingID](bool failed) {
                if (auto self = weak.lock())
                    self->sendCompleted(pendingID, failed);
            });
            return;
        }
    }
    // If the pending slot was already cleared, finishSend returns at once; otherwise the
    // completion gets false and the outgoing gate is reset.
    finishSend(pendingID, false);
}

void KavroLinkPreviewRelay::sendCompleted(const QUuid& pendingID, bool failed)
{
    // The completion runs before the failure handler. The handler is copied under the lock and
    // called outside it, so it may call setOnSendFailure itself.
    finishSend(pendingID, !failed);
    if (!failed)
        return;
    std::function<void()> onFailure;
    {
        std::lock_guard lock(m_lock);
        onFailure = m_onSendFailure;
    }
    if (onFailure)
        onFailure();
}

void KavroLinkPreviewRelay::finishSend(const QUuid& pendingID, bool success)
{
    Completion completion;
    bool outcome = false;
    {
        std::lock_guard lock(m_lock);
        // pendingID ties each completion to the one send it belongs to, so a late report from an
        // earlier write cannot end a newer send.
        if (!m_pending || m_pending->id != pendingID)
            return; // already ended by an invalidation or its sender's removal
        completion = std::move(m_pending->completion);
        m_pending.reset();
        // A write counts as delivered only if the authority is still active when it completes.
        // Otherwise the gate is reset, as it is for a refused frame.
        outcome = success && activeLocked();
        if (!outcome)
            m_outgoing.reset();
    }
    if (completion)
        completion(outcome);
}

bool KavroLinkPreviewRelay::receive(QByteArrayView packet)
{
    std::shared_ptr<KavroH264PreviewReceiver> receiver;
    std::optional<VrelV2H264PreviewFrame> accepted;
    {
        std::lock_guard lock(m_lock);
        if (!activeLocked() || !m_receiver)
            return false;
        // While suspended, the packet is taken and dropped, and the gate is reset so the stream
        // resumes at a key frame.
        if (m_suspended) {
            m_incoming.reset();
            return true;
        }
        receiver = m_receiver;
        const auto view = VrelV2H264PreviewFrame::readPacket(packet);
        if (!view) {
            // An unreadable packet leaves accepted empty, so the receiver is asked for a key
            // frame.
            m_incoming.reset();
        } else {
            if (view->projectID != receiver->projectID())
                return true; // another project's stream: not this receiver's, and not a gap in its own
            switch (m_incoming.admit(*view)) {
            case VrelV2H264PreviewAdmission::Outcome::accepted:
                // The frame is copied out before the lock is released, because the delivery
                // happens after it.
                accepted = view->toPacket().frame;
                break;
            // accepted stays empty, so the delivery below becomes a key-frame request.
            case VrelV2H264PreviewAdmission::Outcome::needKeyframe:
                break;
            // A stale packet is dropped silently, with no key-frame request.
            case VrelV2H264PreviewAdmission::Outcome::stale:
                return true;
            }
        }
    }
    // Outside the relay's lock: a handler may call back into the relay.
    receiver->deliver(accepted ? &*accepted : nullptr);
    return true;
}

std::optional<QUuid> KavroLinkPreviewRelay::reserveProjectPreviewSend()
{
    std::lock_guard lock(m_lock);
    // Unlike activeLocked, this needs no installed authority and no H.264 support: a JPEG write
    // needs only an authenticated, unexpired, valid session. While reserved, send is refused.
    if (!m_valid || !m_authenticated || !unexpiredLocked() || m_suspended || m_pending)
        return std::nullopt;
    const QUuid id = QUuid::createUuid();
    // The empty completion makes invalidate fail nothing for a JPEG write, and the missing
    // authorityID keeps removeSender from releasing it.
    m_pending = Pending { id, std::nullopt, {} };
    return id;
}

void KavroLinkPreviewRelay::completePending(const QUuid& id)
{
    std::lock_guard lock(m_lock);
    // An identifier that no longer matches, such as one already released by invalidate, is
    // ignored.
    if (m_pending && m_pending->id == id)
        m_pending.reset();
}

void KavroLinkPreviewRelay::setOnSendFailure(std::function<void()> handler)
{
    std::lock_guard lock(m_lock);
    m_onSendFailure = std::move(handler);
}

void KavroLinkPreviewRelay::failLater(Completion completion)
{
    // The queued task holds the completion itself rather than a reference to the relay, so the
    // completion runs even after the relay is gone.
    m_queue->async([completion = std::move(completion)] { completion(false); });
}

void KavroLinkPreviewRelay::requestKeyframeLater(std::shared_ptr<KavroH264PreviewReceiver> receiver)
{
    // The receiver is held strongly, but deliver does nothing once it has been deactivated.
    m_queue->async([receiver = std::move(receiver)] { receiver->deliver(nullptr); });
}

} // namespace kavro
