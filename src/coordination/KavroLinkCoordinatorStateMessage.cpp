// The promptState message: what a Control device tells its teleprompter about
// the state, and the acknowledged form the Watch's commands use.

#include "coordination/KavroLinkCoordinator.h"

#include "account/VrelV2Account.h"
#include "base/Clock.h"

#include <cmath>

namespace kavro {

void KavroLinkCoordinator::writePromptState(VrelV2PeerMessage& message, const TeleprompterState& state, bool recording)
{
    message.promptToken = state.restartToken;
    message.seekToken = state.seekToken;
    message.seekProgress = state.seekProgress;
    message.speed = state.speed;
    message.fontSize = state.fontSize;
    message.lineSpacing = state.lineSpacingScale;
    message.sideMargin = state.sideMargin;
    message.readingLine = state.readingLinePosition;
    message.mirror = state.mirror;
    message.playing = state.isPlaying;
    message.recording = recording;
    // The focus lines stay on this device: they are never part of the message.
}

KavroLinkCoordinator::StateMessage KavroLinkCoordinator::makeStateMessage(bool acknowledgement)
{
    const auto& session = m_account.session();
    if (!canStreamState() || !m_activeProjectID || !m_selectedPrompterID || !m_sentScript || !session
        || !session->isValid(m_clock.now()) || !m_accountID || session->accountID != *m_accountID)
        throw VrelV2PeerFailure::disconnected();

    const TeleprompterState state = m_prompter->state();
    const bool recording = m_recording;
    // Stored before anything else can fail or send: a teleprompter drops a
    // sequence it has seen, so no value is ever used twice.
    m_sequence += 1;

    VrelV2PeerMessage message;
    message.id = QUuid::createUuid();
    message.projectID = *m_activeProjectID;
    message.controllerID = session->deviceID;
    message.kind = VrelV2PeerMessage::Kind::promptState;
    message.sequence = m_sequence;
    message.promptAcknowledgement = acknowledgement;
    message.scriptTransferID = m_sentScript->transfer;
    message.scriptDigest = m_sentScript->digest;
    writePromptState(message, state, recording);

    m_lastSentPromptState = state;
    m_lastSentRecording = recording;
    m_lastPromptStateID = message.id;
    const double now = m_clock.uptime();
    if (std::isfinite(now))
        m_streamLastSend = now;
    return StateMessage{message, *m_selectedPrompterID};
}

QCoro::Task<void> KavroLinkCoordinator::sendAcknowledgedPrompterState()
{
    // This state supersedes a coalesced send still waiting for its slot.
    m_streamTimer.stop();
    const StateMessage built = makeStateMessage(true);
    QCoro::Task<VrelV2PeerMessage> request =
        sendRequest(built.message, built.peer, m_timing.acknowledgementTimeoutSeconds);
    co_await request;
}

} // namespace kavro
