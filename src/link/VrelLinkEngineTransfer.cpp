// The engine's original-file transfer: the exchange of file messages, the
// sending and receiving ends, their time-outs and early ends. The file work
// itself is done off the main thread by VrelLinkFileSource,
// VrelLinkFileStorage and VrelLinkFileReceiver.

#include "link/VrelLinkEngine.h"
#include "link/VrelLinkEngineInternal.h"

#include "base/Async.h"
#include "base/Clock.h"
#include "base/UuidText.h"
#include "link/VrelLinkFrame.h"
#include "link/VrelLinkTlsSocket.h"
#include "protocol/VrelV2PeerFailure.h"

#include <QtCore/QPointer>
#include <QtCore/QtEndian>

#include <cstring>

namespace kavro {

using linkengine::text;

namespace {

QString errorText(const std::exception& error, VrelLinkFileError::Kind fallback)
{
    // An Error carries its own message. Any other exception gets the fixed sentence for the
    // fallback kind, so its what() text is never shown.
    if (const auto* known = dynamic_cast<const Error*>(&error))
        return known->message();
    return VrelLinkFileError::sentence(fallback);
}

// Builds a message carrying only the type and transfer ID; callers add bytes, digest or detail as
// each type needs.
VrelLinkMessage fileMessage(const char* type, const QString& transferID)
{
    VrelLinkMessage message;
    message.type = QString::fromLatin1(type);
    message.transferID = transferID;
    return message;
}

// Room before the file data of an original-data frame: the frame's head and
// the transfer UUID and offset. The block is read in place behind it.
constexpr qsizetype kOriginalDataFrameHeadBytes = VrelLinkFrame::kHeadBytes + VrelLinkFrame::kOriginalDataHeaderBytes;

// The source's next block read on a worker, as a whole original-data frame
// around it (its head written where it was read, so nothing is copied; the
// source hashes the block beside the send). A plain function, so that the
// task can be kept and awaited later.
QCoro::Task<QByteArray> readFileChunkOffMain(std::shared_ptr<VrelLinkFileSource> source, QByteArray transferUuid)
{
    return runOnWorker([source, transferUuid]() {
        return source->readChunk(kOriginalDataFrameHeadBytes, [&transferUuid](QByteArray& frame, qint64 offset) {
            char* const header = frame.data() + VrelLinkFrame::kHeadBytes;
            // Head layout: the 16 raw UUID bytes, then the offset as a big-endian 64-bit integer
            // at byte 16, which receiveOriginalData reads back the same way. An offset of 65,536
            // is stored as 00 00 00 00 00 01 00 00.
            std::memcpy(header, transferUuid.constData(), 16);
            qToBigEndian<quint64>(quint64(offset), header + 16);
            VrelLinkFrame::sealInPlace(frame, VrelLinkFrame::originalData);
        });
    });
}

} // namespace

// Each asynchronous continuation uses this check to confirm it still concerns the engine's current
// transfer and the very session object registered under the transfer's token. A different session
// registered under the same token fails the check.
bool VrelLinkEngine::isCurrentOnSession(const TransferPtr& transfer, const VrelLinkSession* session) const
{
    if (!transfer || m_fileTransfer != transfer || !session)
        return false;
    const auto it = m_sessions.find(transfer->sessionToken);
    return it != m_sessions.end() && it->second.get() == session;
}

// ---- messages -----------------------------------------------------------------------------

void VrelLinkEngine::handleFileMessage(const VrelLinkMessage& message, const SessionPtr& session)
{
    // File messages are taken only from a session verified right now (the
    // peer's credential unexpired, the same account and device), as every
    // other authenticated command.
    const bool verified = session->peerID && verifiedSessionPtr(*session->peerID).get() == session.get();
    // A transfer ID must parse as a UUID and be exactly 36 UTF-8 bytes, which is the hyphenated
    // text form. Any failed check ends the session rather than ignoring the message.
    if (!session->receivedHello || !session->supportsOriginalFiles || !verified || !message.transferID
        || !parseUuidText(*message.transferID) || message.transferID->toUtf8().size() != 36) {
        disconnectSession(session, text("Invalid original-file message"));
        return;
    }
    const QString& type = message.type;
    // An offer is handled before the current-transfer check because it is the message that creates
    // a transfer.
    if (type == QStringLiteral("fileOffer")) {
        handleFileOffer(message, session);
        return;
    }
    const TransferPtr transfer = m_fileTransfer;
    // Every other type must name the current transfer and arrive on the session that carries it.
    if (!transfer || transfer->id != *message.transferID || transfer->sessionToken != session->token) {
        disconnectSession(session, text("Unexpected original-file message"));
        return;
    }
    const double now = m_clock.uptime();
    if (type == QStringLiteral("fileAccept")) {
        // Acceptance is valid only once, for this device's offered send, and must echo the offered
        // size and digest.
        if (!transfer->sending || !transfer->offered || transfer->accepted || message.bytes != transfer->totalBytes
            || message.digest != transfer->digest) {
            disconnectSession(session, text("Invalid original-file acceptance"));
            return;
        }
        transfer->accepted = true;
        transfer->phase = text("Sending original");
        transfer->lastActivity = now;
        // The socket's user timeout is raised for the length of the send; finishFileTransfer puts
        // back livenessTimeoutMs.
        if (session->socket)
            session->socket->setUserTimeout(transferLivenessTimeoutMs);
        publishFileProgress();
        // Starts the chunk loop: each frame's write completion calls sendNextFileChunk again.
        sendNextFileChunk(transfer, session);
        return;
    }
    if (type == QStringLiteral("fileDecline")) {
        if (!transfer->sending || !transfer->offered || transfer->accepted) {
            disconnectSession(session, text("Unexpected original-file decline"));
            return;
        }
        // The peer's reason is cut to 120 graphemes, with a default when none is given.
        const QString detail = truncatedToGraphemes(message.detail.value_or(text("Recipient declined")), 120);
        // Kept by transfer: whoever waits for this send's confirmation learns
        // it will not come.
        if (const std::optional<QUuid> uuid = parseUuidText(transfer->id))
            m_declinedSentOriginals.insert(*uuid, detail);
        finishFileTransfer(transfer);
        m_fileTransferStatus = text("Not sent: ") + detail + text(". Your original is retained.");
        m_status = *m_fileTransferStatus;
        publish();
        return;
    }
    if (type == QStringLiteral("fileEnd")) {
        // On the receiving side, transfer->bytes counts written bytes only, so the end must come
        // after every written byte matches the offer's total, with the size and digest echoed.
        if (transfer->sending || !transfer->accepted || transfer->ended || !transfer->receiver
            || transfer->bytes != transfer->totalBytes || message.bytes != transfer->totalBytes
            || message.digest != transfer->digest) {
            disconnectSession(session, text("Original-file completion did not match its offer"));
            return;
        }
        // Once ended is set, receiveOriginalData rejects further data; verification then runs
        // asynchronously.
        transfer->ended = true;
        transfer->phase = text("Verifying saved original");
        transfer->lastActivity = now;
        publishFileProgress();
        finishIncomingOriginal(transfer, session);
        return;
    }
    if (type == QStringLiteral("fileVerified")) {
        // The detail must be exactly "verified", the text finishIncomingOriginal sends.
        if (!transfer->sending || !transfer->accepted || !transfer->ended || message.bytes != transfer->totalBytes
            || message.digest != transfer->digest || message.detail != text("verified")) {
            disconnectSession(session, text("Receiver did not confirm the original's integrity"));
            return;
        }
        // Recorded by transfer UUID with peer, size and digest, for callers that wait on this
        // send.
        if (const std::optional<QUuid> uuid = parseUuidText(transfer->id))
            m_verifiedSentOriginals.insert(*uuid, VerifiedSentOriginal{transfer->peerID, transfer->totalBytes,
                                                                      transfer->digest});
        finishFileTransfer(transfer);
        m_fileTransferStatus = text("Sent and verified by ") + transfer->peerName + text(". Your original is retained.");
        m_status = *m_fileTransferStatus;
        publish();
        return;
    }
    if (type == QStringLiteral("fileCancel")) {
        // Answered with a cancel of its own and the session ends, as with
        // every stop with notice: a peer that stops a transfer ends the
        // session too, and one that is still waiting stops at once.
        stopFileTransfer(text("The other device cancelled. The camera original is retained."), true);
        return;
    }
    if (type == QStringLiteral("fileKeepAlive")) {
        // Only a sender waiting for verification refreshes its idle clock here. The receiver sends
        // these from checkFileTransferTimeouts while it verifies; any other keep-alive is ignored
        // without ending the session.
        if (transfer->sending && transfer->ended)
            transfer->lastActivity = now;
        return;
    }
    // An unknown file message type ends the session.
    disconnectSession(session, text("Unsupported original-file message"));
}

void VrelLinkEngine::handleFileOffer(const VrelLinkMessage& message, const SessionPtr& session)
{
    const VrelLinkPeer* row = session->peerID ? peerRow(*session->peerID) : nullptr;
    // An offer needs a size from 1 to kMaximumOriginalBytes, a lowercase SHA-256 hex digest, a
    // non-empty name of at most 512 UTF-8 bytes, and a known peer row.
    if (!message.bytes || *message.bytes < 1 || *message.bytes > kMaximumOriginalBytes || !message.digest
        || !isLowercaseSHA256Hex(*message.digest) || !message.fileName || message.fileName->isEmpty()
        || message.fileName->toUtf8().size() > 512 || !row) {
        disconnectSession(session, text("Invalid original-file offer"));
        return;
    }
    // The same transfer ID offered again on the same session ends the session.
    if (m_fileTransfer && m_fileTransfer->id == *message.transferID && m_fileTransfer->sessionToken == session->token) {
        disconnectSession(session, text("Duplicate original-file offer"));
        return;
    }
    // An original this device asked for and gave up is stopped at once, as
    // every stop with notice: a cancel, and the session ends. A sender
    // waiting for the transfer ends its wait with an error (a decline would
    // leave it waiting) and keeps its original. Only a session that carries
    // other media work stays, for that work: the offer is declined as busy.
    const std::optional<QUuid> offered = parseUuidText(*message.transferID);
    // Busy means this very session already carries a transfer or a test; another session's work
    // does not count.
    const bool sessionBusy = (m_fileTransfer && m_fileTransfer->sessionToken == session->token)
        || (m_test && m_test->sessionToken == session->token);
    if (offered && isAbandonedOriginal(*offered) && !sessionBusy) {
        VrelLinkMessage cancel = fileMessage("fileCancel", *message.transferID);
        cancel.detail = text("Transfer stopped");
        sendLinkMessage(cancel, session);
        disconnectSession(session, text("Disconnected after original-file transfer stopped"));
        return;
    }
    // Any other transfer or test, on any session, gets a decline, and the session stays open.
    if (m_fileTransfer || m_test) {
        VrelLinkMessage decline = fileMessage("fileDecline", *message.transferID);
        decline.detail = text("Receiver is busy");
        sendLinkMessage(decline, session);
        return;
    }
    // The record starts as an offered, unaccepted receive that waits for the user or an
    // expectation.
    pauseDiscoveryForMedia();
    const double now = m_clock.uptime();
    auto transfer = std::make_shared<VrelLinkFileTransfer>();
    transfer->id = *message.transferID;
    transfer->sessionToken = session->token;
    transfer->peerID = row->id;
    transfer->peerName = row->name;
    transfer->sending = false;
    transfer->fileName = sanitizedFileName(*message.fileName);
    transfer->totalBytes = *message.bytes;
    transfer->digest = *message.digest;
    transfer->phase = text("Waiting for your acceptance");
    // All three clocks start at the offer, so both the overall limit and the idle limit count from
    // here.
    transfer->started = transfer->lastActivity = transfer->lastKeepAlive = now;
    transfer->offered = true;
    m_fileTransfer = transfer;
    updatePreviewSuspension();
    m_fileTransferError.reset();
    m_fileTransferStatus.reset();
    // This is what the user is asked to accept; acceptIncomingOffer requires its ID to match the
    // transfer.
    m_incomingFileOffer = VrelLinkFileOffer{transfer->id, transfer->peerName, transfer->fileName, transfer->totalBytes};
    publishFileProgress();

    const std::optional<QUuid> uuid = parseUuidText(transfer->id);
    const auto expected = uuid ? m_expectedOriginals.constFind(*uuid) : m_expectedOriginals.constEnd();
    // Auto-acceptance needs an entry from expectOriginal for the same peer, not yet expired, on a
    // session that is still the verified one. The entry is removed, so it is used once.
    if (expected != m_expectedOriginals.constEnd() && expected->peerID == session->peerID
        && expected->expires > m_clock.now() && verifiedSessionPtr(*session->peerID).get() == session.get()) {
        m_expectedOriginals.remove(*uuid);
        acceptIncomingOffer();
    }
}

void VrelLinkEngine::expectOriginal(const QUuid& transferID, const QString& peerID)
{
    // Throws for a peer without a verified session. Otherwise the expectation expires
    // expectedOriginalSeconds from now, and a second call with the same ID replaces the first.
    if (!verifiedSessionPtr(peerID))
        throw VrelV2PeerFailure::unverifiedPeer();
    m_expectedOriginals.insert(transferID,
                               ExpectedOriginal{peerID, Date::fromTimeIntervalSinceReferenceDate(
                                                            m_clock.now().timeIntervalSinceReferenceDate()
                                                            + expectedOriginalSeconds)});
}

void VrelLinkEngine::forgetExpectedOriginal(const QUuid& transferID)
{
    // Removes the expectation and marks the ID abandoned for expectedOriginalSeconds, so
    // handleFileOffer cancels a later offer with this ID.
    m_expectedOriginals.remove(transferID);
    const Date now = m_clock.now();
    // Prunes abandoned entries whose time is not after now; erase returns the next iterator, so
    // the loop advances only on kept entries.
    for (auto it = m_abandonedOriginals.begin(); it != m_abandonedOriginals.end();)
        it = it.value() > now ? std::next(it) : m_abandonedOriginals.erase(it);
    m_abandonedOriginals.insert(
        transferID, Date::fromTimeIntervalSinceReferenceDate(now.timeIntervalSinceReferenceDate() + expectedOriginalSeconds));

    // Its offer may already be waiting: nobody here will accept it, so it
    // is stopped (a cancel, and the session ends) rather than left waiting.
    const TransferPtr transfer = m_fileTransfer;
    // Only a received offer still awaiting the user, with this ID, is stopped; a transfer already
    // accepted or sending is left alone.
    if (!transfer || transfer->sending || transfer->accepted || !m_incomingFileOffer
        || parseUuidText(transfer->id) != transferID)
        return;
    stopFileTransfer(VrelLinkFileError::sentence(VrelLinkFileError::Kind::cancelled), true);
}

bool VrelLinkEngine::isAbandonedOriginal(const QUuid& transferID) const
{
    // An entry counts only until its time passes.
    const auto found = m_abandonedOriginals.constFind(transferID);
    return found != m_abandonedOriginals.constEnd() && found.value() > m_clock.now();
}

// ---- progress and teardown ------------------------------------------------------------------

void VrelLinkEngine::publishFileProgress()
{
    const TransferPtr transfer = m_fileTransfer;
    if (!transfer) {
        m_fileProgress.reset();
        publish();
        return;
    }
    using Stage = VrelLinkFileProgress::Stage;
    VrelLinkFileProgress progress;
    progress.id = transfer->id;
    progress.peerName = transfer->peerName;
    progress.fileName = transfer->fileName;
    progress.direction = transfer->sending ? text("Sending") : text("Receiving");
    progress.bytes = transfer->bytes;
    progress.totalBytes = transfer->totalBytes;
    progress.phase = transfer->phase;
    progress.peerID = transfer->peerID;
    progress.accountID = m_accountID;
    // Stage in order of precedence: ended, accepted, not yet offered (a sender still checking its
    // file), awaiting acceptance, else preparing. Preparing is a receive the user accepted whose
    // storage is not yet reserved, because acceptIncomingOffer clears m_incomingFileOffer before
    // accepted is set.
    if (transfer->ended)
        progress.stage = transfer->sending ? Stage::awaitingVerification : Stage::verifying;
    else if (transfer->accepted)
        progress.stage = transfer->sending ? Stage::sending : Stage::receiving;
    else if (!transfer->offered)
        progress.stage = Stage::checking;
    else if (transfer->sending || m_incomingFileOffer)
        progress.stage = Stage::awaitingAcceptance;
    else
        progress.stage = Stage::preparing;
    m_fileProgress = progress;
    publish();
}

void VrelLinkEngine::finishFileTransfer(const TransferPtr& transfer)
{
    // The identity check makes a second call for the same transfer, or a call for a replaced one,
    // do nothing.
    if (!transfer || m_fileTransfer != transfer)
        return;
    m_fileTransfer.reset();
    // Only a sender that was accepted had its socket timeout raised in handleFileMessage, so only
    // that case restores it.
    if (transfer->sending && transfer->accepted) {
        const auto it = m_sessions.find(transfer->sessionToken);
        if (it != m_sessions.end() && it->second->socket)
            it->second->socket->setUserTimeout(livenessTimeoutMs);
    }
    updatePreviewSuspension();
    m_fileProgress.reset();
    m_incomingFileOffer.reset();
    // Cancelling the shared token interrupts the source's or receiver's work on the worker.
    // Dropping readAhead lets go of a pending read.
    transfer->cancellation->cancel();
    transfer->readAhead.reset();
    // Closing and discarding may wait for a block of file work in progress:
    // never on the main thread.
    std::shared_ptr<VrelLinkFileSource> source = transfer->source;
    std::shared_ptr<VrelLinkFileReceiver> receiver = transfer->receiver;
    if (source || receiver) {
        runOnWorker([source, receiver]() {
            if (source)
                source->close();
            if (receiver)
                receiver->discard();
        });
    }
    startBrowser();
    publish();
}

void VrelLinkEngine::stopFileTransfer(const QString& reason, bool notify)
{
    // A cancel is sent only if an offer exists, that is once the peer knows of the transfer. It
    // goes out before the teardown and before the session is disconnected.
    const TransferPtr transfer = m_fileTransfer;
    if (!transfer)
        return;
    const auto it = m_sessions.find(transfer->sessionToken);
    const SessionPtr session = it == m_sessions.end() ? nullptr : it->second;
    if (notify && transfer->offered && session) {
        VrelLinkMessage cancel = fileMessage("fileCancel", transfer->id);
        cancel.detail = text("Transfer stopped");
        sendLinkMessage(cancel, session);
    }
    finishFileTransfer(transfer);
    // These are set after finishFileTransfer, which publishes its own state first; the publish
    // below then carries the reason.
    m_fileTransferError = reason;
    m_fileTransferStatus = reason;
    m_status = reason;
    publish();
    if (notify && session)
        disconnectSession(session, text("Disconnected after original-file transfer stopped"));
}

void VrelLinkEngine::endFileTransferWithSession(const VrelLinkSession& session, const QString& reason)
{
    const TransferPtr transfer = m_fileTransfer;
    if (!transfer || transfer->sessionToken != session.token)
        return;
    // A sender whose bytes all went out may have been verified by the other side, so its message
    // says so instead of reporting a plain stop.
    const QString message = transfer->sending && transfer->ended
        ? text("Connection ended before confirmation. The other device may have saved a verified copy; check its "
               "received files. Your original is retained.")
        : text("Transfer stopped: ") + reason + text(". The camera original is retained.");
    finishFileTransfer(transfer);
    m_fileTransferError = message;
    m_fileTransferStatus = message;
    m_status = message;
    publish();
}

void VrelLinkEngine::checkFileTransferTimeouts(double now)
{
    const TransferPtr transfer = m_fileTransfer;
    if (!transfer)
        return;
    // There is an overall limit of transferLimitSeconds. A sender still checking its file has the
    // shorter checkingLimitSeconds, so a sender preparing for just over checkingLimitSeconds times
    // out even below the overall limit.
    const double age = now - transfer->started;
    bool timedOut = age > transferLimitSeconds || (age > checkingLimitSeconds && transfer->sending && !transfer->offered);
    // A receiver verifying the file does not idle-check. Every keepAliveSeconds it tells the
    // sender it is still working.
    if (!timedOut && transfer->ended && !transfer->sending) {
        if (now - transfer->lastKeepAlive >= keepAliveSeconds) {
            const auto it = m_sessions.find(transfer->sessionToken);
            if (it != m_sessions.end()) {
                transfer->lastKeepAlive = now;
                sendLinkMessage(fileMessage("fileKeepAlive", transfer->id), it->second);
            }
        }
    } else if (!timedOut && !(transfer->sending && !transfer->offered)) {
        const double idle = now - transfer->lastActivity;
        // The idle limit depends on whether the transfer has been accepted.
        timedOut = transfer->accepted ? idle > idleAfterAcceptanceSeconds : idle > idleBeforeAcceptanceSeconds;
    }
    if (timedOut) {
        stopFileTransfer(transfer->sending && transfer->ended
                             ? text("Timed out before confirmation. The other device may have a verified copy; "
                                    "check received files. Your original is retained.")
                             : text("Transfer timed out. The camera original is retained."),
                         true);
        return;
    }
    // A transfer that has not timed out has its progress republished on each check.
    publishFileProgress();
}

// ---- sending ------------------------------------------------------------------------------

QCoro::Task<void> VrelLinkEngine::sendOriginal(QString path, VrelLinkPeer peer, std::optional<QUuid> transferID,
                                               std::optional<VrelLinkFileSource::Known> known)
{
    // Only a session verified right now carries an original.
    const SessionPtr session = m_isRunning && !m_fileTransfer && !m_test ? verifiedSessionPtr(peer.id) : nullptr;
    // Refused without throwing unless the engine runs with no transfer or test and the peer has a
    // verified session that supports originals.
    if (!session || !session->supportsOriginalFiles) {
        m_fileTransferError = text("Connect an updated device and finish any active transfer or test first.");
        publish();
        co_return;
    }
    m_fileTransferError.reset();
    m_fileTransferStatus.reset();
    // A reused ID clears earlier outcomes recorded under it, so a caller waiting on this send does
    // not read a stale verified, unoffered or declined entry.
    if (transferID) {
        m_verifiedSentOriginals.remove(*transferID);
        m_unofferedSentOriginals.remove(*transferID);
        m_declinedSentOriginals.remove(*transferID);
    }
    pauseDiscoveryForMedia();
    const double now = m_clock.uptime();
    auto transfer = std::make_shared<VrelLinkFileTransfer>();
    // The ID is sent as uppercase UUID text, which meets the receiver's 36-byte check.
    transfer->id = uuidUpperString(transferID ? *transferID : QUuid::createUuid());
    transfer->sessionToken = session->token;
    transfer->peerID = peer.id;
    transfer->peerName = peer.name;
    transfer->sending = true;
    // The display name comes from the last path component until prepare reports the real one.
    transfer->fileName = sanitizedFileName(path.section(QLatin1Char('/'), -1));
    transfer->phase = text("Checking original");
    transfer->started = transfer->lastActivity = transfer->lastKeepAlive = now;
    // The source shares the transfer's cancellation, so finishFileTransfer can interrupt its work.
    transfer->source = std::make_shared<VrelLinkFileSource>(path, transfer->cancellation);
    // The transfer is installed before the await, so a second send is refused and an incoming
    // offer is declined while the file is checked.
    m_fileTransfer = transfer;
    updatePreviewSuspension();
    publishFileProgress();

    // QPointer shows whether the engine was destroyed during the await.
    QPointer<VrelLinkEngine> self(this);
    std::shared_ptr<VrelLinkFileSource> source = transfer->source;
    std::optional<VrelLinkFileSource::Prepared> prepared;
    QString failure;
    try {
        // prepare runs on a worker and yields the name, size and digest used in the offer.
        auto task = runOnWorker([source, known]() { return source->prepare(known); });
        prepared = co_await std::move(task);
    } catch (const std::exception& error) {
        failure = errorText(error, VrelLinkFileError::Kind::invalidSource);
    }
    // A failed prepare stops without notice, since no offer was sent. The source is closed whether
    // or not the engine still exists.
    if (!prepared) {
        source->close();
        if (self && self->m_fileTransfer == transfer)
            self->stopFileTransfer(failure, false);
        co_return;
    }
    // If the engine is gone or the transfer was replaced or its session changed, the source is
    // closed quietly.
    if (!self || !self->isCurrentOnSession(transfer, session.get())) {
        source->close();
        co_return;
    }
    transfer->fileName = prepared->fileName;
    transfer->totalBytes = prepared->bytes;
    transfer->digest = prepared->digest;
    transfer->offered = true;
    transfer->phase = text("Waiting for acceptance");
    // The idle-before-acceptance limit now counts from the offer.
    transfer->lastActivity = m_clock.uptime();
    VrelLinkMessage offer = fileMessage("fileOffer", transfer->id);
    offer.bytes = transfer->totalBytes;
    offer.digest = transfer->digest;
    offer.fileName = transfer->fileName;
    sendLinkMessage(offer, session);
    publishFileProgress();
}

void VrelLinkEngine::sendNextFileChunk(const TransferPtr& transfer, const SessionPtr& session)
{
    // Starts one step without awaiting it; each step schedules the next one from its write
    // completion.
    if (!isCurrentOnSession(transfer, session.get()) || !transfer->source)
        return;
    runFileChunkStep(transfer, session);
}

QCoro::Task<void> VrelLinkEngine::runFileChunkStep(TransferPtr transfer, SessionPtr session)
{
    QPointer<VrelLinkEngine> self(this);
    std::shared_ptr<VrelLinkFileSource> source = transfer->source;
    // Once every byte has been counted as written, the source's finish checks the file against
    // what was offered, and fileEnd follows only if that check passes.
    if (transfer->bytes == transfer->totalBytes) {
        QString failure;
        bool finished = false;
        bool unoffered = false;
        try {
            auto task = runOnWorker([source]() { source->finish(); });
            co_await std::move(task);
            finished = true;
        } catch (const std::exception& error) {
            failure = errorText(error, VrelLinkFileError::Kind::sourceChanged);
            const auto* fileError = dynamic_cast<const VrelLinkFileError*>(&error);
            // unofferedContent marks a file whose content differs from the offer's digest.
            unoffered = fileError && fileError->kind() == VrelLinkFileError::Kind::unofferedContent;
        }
        if (!self) {
            source->close();
            co_return;
        }
        if (!finished) {
            // A transfer already replaced or stopped is left as it is.
            if (m_fileTransfer != transfer)
                co_return;
            // Every byte went out, but the file is not the one offered (it
            // changed after its digest was taken): the "fileCancel" takes the
            // place of "fileEnd", so the receiver drops what it received.
            // Recorded before the stop is published.
            if (unoffered) {
                if (const std::optional<QUuid> uuid = parseUuidText(transfer->id))
                    m_unofferedSentOriginals.insert(*uuid);
            }
            stopFileTransfer(failure, true);
            co_return;
        }
        // A passed check on a replaced transfer or session sends nothing.
        if (!isCurrentOnSession(transfer, session.get()))
            co_return;
        // ended switches the timeout check to the sender's wait for verification.
        transfer->ended = true;
        transfer->phase = text("Waiting for receiver verification");
        transfer->lastActivity = m_clock.uptime();
        VrelLinkMessage end = fileMessage("fileEnd", transfer->id);
        end.bytes = transfer->totalBytes;
        end.digest = transfer->digest;
        sendLinkMessage(end, session);
        publishFileProgress();
        co_return;
    }

    const std::optional<QUuid> uuid = parseUuidText(transfer->id);
    if (!uuid)
        co_return;
    // The 16 raw UUID bytes placed in each frame's head.
    const QByteArray transferUuid = uuid->toRfc4122();
    std::optional<QByteArray> block;
    QString failure;
    try {
        // The block read ahead while the previous one was written, else a read now.
        QCoro::Task<QByteArray> task = transfer->readAhead ? std::move(*transfer->readAhead)
                                                           : readFileChunkOffMain(source, transferUuid);
        // The read-ahead task is moved out and reset, so it is awaited only once.
        transfer->readAhead.reset();
        block = co_await std::move(task);
    } catch (const std::exception& error) {
        failure = errorText(error, VrelLinkFileError::Kind::sourceChanged);
    }
    if (!self) {
        source->close();
        co_return;
    }
    // A failed read stops the transfer with notice, if it is still current.
    if (!block) {
        if (m_fileTransfer == transfer)
            stopFileTransfer(failure, true);
        co_return;
    }
    if (!isCurrentOnSession(transfer, session.get()))
        co_return;
    // A whole frame; its offset is the source's own, which reads in order, so
    // it is the bytes sent so far (the receiver checks it against its count).
    QByteArray frame = std::move(*block);
    // For example, a frame of head plus 65,536 bytes gives a length of 65,536.
    const qint64 length = frame.size() - kOriginalDataFrameHeadBytes;
    // Reading the next block overlaps with this one's encryption and write
    // (the source hashes beside both), so a busy machine's hand-overs to the
    // worker do not add up.
    if (transfer->bytes + length < transfer->totalBytes)
        transfer->readAhead = readFileChunkOffMain(source, transferUuid);
    // Weak pointers keep the pending write from holding the session or transfer alive; the
    // completion rechecks both before continuing.
    std::weak_ptr<VrelLinkSession> weakSession = session;
    std::weak_ptr<VrelLinkFileTransfer> weakTransfer = transfer;
    sendWholeFrame(std::move(frame), session, [self, weakSession, weakTransfer, length]() {
        const SessionPtr live = weakSession.lock();
        const TransferPtr current = weakTransfer.lock();
        if (!self || !live || !current || !self->isCurrentOnSession(current, live.get()))
            return;
        // Bytes are counted only when the frame is written. Then the next step starts, so one
        // frame is being written while at most one block is read ahead. With a total of 100,000
        // and blocks of 65,536, the second step reads 34,464 without a read-ahead, and the third
        // enters the finish branch.
        current->bytes += length;
        current->lastActivity = self->m_clock.uptime();
        self->sendNextFileChunk(current, live);
    });
}

// ---- receiving ----------------------------------------------------------------------------

void VrelLinkEngine::acceptIncomingOffer()
{
    const TransferPtr transfer = m_fileTransfer;
    // This acts only on a received offer still waiting, whose ID matches the transfer.
    if (!transfer || transfer->sending || transfer->accepted || !m_incomingFileOffer
        || m_incomingFileOffer->id != transfer->id)
        return;
    const auto it = m_sessions.find(transfer->sessionToken);
    if (it == m_sessions.end() || !it->second->receivedHello || !it->second->supportsOriginalFiles)
        return;
    // Clearing the offer first moves the stage to preparing and makes a second call return early.
    m_incomingFileOffer.reset();
    transfer->phase = text("Preparing receiving storage");
    transfer->lastActivity = m_clock.uptime();
    publishFileProgress();
    // The task is not awaited; the acceptance is sent from its continuation.
    reserveReceivingStorage(transfer, it->second,
                            VrelLinkFileOffer{transfer->id, transfer->peerName, transfer->fileName, transfer->totalBytes});
}

QCoro::Task<void> VrelLinkEngine::reserveReceivingStorage(TransferPtr transfer, std::weak_ptr<VrelLinkSession> weak,
                                                          VrelLinkFileOffer offer)
{
    QPointer<VrelLinkEngine> self(this);
    std::shared_ptr<VrelLinkFileStorage> storage = m_fileStorage;
    std::shared_ptr<VrelLinkFileCancellation> cancellation = transfer->cancellation;
    const QString peerID = transfer->peerID;
    const QString digest = transfer->digest;
    std::shared_ptr<VrelLinkFileReceiver> receiver;
    QString failure;
    try {
        // The receiver is made on a worker from the offer, peer, digest and the transfer's
        // cancellation.
        auto task = runOnWorker([storage, offer, peerID, digest, cancellation]() {
            return storage->makeReceiver(offer, peerID, digest, cancellation);
        });
        receiver = co_await std::move(task);
    } catch (const std::exception& error) {
        failure = errorText(error, VrelLinkFileError::Kind::unsafeStorage);
    }
    const SessionPtr session = weak.lock();
    if (receiver) {
        // The receiver is kept only if the transfer and session are still current; otherwise it is
        // discarded on a worker.
        if (self && session && self->isCurrentOnSession(transfer, session.get())) {
            transfer->receiver = receiver;
            // A serial queue per transfer writes blocks in the order they arrived.
            transfer->writes = std::make_shared<SerialQueue>(QStringLiteral("link.receive-write"));
            transfer->accepted = true;
            transfer->phase = text("Receiving original");
            transfer->lastActivity = m_clock.uptime();
            VrelLinkMessage accept = fileMessage("fileAccept", transfer->id);
            accept.bytes = transfer->totalBytes;
            accept.digest = transfer->digest;
            sendLinkMessage(accept, session);
            publishFileProgress();
        } else {
            runOnWorker([receiver]() { receiver->discard(); });
        }
        co_return;
    }
    // A failure on a transfer no longer current is dropped.
    if (!self || self->m_fileTransfer != transfer)
        co_return;
    // The decline already tells the peer, so the stop below sends no cancel.
    if (session) {
        VrelLinkMessage decline = fileMessage("fileDecline", transfer->id);
        decline.detail = text("Receiver could not reserve safe storage");
        sendLinkMessage(decline, session);
    }
    stopFileTransfer(failure, false);
}

bool VrelLinkEngine::receiveOriginalData(QByteArray body, const SessionPtr& session)
{
    // The body's first byte is not part of the payload; the payload starts with the 16-byte UUID
    // and the offset.
    const QByteArrayView payload = QByteArrayView(body).sliced(1);
    const TransferPtr transfer = m_fileTransfer;
    const bool verified = session->peerID && verifiedSessionPtr(*session->peerID).get() == session.get();
    // Data needs a current, accepted, not yet ended receive on this session, which must still be
    // verified. It must carry at least one data byte and stay within kMaximumOriginalDataPayload.
    if (!session->receivedHello || !session->supportsOriginalFiles || !verified || !transfer || transfer->sending
        || transfer->sessionToken != session->token || !transfer->accepted || transfer->ended || !transfer->receiver
        || payload.size() <= VrelLinkFrame::kOriginalDataHeaderBytes
        || payload.size() > VrelLinkFrame::kMaximumOriginalDataPayload) {
        disconnectSession(session, text("Unexpected original-file data"));
        return false;
    }
    const std::optional<QUuid> uuid = parseUuidText(transfer->id);
    const quint64 offset = qFromBigEndian<quint64>(payload.data() + 16);
    // The offset must equal the bytes already queued, so blocks arrive in order with no gap or
    // overlap: after two 65,536-byte blocks the next offset must be 131,072.
    if (!uuid || payload.first(16) != QByteArrayView(uuid->toRfc4122()) || offset > quint64(kMaximumOriginalBytes)
        || qint64(offset) != transfer->bytesQueued) {
        disconnectSession(session, text("Original-file data did not match this transfer"));
        return false;
    }
    // Written on the transfer's write queue, so a slow disk never stalls the
    // main thread; the receive loop goes on meanwhile, within the bound of
    // blocks waiting to be written.
    ++session->originalWrites;
    // bytesQueued advances on arrival, while transfer->bytes advances only once the write
    // completes.
    transfer->bytesQueued += payload.size() - VrelLinkFrame::kOriginalDataHeaderBytes;
    // The write is not awaited; true lets the receive loop go on.
    writeOriginalBlock(transfer, session, std::move(body), qint64(offset));
    return true;
}

QCoro::Task<void> VrelLinkEngine::writeOriginalBlock(TransferPtr transfer, SessionPtr session, QByteArray body,
                                                     qint64 offset)
{
    QPointer<VrelLinkEngine> self(this);
    std::shared_ptr<VrelLinkFileReceiver> receiver = transfer->receiver;
    std::shared_ptr<SerialQueue> writes = transfer->writes;
    // Dropping the header from the front moves no bytes, and the frame's only
    // copy then goes on to the receiver (which hashes it after the write).
    body.remove(0, 1 + VrelLinkFrame::kOriginalDataHeaderBytes);
    // The data length, counted into transfer->bytes only once the write succeeds.
    const qint64 length = body.size();
    QString failure;
    bool written = false;
    try {
        // The queue runs each write after the previous one, with the block moved in.
        auto task = writes->run([receiver, chunk = std::move(body), offset]() mutable {
            receiver->write(std::move(chunk), offset);
        });
        co_await std::move(task);
        written = true;
    } catch (const std::exception& error) {
        failure = errorText(error, VrelLinkFileError::Kind::invalidPayload);
    }
    if (!self)
        co_return;
    // The count of outstanding writes is decremented on success and failure alike, provided the
    // engine still exists.
    --session->originalWrites;
    // On success the block is counted, and a receive loop paused for pending writes is resumed.
    if (written && m_fileTransfer == transfer && isRegistered(session.get())) {
        transfer->bytes += length;
        transfer->lastActivity = m_clock.uptime();
        if (session->waitingForWrites)
            resumeReceiving(session);
        co_return;
    }
    // On failure, or a transfer no longer current, the transfer is stopped with notice, the
    // session is disconnected if still registered, and any pending frame completion is told false.
    if (!written && m_fileTransfer == transfer)
        stopFileTransfer(failure, true);
    if (isRegistered(session.get()))
        disconnectSession(session, text("Connection ended"));
    // std::exchange clears the completion before calling it, so it runs only once.
    if (std::function<void(bool)> completion = std::exchange(session->pendingFrameCompletion, nullptr))
        completion(false);
}

QCoro::Task<void> VrelLinkEngine::finishIncomingOriginal(TransferPtr transfer, SessionPtr session)
{
    QPointer<VrelLinkEngine> self(this);
    std::shared_ptr<VrelLinkFileReceiver> receiver = transfer->receiver;
    std::optional<VrelLinkReceivedFile> file;
    QString failure;
    try {
        // receiver->finish verifies the written file on a worker and yields the saved file's
        // record.
        auto task = runOnWorker([receiver]() { return receiver->finish(); });
        file = co_await std::move(task);
    } catch (const std::exception& error) {
        failure = errorText(error, VrelLinkFileError::Kind::integrity);
    }
    if (!file) {
        // A failed verification discards the partial file and stops with notice, if the transfer
        // is still current.
        runOnWorker([receiver]() { receiver->discard(); });
        if (self && self->m_fileTransfer == transfer)
            self->stopFileTransfer(failure, true);
        co_return;
    }
    if (!self)
        co_return;
    // The file is listed before the confirmation, so a verified copy shows even if the session is
    // already gone.
    publishReceivedFile(*file);
    // Confirmation needs the same transfer and session. With no transfer at all, the status notes
    // the interruption; if another transfer has taken over, its status is left untouched.
    if (isCurrentOnSession(transfer, session.get())) {
        VrelLinkMessage verified = fileMessage("fileVerified", transfer->id);
        verified.bytes = file->bytes;
        verified.digest = file->sha256;
        verified.detail = text("verified");
        sendLinkMessage(verified, session);
        finishFileTransfer(transfer);
        m_fileTransferStatus =
            text("Received and verified from ") + transfer->peerName + text(". The camera original is retained.");
        m_status = *m_fileTransferStatus;
        publish();
    } else if (!m_fileTransfer) {
        m_fileTransferStatus = text("Verified original saved. Connection confirmation was interrupted.");
        publish();
    }
}

void VrelLinkEngine::publishReceivedFile(const VrelLinkReceivedFile& file)
{
    // Only files of the signed-in account are listed: the file, m_accountID and the account object
    // must all agree.
    if (!m_accountID || file.accountID != m_accountID || m_account.accountID() != m_accountID)
        return;
    // A file already listed by ID is not added twice; new files go first.
    for (const VrelLinkReceivedFile& known : std::as_const(m_receivedFiles)) {
        if (known.id == file.id)
            return;
    }
    m_receivedFiles.prepend(file);
    publish();
}

QCoro::Task<void> VrelLinkEngine::loadReceivedFiles(std::shared_ptr<VrelLinkFileStorage> storage)
{
    QPointer<VrelLinkEngine> self(this);
    auto task = runOnWorker([storage]() { return storage->receivedFiles(); });
    QList<VrelLinkReceivedFile> files = co_await std::move(task);
    // Results from a storage that has since been replaced are dropped.
    if (!self || self->m_fileStorage != storage)
        co_return;
    // Files received meanwhile are already listed; keep them first.
    for (const VrelLinkReceivedFile& file : std::as_const(files)) {
        // Stored files already listed, such as ones received while loading, are skipped; the rest
        // are appended after them.
        bool known = false;
        for (const VrelLinkReceivedFile& present : std::as_const(self->m_receivedFiles))
            known = known || present.id == file.id;
        if (!known)
            self->m_receivedFiles.append(file);
    }
    self->publish();
}

} // namespace kavro
