/*
 * Stands in for the four collaborators of the camera router in tests. Each fake exposes public
 * fields that the test fills before a call and reads afterwards. Each fake records what it was
 * sent, and where the interface answers, it answers from those fields. The camera service, wired
 * link and link engine each take an optional string list as a journal. Each appends a prefixed
 * name ("service.", "wire.", "link.") for some calls, so one journal shared by several fakes shows
 * their order. The link fakes copy the refusals of the real links, and the camera service can hold
 * its awaited steps on a gate and fail them by name.
 */
#pragma once

// Fakes of the camera router's collaborators (router/KavroCameraRouterServices.h)
// for tests of the router and of the screens that show it. Each records what
// it was asked; the test sets what it answers. A shared journal, when given,
// names the calls in the order they happened.

#include "base/Error.h"
#include "model/KavroCameraError.h"
#include "base/Waiter.h"
#include "protocol/VrelLinkMessage.h"
#include "protocol/VrelV2PeerFailure.h"
#include "router/KavroCameraRouterServices.h"

#include <QtCore/QHash>
#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QStringList>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

namespace kavro::testing {

// The H.264 transport completions a fake tap received, from any thread.
class TransportCompletions {
public:
    // Called from the completion functions, possibly on other threads, so every access takes the
    // mutex.
    void add(quint64 sequence, bool delivered)
    {
        const std::lock_guard lock(m_mutex);
        m_calls.append({sequence, delivered});
    }
    QList<std::pair<quint64, bool>> calls() const
    {
        // Returns a copy made under the lock, so the caller can iterate without holding it.
        const std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    mutable std::mutex m_mutex;
    QList<std::pair<quint64, bool>> m_calls;
};

class FakeRouterCameraService final : public KavroRouterCameraService {
public:
    explicit FakeRouterCameraService(QStringList* journal = nullptr)
        : m_journal(journal)
    {
    }

    bool busy = false;
    std::optional<QUuid> pendingProject;
    std::optional<QUuid> pendingCapture;
    std::optional<QUuid> preparingProject;
    int reloads = 0;
    int refreshes = 0;
    QList<QUuid> released;
    // Thrown by releaseSavedCapture when set.
    std::optional<Error> releaseFailure;
    std::function<void(const QByteArray&)> onPreview;
    std::function<void(const VrelV2H264PreviewFrame&)> onH264Preview;
    std::function<void(const KavroCameraPreviewInfo&)> onPreviewInfo;
    // Shared with the completion functions handed out, which may outlive the fake.
    std::shared_ptr<TransportCompletions> tap = std::make_shared<TransportCompletions>();
    QList<std::pair<quint64, bool>> completions() const { return tap->calls(); }

    // The state replies report.
    std::optional<VrelV2CameraCapabilities> cameraCapabilities;
    std::optional<VrelV2CaptureControls> controls;
    QList<KavroSonySettingSnapshot> sony;
    QString label = QStringLiteral("This device");
    bool sonySource = false;
    KavroRecordingOrientation currentOrientation = KavroRecordingOrientation::portrait;
    std::optional<KavroCameraPreviewInfo> preview;
    QString statusText;
    bool captureStopped = false;
    std::optional<QString> sonyObject;

    bool isBusy() const override { return busy; }
    std::optional<QUuid> pendingProjectID() const override { return pendingProject; }
    std::optional<QUuid> pendingCaptureID() const override { return pendingCapture; }
    // Reports the same value as pendingCaptureID; both are set by startRecording and cleared by
    // releaseSavedCapture.
    std::optional<QUuid> savedCaptureID() const override { return pendingCapture; }
    std::optional<QUuid> preparingProjectID() const override { return preparingProject; }
    void reloadState() override
    {
        ++reloads;
        note(QStringLiteral("service.reloadState"));
    }
    QCoro::Task<void> refresh() override
    {
        ++refreshes;
        note(QStringLiteral("service.refresh"));
        co_return;
    }
    void releaseSavedCapture(const QUuid& projectID) override
    {
        // The throw comes before any change, so a failed release leaves both pending IDs set and
        // records nothing. This call is not journaled.
        if (releaseFailure)
            throw *releaseFailure;
        released.append(projectID);
        pendingProject.reset();
        pendingCapture.reset();
    }
    void setOnPreview(std::function<void(const QByteArray&)> hook) override { onPreview = std::move(hook); }
    void setOnH264Preview(std::function<void(const VrelV2H264PreviewFrame&)> hook) override
    {
        onH264Preview = std::move(hook);
    }
    void setOnPreviewInfo(std::function<void(const KavroCameraPreviewInfo&)> hook) override
    {
        onPreviewInfo = std::move(hook);
    }
    // The camera side's operations. Each call is journaled ("service.<name>");
    // `failures` makes the named operation throw; `gate`, when set, keeps
    // the awaited operations waiting until the test opens it.
    QMap<QString, std::shared_ptr<Error>> failures;
    std::function<QCoro::Task<void>()> gate;
    QMap<QUuid, VrelV2OriginalReceipt> receipts;
    std::optional<VrelV2OriginalReceipt> finishedReceipt;
    QList<std::pair<bool, QString>> remotePreviewCalls;
    int keyframeRequests = 0;
    QList<std::pair<QUuid, QUuid>> startedOver;

    QCoro::Task<void> startRecording(QUuid projectID, QUuid captureID) override
    {
        // The step runs first, so while the gate waits or when the step fails, the pending IDs
        // keep their old values.
        co_await step(QStringLiteral("startRecording"));
        pendingProject = projectID;
        pendingCapture = captureID;
    }
    QCoro::Task<VrelV2OriginalReceipt> finishOriginal(QUuid) override
    {
        co_await step(QStringLiteral("finishOriginal"));
        // With no scripted receipt, a default-constructed one is returned.
        co_return finishedReceipt.value_or(VrelV2OriginalReceipt{});
    }
    QCoro::Task<void> stopOrRecover(QUuid, std::optional<QUuid>) override
    {
        co_await step(QStringLiteral("stopOrRecover"));
    }
    void startOver(const QUuid& projectID, const QUuid& captureID) override
    {
        // Journaled before the failure check, so a failing startOver still shows in the journal
        // but not in startedOver.
        note(QStringLiteral("service.startOver"));
        throwIfFailing(QStringLiteral("startOver"));
        startedOver.append({projectID, captureID});
    }
    std::optional<VrelV2OriginalReceipt> storedReceipt(const QUuid& captureID) override
    {
        // Looks up only the receipts map; a missing capture gives nullopt.
        if (const auto found = receipts.constFind(captureID); found != receipts.cend())
            return *found;
        return std::nullopt;
    }
    QCoro::Task<void> applyControl(VrelV2CaptureControlCommand) override
    {
        co_await step(QStringLiteral("applyControl"));
    }
    QCoro::Task<void> applySonySetting(quint16, QByteArray) override
    {
        co_await step(QStringLiteral("applySonySetting"));
    }
    QCoro::Task<void> selectFormat(QString) override { co_await step(QStringLiteral("selectFormat")); }
    QCoro::Task<void> selectOrientation(KavroRecordingOrientation orientation) override
    {
        co_await step(QStringLiteral("selectOrientation"));
        // The orientation changes only after the step succeeds, so a failing selectOrientation
        // leaves the old one.
        currentOrientation = orientation;
    }
    // Not journaled and never fails; each call is only appended.
    void setRemotePreview(bool enabled, const QString& codec) override { remotePreviewCalls.append({enabled, codec}); }
    void requestPreviewKeyframe() override { ++keyframeRequests; }

    TransportCompletion localPreviewTransportCompletion() const override
    {
        // Captures a copy of the shared pointer, not this, so a completion run after the fake is
        // destroyed still records into the same tap.
        return [tap = tap](const VrelV2H264PreviewFrame& frame, bool delivered) { tap->add(frame.sequence, delivered); };
    }
    std::optional<VrelV2CameraCapabilities> capabilities() const override { return cameraCapabilities; }
    std::optional<VrelV2CaptureControls> captureControls() const override { return controls; }
    QList<KavroSonySettingSnapshot> sonySettings() const override { return sony; }
    QString deviceLabel() const override { return label; }
    bool sourceIsSony() const override { return sonySource; }
    KavroRecordingOrientation orientation() const override { return currentOrientation; }
    std::optional<KavroCameraPreviewInfo> previewInfo() const override { return preview; }
    QString status() const override { return statusText; }
    bool isCaptureStopped() const override { return captureStopped; }
    std::optional<QString> pendingSonyObjectID() const override { return sonyObject; }

private:
    // The journal is not owned; when one is given it must outlive the fake.
    void note(const QString& call)
    {
        if (m_journal)
            m_journal->append(call);
    }
    void throwIfFailing(const QString& name) const
    {
        // Only names present in failures throw; the map holds pointers, hence the double
        // dereference.
        if (const auto failure = failures.constFind(name); failure != failures.cend())
            rethrow(**failure);
    }
    // Throws a copy of the scripted failure with its own type.
    static void rethrow(const Error& failure)
    {
        // Throwing through the Error reference would throw a plain Error. The two known subtypes
        // are thrown as themselves so that typed catch clauses match. Any other subtype is thrown
        // as Error.
        if (const auto* camera = dynamic_cast<const KavroCameraError*>(&failure))
            throw *camera;
        if (const auto* peer = dynamic_cast<const VrelV2PeerFailure*>(&failure))
            throw *peer;
        throw failure;
    }
    QCoro::Task<void> step(QString name)
    {
        // The order is journal, then gate, then scripted failure, so a gated call is visible in
        // the journal while it waits and fails only once released.
        note(QStringLiteral("service.") + name);
        if (gate)
            co_await gate();
        throwIfFailing(name);
    }
    QStringList* m_journal;
};

class FakeRouterWiredLink final : public KavroRouterWiredLink {
public:
    explicit FakeRouterWiredLink(QStringList* journal = nullptr)
        : m_journal(journal)
    {
    }
    // A request still open when the link goes fails, as the real link's do:
    // its caller ends instead of waiting for ever.
    ~FakeRouterWiredLink() override
    {
        // Iterates a list moved out of requests, so requests is already empty while the waiters
        // fail.
        for (const SentRequest& request : std::exchange(requests, {}))
            request.waiter->fail(VrelV2PeerFailure::disconnected());
    }

    // One request as the router sent it; the test may answer it later
    // through its waiter.
    struct SentRequest {
        VrelV2PeerMessage message;
        // Recorded as given; this fake never times a request out.
        double timeoutSeconds = 0;
        std::shared_ptr<Waiter<VrelV2PeerMessage>> waiter;
    };

    int starts = 0;
    int hookInstallations = 0;
    Hooks hooks;
    std::optional<VrelLinkFileProgress> progress;
    QList<SentRequest> requests;
    bool h264Preview = false;
    // The scripted camera: answers a request as it is sent (its reply, or
    // what it throws). A request it answers with nothing stays open.
    std::function<std::optional<VrelV2PeerMessage>(const VrelV2PeerMessage&)> respond;
    // The authenticated peer; none before authentication.
    std::optional<QString> peer;
    QList<VrelV2PeerMessage> sent;
    QList<std::pair<QUuid, QByteArray>> previews;
    QList<std::pair<QUuid, VrelV2H264PreviewFrame>> h264;
    // Completions of taken H.264 frames, for the test to run.
    QList<std::function<void(bool)>> pendingH264;
    bool takesH264 = true;
    // Thrown by send when set.
    std::optional<VrelV2PeerFailure> sendFailure;
    // Originals: what the camera side sent (receipt, transfer, capture) and
    // what that send throws; the controller side's expectations and the
    // files it received.
    struct SentOriginal {
        VrelV2OriginalReceipt receipt;
        QUuid transferID;
        QUuid captureID;
        CancellationToken cancellation;
    };
    QList<SentOriginal> sentOriginals;
    std::exception_ptr originalFailure;
    QHash<QUuid, QUuid> expected;
    QHash<QUuid, QString> received;

    QCoro::Task<void> sendOriginal(VrelV2OriginalReceipt receipt, QUuid transferID, QUuid captureID,
                                   CancellationToken cancellation) override
    {
        sentOriginals.append({std::move(receipt), transferID, captureID, cancellation});
        if (m_journal)
            m_journal->append(QStringLiteral("wire.sendOriginal"));
        if (originalFailure)
            std::rethrow_exception(originalFailure);
        co_return;
    }
    void expectOriginal(const QUuid& transferID, const QUuid& captureID) override
    {
        // A second expectation for the same transfer replaces the first capture ID.
        expected.insert(transferID, captureID);
        if (m_journal)
            m_journal->append(QStringLiteral("wire.expectOriginal"));
    }
    std::optional<QString> receivedOriginal(const QUuid& transferID) const override
    {
        // received is filled only by the test; nothing in this fake adds to it.
        const auto found = received.constFind(transferID);
        if (found == received.cend())
            return std::nullopt;
        return *found;
    }

    QCoro::Task<void> start() override
    {
        ++starts;
        if (m_journal)
            m_journal->append(QStringLiteral("wire.start"));
        co_return;
    }
    std::optional<VrelLinkFileProgress> originalTransferProgress() const override { return progress; }
    void installHooks(Hooks installed) override
    {
        ++hookInstallations;
        hooks = std::move(installed);
    }
    void publishProgress(std::optional<VrelLinkFileProgress> value)
    {
        progress = std::move(value);
        // The value is stored before the signal, so a listener that reads originalTransferProgress
        // sees the new value.
        emit changed();
    }
    bool supportsH264Preview() const override { return h264Preview; }
    // A plain function returning a task, so the recording, the journal entry and the scripted
    // answer all happen at the call, before anyone awaits.
    QCoro::Task<VrelV2PeerMessage> request(VrelV2PeerMessage message, double timeoutSeconds) override
    {
        auto waiter = Waiter<VrelV2PeerMessage>::make();
        requests.append({message, timeoutSeconds, waiter});
        if (m_journal)
            m_journal->append(QStringLiteral("wire.request"));
        // An invalid message fails as oversized and is never shown to respond, but it is still
        // recorded.
        if (!message.isValid()) {
            waiter->fail(VrelV2PeerFailure::oversized());
        } else if (respond) {
            // An exception from respond is stored in the waiter, so it surfaces when the reply is
            // awaited, not from request itself.
            try {
                if (std::optional<VrelV2PeerMessage> reply = respond(message))
                    waiter->resolve(std::move(*reply));
            } catch (...) {
                waiter->fail(std::current_exception());
            }
        }
        return awaitReply(std::move(waiter));
    }
    std::optional<QString> authenticatedPeerID() const override { return peer; }
    // Refuses what the real link refuses: before authentication, an invalid
    // message and one whose JSON is over the control frame's limit.
    void send(const VrelV2PeerMessage& message) override
    {
        // Checks run in order: the scripted failure first, then authentication, then validity and
        // size. A message is recorded only after all of them pass.
        if (sendFailure)
            throw *sendFailure;
        if (!peer)
            throw VrelV2PeerFailure::unverifiedPeer();
        if (!message.isValid() || message.encode().size() > 65'536)
            throw VrelV2PeerFailure::oversized();
        sent.append(message);
        if (m_journal)
            m_journal->append(QStringLiteral("wire.send"));
    }
    void sendPreview(const QUuid& projectID, const QByteArray& jpeg) override { previews.append({projectID, jpeg}); }
    bool sendH264Preview(const QUuid& projectID, const VrelV2H264PreviewFrame& frame,
                         std::function<void(bool)> completion) override
    {
        // A refused frame returns false before anything is recorded, and its completion is
        // dropped.
        if (!takesH264)
            return false;
        h264.append({projectID, frame});
        // The completion is kept for the test to call with the delivery result.
        pendingH264.append(std::move(completion));
        return true;
    }

private:
    static QCoro::Task<VrelV2PeerMessage> awaitReply(std::shared_ptr<Waiter<VrelV2PeerMessage>> waiter)
    {
        // The returned task finishes with the waiter's value or rethrows its failure.
        auto awaiting = Waiter<VrelV2PeerMessage>::wait(std::move(waiter));
        VrelV2PeerMessage reply = co_await awaiting;
        co_return reply;
    }
    QStringList* m_journal;
};

class FakeRouterLinkEngine final : public KavroRouterLinkEngine {
public:
    explicit FakeRouterLinkEngine(QStringList* journal = nullptr)
        : m_journal(journal)
    {
    }

    QList<VrelLinkPeer> rows;
    std::optional<VrelLinkFileProgress> progress;
    QMap<QString, VerifiedSession> sessions;
    QList<std::pair<QString, VrelV2PeerMessage>> sent;
    QList<std::tuple<QString, QUuid, QByteArray>> previews;
    QList<std::tuple<QString, QUuid, VrelV2H264PreviewFrame>> h264;
    QList<std::function<void(bool)>> pendingH264;
    bool takesH264 = true;
    std::optional<VrelV2PeerFailure> sendFailure;

    // The sender makeH264PreviewSender hands out (none by default).
    std::shared_ptr<KavroH264PreviewSender> previewSender;
    QList<std::pair<QUuid, QString>> previewSenderRequests;

    // Returns the rows field as the test set it.
    QList<VrelLinkPeer> peers() const override { return rows; }
    std::shared_ptr<KavroH264PreviewSender> makeH264PreviewSender(const QUuid& projectID,
                                                                  const QString& peerID) override
    {
        // Each request is recorded even when the returned sender is null.
        previewSenderRequests.append({projectID, peerID});
        return previewSender;
    }
    // Refuses what the real engine refuses: an invalid message, a peer
    // without a verified session (`sessions`) with session control, and a message over
    // the link's measured limit.
    void sendSessionMessage(const VrelV2PeerMessage& message, const QString& peerID) override
    {
        if (sendFailure)
            throw *sendFailure;
        // Unlike the wired fake, an invalid message is reported as an unverified peer, not as
        // oversized.
        if (!message.isValid() || !verified(peerID))
            throw VrelV2PeerFailure::unverifiedPeer();
        // Size is measured on the message wrapped as a session link message, so the wrapper's own
        // bytes count toward the limit.
        VrelLinkMessage wrapped;
        wrapped.type = QStringLiteral("session");
        wrapped.sessionMessage = message;
        if (wrapped.measuringForm().size() > VrelLinkMessage::maximumMeasuredBytes)
            throw VrelV2PeerFailure::oversized();
        sent.append({peerID, message});
        if (m_journal)
            m_journal->append(QStringLiteral("link.send"));
    }
    bool sendProjectPreview(const QByteArray& jpeg, const QUuid& projectID, const QString& peerID) override
    {
        // An unverified peer gets false and nothing is recorded.
        if (!verified(peerID))
            return false;
        previews.append({peerID, projectID, jpeg});
        return true;
    }
    bool sendH264Preview(const VrelV2H264PreviewFrame& frame, const QUuid& projectID, const QString& peerID,
                         std::function<void(bool)> completion) override
    {
        // Either refusal drops the completion without calling it.
        if (!takesH264 || !verified(peerID))
            return false;
        h264.append({peerID, projectID, frame});
        pendingH264.append(std::move(completion));
        return true;
    }
    std::optional<VrelLinkFileProgress> fileProgress() const override { return progress; }

    // Originals. `onSendOriginal` plays the receiving peer (it may confirm
    // at once); `beforeVerificationRead` runs before every read of a
    // confirmation, so a test can make one appear late or vanish.
    struct SentOriginal {
        QString path;
        QString peerID;
        QUuid transferID;
    };
    QList<SentOriginal> sentOriginals;
    std::function<void(const SentOriginal&)> onSendOriginal;
    QHash<QUuid, VerifiedSentOriginal> confirmations;
    mutable int verificationReads = 0;
    std::function<void()> beforeVerificationRead;
    std::optional<QString> transferError;
    QSet<QUuid> unmatched;
    QHash<QUuid, QString> declined;
    QHash<QUuid, QString> expected;
    QList<VrelLinkReceivedFile> received;

    QCoro::Task<void> sendOriginal(VrelV2OriginalReceipt receipt, VrelLinkPeer peer, QUuid transferID) override
    {
        // A receipt without a local URL is recorded with an empty path.
        const SentOriginal sentOriginal{receipt.localURL.value_or(QString()), peer.id, transferID};
        sentOriginals.append(sentOriginal);
        if (m_journal)
            m_journal->append(QStringLiteral("link.sendOriginal"));
        // The hook runs after the send is recorded, so it can insert a confirmation that the next
        // verification read finds.
        if (onSendOriginal)
            onSendOriginal(sentOriginal);
        co_return;
    }
    std::optional<VerifiedSentOriginal> verifiedSentOriginal(const QUuid& transferID) const override
    {
        // Counted through a mutable field because the method is const.
        ++verificationReads;
        // The hook runs before the lookup, so it can add or remove the confirmation this same read
        // returns.
        if (beforeVerificationRead)
            beforeVerificationRead();
        const auto found = confirmations.constFind(transferID);
        if (found == confirmations.cend())
            return std::nullopt;
        return *found;
    }
    bool sentOriginalDidNotMatch(const QUuid& transferID) const override { return unmatched.contains(transferID); }
    std::optional<QString> sentOriginalDeclined(const QUuid& transferID) const override
    {
        const auto found = declined.constFind(transferID);
        // Returns the decline reason only for transfers the test listed.
        return found == declined.cend() ? std::nullopt : std::optional<QString>(*found);
    }
    std::optional<QString> fileTransferError() const override { return transferError; }
    // Refuses a peer without a verified session, as the real engine does.
    void expectOriginal(const QUuid& transferID, const QString& peerID) override
    {
        // Only the session's presence is checked here, not its support for session control, which
        // the send paths also require.
        if (!sessions.contains(peerID))
            throw VrelV2PeerFailure::unverifiedPeer();
        expected.insert(transferID, peerID);
        if (m_journal)
            m_journal->append(QStringLiteral("link.expectOriginal"));
    }
    // Removing an unknown transfer does nothing.
    void forgetExpectedOriginal(const QUuid& transferID) override { expected.remove(transferID); }
    QList<VrelLinkReceivedFile> receivedFiles() const override { return received; }

    std::optional<VerifiedSession> verifiedSession(const QString& peerID) const override
    {
        const auto it = sessions.constFind(peerID);
        if (it == sessions.cend())
            return std::nullopt;
        return *it;
    }
    void publishProgress(std::optional<VrelLinkFileProgress> value)
    {
        progress = std::move(value);
        // Stores the value before the signal, as the wired fake does.
        emit changed();
    }

private:
    bool verified(const QString& peerID) const
    {
        const std::optional<VerifiedSession> session = verifiedSession(peerID);
        // A peer counts as verified only if it has a session and that session supports session
        // control.
        return session && session->supportsSessionControl;
    }
    QStringList* m_journal;
};

class FakeRouterLocalPreview final : public KavroRouterLocalPreview {
public:
    QList<std::pair<bool, QString>> calls;
    // Records every call, repeats included, with no journal.
    void setEnabled(bool enabled, const QString& codec) override { calls.append({enabled, codec}); }
};

} // namespace kavro::testing
