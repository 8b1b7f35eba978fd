#pragma once

#include "account/VrelV2AccountRecords.h"
#include "base/CancellationToken.h"
#include "base/Waiter.h"
#include "coordination/KavroLinkEngineFacade.h"
#include "coordination/KavroPrompterAction.h"
#include "coordination/KavroPrompterModel.h"
#include "coordination/KavroWatchCameraRoute.h"
#include "coordination/KavroWatchReplayGate.h"
#include "model/KavroDeviceRole.h"
#include "model/KavroScriptTransfer.h"
#include "protocol/KavroWatchCommand.h"
#include "protocol/KavroWatchContext.h"
#include "protocol/TeleprompterState.h"
#include "protocol/VrelV2PeerFailure.h"
#include "protocol/VrelV2PeerMessage.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QTimer>
#include <QtCore/QUuid>
#include <qcoro/qcorotask.h>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace kavro {

class Clock;
class SettingsStore;
class VrelV2Account;

// The durations of the teleprompter traffic (tests shorten them).
struct KavroLinkCoordinatorTiming {
    // Ordinary state changes go out at most once per this many seconds.
    double stateSpacingSeconds = 1.0 / 30;
    // How long an acknowledged state waits for the teleprompter's answer.
    double acknowledgementTimeoutSeconds = 2;
    // How long each message of a script publication waits for its answer.
    double publishTimeoutSeconds = 12;
};

// The single object through which the application uses the nearby link. It
// owns the link engine and the teleprompter model, holds this device's role,
// follows the account client's signed-in account, turns every operation on
// another device into a request that ends exactly once, routes what peers
// send, and hands camera traffic to the camera router through its hooks.
// Main thread only.
class KavroLinkCoordinator final : public QObject {
    Q_OBJECT
    Q_PROPERTY(KavroDeviceRole role READ role WRITE setRole NOTIFY changed)
    Q_PROPERTY(bool recording READ recording WRITE setRecording NOTIFY changed)
    Q_PROPERTY(bool remotePromptReady READ remotePromptReady NOTIFY changed)
public:
    static constexpr auto kDeviceRoleKey = "KavroVrel.deviceRole";
    static constexpr auto kPreferredPrompterKeyPrefix = "KavroVrel.prompterDevice.";

    using Timing = KavroLinkCoordinatorTiming;

    // `engine` becomes the coordinator's own; `clock` gives the session's
    // validity and the uptime that spaces state messages.
    KavroLinkCoordinator(VrelV2Account& account, SettingsStore& settings,
                         std::unique_ptr<KavroLinkEngineFacade> engine, const Clock& clock, Timing timing = {},
                         QObject* parent = nullptr);
    ~KavroLinkCoordinator() override;

    KavroLinkEngineFacade& engine() { return *m_engine; }
    const KavroLinkEngineFacade& engine() const { return *m_engine; }
    KavroPrompterModel& prompter() { return *m_prompter; }

    // ---- published state --------------------------------------------------------
    KavroDeviceRole role() const { return m_role; }
    // A refused change (a take is recorded or the camera is busy) keeps the
    // old role and sets `error`.
    void setRole(KavroDeviceRole role);
    const std::optional<QString>& selectedPrompterID() const { return m_selectedPrompterID; }
    void setSelectedPrompterID(const std::optional<QString>& peerID);
    const std::optional<QString>& error() const { return m_error; }
    void setError(const std::optional<QString>& error);
    const std::optional<QString>& promptOwner() const { return m_promptOwner; }
    const std::optional<QUuid>& promptProjectID() const { return m_promptProjectID; }
    bool recording() const { return m_recording; }
    void setRecording(bool recording);
    bool remotePromptReady() const { return m_remotePromptReady; }

    const std::optional<QString>& accountID() const { return m_accountID; }
    const std::optional<QString>& preferredPrompterID() const { return m_preferredPrompterID; }
    const std::optional<QUuid>& activeProjectID() const { return m_activeProjectID; }
    QUuid watchSessionID() const { return m_watchSessionID; }
    QUuid watchGeneration() const { return m_watchGeneration; }
    qsizetype pendingCount() const { return m_pending.size(); }

    // ---- camera hooks (installed by the camera router) --------------------------
    // An absent hook drops deliveries; absent questions answer false / none.
    std::function<QCoro::Task<void>(VrelV2PeerMessage, QString)> onCameraMessage;
    std::function<void(const QUuid&, const QByteArray&, const QString&)> onCameraPreview;
    std::function<void(const QUuid&, const VrelV2H264PreviewFrame&, const QString&)> onCameraH264Preview;
    std::function<void(const QUuid&, const QString&)> onCameraH264KeyframeNeeded;
    std::function<void(const QString&)> onCameraPeerDisconnected;
    std::function<void(const QString&)> onCameraPeerConnected;
    std::function<void(qint64, double, double)> onRemotePlayhead;
    std::function<bool()> cameraIsBusy;
    std::function<std::optional<QUuid>()> cameraActiveProjectID;
    std::function<std::optional<KavroWatchCameraRoute>()> watchCameraRoute;

    // ---- account ----------------------------------------------------------------
    // Adopts the account client's current session unless it has just expired
    // (then the session change itself brings the account along).
    void syncAccount();
    void setAccount(const std::optional<QString>& accountID);
    // Stops all link work; account, role and selection stay.
    void stop();
    // Resets the session state (streaming, publishing, pending requests, the
    // prompt owner, playing) and restarts the engine for the current role
    // when signed in: the nearby panel's Refresh while nothing records.
    void applyRole();

    // ---- requests ---------------------------------------------------------------
    // Sends `message` (a fresh `id`, this device as `controllerID`) to `peerID`
    // and waits for its reply. Ends exactly once: the "ok" reply, or
    // VrelV2PeerFailure (unverifiedPeer, identity, rejected, timeout,
    // disconnected, or the engine's send failure), or CancellationError when
    // `cancellation` is cancelled. Never retried.
    QCoro::Task<VrelV2PeerMessage> sendRequest(VrelV2PeerMessage message, QString peerID, double timeoutSeconds,
                                               CancellationToken cancellation = {});

    // ---- remote teleprompter selection and control --------------------------------
    // Chooses the teleprompter that shows the script (none: this computer) and
    // remembers it for the account. A device that is not a connected,
    // same-account teleprompter is refused with `error`.
    void selectPrompter(const std::optional<QString>& peerID);
    // False while a take or a busy camera holds another project.
    bool canServeProject(const QUuid& projectID) const;
    bool canControl(const QUuid& projectID) const;
    // Scrolling also needs the teleprompter's reported height (and, remote,
    // its seek support).
    bool canSeek(const QUuid& projectID) const;
    // Applies a control-pad action; false (with `error`) when refused.
    bool control(KavroPrompterAction action, const QUuid& projectID);
    // The playhead of the teleprompter shown on this computer: sent to the
    // controller in the Teleprompter role, applied to the model when this
    // computer is the Control device's own teleprompter.
    void reportPlayhead(double progress, double height);

    // ---- script publishing --------------------------------------------------------
    // Makes `script` the active project's teleprompter script and brings the
    // selected teleprompter to show it; false (with `error`) when a take or a
    // busy camera holds another project or the script is empty or too long.
    bool preparePrompter(const QUuid& projectID, const QString& script);

    // ---- prompter state messages ------------------------------------------------
    struct StateMessage {
        VrelV2PeerMessage message;
        QString peer;
    };
    // Builds the next state message for the selected teleprompter and records
    // it as the last one sent; throws VrelV2PeerFailure (disconnected) and
    // changes nothing when it may not be sent now.
    StateMessage makeStateMessage(bool acknowledgement);
    // Sends the current state as a request the teleprompter must answer,
    // superseding a scheduled send.
    QCoro::Task<void> sendAcknowledgedPrompterState();
    // The selected teleprompter holds the active project's current script.
    bool canStreamState() const;
    // Sends one state message when something changed; throws the send's failure.
    void sendPrompterState();
    quint64 sequence() const { return m_sequence; }

    // ---- intake and peer events (the engine's callbacks) ------------------------
    void handleSessionMessage(const VrelV2PeerMessage& message, const QString& peerID);
    void handlePeerDisconnected(const QString& peerID);
    void handlePeerConnected(const QString& peerID);
    // What was sent to the peer may not have arrived although it stays
    // connected: its waiting requests fail at once.
    void handlePeerMessagesLost(const QString& peerID);

    // Connected, account-verified, session-capable peers, in the engine's order.
    QList<VrelLinkPeer> sessionPeers() const;
    QList<VrelLinkPeer> cameraPeers() const;
    QList<VrelLinkPeer> prompterPeers() const;

    // ---- Watch, relayed by the phone that is this session's camera -------------------
    static constexpr auto kWatchRefreshText = "Refresh the Watch's current project before trying again.";
    static constexpr auto kWatchFeedbackText = "Wait for teleprompter position feedback before scrolling.";
    static constexpr auto kWatchNotCameraText =
        "This iPhone is not the selected camera for the current teleprompter session.";
    // How long a handed-out context may be acted on.
    static constexpr double kWatchContextLifetime = 10;

    // What the current Watch session is bound to; any change renews it.
    struct WatchScope {
        QString accountID;
        QString deviceID;
        QUuid projectID;
        std::optional<QString> promptID;
        std::optional<KavroWatchCameraRoute> cameraRoute;
        QString scriptDigest;
        bool recording = false;
        friend bool operator==(const WatchScope&, const WatchScope&) = default;
    };
    // A context for `peerID` about `projectID`, expiring 10 s after `now`, or
    // none: without a usable session or a controllable project (the Watch
    // session is then renewed), or when the requester is not the connected,
    // verified, Watch-capable camera of the camera route (the session stays).
    std::optional<KavroWatchContext> watchContext(const QUuid& projectID, const QString& peerID, Date now);
    // Admits `command` through the replay gate and carries it out, one at a
    // time; gives the fresh context, or throws VrelV2PeerFailure.
    QCoro::Task<KavroWatchContext> performWatchCommand(KavroWatchCommand command, QString peerID);
    bool watchActionInFlight() const { return m_watchActionInFlight; }
    const std::optional<WatchScope>& watchScope() const { return m_watchScope; }

    // ---- teleprompter and Watch members built out by their own features -----------
    void handlePrompterMessage(const VrelV2PeerMessage& message, const QString& peerID);
    void pushPrompterState(bool immediately);
    void resetWatchSession();
    void resetStreaming();

signals:
    void changed();

private:
    friend class KavroLinkCoordinatorTestAccess;

    using Waiter = kavro::Waiter<VrelV2PeerMessage>;
    struct Pending {
        QString peer;
        QUuid project;
        std::shared_ptr<Waiter> waiter;
        std::optional<CancellationToken> cancellation;
    };
    struct SentScript {
        QString peer;
        QUuid project;
        QString script;
        QString digest;
        QUuid transfer;
    };
    struct AssembledScript {
        QUuid id;
        QString script;
        QString digest;
    };

    void roleDidChange(KavroDeviceRole previous);
    void adoptSession();
    void pauseTeleprompter();
    void failPending(const VrelV2PeerFailure& failure);
    void failPeerRequests(const QString& peerID);
    void handleReply(const VrelV2PeerMessage& reply, const QString& peerID);
    bool handleStreamAcknowledgement(const VrelV2PeerMessage& reply, const QString& peerID);
    void handlePromptProgress(const VrelV2PeerMessage& message, const QString& peerID);
    // The teleprompter side's steps; each throws VrelV2PeerFailure when refused.
    void receiveScriptChunk(const VrelV2PeerMessage& message, const QString& peerID);
    void applyPromptState(const VrelV2PeerMessage& message);
    void handleWatchMessage(const VrelV2PeerMessage& message, const QString& peerID);
    void retargetPreferredPrompter();
    void selectedPrompterDidChange(const std::optional<QString>& previous);
    std::optional<QString> eligiblePreferredPrompter() const;
    std::optional<VrelLinkPeer> prompterPeer(const QString& peerID) const;
    bool hasValidSession() const;
    bool stateChangedSinceLastSend() const;
    void sendScheduledPrompterState();
    void startPublishing();
    QCoro::Task<void> runPublishTask(QUuid operationID);
    // One publication pass: claim, chunks, state. Throws VrelV2PeerFailure or
    // CancellationError.
    QCoro::Task<void> publishScript(CancellationToken cancellation);
    void cancelPublishing();
    void pollCancellations();
    void publish();
    // Removes the entry and resumes its caller; false when it was gone.
    bool finish(const QUuid& id, std::optional<VrelV2PeerMessage> reply, std::exception_ptr error);
    static void resume(Pending entry, std::optional<VrelV2PeerMessage> reply, std::exception_ptr error);
    // The teleprompter's state as a promptState message carries it.
    static void writePromptState(VrelV2PeerMessage& message, const TeleprompterState& state, bool recording);
    std::shared_ptr<Waiter> request(const VrelV2PeerMessage& message, const QString& peerID, double timeoutSeconds,
                                    const CancellationToken& cancellation, bool watchCancellation);

    VrelV2Account& m_account;
    SettingsStore& m_settings;
    const Clock& m_clock;
    const Timing m_timing;
    std::unique_ptr<KavroLinkEngineFacade> m_engine;
    std::unique_ptr<KavroPrompterModel> m_prompter;
    KavroDeviceRole m_role = KavroDeviceRole::control;
    std::optional<QString> m_selectedPrompterID;
    std::optional<QString> m_error;
    std::optional<QString> m_promptOwner;
    std::optional<QUuid> m_promptProjectID;
    bool m_recording = false;
    bool m_remotePromptReady = false;
    bool m_restoringRole = false;
    QList<QMetaObject::Connection> m_observations;
    std::optional<QString> m_accountID;
    std::optional<QString> m_preferredPrompterID;
    std::optional<QUuid> m_activeProjectID;
    QHash<QUuid, Pending> m_pending;
    std::optional<KavroScriptTransfer::Assembly> m_assembly;
    std::optional<AssembledScript> m_assembledScript;
    quint64 m_receivedSequence = 0;
    quint64 m_sequence = 0;
    std::optional<SentScript> m_sentScript;
    bool m_publishRunning = false;
    QUuid m_publishOperationID = QUuid::createUuid();
    CancellationToken m_publishCancellation;
    bool m_publishAgain = false;
    // The one scheduled, coalesced state send.
    QTimer m_streamTimer;
    std::optional<double> m_streamLastSend;
    std::optional<TeleprompterState> m_lastSentPromptState;
    std::optional<bool> m_lastSentRecording;
    std::optional<QUuid> m_lastPromptStateID;
    std::optional<std::pair<QString, QString>> m_watchScriptDigest;
    std::optional<WatchScope> m_watchScope;
    QUuid m_watchSessionID = QUuid::createUuid();
    QUuid m_watchGeneration = QUuid::createUuid();
    KavroWatchReplayGate m_watchReplayGate;
    bool m_watchActionInFlight = false;
    QTimer m_cancellationPoll;
    // The last session the subscription acted on (outer absent: none yet).
    std::optional<std::optional<VrelV2AccountSession>> m_seenSession;
};

} // namespace kavro
