/*
 * Ties the link engine to the account session, the device role, the teleprompter model and
 * outstanding peer requests. The constructor installs the engine's callbacks and follows the
 * account's changes. adoptSession() reacts only to a different session and defers setAccount(),
 * which resets per-account state and re-applies the role. A role change is saved and applied, or
 * reverted with an error while recording or the camera is busy. Requests wait in m_pending under
 * their message id until a reply, time-out, cancellation poll, disconnect or destruction ends
 * them. finish() removes the entry before resuming its waiter, so any later ending for the same id
 * finds nothing.
 */
#include "coordination/KavroLinkCoordinator.h"

#include "account/VrelV2Account.h"
#include "platform/AccountKey.h"
#include "platform/SettingsStore.h"
#include "protocol/VrelV2PeerFailure.h"

#include <QtCore/QMetaObject>

#include <cmath>

namespace kavro {

namespace {

// Control maps to the general vrel role, and so does any value the switch does not name.
VrelLinkRole linkRole(KavroDeviceRole role)
{
    switch (role) {
    case KavroDeviceRole::teleprompter:
        return VrelLinkRole::prompter;
    case KavroDeviceRole::camera:
        return VrelLinkRole::camera;
    case KavroDeviceRole::control:
        break;
    }
    return VrelLinkRole::vrel;
}

// Runs after the change that asked for it has completed.
template <typename Fn>
void later(QObject* context, Fn fn)
{
    // The call is posted to the context's event loop and dropped if the context is destroyed
    // first.
    QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

// Awaits the camera router's handler; its errors stay with the router.
QCoro::Task<void> runCameraHook(std::function<QCoro::Task<void>(VrelV2PeerMessage, QString)> hook,
                                VrelV2PeerMessage message, QString peerID)
{
    // Calling the hook inside the try catches a throw from starting the task as well as from
    // awaiting it.
    try {
        auto task = hook(std::move(message), std::move(peerID));
        co_await task;
    } catch (...) {
    }
}

// How often pending requests with a watched cancellation token are checked.
constexpr int kCancellationPollMs = 50;

} // namespace

KavroLinkCoordinator::KavroLinkCoordinator(VrelV2Account& account, SettingsStore& settings,
                                           std::unique_ptr<KavroLinkEngineFacade> engine, const Clock& clock,
                                           Timing timing, QObject* parent)
    : QObject(parent)
    , m_account(account)
    , m_settings(settings)
    , m_clock(clock)
    , m_timing(timing)
    , m_engine(std::move(engine))
    , m_prompter(std::make_unique<KavroPrompterModel>(settings))
{
    // A missing or unrecognised stored role falls back to control.
    m_role = deviceRoleFromRawValue(settings.string(QString::fromLatin1(kDeviceRoleKey)).value_or(QString()))
                 .value_or(KavroDeviceRole::control);

    m_streamTimer.setSingleShot(true);
    connect(&m_streamTimer, &QTimer::timeout, this, &KavroLinkCoordinator::sendScheduledPrompterState);
    m_cancellationPoll.setInterval(kCancellationPollMs);
    connect(&m_cancellationPoll, &QTimer::timeout, this, &KavroLinkCoordinator::pollCancellations);

    QPointer<KavroLinkCoordinator> self(this);
    // The callbacks capture a QPointer instead of this; the optional camera hooks are called only
    // when set.
    m_engine->onSessionMessage = [self](const VrelV2PeerMessage& message, const QString& peer) {
        if (self)
            self->handleSessionMessage(message, peer);
    };
    m_engine->onSessionPreview = [self](const QUuid& project, const QByteArray& data, const QString& peer) {
        if (self && self->onCameraPreview)
            self->onCameraPreview(project, data, peer);
    };
    m_engine->onSessionH264Preview = [self](const QUuid& project, const VrelV2H264PreviewFrame& frame,
                                            const QString& peer) {
        if (self && self->onCameraH264Preview)
            self->onCameraH264Preview(project, frame, peer);
    };
    m_engine->onSessionH264KeyframeNeeded = [self](const QUuid& project, const QString& peer) {
        if (self && self->onCameraH264KeyframeNeeded)
            self->onCameraH264KeyframeNeeded(project, peer);
    };
    m_engine->onSessionPeerDisconnected = [self](const QString& peer) {
        if (self)
            self->handlePeerDisconnected(peer);
    };
    m_engine->onSessionPeerConnected = [self](const QString& peer) {
        if (self)
            self->handlePeerConnected(peer);
    };
    m_engine->onSessionMessagesLost = [self](const QString& peer) {
        if (self)
            self->handlePeerMessagesLost(peer);
    };

    // Connections are kept so the destructor can cut them before it tears anything down.
    m_observations.append(connect(m_engine.get(), &KavroLinkEngineFacade::changed, this, &KavroLinkCoordinator::changed));
    m_observations.append(connect(m_prompter.get(), &KavroPrompterModel::changed, this, &KavroLinkCoordinator::changed));
    m_observations.append(connect(m_prompter.get(), &KavroPrompterModel::stateChanged, this, [this] {
        // The save and push are posted to the event loop instead of running inside the model's
        // signal.
        later(this, [this] {
            m_prompter->savePreferences();
            pushPrompterState(false);
        });
    }));
    m_observations.append(connect(m_prompter.get(), &KavroPrompterModel::wordsPerMinuteChanged, this, [this] {
        later(this, [this] {
            // The speed is recomputed from words per minute before the preferences are saved.
            m_prompter->syncSpeedToWordsPerMinute();
            m_prompter->savePreferences();
            pushPrompterState(false);
        });
    }));
    m_observations.append(connect(&m_account, &VrelV2Account::changed, this, &KavroLinkCoordinator::adoptSession));
    adoptSession();
}

KavroLinkCoordinator::~KavroLinkCoordinator()
{
    // Disconnecting first keeps the teardown below from reaching these handlers.
    for (const auto& connection : std::as_const(m_observations))
        disconnect(connection);
    m_engine->onSessionMessage = {};
    m_engine->onSessionPreview = {};
    m_engine->onSessionH264Preview = {};
    m_engine->onSessionH264KeyframeNeeded = {};
    m_engine->onSessionPeerDisconnected = {};
    m_engine->onSessionPeerConnected = {};
    m_engine->onSessionMessagesLost = {};
    // A publication in flight ends quietly instead of carrying on.
    cancelPublishing();
    // No caller may wait for a reply that can no longer come.
    auto pending = std::exchange(m_pending, {});
    for (auto it = pending.begin(); it != pending.end(); ++it)
        resume(it.value(), std::nullopt, std::make_exception_ptr(VrelV2PeerFailure::disconnected()));
}

void KavroLinkCoordinator::publish()
{
    emit changed();
}

// ---- session subscription -------------------------------------------------------------

void KavroLinkCoordinator::adoptSession()
{
    // The account client notifies on every change of its state; the session is
    // what this follows, so only a different session (or its end) counts.
    const auto& session = m_account.session();
    // Taken before the comparison, so the deferred lambda carries its own copy of the id.
    const std::optional<QString> accountID = session ? std::optional<QString>(session->accountID) : std::nullopt;
    const std::optional<QString> deviceID = session ? std::optional<QString>(session->deviceID) : std::nullopt;
    // m_seenSession is empty on the first call, so the first call always proceeds, even with no
    // session.
    if (m_seenSession && *m_seenSession == session)
        return;
    m_seenSession = session;
    // The engine learns the identity at once; the account switch itself waits for the event loop.
    m_engine->accountIdentityChanged(accountID, deviceID);
    resetWatchSession();
    QPointer<KavroLinkCoordinator> self(this);
    later(this, [self, accountID] {
        if (self)
            self->setAccount(accountID);
    });
}

// ---- role -----------------------------------------------------------------------------

void KavroLinkCoordinator::setRole(KavroDeviceRole role)
{
    const KavroDeviceRole previous = m_role;
    if (previous == role)
        return;
    m_role = role;
    // Published before the check, so if the change is reverted, observers see both the change and
    // the revert.
    publish();
    roleDidChange(previous);
}

void KavroLinkCoordinator::roleDidChange(KavroDeviceRole previous)
{
    // m_restoringRole keeps the revert's own setRole() from running this check again.
    if (m_restoringRole || previous == m_role)
        return;
    // cameraIsBusy is an optional hook; unset counts as not busy.
    const bool busy = m_recording || (cameraIsBusy && cameraIsBusy());
    if (!busy) {
        // The role is saved before it is applied.
        m_settings.setValue(QString::fromLatin1(kDeviceRoleKey), rawValue(m_role));
        applyRole();
        return;
    }
    // Example: while recording, camera to teleprompter sets and publishes teleprompter, then
    // setRole(camera) publishes camera again, and the error is set.
    m_restoringRole = true;
    setRole(previous);
    m_restoringRole = false;
    setError(QStringLiteral("Finish or recover recording before changing this device's role."));
}

void KavroLinkCoordinator::applyRole()
{
    // Everything tied to the old role ends first, including pending requests, which fail as
    // disconnected, before the engine gets its new role.
    resetWatchSession();
    resetStreaming();
    cancelPublishing();
    m_engine->stop();
    failPending(VrelV2PeerFailure::disconnected());
    m_sentScript.reset();
    m_promptOwner.reset();
    m_promptProjectID.reset();
    m_remotePromptReady = false;
    pauseTeleprompter();
    m_engine->setRole(linkRole(m_role));
    // Without a session the engine gets the role but does not prepare an account.
    if (m_account.session())
        m_engine->prepareAccount();
    publish();
}

void KavroLinkCoordinator::cancelPublishing()
{
    // The old token is cancelled and replaced, so later publications start with a token that is
    // not cancelled, under a fresh operation id.
    m_publishCancellation.cancel();
    m_publishCancellation = CancellationToken();
    m_publishOperationID = QUuid::createUuid();
    m_publishRunning = false;
    m_publishAgain = false;
}

void KavroLinkCoordinator::pauseTeleprompter()
{
    // Only a playing prompter is touched, so a paused one gets no setState call.
    if (!m_prompter->state().isPlaying)
        return;
    TeleprompterState state = m_prompter->state();
    state.isPlaying = false;
    m_prompter->setState(state);
}

// ---- account --------------------------------------------------------------------------

void KavroLinkCoordinator::setAccount(const std::optional<QString>& accountID)
{
    // Same account: the role is re-applied only when the engine is neither running nor preparing,
    // and the per-account state is kept.
    if (m_accountID && accountID && *m_accountID == *accountID) {
        if (!m_engine->isRunning() && !m_engine->preparingAccount())
            applyRole();
        return;
    }
    // No account before and none now: nothing to reset.
    if (!m_accountID && !accountID)
        return;

    cancelPublishing();
    m_engine->stop();
    failPending(VrelV2PeerFailure::disconnected());
    resetStreaming();
    m_accountID = accountID;
    m_activeProjectID.reset();
    setSelectedPrompterID(std::nullopt);
    m_preferredPrompterID.reset();
    if (accountID) {
        // The preferred prompter is stored per account and kept only if it parses as a non-null
        // UUID.
        const auto stored = m_settings.string(QString::fromLatin1(kPreferredPrompterKeyPrefix) + accountKey(*accountID));
        if (stored && !QUuid::fromString(*stored).isNull())
            m_preferredPrompterID = stored;
    }
    m_promptOwner.reset();
    m_promptProjectID.reset();
    // The received prompt sequence and script assembly start over for the new account.
    m_receivedSequence = 0;
    m_remotePromptReady = false;
    m_assembly.reset();
    m_assembledScript.reset();
    m_sentScript.reset();
    m_recording = false;
    m_prompter->loadPreferences(accountID);
    // Without an account the engine stays stopped after the reset.
    if (accountID)
        applyRole();
    publish();
}

void KavroLinkCoordinator::syncAccount()
{
    const bool busy = m_recording || (cameraIsBusy && cameraIsBusy());
    // busy is passed on; when the call returns true, the account is left as it is.
    if (m_account.expireSessionIfNeeded(busy))
        return;
    const auto& session = m_account.session();
    setAccount(session ? std::optional<QString>(session->accountID) : std::nullopt);
}

void KavroLinkCoordinator::stop()
{
    // Unlike applyRole(), the role, the prompt owner and the remote-ready flag are kept.
    resetWatchSession();
    resetStreaming();
    // The publication ends as cancelled, not as failed by the disconnect.
    cancelPublishing();
    m_engine->stop();
    failPending(VrelV2PeerFailure::disconnected());
    pauseTeleprompter();
    m_sentScript.reset();
    publish();
}

// ---- published setters ----------------------------------------------------------------

void KavroLinkCoordinator::setSelectedPrompterID(const std::optional<QString>& peerID)
{
    const std::optional<QString> previous = m_selectedPrompterID;
    m_selectedPrompterID = peerID;
    // Published only on a real change, but selectedPrompterDidChange runs on every call.
    if (previous != peerID)
        publish();
    selectedPrompterDidChange(previous);
}

void KavroLinkCoordinator::setError(const std::optional<QString>& error)
{
    if (m_error == error)
        return;
    m_error = error;
    publish();
}

void KavroLinkCoordinator::setRecording(bool recording)
{
    if (m_recording == recording)
        return;
    m_recording = recording;
    publish();
}

// ---- requests -------------------------------------------------------------------------

QCoro::Task<VrelV2PeerMessage> KavroLinkCoordinator::sendRequest(VrelV2PeerMessage message, QString peerID,
                                                                 double timeoutSeconds, CancellationToken cancellation)
{
    // A token that is already cancelled throws before anything is registered or sent.
    cancellation.throwIfCancelled();
    const auto& session = m_account.session();
    // Refused when there is no session, the session's account differs from the adopted one, the
    // message does not name this device as controller, or the time-out is outside (0, 3600]: 0,
    // NaN and 7200 all fail.
    if (!session || !m_accountID || session->accountID != *m_accountID || message.controllerID != session->deviceID
        || !std::isfinite(timeoutSeconds) || timeoutSeconds <= 0 || timeoutSeconds > 3600)
        throw VrelV2PeerFailure::unverifiedPeer();
    // Registration and sending happen before the first suspension; from then
    // on only the waiter is touched, so the coordinator may go away meanwhile.
    auto awaitable = Waiter::wait(request(message, peerID, timeoutSeconds, cancellation, true));
    co_return co_await awaitable;
}

std::shared_ptr<KavroLinkCoordinator::Waiter> KavroLinkCoordinator::request(const VrelV2PeerMessage& message,
                                                                           const QString& peerID,
                                                                           double timeoutSeconds,
                                                                           const CancellationToken& cancellation,
                                                                           bool watchCancellation)
{
    auto waiter = Waiter::make();
    // A duplicate id fails only the new waiter; the existing entry keeps waiting.
    if (m_pending.contains(message.id)) {
        waiter->fail(VrelV2PeerFailure::identity());
        return waiter;
    }
    const QUuid id = message.id;
    Pending entry{peerID, message.projectID, waiter, std::nullopt};
    if (watchCancellation)
        entry.cancellation = cancellation;
    m_pending.insert(id, entry);
    try {
        // Registered before sending, so a reply or failure that arrives during the send already
        // finds the entry.
        m_engine->sendSessionMessage(message, peerID);
    } catch (...) {
        const auto error = std::current_exception();
        // If the entry is still registered, finish() fails its waiter; otherwise the waiter is
        // failed directly.
        if (!finish(id, std::nullopt, error))
            waiter->fail(error);
        return waiter;
    }
    // No timer or poll is needed when the send already finished the request.
    if (!waiter->isDone()) {
        QPointer<KavroLinkCoordinator> self(this);
        // Rounded up: 2.0001 s becomes 2001 ms, and the 3600 s maximum is 3,600,000 ms, which fits
        // an int.
        const auto ms = static_cast<int>(std::ceil(timeoutSeconds * 1000.0));
        // A timer that fires after the reply finds no entry, and finish() returns false.
        QTimer::singleShot(ms, this, [self, id] {
            if (self)
                self->finish(id, std::nullopt, std::make_exception_ptr(VrelV2PeerFailure::timeout()));
        });
        // The poll runs only while some pending request has a watched token.
        if (watchCancellation && !m_cancellationPoll.isActive())
            m_cancellationPoll.start();
    }
    return waiter;
}

bool KavroLinkCoordinator::finish(const QUuid& id, std::optional<VrelV2PeerMessage> reply, std::exception_ptr error)
{
    auto it = m_pending.find(id);
    if (it == m_pending.end())
        return false;
    // Copied and erased before resuming, so the waiter's continuation cannot reach the entry.
    Pending entry = it.value();
    m_pending.erase(it);
    resume(std::move(entry), std::move(reply), std::move(error));
    return true;
}

void KavroLinkCoordinator::resume(Pending entry, std::optional<VrelV2PeerMessage> reply, std::exception_ptr error)
{
    Waiter& waiter = *entry.waiter;
    if (error)
        waiter.fail(std::move(error));
    else if (reply)
        waiter.resolve(std::move(*reply));
}

void KavroLinkCoordinator::pollCancellations()
{
    QList<QUuid> cancelled;
    bool watching = false;
    // Ids are collected first, because finishing while iterating would change m_pending under the
    // iterator.
    for (auto it = m_pending.cbegin(); it != m_pending.cend(); ++it) {
        if (!it.value().cancellation)
            continue;
        if (it.value().cancellation->isCancelled())
            cancelled.append(it.key());
        else
            watching = true;
    }
    // Stops once no pending token is uncancelled; the cancelled entries are finished just below.
    if (!watching)
        m_cancellationPoll.stop();
    QPointer<KavroLinkCoordinator> self(this);
    for (const QUuid& id : std::as_const(cancelled)) {
        // Resuming a waiter can destroy the coordinator, so the loop stops when self is gone.
        if (!self)
            return;
        self->finish(id, std::nullopt, std::make_exception_ptr(CancellationError()));
    }
}

void KavroLinkCoordinator::failPending(const VrelV2PeerFailure& failure)
{
    // Every entry fails with the same failure.
    auto taken = std::exchange(m_pending, {});
    for (auto it = taken.begin(); it != taken.end(); ++it)
        resume(it.value(), std::nullopt, std::make_exception_ptr(failure));
}

void KavroLinkCoordinator::failPeerRequests(const QString& peerID)
{
    QList<QUuid> ids;
    // The ids are collected before finishing for the same reason as in pollCancellations.
    for (auto it = m_pending.cbegin(); it != m_pending.cend(); ++it)
        if (it.value().peer == peerID)
            ids.append(it.key());
    QPointer<KavroLinkCoordinator> self(this);
    for (const QUuid& id : std::as_const(ids)) {
        if (!self)
            return;
        self->finish(id, std::nullopt, std::make_exception_ptr(VrelV2PeerFailure::disconnected()));
    }
}

void KavroLinkCoordinator::handleReply(const VrelV2PeerMessage& reply, const QString& peerID)
{
    // The caller has already checked that replyTo is set.
    const auto it = m_pending.constFind(*reply.replyTo);
    if (it == m_pending.cend())
        return;
    const auto& session = m_account.session();
    // The reply must come from the peer the request went to, carry the same project and name this
    // device as controller; otherwise it is ignored and the request keeps waiting.
    if (it.value().peer != peerID || reply.projectID != it.value().project || !session
        || reply.controllerID != session->deviceID)
        return;
    // Any other outcome rejects the request, using the reply's detail or a default text.
    if (reply.outcome == QStringLiteral("ok")) {
        finish(*reply.replyTo, reply, nullptr);
        return;
    }
    const QString detail = reply.detail.value_or(VrelV2PeerFailure::defaultRejectionText());
    finish(*reply.replyTo, std::nullopt, std::make_exception_ptr(VrelV2PeerFailure::rejected(detail)));
}

// ---- intake ---------------------------------------------------------------------------

void KavroLinkCoordinator::handleSessionMessage(const VrelV2PeerMessage& message, const QString& peerID)
{
    using Kind = VrelV2PeerMessage::Kind;
    // Nothing a peer sends may throw out of here into the event loop.
    try {
        if (!message.isValid())
            return;
        const auto& session = m_account.session();
        const std::optional<QString> sessionAccount =
            session ? std::optional<QString>(session->accountID) : std::nullopt;
        // Drops messages in the gap between adoptSession() and its deferred setAccount(), or while
        // no account is adopted.
        if (m_accountID != sessionAccount)
            return;
        switch (message.kind) {
        case Kind::promptProgress:
            handlePromptProgress(message, peerID);
            return;
        case Kind::response:
            // A response that matches no pending request is treated as a stream acknowledgement.
            if (!message.replyTo)
                return;
            if (m_pending.contains(*message.replyTo))
                handleReply(message, peerID);
            else
                handleStreamAcknowledgement(message, peerID);
            return;
        default:
            break;
        }
        // The remaining kinds are accepted only from the controller that the message names.
        if (message.controllerID != peerID)
            return;
        QPointer<KavroLinkCoordinator> self(this);
        switch (message.kind) {
        case Kind::claimPrompter:
        case Kind::promptChunk:
        case Kind::promptState:
            // Prompter messages are handled at once; watch and camera messages are posted to the
            // event loop.
            handlePrompterMessage(message, peerID);
            return;
        case Kind::watchContextRequest:
        case Kind::watchAction:
            later(this, [self, message, peerID] {
                if (self)
                    self->handleWatchMessage(message, peerID);
            });
            return;
        default:
            later(this, [self, message, peerID] {
                if (self && self->onCameraMessage)
                    runCameraHook(self->onCameraMessage, message, peerID);
            });
            return;
        }
    } catch (...) {
    }
}

void KavroLinkCoordinator::handlePeerDisconnected(const QString& peerID)
{
    // Both checks are made before failing requests, since that may run waiter code.
    const bool selected = m_selectedPrompterID == peerID;
    std::optional<KavroWatchCameraRoute> route;
    if (watchCameraRoute)
        route = watchCameraRoute();
    // The watch session is reset when the peer is the selected prompter or either end of the watch
    // camera route.
    if (selected || (route && (route->cameraID == peerID || route->controllerID == peerID)))
        resetWatchSession();

    QPointer<KavroLinkCoordinator> self(this);
    failPeerRequests(peerID);
    // Failing the requests resumes waiters, which may destroy the coordinator.
    if (!self)
        return;

    if (m_selectedPrompterID == peerID) {
        resetStreaming();
        m_sentScript.reset();
        m_remotePromptReady = false;
        pauseTeleprompter();
        // Set directly and published just below together with the other changes.
        m_error = QStringLiteral("Teleprompter disconnected. Select it again when it reconnects.");
    }
    if (m_promptOwner == peerID) {
        pauseTeleprompter();
        // The controller's recording flag is mirrored here and only its next
        // state clears it; with the controller gone that would hold the role
        // and the shell's tabs until it returns. It sends its flag again when
        // it reconnects.
        if (m_role == KavroDeviceRole::teleprompter)
            m_recording = false;
    }
    publish();
    if (onCameraPeerDisconnected)
        onCameraPeerDisconnected(peerID);
}

void KavroLinkCoordinator::handlePeerConnected(const QString& peerID)
{
    retargetPreferredPrompter();
    if (m_selectedPrompterID == peerID) {
        // Forgetting what was sent makes the next push start over with the reconnected prompter.
        m_sentScript.reset();
        m_remotePromptReady = false;
        publish();
        pushPrompterState(false);
    }
    if (onCameraPeerConnected)
        onCameraPeerConnected(peerID);
}

void KavroLinkCoordinator::handlePeerMessagesLost(const QString& peerID)
{
    // A request written on the ended session would otherwise wait for its
    // time-out; nothing is re-sent, since the peer may have acted on it.
    QPointer<KavroLinkCoordinator> self(this);
    failPeerRequests(peerID);
    if (!self)
        return;
    // A streamed state may have gone with it: the next push sends the state
    // in full again.
    if (m_selectedPrompterID == peerID) {
        m_lastSentPromptState.reset();
        pushPrompterState(false);
    }
}

QList<VrelLinkPeer> KavroLinkCoordinator::sessionPeers() const
{
    QList<VrelLinkPeer> result;
    // A session peer is connected, account-verified and supports session control.
    for (const VrelLinkPeer& peer : m_engine->peers())
        if (peer.isConnected && peer.isAccountVerified && peer.supportsSessionControl)
            result.append(peer);
    return result;
}

QList<VrelLinkPeer> KavroLinkCoordinator::cameraPeers() const
{
    QList<VrelLinkPeer> result;
    // A subset of sessionPeers() filtered by role, as prompterPeers() is below.
    for (const VrelLinkPeer& peer : sessionPeers())
        if (peer.role == VrelLinkRole::camera)
            result.append(peer);
    return result;
}

QList<VrelLinkPeer> KavroLinkCoordinator::prompterPeers() const
{
    QList<VrelLinkPeer> result;
    for (const VrelLinkPeer& peer : sessionPeers())
        if (peer.role == VrelLinkRole::prompter)
            result.append(peer);
    return result;
}

// ---- members the teleprompter, streaming and Watch features fill in ------------------

void KavroLinkCoordinator::resetWatchSession()
{
    m_watchScope.reset();
    // Fresh session and generation ids, with the scope and replay gate cleared.
    m_watchSessionID = QUuid::createUuid();
    m_watchGeneration = QUuid::createUuid();
    m_watchReplayGate = {};
}

} // namespace kavro
