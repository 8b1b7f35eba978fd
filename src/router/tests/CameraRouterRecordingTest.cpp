// REC, STOP and Start Over against a scripted camera: the refusals and
// their sentences, the capture on disk before cameraStart leaves, a take
// given up only on the camera's proof, the receipt rule, the record kept
// through failures, and a new router taking up what each step left on disk.

#include "base/Crypto.h"
#include "base/UuidText.h"
#include "model/KavroCameraError.h"
#include "router/tests/ControllerTestSupport.h"

namespace kavro::testing {
namespace {

using Kind = VrelV2PeerMessage::Kind;
using Phase = KavroOriginalCollectionProgress::Phase;
using Orientation = KavroRecordingOrientation;

// A 64-character lowercase hex digest used as the receipt's sha256. Receipts with an upper-cased
// copy, or with only the first 63 characters, are expected to be rejected.
const QString kDigest = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

class CameraRouterRecording : public ControllerFixture {
protected:
    // Every test starts with the camera selected and a remote state that supports take review and
    // sets landscape, then scripts the camera's replies.
    void SetUp() override
    {
        ControllerFixture::SetUp();
        selectCamera(true);
        router->applyRemoteState(cameraState(true));
        scriptCamera();
    }

    // Builds the camera's reported state. A nullopt orientation gives the "no orientation"
    // refusal, and the supported list is landscape and portrait unless a test narrows it.
    static VrelV2PeerMessage cameraState(bool takeReview, std::optional<QString> orientation = "landscape")
    {
        VrelV2PeerMessage state;
        state.supportsTakeReview = takeReview;
        state.cameraSourceName = QStringLiteral("Studio phone");
        state.recordingOrientation = orientation;
        state.supportedRecordingOrientations = QStringList{"landscape", "portrait"};
        return state;
    }

    // The receipt a finalized take carries: capture kCapture, source kCamera, object "object-7",
    // 4096 bytes and kDigest. Tests compare the router's stored receipt against it.
    static VrelV2OriginalReceipt receipt()
    {
        VrelV2OriginalReceipt r;
        r.captureID = kCapture;
        r.sourceDeviceID = kCamera;
        r.sourceObjectID = QStringLiteral("object-7");
        r.bytes = 4096;
        r.sha256 = kDigest;
        return r;
    }

    // The camera's answer to cameraStart that proves nothing started.
    static std::optional<VrelV2PeerMessage> neverStarted(VrelV2PeerMessage reply, std::optional<QString> detail)
    {
        // recording false without captureFinalized is what counts as proof that nothing started.
        // When detail is set, it becomes the refusal's message.
        reply.recording = false;
        reply.detail = std::move(detail);
        return reply;
    }

    // A finalized take with the receipt `edit` leaves.
    void finalizeWith(std::function<void(VrelV2PeerMessage&)> edit = {})
    {
        // One step answers both cameraFinalize and cameraStop, because which one STOP sends
        // depends on take review.
        const auto step = [edit](const VrelV2PeerMessage&, VrelV2PeerMessage reply) {
            reply.recording = false;
            reply.captureFinalized = true;
            reply.receipt = receipt();
            // edit runs after the receipt is filled in, so it can change or remove any part of it.
            if (edit)
                edit(reply);
            return std::optional<VrelV2PeerMessage>(reply);
        };
        camera[Kind::cameraFinalize] = step;
        camera[Kind::cameraStop] = step;
    }

    // These assert success. A failed ASSERT only leaves the helper, so the test body keeps
    // running.
    void record() { ASSERT_EQ(failureOf(router->startRemoteRecording(kCapture)), nullptr); }
    void stop() { ASSERT_EQ(failureOf(router->stopRemoteRecording(kProject)), nullptr); }

    bool retainedAs(const QString& proof) const
    {
        // True only when the retained-take file exists and its releaseProof field equals proof.
        // The tests expect "not-dispatched" or "retired".
        const QString path = router->retainedTakeURL(kCapture);
        return QFileInfo::exists(path)
            && JsonReader::decode<QMap<QString, QString>>(readBytes(path)).value("releaseProof") == proof;
    }
};

TEST_F(CameraRouterRecording, RecRefusalsSendAndWriteNothing)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        KavroCameraError::Kind kind;
        const char* text;
    };
    // Each case breaks one precondition and leaves the rest valid. In the first case the
    // take-review sentence wins over an outstanding capture, so that check is made first.
    const QList<Case> cases = {
        {"no take review, even with a capture out",
         [&] {
             router->applyRemoteState(cameraState(false));
             access().setCapture(QUuid::createUuid());
         },
         KavroCameraError::Kind::notDispatched, KavroCameraRouter::kUpdateForTakeReviewText},
        {"signed out", [&] { signOut(); }, KavroCameraError::Kind::message, KavroCameraRouter::kRecoverAndSignInText},
        {"a capture out", [&] { access().setCapture(QUuid::createUuid()); }, KavroCameraError::Kind::message,
         KavroCameraRouter::kRecoverAndSignInText},
        {"no project", [&] { access().select(kCamera, std::nullopt, true); }, KavroCameraError::Kind::message,
         KavroCameraRouter::kRecoverAndSignInText},
        {"controls applying", [&] { access().setControlsApplying(true); }, KavroCameraError::Kind::message,
         KavroCameraRouter::kRecoverAndSignInText},
        {"no orientation", [&] { router->applyRemoteState(cameraState(true, std::nullopt)); },
         KavroCameraError::Kind::notDispatched, KavroCameraRouter::kConfirmOrientationText},
        {"an orientation the camera does not list",
         [&] {
             VrelV2PeerMessage state = cameraState(true, "portrait");
             state.supportedRecordingOrientations = QStringList{"landscape"};
             router->applyRemoteState(state);
         },
         KavroCameraError::Kind::notDispatched, KavroCameraRouter::kConfirmOrientationText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores a valid start state before each case, because the previous arrange changed it.
        signIn(kAccount);
        access().select(kCamera, kProject, true);
        access().setCapture(std::nullopt);
        access().setControlsApplying(false);
        router->applyRemoteState(cameraState(true));
        wire.requests.clear();
        c.arrange();
        // Records the capture before the attempt, so the refusal can be shown to leave it
        // unchanged.
        const std::optional<QUuid> capture = router->remoteCaptureID();
        const std::optional<KavroCameraError> error = thrown<KavroCameraError>(failureOf(router->startRemoteRecording(kCapture)));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind);
        EXPECT_EQ(error->message(), QString::fromUtf8(c.text));
        // A refusal sends no request, writes no record and leaves the router idle.
        EXPECT_TRUE(wire.requests.isEmpty());
        EXPECT_EQ(captureRecord(), std::nullopt);
        EXPECT_EQ(router->remoteCaptureID(), capture);
        EXPECT_FALSE(router->busy());
    }
}

TEST_F(CameraRouterRecording, RecWritesTheCaptureBeforeCameraStartLeaves)
{
    std::optional<QMap<QString, QString>> onDiskWhenSent;
    // The record is read at the moment the camera receives cameraStart. This proves it was written
    // before the request left.
    camera[Kind::cameraStart] = [&](const VrelV2PeerMessage&, VrelV2PeerMessage reply) {
        onDiskWhenSent = captureRecord();
        reply.recording = true;
        return std::optional<VrelV2PeerMessage>(reply);
    };
    record();
    ASSERT_TRUE(onDiskWhenSent);
    EXPECT_EQ(onDiskWhenSent->value("capture"), uuidUpperString(kCapture));
    EXPECT_EQ(onDiskWhenSent->value("stopped"), QStringLiteral("no"));
    const VrelV2PeerMessage& start = wire.requests.last().message;
    EXPECT_EQ(start.kind, Kind::cameraStart);
    EXPECT_EQ(start.captureID, kCapture);
    EXPECT_EQ(start.recordingOrientation, QStringLiteral("landscape"));
    // cameraStart is sent with a 30-second timeout.
    EXPECT_EQ(wire.requests.last().timeoutSeconds, 30);
    EXPECT_EQ(router->status(), QStringLiteral("Recording on Studio phone."));
    EXPECT_EQ(router->remoteCaptureID(), kCapture);
    EXPECT_FALSE(router->busy());

    // A reply that is finalized, or still recording, is no proof of anything.
    for (const auto& edit : QList<std::function<void(VrelV2PeerMessage&)>>{
             [](VrelV2PeerMessage& r) { r.captureFinalized = true; }, [](VrelV2PeerMessage& r) { r.recording = true; }}) {
        // The capture is cleared so REC is allowed again. The orientation switches to portrait to
        // show the request carries the current one.
        access().setCapture(std::nullopt);
        camera[Kind::cameraStart] = [edit](const VrelV2PeerMessage&, VrelV2PeerMessage reply) {
            reply.recording = false;
            edit(reply);
            return std::optional<VrelV2PeerMessage>(reply);
        };
        router->applyRemoteState(cameraState(true, "portrait"));
        record();
        EXPECT_EQ(wire.requests.last().message.recordingOrientation, QStringLiteral("portrait"));
        // Neither reply retires the take: the capture stays in memory and on disk.
        EXPECT_EQ(router->remoteCaptureID(), kCapture);
        EXPECT_TRUE(captureRecord());
    }
}

TEST_F(CameraRouterRecording, RecFailuresKeepTheCaptureForRecovery)
{
    {
        // A write fault on the capture file makes REC fail with FileError before anything is sent.
        // The capture ID is still held in memory.
        FileSystemFaults faults(FileOperation::write, QStringLiteral("remote-capture.json"));
        const std::exception_ptr failure = failureOf(router->startRemoteRecording(kCapture));
        EXPECT_TRUE(thrown<FileError>(failure));
    }
    EXPECT_TRUE(wire.requests.isEmpty());
    EXPECT_FALSE(router->busy());
    EXPECT_EQ(router->remoteCaptureID(), kCapture);

    // With the capture cleared, a timed-out cameraStart throws the timeout. The record stays on
    // disk marked "stopped" "no".
    access().setCapture(std::nullopt);
    camera[Kind::cameraStart] = [](const VrelV2PeerMessage&, VrelV2PeerMessage) -> std::optional<VrelV2PeerMessage> {
        throw VrelV2PeerFailure::timeout();
    };
    EXPECT_EQ(thrown<VrelV2PeerFailure>(failureOf(router->startRemoteRecording(kCapture))),
              VrelV2PeerFailure::timeout());
    EXPECT_FALSE(router->busy());
    EXPECT_EQ(router->remoteCaptureID(), kCapture);
    ASSERT_TRUE(captureRecord());
    EXPECT_EQ(captureRecord()->value("stopped"), QStringLiteral("no"));
    // The uncertain capture blocks another REC; STOP is the way on.
    EXPECT_EQ(thrown<KavroCameraError>(failureOf(router->startRemoteRecording(QUuid::createUuid())))->message(),
              QString::fromUtf8(KavroCameraRouter::kRecoverAndSignInText));
    // The outstanding capture is recovered by a finalized STOP.
    finalizeWith();
    stop();
    EXPECT_TRUE(router->remoteTakeStopped());
}

TEST_F(CameraRouterRecording, TheCamerasProofThatNothingStartedRetiresTheTake)
{
    // Runs once with a detail and once without. The detail, angle brackets included, is shown
    // exactly; without one, kStartNotDispatchedText is used.
    for (const std::optional<QString>& detail : {std::optional<QString>("The <camera> is full."), std::optional<QString>()}) {
        SCOPED_TRACE(detail.value_or("no detail").toStdString());
        access().setCapture(std::nullopt);
        // Removing the retained file makes each round prove a fresh write.
        QFile::remove(router->retainedTakeURL(kCapture));
        camera[Kind::cameraStart] = [detail](const VrelV2PeerMessage&, VrelV2PeerMessage reply) {
            return neverStarted(reply, detail);
        };
        const std::optional<KavroCameraError> error =
            thrown<KavroCameraError>(failureOf(router->startRemoteRecording(kCapture)));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), KavroCameraError::Kind::notDispatched);
        EXPECT_EQ(error->message(), detail.value_or(QString::fromUtf8(KavroCameraRouter::kStartNotDispatchedText)));
        EXPECT_EQ(router->remoteCaptureID(), std::nullopt);
        EXPECT_EQ(captureRecord(), std::nullopt);
        // The proof is kept in the retained-take file, and the router reports it for this project
        // and capture.
        EXPECT_TRUE(retainedAs("not-dispatched"));
        EXPECT_TRUE(router->retainedReleaseProof(kProject, kCapture));
        EXPECT_FALSE(router->busy());
    }

    // The same proof in answer to STOP.
    camera[Kind::cameraStart] = {};
    // The never-started script is removed so that record() succeeds here.
    camera.remove(Kind::cameraStart);
    record();
    QFile::remove(router->retainedTakeURL(kCapture));
    camera[Kind::cameraFinalize] = [](const VrelV2PeerMessage&, VrelV2PeerMessage reply) {
        return neverStarted(reply, std::nullopt);
    };
    const std::optional<KavroCameraError> error = thrown<KavroCameraError>(failureOf(router->stopRemoteRecording(kProject)));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), KavroCameraError::Kind::notDispatched);
    EXPECT_EQ(error->message(), QString::fromUtf8(KavroCameraRouter::kStopNotDispatchedText));
    EXPECT_EQ(router->remoteCaptureID(), std::nullopt);
    EXPECT_TRUE(retainedAs("not-dispatched"));
    // A never-started proof in answer to STOP also marks the collection progress failed.
    ASSERT_TRUE(router->originalCollectionProgress());
    EXPECT_EQ(router->originalCollectionProgress()->phase, Phase::failed);
}

TEST_F(CameraRouterRecording, StopKeepsTheCamerasReceiptOnDisk)
{
    struct Case {
        const char* name;
        bool takeReview;
        std::function<void(VrelV2PeerMessage&)> reply;
        bool accepted;
        std::optional<QString> object;
    };
    // Drops captureFinalized and keeps only the receipt. The cases show this is accepted only
    // without take review and for the same capture.
    const auto bare = [](VrelV2PeerMessage& r) { r.captureFinalized.reset(); };
    const QList<Case> cases = {
        {"finalized", true, {}, true, "object-7"},
        {"finalized, the reply names the object", true, [](VrelV2PeerMessage& r) { r.originalObjectID = "object-9"; },
         true, "object-9"},
        {"finalized without a receipt", true, [](VrelV2PeerMessage& r) { r.receipt.reset(); }, true, std::nullopt},
        {"a bare receipt without take review", false, bare, true, "object-7"},
        {"a bare receipt with take review", true, bare, false, std::nullopt},
        {"a bare receipt of another capture", false, [&](VrelV2PeerMessage& r) { bare(r); r.receipt->captureID = QUuid::createUuid(); },
         false, std::nullopt},
        {"a receipt of another device", true, [](VrelV2PeerMessage& r) { r.receipt->sourceDeviceID = "other"; }, false,
         std::nullopt},
        {"a receipt of no bytes", true, [](VrelV2PeerMessage& r) { r.receipt->bytes = 0; }, false, std::nullopt},
        {"an upper-case digest", true, [](VrelV2PeerMessage& r) { r.receipt->sha256 = kDigest.toUpper(); }, false,
         std::nullopt},
        {"a digest of 63 characters", true, [](VrelV2PeerMessage& r) { r.receipt->sha256 = kDigest.left(63); }, false,
         std::nullopt},
        {"a reply for another capture", true, [](VrelV2PeerMessage& r) { r.captureID = QUuid::createUuid(); }, false,
         std::nullopt},
        {"the account changed meanwhile", true, [&](VrelV2PeerMessage&) { signIn(kOtherAccount); }, false,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case restores the account, selection, capture and stopped fields, then records a
        // fresh take.
        signIn(kAccount);
        access().select(kCamera, kProject, true);
        access().setCapture(std::nullopt);
        access().setStopped(false, std::nullopt, std::nullopt);
        router->applyRemoteState(cameraState(true));
        camera.remove(Kind::cameraStart);
        record();
        // The state changes after REC, so which message STOP sends follows the state at STOP time.
        router->applyRemoteState(cameraState(c.takeReview));
        finalizeWith(c.reply);
        wire.requests.clear();
        const std::exception_ptr failure = failureOf(router->stopRemoteRecording(kProject));
        ASSERT_EQ(wire.requests.size(), 1);
        EXPECT_EQ(wire.requests.first().message.kind, c.takeReview ? Kind::cameraFinalize : Kind::cameraStop);
        // STOP waits up to 600 seconds, unlike the 30 seconds for cameraStart and cameraRetake.
        EXPECT_EQ(wire.requests.first().timeoutSeconds, 600);
        EXPECT_FALSE(router->busy());
        // The capture is kept whether the reply is accepted or not.
        EXPECT_EQ(router->remoteCaptureID(), kCapture);
        // Signs back in for the case that switched accounts, so the checks below read this
        // account's state.
        signIn(kAccount);
        if (c.accepted) {
            EXPECT_EQ(failure, nullptr);
            EXPECT_TRUE(router->remoteTakeStopped());
            // A reply's originalObjectID takes precedence over the receipt's object. With no
            // receipt and no reply object, none is recorded.
            EXPECT_EQ(router->remoteStoppedObjectID(), c.object);
            EXPECT_EQ(router->status(), QString::fromUtf8(KavroCameraRouter::kStoppedStatusText));
            EXPECT_EQ(router->originalCollectionProgress(), std::nullopt);
            ASSERT_TRUE(captureRecord());
            EXPECT_EQ(captureRecord()->value("stopped"), QStringLiteral("yes"));
            EXPECT_EQ(captureRecord()->value("object", "none"), c.object.value_or("none"));
            // The record has a receipt key exactly when the router holds a stopped receipt.
            EXPECT_EQ(captureRecord()->contains("receipt"), router->remoteStoppedReceipt().has_value());
        } else {
            // Every rejected reply surfaces as the identity failure, and the take stays unstopped.
            EXPECT_EQ(thrown<VrelV2PeerFailure>(failure), VrelV2PeerFailure::identity());
            EXPECT_FALSE(router->remoteTakeStopped());
            ASSERT_TRUE(router->originalCollectionProgress());
            // The progress belongs to the account that began the STOP; while
            // another one is signed in it is left alone.
            const bool sameAccount = QByteArray(c.name) != "the account changed meanwhile";
            EXPECT_EQ(router->originalCollectionProgress()->phase, sameAccount ? Phase::failed : Phase::stopping);
            if (sameAccount) {
                EXPECT_EQ(router->originalCollectionProgress()->detail, VrelV2PeerFailure::identity().message());
            }
            EXPECT_EQ(captureRecord()->value("stopped"), QStringLiteral("no"));
        }
    }
}

TEST_F(CameraRouterRecording, StopGuardsRequestFailuresAndARewriteFailing)
{
    record();
    // Busy: refused before any progress is published.
    access().setBusy(true);
    EXPECT_EQ(thrown<VrelV2PeerFailure>(failureOf(router->stopRemoteRecording(kProject))), VrelV2PeerFailure::identity());
    EXPECT_EQ(router->originalCollectionProgress(), std::nullopt);
    access().setBusy(false);
    // A STOP naming a project other than the selected one is refused in the same way.
    EXPECT_EQ(thrown<VrelV2PeerFailure>(failureOf(router->stopRemoteRecording(QUuid::createUuid()))),
              VrelV2PeerFailure::identity());
    // Only record()'s cameraStart has left, so neither refusal sent anything.
    EXPECT_TRUE(wire.requests.size() == 1);

    // The request failing: progress failed with its sentence, all else kept.
    camera[Kind::cameraFinalize] = [](const VrelV2PeerMessage&, VrelV2PeerMessage) -> std::optional<VrelV2PeerMessage> {
        throw VrelV2PeerFailure::disconnected();
    };
    EXPECT_EQ(thrown<VrelV2PeerFailure>(failureOf(router->stopRemoteRecording(kProject))),
              VrelV2PeerFailure::disconnected());
    ASSERT_TRUE(router->originalCollectionProgress());
    EXPECT_EQ(router->originalCollectionProgress()->phase, Phase::failed);
    EXPECT_EQ(router->originalCollectionProgress()->detail, VrelV2PeerFailure::disconnected().message());
    EXPECT_EQ(router->originalCollectionProgress()->captureID, kCapture);
    EXPECT_EQ(router->remoteCaptureID(), kCapture);
    EXPECT_FALSE(router->busy());

    // The confirmed take cannot be written down: memory has it, disk not yet.
    finalizeWith();
    {
        // A write fault after a confirmed STOP fails with FileError. Memory already has the
        // stopped take and its receipt, while disk still says "no".
        FileSystemFaults faults(FileOperation::write, QStringLiteral("remote-capture.json"));
        EXPECT_TRUE(thrown<FileError>(failureOf(router->stopRemoteRecording(kProject))));
    }
    EXPECT_TRUE(router->remoteTakeStopped());
    EXPECT_EQ(router->remoteStoppedReceipt(), receipt());
    EXPECT_EQ(captureRecord()->value("stopped"), QStringLiteral("no"));
    EXPECT_EQ(router->originalCollectionProgress()->phase, Phase::failed);
    EXPECT_FALSE(router->busy());
    // STOP again writes it.
    stop();
    EXPECT_EQ(captureRecord()->value("stopped"), QStringLiteral("yes"));
}

TEST_F(CameraRouterRecording, StartOverRetiresOnlyAConfirmedTake)
{
    record();
    // Before STOP: refused, nothing sent.
    wire.requests.clear();
    // Start Over before STOP is refused with its own sentence and sends nothing.
    EXPECT_EQ(thrown<KavroCameraError>(failureOf(router->startOverRemote(kProject)))->message(),
              QString::fromUtf8(KavroCameraRouter::kStopBeforeStartOverText));
    EXPECT_TRUE(wire.requests.isEmpty());
    finalizeWith();
    stop();

    // A reply that does not confirm the retirement.
    camera[Kind::cameraRetake] = [](const VrelV2PeerMessage&, VrelV2PeerMessage reply) {
        reply.recording = false;
        return std::optional<VrelV2PeerMessage>(reply);
    };
    EXPECT_EQ(thrown<VrelV2PeerFailure>(failureOf(router->startOverRemote(kProject))), VrelV2PeerFailure::identity());
    EXPECT_EQ(wire.requests.last().message.kind, Kind::cameraRetake);
    EXPECT_EQ(wire.requests.last().timeoutSeconds, 30);
    EXPECT_EQ(router->remoteCaptureID(), kCapture);
    EXPECT_TRUE(router->remoteTakeStopped());
    EXPECT_TRUE(captureRecord());
    EXPECT_FALSE(router->busy());

    // Once captureRetired is set, the take is retained as "retired". The record and every stopped
    // field are cleared.
    camera[Kind::cameraRetake] = [](const VrelV2PeerMessage&, VrelV2PeerMessage reply) {
        reply.recording = false;
        reply.captureRetired = true;
        return std::optional<VrelV2PeerMessage>(reply);
    };
    ASSERT_EQ(failureOf(router->startOverRemote(kProject)), nullptr);
    EXPECT_TRUE(retainedAs("retired"));
    EXPECT_EQ(captureRecord(), std::nullopt);
    EXPECT_EQ(router->remoteCaptureID(), std::nullopt);
    EXPECT_FALSE(router->remoteTakeStopped());
    EXPECT_EQ(router->remoteStoppedReceipt(), std::nullopt);
    EXPECT_EQ(router->remoteStoppedObjectID(), std::nullopt);
    EXPECT_EQ(router->status(), QString::fromUtf8(KavroCameraRouter::kStartOverStatusText));
    EXPECT_FALSE(router->busy());
}

TEST_F(CameraRouterRecording, CollectionPhaseOnlyForItsOperationAndAccount)
{
    record();
    camera[Kind::cameraFinalize] = [](const VrelV2PeerMessage&, VrelV2PeerMessage) -> std::optional<VrelV2PeerMessage> {
        throw VrelV2PeerFailure::timeout();
    };
    // Only the failed progress left behind is used, so the result is ignored.
    failureOf(router->stopRemoteRecording(kProject));
    const KavroOriginalCollectionProgress failed = *router->originalCollectionProgress();

    // An operation ID other than the progress's own is ignored, and the progress stays equal to
    // failed.
    router->setCollectionPhase(Phase::verifying, QUuid::createUuid(), 10, QStringLiteral("x"));
    EXPECT_EQ(router->originalCollectionProgress(), failed);
    // A matching ID updates the phase. Leaving bytes out sets receivedBytes to 0, and leaving the
    // detail out clears it.
    router->setCollectionPhase(Phase::verifying, failed.operationID, std::nullopt, std::nullopt);
    EXPECT_EQ(router->originalCollectionProgress()->phase, Phase::verifying);
    EXPECT_EQ(router->originalCollectionProgress()->detail, std::nullopt);
    EXPECT_EQ(router->originalCollectionProgress()->receivedBytes, 0);
    router->setCollectionPhase(Phase::saving, failed.operationID, 4096, QStringLiteral("Saving"));
    EXPECT_EQ(router->originalCollectionProgress()->receivedBytes, 4096);
    EXPECT_EQ(router->originalCollectionProgress()->detail, QStringLiteral("Saving"));
    const auto saving = router->originalCollectionProgress();
    // While another account is signed in, even a matching operation leaves the progress as it was.
    signIn(kOtherAccount);
    router->setCollectionPhase(Phase::failed, failed.operationID, std::nullopt, std::nullopt);
    EXPECT_EQ(router->originalCollectionProgress(), saving);
}

TEST_F(CameraRouterRecording, ANewRouterTakesUpWhatEachStepLeftOnDisk)
{
    struct Case {
        const char* name;
        std::function<void()> run;
        bool capture;
        bool stopped;
    };
    const QList<Case> cases = {
        {"REC refused to write", [&] {
             FileSystemFaults faults(FileOperation::rename, QStringLiteral("remote-capture.json"));
             failureOf(router->startRemoteRecording(kCapture));
         }, false, false},
        {"REC written, the reply never came", [&] {
             // The record is written before the request leaves, so a capture with no reply comes
             // back unstopped.
             camera[Kind::cameraStart] = [](const VrelV2PeerMessage&, VrelV2PeerMessage) {
                 return std::optional<VrelV2PeerMessage>();
             };
             router->startRemoteRecording(kCapture);
         }, true, false},
        {"the proof retained, the record not yet removed", [&] {
             camera[Kind::cameraStart] = [](const VrelV2PeerMessage&, VrelV2PeerMessage reply) {
                 return neverStarted(reply, std::nullopt);
             };
             // The proof is retained, but the record cannot be removed, so the capture is taken up
             // again unstopped.
             FileSystemFaults faults(FileOperation::remove, QStringLiteral("remote-capture.json"));
             failureOf(router->startRemoteRecording(kCapture));
         }, true, false},
        {"STOP confirmed, the rewrite not made", [&] {
             record();
             finalizeWith();
             // STOP is confirmed, but the rewrite cannot be renamed into place. Disk keeps
             // "stopped" "no".
             FileSystemFaults faults(FileOperation::rename, QStringLiteral("remote-capture.json"));
             failureOf(router->stopRemoteRecording(kProject));
         }, true, false},
        {"STOP written", [&] {
             record();
             finalizeWith();
             stop();
         }, true, true},
        {"Start Over sent, no reply", [&] {
             record();
             finalizeWith();
             stop();
             // A Start Over with no reply leaves the stopped record, so the take comes back
             // stopped.
             camera[Kind::cameraRetake] = [](const VrelV2PeerMessage&, VrelV2PeerMessage) {
                 return std::optional<VrelV2PeerMessage>();
             };
             router->startOverRemote(kProject);
         }, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh router and no leftover capture file, so it starts clean.
        makeRouter();
        signIn(kAccount);
        runTask(router->activate());
        QFile::remove(router->remoteCaptureURL());
        access().select(kCamera, kProject, true);
        access().setCapture(std::nullopt);
        router->applyRemoteState(cameraState(true));
        camera.clear();
        c.run();

        // The process ends here; a new one reloads the account.
        makeRouter();
        router->reloadForAccount();
        EXPECT_EQ(router->remoteCaptureID(), c.capture ? std::optional<QUuid>(kCapture) : std::nullopt);
        EXPECT_EQ(router->remoteTakeStopped(), c.stopped);
        // A restored capture also restores the camera, project and wired selection. A restored
        // stopped take also restores its receipt.
        if (c.capture) {
            EXPECT_EQ(router->selectedPeer(), kCamera);
            EXPECT_EQ(router->selectedProject(), kProject);
            EXPECT_TRUE(router->selectedWired());
        }
        if (c.stopped) {
            EXPECT_EQ(router->remoteStoppedReceipt(), receipt());
        }
    }
}

} // namespace
} // namespace kavro::testing
