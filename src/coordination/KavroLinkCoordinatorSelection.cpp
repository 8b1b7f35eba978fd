// The Control device's choice of teleprompter, what it may do with it, and
// the position feedback that flows back.

#include "coordination/KavroLinkCoordinator.h"

#include "account/VrelV2Account.h"
#include "base/Clock.h"
#include "platform/AccountKey.h"
#include "platform/SettingsStore.h"

namespace kavro {

// Linear search over prompterPeers(). An id not listed gives nullopt, which selectPrompter and
// canControl treat as unavailable.
std::optional<VrelLinkPeer> KavroLinkCoordinator::prompterPeer(const QString& peerID) const
{
    for (const VrelLinkPeer& peer : prompterPeers())
        if (peer.id == peerID)
            return peer;
    return std::nullopt;
}

// False when the session or remembered account is missing, expired at the clock's now, or belongs
// to another account.
bool KavroLinkCoordinator::hasValidSession() const
{
    const auto& session = m_account.session();
    return session && session->isValid(m_clock.now()) && m_accountID && session->accountID == *m_accountID;
}

// Stricter than prompterPeer. The preferred peer must be a prompter that is available, connected,
// account-verified and supports session control; otherwise the result is nullopt.
std::optional<QString> KavroLinkCoordinator::eligiblePreferredPrompter() const
{
    if (!m_preferredPrompterID)
        return std::nullopt;
    for (const VrelLinkPeer& peer : m_engine->peers()) {
        if (peer.id == *m_preferredPrompterID && peer.role == VrelLinkRole::prompter && peer.isAvailable
            && peer.isConnected && peer.isAccountVerified && peer.supportsSessionControl)
            return peer.id;
    }
    return std::nullopt;
}

// A nullopt peerID selects this computer's own teleprompter and is stored as "local" under a key
// derived from the account. The preference is stored only when an account is known.
void KavroLinkCoordinator::selectPrompter(const std::optional<QString>& peerID)
{
    if (peerID && !prompterPeer(*peerID)) {
        setError(QStringLiteral("Choose a connected, same-account teleprompter."));
        return;
    }
    m_preferredPrompterID = peerID;
    if (m_accountID)
        m_settings.setValue(QString::fromLatin1(kPreferredPrompterKeyPrefix) + accountKey(*m_accountID),
                            peerID.value_or(QStringLiteral("local")));
    // Cleared before the selection changes and the push runs, so the push sees canStreamState
    // false and publishes the script to the new choice.
    m_sentScript.reset();
    m_remotePromptReady = false;
    setSelectedPrompterID(peerID);
    publish();
    pushPrompterState(false);
}

void KavroLinkCoordinator::retargetPreferredPrompter()
{
    // The selection is left as it is for a non-control device, without a project, while recording,
    // or while the camera is busy.
    if (m_role != KavroDeviceRole::control || !m_activeProjectID || m_recording || (cameraIsBusy && cameraIsBusy()))
        return;
    const std::optional<QString> target = eligiblePreferredPrompter();
    // A nullopt target, meaning the preferred teleprompter is not eligible, switches the selection
    // to this computer.
    if (m_selectedPrompterID == target)
        return;
    // A preferred teleprompter that is away leaves this computer showing the
    // script until it connects again.
    m_sentScript.reset();
    m_remotePromptReady = false;
    setSelectedPrompterID(target);
    publish();
}

void KavroLinkCoordinator::selectedPrompterDidChange(const std::optional<QString>& previous)
{
    if (previous == m_selectedPrompterID)
        return;
    // Clearing the last-sent state means the first state for the new target is not suppressed as
    // unchanged.
    resetStreaming();
    m_sentScript.reset();
    m_remotePromptReady = false;
    pushPrompterState(false);
}

// If project A is recording, a request for B gives false. A busy camera with no reported project
// refuses every project.
bool KavroLinkCoordinator::canServeProject(const QUuid& projectID) const
{
    if (m_recording && m_activeProjectID != projectID)
        return false;
    if (cameraIsBusy && cameraIsBusy()) {
        const std::optional<QUuid> held = cameraActiveProjectID ? cameraActiveProjectID() : std::nullopt;
        if (held != projectID)
            return false;
    }
    return true;
}

bool KavroLinkCoordinator::canControl(const QUuid& projectID) const
{
    if (m_role != KavroDeviceRole::control || m_activeProjectID != projectID || !canServeProject(projectID)
        || !hasValidSession() || m_prompter->state().script.isEmpty())
        return false;
    // With this computer's own teleprompter, session and script suffice. A remote one must also
    // have acknowledged a state and still be listed.
    if (!m_selectedPrompterID)
        return true;
    return m_remotePromptReady && prompterPeer(*m_selectedPrompterID).has_value();
}

bool KavroLinkCoordinator::canSeek(const QUuid& projectID) const
{
    // Written as !(height > 1), which also rejects a NaN height.
    if (!canControl(projectID) || !(m_prompter->measuredHeight() > 1))
        return false;
    if (!m_selectedPrompterID)
        return true;
    const std::optional<VrelLinkPeer> peer = prompterPeer(*m_selectedPrompterID);
    return peer && peer->supportsPrompterSeek;
}

bool KavroLinkCoordinator::control(KavroPrompterAction action, const QUuid& projectID)
{
    if (!canControl(projectID)) {
        setError(QStringLiteral("Wait for this project's teleprompter to connect before controlling it."));
        return false;
    }
    // Guards against the coordinator being destroyed by anything the state changes and pushes
    // below set off.
    QPointer<KavroLinkCoordinator> self(this);
    switch (action.kind) {
    case KavroPrompterAction::Kind::pause: {
        TeleprompterState state = m_prompter->state();
        state.isPlaying = false;
        m_prompter->setState(state);
        // Pause, resume and restart are sent at once; a scroll only schedules a coalesced send.
        pushPrompterState(true);
        break;
    }
    case KavroPrompterAction::Kind::resume: {
        // Resuming clears any wait for a seek's progress.
        m_prompter->setAwaitingSeekProgress(std::nullopt);
        TeleprompterState state = m_prompter->state();
        state.isPlaying = true;
        m_prompter->setState(state);
        pushPrompterState(true);
        break;
    }
    case KavroPrompterAction::Kind::restart:
        m_prompter->restart();
        pushPrompterState(true);
        break;
    case KavroPrompterAction::Kind::scroll:
        if (canSeek(projectID) && m_prompter->scroll(action.points).accepted) {
            pushPrompterState(false);
            break;
        }
        // Without a reported position a scroll would move a playhead the
        // teleprompter does not share; stop it instead of drifting apart.
        {
            TeleprompterState state = m_prompter->state();
            state.isPlaying = false;
            m_prompter->setState(state);
        }
        setError(QStringLiteral("Wait for teleprompter position feedback. Remote scrolling requires the latest "
                                "Kavro Vrel on the helper device."));
        return false;
    }
    if (!self)
        return false;
    setError(std::nullopt);
    return true;
}

// A teleprompter sends its position to its owner, tagged with its restart and seek tokens. A
// controller showing the script itself applies the report directly. A controller with a remote
// selection ignores local reports, because its position arrives through handlePromptProgress.
void KavroLinkCoordinator::reportPlayhead(double progress, double height)
{
    if (m_role == KavroDeviceRole::teleprompter && m_promptOwner && m_promptProjectID) {
        VrelV2PeerMessage message;
        message.id = QUuid::createUuid();
        message.projectID = *m_promptProjectID;
        message.controllerID = *m_promptOwner;
        message.kind = VrelV2PeerMessage::Kind::promptProgress;
        message.promptToken = m_prompter->state().restartToken;
        message.seekToken = m_prompter->state().seekToken;
        message.progress = progress;
        message.height = height;
        // Send failures are dropped.
        try {
            // Reports follow ten times a second; a lost one is replaced soon.
            m_engine->sendSessionMessage(message, *m_promptOwner);
        } catch (...) {
        }
        return;
    }
    if (m_role == KavroDeviceRole::control && !m_selectedPrompterID)
        m_prompter->applyRemoteProgress(progress, height);
}

// Only reports from the selected teleprompter, for the active project, addressed to this session's
// device id and carrying token, progress and height are used.
void KavroLinkCoordinator::handlePromptProgress(const VrelV2PeerMessage& message, const QString& peerID)
{
    if (!m_selectedPrompterID || *m_selectedPrompterID != peerID || message.projectID != m_activeProjectID)
        return;
    const auto& session = m_account.session();
    if (!session || message.controllerID != session->deviceID)
        return;
    if (!message.promptToken || !message.progress || !message.height)
        return;
    const double height = *message.height;
    // Applied before the token checks, so even a stale report updates the measured height and
    // speed.
    if (std::isfinite(height) && height > 1) {
        m_prompter->setMeasuredHeight(height);
        m_prompter->syncSpeedToWordsPerMinute();
    }
    // Reports from before the last restart or seek describe a position the
    // teleprompter has already left.
    const TeleprompterState& state = m_prompter->state();
    if (*message.promptToken != state.restartToken)
        return;
    // A report without a seek token counts only while no seek happened here (token 0). If the
    // local token is 3, a report with 2 or none is dropped.
    if (message.seekToken ? *message.seekToken != state.seekToken : state.seekToken != 0)
        return;
    m_prompter->applyRemoteProgress(*message.progress, height);
    if (onRemotePlayhead)
        onRemotePlayhead(*message.promptToken, *message.progress, height);
}

} // namespace kavro
