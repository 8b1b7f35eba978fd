// This device as a remote teleprompter: a controller claims it, sends the
// script in chunks and then streams its state; each message is answered.

#include "coordination/KavroLinkCoordinator.h"

#include "model/KavroScriptTransfer.h"

#include <algorithm>

namespace kavro {

namespace {

// Echoes project, controller and the request's id. The outcome is "rejected" with the refusal as
// detail, or "ok" when there is none.
VrelV2PeerMessage acknowledgement(const VrelV2PeerMessage& request, const std::optional<QString>& refusal)
{
    VrelV2PeerMessage reply;
    reply.id = QUuid::createUuid();
    reply.projectID = request.projectID;
    reply.controllerID = request.controllerID;
    reply.kind = VrelV2PeerMessage::Kind::response;
    reply.replyTo = request.id;
    reply.outcome = refusal ? QStringLiteral("rejected") : QStringLiteral("ok");
    reply.detail = refusal;
    return reply;
}

} // namespace

// Only VrelV2PeerFailure turns into a refusal. Any other exception leaves this function with no
// reply sent.
void KavroLinkCoordinator::handlePrompterMessage(const VrelV2PeerMessage& message, const QString& peerID)
{
    using Kind = VrelV2PeerMessage::Kind;
    std::optional<QString> refusal;
    try {
        if (m_role != KavroDeviceRole::teleprompter)
            throw VrelV2PeerFailure::rejected(QStringLiteral("Select Teleprompter as this device's role."));
        // Resetting the sequence to 0 lets the new controller's states be accepted, whatever
        // sequence it starts from.
        if (message.kind == Kind::claimPrompter) {
            // Any controller of the account may take the teleprompter over;
            // whatever the previous one was sending is dropped.
            m_promptOwner = peerID;
            m_promptProjectID = message.projectID;
            m_receivedSequence = 0;
            m_assembly.reset();
            m_assembledScript.reset();
            pauseTeleprompter();
            publish();
        } else {
            // Chunks and states are taken only from the peer and project of the last claim.
            if (m_promptOwner != peerID || m_promptProjectID != message.projectID)
                throw VrelV2PeerFailure::rejected(QStringLiteral("Select this teleprompter again to take control."));
            if (message.kind == Kind::promptChunk)
                receiveScriptChunk(message, peerID);
            else
                applyPromptState(message);
        }
    } catch (const VrelV2PeerFailure& failure) {
        refusal = failure.message();
    }
    // A streamed state is answered only when it is refused.
    if (!refusal && message.promptAcknowledgement == false)
        return;
    // Only a message whose promptAcknowledgement is explicitly false, without refusal, goes
    // unanswered. An absent value is not equal to false, so it gets a reply.
    try {
        // A send failure is reported as the error; other exception types propagate.
        m_engine->sendSessionMessage(acknowledgement(message, refusal), peerID);
    } catch (const Error& e) {
        setError(e.message());
    } catch (const std::exception& e) {
        setError(QString::fromUtf8(e.what()));
    }
}

void KavroLinkCoordinator::receiveScriptChunk(const VrelV2PeerMessage& message, const QString& peerID)
{
    // Begin runs before anything is assigned, so if it throws, the refusal leaves the existing
    // assembly untouched.
    if (message.scriptChunkIndex == 0) {
        // A first chunk starts the transfer again; a refused one leaves the
        // previous transfer and script as they were.
        KavroScriptTransfer::Assembly fresh = KavroScriptTransfer::Assembly::begin(message, peerID, m_clock);
        m_assembly = std::move(fresh);
        m_assembledScript.reset();
    }
    // A later chunk with no transfer in progress is refused.
    if (!m_assembly)
        throw VrelV2PeerFailure::identity();
    // The append works on a copy that is stored back only if it succeeds, so a refused chunk
    // leaves the assembly as it was.
    KavroScriptTransfer::Assembly next = *m_assembly;
    next.append(message, peerID, m_clock);
    m_assembly = std::move(next);
    // An incomplete transfer is answered "ok" and waits for more chunks.
    if (!m_assembly->isComplete())
        return;
    const QString script = m_assembly->finish(m_clock);
    // Kept with its transfer id and digest, which applyPromptState requires a state to match.
    m_assembledScript = AssembledScript{m_assembly->transferID, script, m_assembly->digest};
    m_assembly.reset();
}

void KavroLinkCoordinator::applyPromptState(const VrelV2PeerMessage& message)
{
    // With 5 as the last accepted sequence, a state with 5 is refused and one with 6 is taken. A
    // state without a sequence is always refused.
    if (!message.sequence || m_receivedSequence >= *message.sequence)
        throw VrelV2PeerFailure::rejected(QStringLiteral("Stale teleprompter state rejected."));
    QString script;
    if (message.script) {
        if (!KavroScriptTransfer::isValidScript(*message.script))
            throw VrelV2PeerFailure::identity();
        script = *message.script;
    } else {
        // Without an inline script, the state must name the completed transfer and its digest.
        if (!m_assembledScript || message.scriptTransferID != m_assembledScript->id || !message.scriptDigest
            || *message.scriptDigest != m_assembledScript->digest)
            throw VrelV2PeerFailure::identity();
        script = m_assembledScript->script;
    }
    // Recorded only after the script checks pass, so a refused state does not use up a sequence.
    m_receivedSequence = *message.sequence;

    // Starts from the current state, so absent fields keep their values. Ranges are clamped: a
    // reading line of 0.95 becomes 0.9.
    TeleprompterState state = m_prompter->state();
    state.script = script;
    if (message.promptToken)
        state.restartToken = *message.promptToken;
    if (message.fontSize)
        state.fontSize = *message.fontSize;
    if (message.speed)
        state.speed = *message.speed;
    if (message.lineSpacing)
        state.lineSpacingScale = std::clamp(*message.lineSpacing, 0.0, 1.5);
    if (message.sideMargin)
        state.sideMargin = std::clamp(*message.sideMargin, 0.0, 240.0);
    if (message.readingLine)
        state.readingLinePosition = std::clamp(*message.readingLine, 0.05, 0.9);
    if (message.mirror)
        state.mirror = *message.mirror;
    // An absent playing flag stops playback, and an absent recording flag below sets recording to
    // false.
    state.isPlaying = message.playing == true;
    // A seek is applied only when both its token and its progress are present.
    if (message.seekToken && message.seekProgress) {
        state.seekToken = *message.seekToken;
        state.seekProgress = *message.seekProgress;
    }
    // One assignment, so the screen and the stored preferences see one change.
    m_prompter->setState(state);
    setRecording(message.recording == true);
}

} // namespace kavro
