#include "coordination/KavroLinkCoordinator.h"

#include "account/VrelV2Account.h"
#include "base/Clock.h"
#include "base/Crypto.h"
#include "base/Error.h"

#include <exception>

namespace kavro {

namespace {

using Kind = VrelV2PeerMessage::Kind;

// Answers a Watch message: the context on success, else a refusal carrying
// the failure's sentence. A reply that cannot be sent is followed by the
// refusal; when that cannot be sent either, the coordinator reports it.
void replyToWatch(KavroLinkCoordinator& coordinator, const VrelV2PeerMessage& message, const QString& peerID,
                  const std::optional<KavroWatchContext>& context, const QString& failureText)
{
    QString detail = failureText;
    if (context) {
        VrelV2PeerMessage reply = VrelV2PeerMessage::make(message.projectID, peerID, Kind::response);
        reply.replyTo = message.id;
        reply.outcome = QStringLiteral("ok");
        reply.watchContext = *context;
        try {
            coordinator.engine().sendSessionMessage(reply, peerID);
            return;
        } catch (const Error& error) {
            detail = error.message();
        } catch (const std::exception&) {
            detail = VrelV2PeerFailure::disconnected().message();
        }
    }
    VrelV2PeerMessage reply = VrelV2PeerMessage::make(message.projectID, message.controllerID, Kind::response);
    reply.replyTo = message.id;
    reply.outcome = QStringLiteral("rejected");
    reply.detail = VrelV2PeerMessage::replyDetail(detail);
    try {
        coordinator.engine().sendSessionMessage(reply, peerID);
    } catch (const Error& error) {
        coordinator.setError(error.message());
    } catch (const std::exception&) {
        coordinator.setError(VrelV2PeerFailure::disconnected().message());
    }
}

// One Watch action in a task of its own: it may wait for a remote
// teleprompter's acknowledgement, while context requests are still answered.
QCoro::Task<void> answerWatchAction(QPointer<KavroLinkCoordinator> self, VrelV2PeerMessage message, QString peerID)
{
    std::optional<KavroWatchContext> context;
    QString failure;
    try {
        auto task = self->performWatchCommand(*message.watchCommand, peerID);
        context = co_await task;
    } catch (const Error& error) {
        failure = error.message();
    } catch (const std::exception&) {
        failure = VrelV2PeerFailure::disconnected().message();
    }
    if (!self)
        co_return;
    replyToWatch(*self, message, peerID, context, failure);
}

// Clears the in-flight mark on every way out of a command, unless the
// coordinator itself is gone.
struct WatchActionMark {
    QPointer<KavroLinkCoordinator> coordinator;
    bool& inFlight;
    ~WatchActionMark()
    {
        if (coordinator)
            inFlight = false;
    }
};

} // namespace

std::optional<KavroWatchContext> KavroLinkCoordinator::watchContext(const QUuid& projectID, const QString& peerID,
                                                                   Date now)
{
    const auto& session = m_account.session();
    if (!session || !session->isValid(now) || !m_accountID || session->accountID != *m_accountID
        || m_account.isDeletingAccount() || !canControl(projectID)) {
        resetWatchSession();
        return std::nullopt;
    }

    std::optional<KavroWatchCameraRoute> route;
    if (watchCameraRoute)
        route = watchCameraRoute();
    // The requester must be the phone recording this project's take for this
    // computer; anyone else learns nothing and changes nothing.
    std::optional<VrelLinkPeer> camera;
    for (const VrelLinkPeer& peer : cameraPeers()) {
        if (peer.id == peerID && peer.supportsWatchControl) {
            camera = peer;
            break;
        }
    }
    if (!camera || !camera->isConnected || !camera->isAccountVerified || !route
        || route->accountID != session->accountID || route->projectID != projectID
        || route->controllerID != session->deviceID || route->cameraID != peerID)
        return std::nullopt;

    // Context requests come often; the script is hashed only when it changed.
    const QString& script = m_prompter->state().script;
    if (!m_watchScriptDigest || m_watchScriptDigest->first != script)
        m_watchScriptDigest = std::pair(script, sha256HexText(script.toUtf8()));

    WatchScope scope{session->accountID, session->deviceID, projectID, m_selectedPrompterID, route,
                     m_watchScriptDigest->second, m_recording};
    if (!m_watchScope || *m_watchScope != scope) {
        resetWatchSession();
        m_watchScope = std::move(scope);
    }

    KavroWatchContext context;
    context.sessionID = m_watchSessionID;
    context.projectID = projectID;
    context.generation = m_watchGeneration;
    context.isPlaying = m_prompter->state().isPlaying;
    context.progress = m_prompter->playheadProgress();
    context.canSeek = canSeek(projectID);
    context.expiresAt = now + kWatchContextLifetime;
    context.deviceLabel = m_selectedPrompterID ? QStringLiteral("Remote teleprompter") : QStringLiteral("This device");
    return context;
}

QCoro::Task<KavroWatchContext> KavroLinkCoordinator::performWatchCommand(KavroWatchCommand command, QString peerID)
{
    const QString refresh = QString::fromUtf8(kWatchRefreshText);
    if (m_watchActionInFlight)
        throw VrelV2PeerFailure::rejected(refresh);
    const std::optional<KavroWatchContext> context = watchContext(command.projectID, peerID, m_clock.now());
    if (!context || !m_watchReplayGate.accept(command, *context, m_clock.now()))
        throw VrelV2PeerFailure::rejected(refresh);

    QPointer<KavroLinkCoordinator> self(this);
    m_watchActionInFlight = true;
    WatchActionMark mark{self, m_watchActionInFlight};
    setError(std::nullopt);
    const QUuid generation = m_watchGeneration;

    TeleprompterState state = m_prompter->state();
    switch (command.action) {
    case KavroWatchAction::pause:
        state.isPlaying = false;
        m_prompter->setState(state);
        break;
    case KavroWatchAction::resume:
        m_prompter->setAwaitingSeekProgress(std::nullopt);
        state.isPlaying = true;
        m_prompter->setState(state);
        break;
    case KavroWatchAction::restart:
        m_prompter->restart();
        break;
    case KavroWatchAction::seek:
        if (!canSeek(command.projectID) || !command.seekProgress || !m_prompter->seek(*command.seekProgress))
            throw VrelV2PeerFailure::rejected(QString::fromUtf8(kWatchFeedbackText));
        break;
    }

    if (m_selectedPrompterID) {
        // The change travels in this acknowledged state; the push the model's
        // change schedules then finds nothing new to send.
        auto acknowledged = sendAcknowledgedPrompterState();
        co_await acknowledged;
        if (!self)
            throw VrelV2PeerFailure::disconnected();
    }

    // Anything that happened while the acknowledgement was awaited (a renewed
    // session, a lost teleprompter, a reported failure) makes the outcome
    // uncertain.
    if (m_watchGeneration != generation)
        throw VrelV2PeerFailure::disconnected();
    std::optional<KavroWatchContext> fresh = watchContext(command.projectID, peerID, m_clock.now());
    if (!fresh || fresh->generation != generation || (m_selectedPrompterID && !m_remotePromptReady) || m_error)
        throw VrelV2PeerFailure::disconnected();
    co_return *fresh;
}

void KavroLinkCoordinator::handleWatchMessage(const VrelV2PeerMessage& message, const QString& peerID)
{
    const std::optional<KavroWatchContext> context = watchContext(message.projectID, peerID, m_clock.now());
    if (!context) {
        replyToWatch(*this, message, peerID, std::nullopt, QString::fromUtf8(kWatchNotCameraText));
        return;
    }
    if (message.kind == Kind::watchAction) {
        if (message.watchCommand)
            answerWatchAction(QPointer<KavroLinkCoordinator>(this), message, peerID);
        else
            replyToWatch(*this, message, peerID, std::nullopt, QString::fromUtf8(kWatchRefreshText));
        return;
    }
    replyToWatch(*this, message, peerID, context, {});
}

} // namespace kavro
