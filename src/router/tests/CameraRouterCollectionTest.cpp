// Next on the controller against a scripted camera: the preconditions, the
// receipt the run accepts, the transfer announced before the request leaves,
// the file found where the route stored it and checked again against the
// receipt, the progress and status of each ending, and a take that stays
// for another Next after every failure but the camera's proof.

#include "model/KavroCameraError.h"
#include "model/PlayableOriginal.h"
#include "router/tests/ControllerTestSupport.h"

#include <QtCore/QCoreApplication>

namespace kavro::testing {
namespace {

using Kind = VrelV2PeerMessage::Kind;
using Phase = KavroOriginalCollectionProgress::Phase;

// The digest in the receipt and in the default measurement, so an unchanged run verifies.
const QString kDigest = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
constexpr qint64 kBytes = 4096;

// How one Next ended.
struct NextRun {
    // done is set after either ending. original and failure record which ending it was.
    bool done = false;
    std::optional<KavroCollectedOriginal> original;
    std::exception_ptr failure;
};

// Stores the result or the exception of one Next, then marks it done. The shared pointer lets the
// test read the outcome after the loop that drives it.
QCoro::Task<void> track(QCoro::Task<KavroCollectedOriginal> task, std::shared_ptr<NextRun> run)
{
    try {
        run->original = co_await task;
    } catch (...) {
        run->failure = std::current_exception();
    }
    run->done = true;
}

class CameraRouterCollection : public ControllerFixture {
protected:
    void SetUp() override
    {
        ControllerFixture::SetUp();
        // The fake validator records each path it is given, throws a configured failure, or
        // returns the configured measurement.
        validateOriginal = [this](QString path) -> QCoro::Task<MeasuredOriginal> {
            validated.append(path);
            if (validationFailure)
                throw *validationFailure;
            // A copy: co_return moves from what it names.
            co_return MeasuredOriginal(measured);
        };
        makeRouter();
        // Wired, so requests go over the USB link the fixture scripts.
        selectCamera(true);
        // The take starts stopped, with a trusted receipt already on disk.
        stoppedTake(receipt());
        file = root.path() + QStringLiteral("/received/take.mov");
        // The camera: the original arrives before its answer.
        camera[Kind::originalRequest] = [this](const VrelV2PeerMessage& request, VrelV2PeerMessage reply) {
            EXPECT_TRUE(request.transferID);
            if (request.transferID && deliverFile)
                wire.received.insert(*request.transferID, file);
            reply.receipt = receipt();
            return std::optional<VrelV2PeerMessage>(reply);
        };
        scriptCamera();
    }

    // Sets the capture, marks it stopped with object-7 and an optional receipt, and writes the
    // record, so each case starts from a saved take.
    void stoppedTake(std::optional<VrelV2OriginalReceipt> stored)
    {
        access().setCapture(kCapture);
        access().setStopped(true, QStringLiteral("object-7"), std::move(stored));
        router->saveRemoteCapture(kCapture);
    }
    static VrelV2OriginalReceipt receipt()
    {
        VrelV2OriginalReceipt r;
        r.captureID = kCapture;
        r.sourceDeviceID = kCamera;
        r.sourceObjectID = QStringLiteral("object-7");
        r.bytes = kBytes;
        r.sha256 = kDigest;
        r.evidence = VrelV2OriginalReceipt::Evidence::authenticatedCameraReceipt;
        return r;
    }
    std::shared_ptr<NextRun> next(const QUuid& project = kProject, const QUuid& capture = kCapture)
    {
        auto run = std::make_shared<NextRun>();
        track(router->collectRemoteOriginal(project, capture), run);
        // Events are pumped at most 200 times. A Next still waiting is returned with done false,
        // which tests check.
        for (int i = 0; i < 200 && !run->done; ++i)
            QCoreApplication::processEvents();
        return run;
    }
    // The take is still there for another Next or a Stop / Recover.
    void expectTakeKept()
    {
        EXPECT_EQ(router->remoteCaptureID(), kCapture);
        EXPECT_TRUE(router->remoteTakeStopped());
        // The router must also no longer be busy, and the record on disk must still say stopped.
        EXPECT_FALSE(router->busy());
        const std::optional<QMap<QString, QString>> record = captureRecord();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->value(QStringLiteral("stopped")), QStringLiteral("yes"));
    }
    void expectFailed(const std::shared_ptr<NextRun>& run, const QString& text, bool progressFailed = true)
    {
        ASSERT_TRUE(run->done);
        ASSERT_TRUE(run->failure);
        const std::optional<Error> error = thrown<Error>(run->failure);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message(), text);
        // Another account's progress is never touched.
        if (!progressFailed)
            return;
        ASSERT_TRUE(router->originalCollectionProgress());
        EXPECT_EQ(router->originalCollectionProgress()->phase, Phase::failed);
        EXPECT_EQ(router->originalCollectionProgress()->detail, text);
    }

    QString file;
    bool deliverFile = true;
    // Matches kBytes and kDigest. The failure cases alter one field, and the loop resets it
    // afterwards.
    MeasuredOriginal measured{kBytes, kDigest};
    std::optional<KavroCameraError> validationFailure;
    QStringList validated;
};

TEST_F(CameraRouterCollection, UsbNextReturnsTheVerifiedOriginal)
{
    const auto run = next();
    ASSERT_TRUE(run->done);
    ASSERT_TRUE(run->original);

    // The stored receipt stands in for the camera's: the request is the first message.
    ASSERT_EQ(wire.requests.size(), 1);
    // A copy: the second Next below adds to the list.
    const FakeRouterWiredLink::SentRequest request = wire.requests[0];
    EXPECT_EQ(request.message.kind, Kind::originalRequest);
    EXPECT_EQ(request.timeoutSeconds, KavroCameraRouter::kOriginalRequestTimeout);
    ASSERT_TRUE(request.message.transferID);
    // The transfer is expected for kCapture by the time the request is recorded.
    EXPECT_EQ(wire.expected.value(*request.message.transferID), kCapture) << "announced before the request";

    const KavroCollectedOriginal& original = *run->original;
    EXPECT_EQ(original, (KavroCollectedOriginal{kAccount, kProject, kCapture, file, kBytes, kDigest}));
    // The original matches the signed-in account, the project and the capture still in flight.
    EXPECT_NO_THROW(original.matches(kAccount, kProject, router->remoteCaptureID()));
    EXPECT_EQ(validated, QStringList{file});

    const KavroOriginalCollectionProgress& progress = *router->originalCollectionProgress();
    // Verification leaves the progress at awaitingCommit with all bytes counted, and the take
    // stays until the project adopts it.
    EXPECT_EQ(progress.phase, Phase::awaitingCommit);
    EXPECT_EQ(progress.receivedBytes, kBytes);
    EXPECT_EQ(progress.totalBytes, kBytes);
    EXPECT_EQ(progress.transferID, request.message.transferID);
    EXPECT_EQ(progress.peerID, kCamera);
    EXPECT_EQ(router->status(), QStringLiteral("USB original verified."));
    expectTakeKept();

    // Until the project adopts it, Next may run again for the same take.
    const auto again = next();
    ASSERT_TRUE(again->original);
    // Each Next opens a new transfer id.
    EXPECT_NE(wire.requests.last().message.transferID, request.message.transferID) << "a fresh transfer";
}

TEST_F(CameraRouterCollection, WithoutAStoredReceiptOneStopFetchesItFirst)
{
    stoppedTake(std::nullopt);
    camera[Kind::cameraStop] = [](const VrelV2PeerMessage&, VrelV2PeerMessage reply) {
        reply.receipt = receipt();
        return std::optional<VrelV2PeerMessage>(reply);
    };
    const auto original = camera[Kind::originalRequest];
    // Wraps the default handler to check, at the moment the original request arrives, that the
    // stop's receipt is already saved and progress shows preparingTransfer.
    camera[Kind::originalRequest] = [this, original](const VrelV2PeerMessage& request, VrelV2PeerMessage reply) {
        // The accepted receipt is on disk before the request leaves.
        EXPECT_TRUE(captureRecord()->contains(QStringLiteral("receipt")));
        EXPECT_EQ(router->originalCollectionProgress()->phase, Phase::preparingTransfer);
        return original(request, std::move(reply));
    };
    const auto run = next();
    ASSERT_TRUE(run->original);
    const QList<VrelV2PeerMessage> sent = wiredMessages();
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0].kind, Kind::cameraStop);
    EXPECT_EQ(sent[0].captureID, kCapture);
    // The stop uses the stop timeout, and its capture id is this take's.
    EXPECT_EQ(wire.requests[0].timeoutSeconds, KavroCameraRouter::kCameraStopTimeout);
    EXPECT_EQ(sent[1].kind, Kind::originalRequest);
    EXPECT_EQ(router->remoteStoppedReceipt(), receipt());
}

TEST_F(CameraRouterCollection, PreconditionsChangeNothing)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QUuid project = kProject;
        QUuid capture = kCapture;
    };
    // Each precondition fails with an identity failure before any request leaves and before any
    // progress exists.
    const QList<Case> cases = {
        {"take not stopped", [&] { access().setStopped(false, std::nullopt, receipt()); }},
        {"another capture", [] {}, kProject, QUuid::createUuid()},
        {"another project", [] {}, QUuid::createUuid(), kCapture},
        {"signed out", [&] { account->publishSession(std::nullopt); }},
        {"busy", [&] { access().setBusy(true); }},
        {"no selected camera", [&] { access().select(std::nullopt, kProject, true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const auto run = next(c.project, c.capture);
        ASSERT_TRUE(run->done);
        EXPECT_EQ(thrown<VrelV2PeerFailure>(run->failure), VrelV2PeerFailure::identity());
        EXPECT_TRUE(wire.requests.isEmpty());
        EXPECT_EQ(router->originalCollectionProgress(), std::nullopt);
        // Restores sign-in, selection, busy state and the stopped take for the next case.
        signIn(kAccount);
        access().select(kCamera, kProject, true);
        access().setBusy(false);
        stoppedTake(receipt());
    }
}

TEST_F(CameraRouterCollection, TheStopsReceiptMustBeThisTakesOfThisCamera)
{
    struct Case {
        const char* name;
        std::function<void(VrelV2OriginalReceipt&)> edit;
        bool none = false;
    };
    // Each receipt flaw, including a missing receipt, must stop the run after the stop request.
    const QList<Case> cases = {
        {"no receipt", {}, true},
        {"another capture", [](VrelV2OriginalReceipt& r) { r.captureID = QUuid::createUuid(); }},
        {"another device", [](VrelV2OriginalReceipt& r) { r.sourceDeviceID = QStringLiteral("other-camera"); }},
        {"zero bytes", [](VrelV2OriginalReceipt& r) { r.bytes = 0; }},
        {"no digest", [](VrelV2OriginalReceipt& r) { r.sha256.reset(); }},
        {"another object", [](VrelV2OriginalReceipt& r) { r.sourceObjectID = QStringLiteral("object-8"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stoppedTake(std::nullopt);
        wire.requests.clear();
        camera[Kind::cameraStop] = [c](const VrelV2PeerMessage&, VrelV2PeerMessage reply) {
            if (!c.none) {
                VrelV2OriginalReceipt r = receipt();
                c.edit(r);
                reply.receipt = r;
            }
            // Finalized and not recording, so only the receipt's flaw can cause the failure.
            reply.captureFinalized = true;
            reply.recording = false;
            return std::optional<VrelV2PeerMessage>(reply);
        };
        const auto run = next();
        expectFailed(run, VrelV2PeerFailure::identity().message());
        EXPECT_EQ(wire.requests.size(), 1) << "no originalRequest";
        // No flawed receipt is stored, and no transfer is expected.
        EXPECT_EQ(router->remoteStoppedReceipt(), std::nullopt);
        EXPECT_TRUE(wire.expected.isEmpty());
        expectTakeKept();
    }
}

TEST_F(CameraRouterCollection, TheCamerasProofOfNoRecordingGivesTheTakeUp)
{
    stoppedTake(std::nullopt);
    // A reply that says not recording, with no receipt, is taken as proof that nothing was
    // recorded.
    camera[Kind::cameraStop] = [](const VrelV2PeerMessage&, VrelV2PeerMessage reply) {
        reply.recording = false;
        return std::optional<VrelV2PeerMessage>(reply);
    };
    const auto run = next();
    expectFailed(run, QString::fromUtf8(KavroCameraRouter::kCollectNotDispatchedText));
    const std::optional<KavroCameraError> error = thrown<KavroCameraError>(run->failure);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), KavroCameraError::Kind::notDispatched);
    // The take is given up: the capture and its record are cleared, a retained release proof
    // exists, and busy is off.
    EXPECT_EQ(router->remoteCaptureID(), std::nullopt);
    EXPECT_FALSE(captureRecord());
    EXPECT_TRUE(router->retainedReleaseProof(kProject, kCapture));
    EXPECT_FALSE(router->busy());
}

TEST_F(CameraRouterCollection, FailuresAfterTheRequestHandNothingOnAndKeepTheTake)
{
    // Changes only the last character, from 'f' to 'e', so the digest differs by one character.
    const QString otherDigest = QString(kDigest).replace(63, 1, QLatin1Char('e'));
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString text;
        bool progressFailed = true;
    };
    const QString identity = VrelV2PeerFailure::identity().message();
    // Each ending after the request (refusal, missing file, size or digest mismatch, unplayable
    // file, account change) must fail and keep the take with its receipt.
    const QList<Case> cases = {
        {"the camera refuses",
         [&] {
             camera[Kind::originalRequest] = [](const VrelV2PeerMessage&, VrelV2PeerMessage) -> std::optional<VrelV2PeerMessage> {
                 throw VrelV2PeerFailure::rejected(QStringLiteral("Original verification failed."));
             };
         },
         QStringLiteral("Original verification failed.")},
        {"no file received for the transfer", [&] { deliverFile = false; }, identity},
        {"a digest one character off", [&] { measured.sha256 = otherDigest; }, identity},
        {"another size", [&] { measured.bytes = kBytes - 1; }, identity},
        {"not a playable movie", [&] { validationFailure = KavroCameraError::message(unplayableOriginalSentence()); },
         unplayableOriginalSentence()},
        {"another account signed in meanwhile",
         [&] {
             const auto original = camera[Kind::originalRequest];
             camera[Kind::originalRequest] = [this, original](const VrelV2PeerMessage& request, VrelV2PeerMessage reply) {
                 signIn(kOtherAccount);
                 return original(request, std::move(reply));
             };
         },
         identity, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The default camera handler is saved so each case's replacement is undone afterwards.
        const auto kept = camera[Kind::originalRequest];
        c.arrange();
        const auto run = next();
        expectFailed(run, c.text, c.progressFailed);
        camera[Kind::originalRequest] = kept;
        deliverFile = true;
        measured = {kBytes, kDigest};
        validationFailure.reset();
        signIn(kAccount);
        expectTakeKept();
        EXPECT_EQ(router->remoteStoppedReceipt(), receipt());

        // Next again after the failure.
        const auto again = next();
        // After each failure, with the fakes reset, another Next succeeds.
        EXPECT_TRUE(again->original);
    }
}

TEST_F(CameraRouterCollection, ASecondNextWhileTheFirstRunsFailsAtOnce)
{
    // Returning no reply leaves the original request open, so the first Next stays running.
    camera[Kind::originalRequest] = [](const VrelV2PeerMessage&, VrelV2PeerMessage) -> std::optional<VrelV2PeerMessage> {
        return std::nullopt;
    };
    const auto first = next();
    ASSERT_FALSE(first->done);
    const KavroOriginalCollectionProgress progress = *router->originalCollectionProgress();
    EXPECT_EQ(progress.phase, Phase::preparingTransfer);

    const auto second = next();
    ASSERT_TRUE(second->done);
    EXPECT_EQ(thrown<VrelV2PeerFailure>(second->failure), VrelV2PeerFailure::identity());
    // The refused second Next leaves the first one's progress unchanged.
    EXPECT_EQ(router->originalCollectionProgress(), progress);

    // The first ends with the camera's answer.
    const FakeRouterWiredLink::SentRequest open = wire.requests.last();
    wire.received.insert(*open.message.transferID, file);
    VrelV2PeerMessage reply = okReply(open.message);
    reply.receipt = receipt();
    open.waiter->resolve(reply);
    for (int i = 0; i < 200 && !first->done; ++i)
        QCoreApplication::processEvents();
    EXPECT_TRUE(first->original);
}

class CameraRouterNearbyCollection : public CameraRouterCollection {
protected:
    void SetUp() override
    {
        CameraRouterCollection::SetUp();
        // In the control role with no wired selection, the nearby link carries the requests. Its
        // session for kCamera is the verified one.
        coordinator->setRole(KavroDeviceRole::control);
        access().select(kCamera, kProject, false);
        linkEngine.sessions = {{kCamera, {true, true, nullptr}}};
    }

    // The camera over the nearby link: each request answered "ok", the
    // original recorded as received first by `deliver`.
    std::shared_ptr<NextRun> nextNearby(std::function<void(const QUuid& transfer)> deliver)
    {
        auto run = std::make_shared<NextRun>();
        // Only messages sent after this point get answers, so replies from earlier runs are not
        // resent.
        qsizetype answered = engine->sent.size();
        track(router->collectRemoteOriginal(kProject, kCapture), run);
        for (int i = 0; i < 400 && !run->done; ++i) {
            while (answered < engine->sent.size()) {
                const VrelV2PeerMessage request = engine->sent[answered++].first;
                VrelV2PeerMessage reply = okReply(request);
                if (request.kind == Kind::originalRequest && request.transferID) {
                    // The link must already expect the transfer from kCamera when the original is
                    // delivered.
                    EXPECT_EQ(linkEngine.expected.value(*request.transferID), kCamera);
                    deliver(*request.transferID);
                    reply.receipt = receipt();
                }
                engine->onSessionMessage(reply, kCamera);
            }
            QCoreApplication::processEvents();
        }
        return run;
    }
    VrelLinkReceivedFile receivedFile(const QUuid& transfer) const
    {
        // A received-file record that matches this transfer, camera, account, size and digest.
        // Each case alters one field.
        VrelLinkReceivedFile received;
        received.id = QUuid::createUuid();
        received.peerID = kCamera;
        received.bytes = kBytes;
        received.sha256 = kDigest;
        received.url = file;
        received.transferID = transfer;
        received.accountID = kAccount;
        return received;
    }
};

TEST_F(CameraRouterNearbyCollection, TheLinksFileRecordMustBeThisTransfersOfThisCameraAndAccount)
{
    struct Case {
        const char* name;
        std::function<void(VrelLinkReceivedFile&)> edit;
    };
    // A record from another peer, with no account or another account, or with another size or
    // digest, is rejected before validation.
    const QList<Case> cases = {
        {"another peer", [](VrelLinkReceivedFile& f) { f.peerID = QStringLiteral("other-camera"); }},
        {"no account", [](VrelLinkReceivedFile& f) { f.accountID.reset(); }},
        {"another account", [](VrelLinkReceivedFile& f) { f.accountID = kOtherAccount; }},
        {"another size", [](VrelLinkReceivedFile& f) { f.bytes = kBytes + 1; }},
        {"another digest", [](VrelLinkReceivedFile& f) { f.sha256 = QString(64, QLatin1Char('f')); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = nextNearby([&](const QUuid& transfer) {
            VrelLinkReceivedFile f = receivedFile(transfer);
            c.edit(f);
            linkEngine.received.append(f);
        });
        expectFailed(run, VrelV2PeerFailure::identity().message());
        // The link's expectation is removed even on failure.
        EXPECT_TRUE(linkEngine.expected.isEmpty()) << "the expectation is removed";
        EXPECT_TRUE(validated.isEmpty()) << "never validated";
        expectTakeKept();
    }

    // A fully matching record yields the received file and the nearby status text, and clears the
    // expectation.
    const auto run = nextNearby([&](const QUuid& transfer) { linkEngine.received.append(receivedFile(transfer)); });
    ASSERT_TRUE(run->original);
    EXPECT_EQ(run->original->sourceURL, file);
    EXPECT_EQ(router->status(), QStringLiteral("Original received and verified."));
    EXPECT_TRUE(linkEngine.expected.isEmpty());
}

TEST_F(CameraRouterNearbyCollection, ACameraWithoutAVerifiedSessionIsNotAsked)
{
    // Without a verified session, the run fails with unverifiedPeer before any message is sent.
    linkEngine.sessions.clear();
    const auto run = nextNearby([](const QUuid&) {});
    expectFailed(run, VrelV2PeerFailure::unverifiedPeer().message());
    EXPECT_TRUE(engine->sent.isEmpty());
    expectTakeKept();
}

} // namespace
} // namespace kavro::testing
