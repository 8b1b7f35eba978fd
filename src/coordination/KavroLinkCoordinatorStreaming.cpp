// Streaming the teleprompter state to a remote teleprompter: urgent changes
// at once, the others coalesced to one message per spacing interval, and the
// teleprompter's refusal of a state.

#include "coordination/KavroLinkCoordinator.h"

#include "account/VrelV2Account.h"
#include "base/Clock.h"
#include "base/Error.h"

#include <algorithm>
#include <cmath>

namespace kavro {

namespace {

// The user-facing sentence of whatever a send threw.
QString sentenceOf(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return VrelV2PeerFailure::disconnected().message();
}

} // namespace

bool KavroLinkCoordinator::canStreamState() const
{
    return m_remotePromptReady && m_sentScript && m_role == KavroDeviceRole::control && m_selectedPrompterID
        && *m_selectedPrompterID == m_sentScript->peer && m_activeProjectID == m_sentScript->project
        && m_sentScript->script == m_prompter->state().script;
}

bool KavroLinkCoordinator::stateChangedSinceLastSend() const
{
    return !(m_lastSentPromptState && *m_lastSentPromptState == m_prompter->state() && m_lastSentRecording
             && *m_lastSentRecording == m_recording);
}

void KavroLinkCoordinator::pushPrompterState(bool immediately)
{
    // This computer's own teleprompter needs no messages.
    if (m_role != KavroDeviceRole::control || !m_activeProjectID || !m_selectedPrompterID)
        return;
    if (!canStreamState()) {
        // The teleprompter does not hold this script yet: publish it first.
        startPublishing();
        return;
    }
    if (!stateChangedSinceLastSend())
        return;
    if (immediately) {
        m_streamTimer.stop();
        sendScheduledPrompterState();
        return;
    }
    // The scheduled send reads the state when it fires, so it carries the
    // latest change.
    if (m_streamTimer.isActive())
        return;
    double delay = 0;
    const double now = m_clock.uptime();
    if (m_streamLastSend && std::isfinite(now)) {
        delay = *m_streamLastSend + m_timing.stateSpacingSeconds - now;
        delay = std::isnan(delay) ? 0 : std::clamp(delay, 0.0, m_timing.stateSpacingSeconds);
    }
    // Rounded up, so messages are never closer than the spacing.
    m_streamTimer.start(static_cast<int>(std::ceil(delay * 1000.0)));
}

void KavroLinkCoordinator::sendScheduledPrompterState()
{
    try {
        sendPrompterState();
    } catch (...) {
        setError(sentenceOf(std::current_exception()));
        return;
    }
    setError(std::nullopt);
}

void KavroLinkCoordinator::sendPrompterState()
{
    if (!canStreamState() || !stateChangedSinceLastSend())
        return;
    const StateMessage built = makeStateMessage(false);
    try {
        m_engine->sendSessionMessage(built.message, built.peer);
    } catch (...) {
        // The next push counts as a change and sends again.
        m_lastSentPromptState.reset();
        throw;
    }
}

void KavroLinkCoordinator::resetStreaming()
{
    m_streamTimer.stop();
    m_streamLastSend.reset();
    m_lastSentPromptState.reset();
    m_lastSentRecording.reset();
    m_lastPromptStateID.reset();
}

bool KavroLinkCoordinator::handleStreamAcknowledgement(const VrelV2PeerMessage& reply, const QString& peerID)
{
    const auto& session = m_account.session();
    if (!m_lastPromptStateID || reply.replyTo != m_lastPromptStateID || m_selectedPrompterID != peerID
        || reply.projectID != m_activeProjectID || !session || reply.controllerID != session->deviceID)
        return false;
    if (reply.outcome == QStringLiteral("ok"))
        return true;
    // The teleprompter no longer holds what this device believes it sent:
    // publish the script to it again.
    resetStreaming();
    m_sentScript.reset();
    m_remotePromptReady = false;
    m_error = reply.detail.value_or(QStringLiteral("Reconnect this teleprompter before controlling it."));
    publish();
    pushPrompterState(false);
    return true;
}

void KavroLinkCoordinator::startPublishing()
{
    m_publishAgain = true;
    if (m_publishRunning)
        return;
    m_publishOperationID = QUuid::createUuid();
    m_publishRunning = true;
    runPublishTask(m_publishOperationID);
}

} // namespace kavro
