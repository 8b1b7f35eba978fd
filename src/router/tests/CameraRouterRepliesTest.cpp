// How the camera side answers: the "ok" reply's shape per kind, the reply
// stored and saved before it leaves, the failure reply with its proof that a
// start never reached the camera, detail cutting and the route an answer
// goes back on.

#include "base/UuidText.h"
#include "model/KavroCameraError.h"
#include "protocol/VrelV2PeerFailure.h"
#include "router/tests/RouterTestSupport.h"

namespace kavro::testing {
namespace {

using Kind = VrelV2PeerMessage::Kind;

// Fixed ids let replies, leases and archive entries be compared with known values. SetUp signs in
// kAccount and gives kController the only nearby session, so the kOther values stand only for a
// second account or controller.
const QString kAccount = QStringLiteral("9F0E1D2C-3B4A-4596-8877-665544332211");
const QString kOtherAccount = QStringLiteral("1A2B3C4D-5E6F-4071-8293-A4B5C6D7E8F9");
const QString kController = QStringLiteral("5D4C3B2A-1908-4776-A655-443322110099");
const QString kOtherController = QStringLiteral("0B0C0D0E-0F10-4112-9314-151617181920");
// kProject and kCapture are parsed to QUuid because request, reply and archive fields hold QUuid,
// while account and controller ids are compared as text.
const QUuid kProject = QUuid::fromString(QStringLiteral("C0FFEE00-1234-4ABC-8DEF-0123456789AB"));
const QUuid kCapture = QUuid::fromString(QStringLiteral("8B1E4F2A-0C3D-4E5F-9A1B-2C3D4E5F6A7B"));

// A receipt as the camera side keeps it, with local-only fields (localURL, sonyQueryTime,
// sonySlot) and soleNewSonyObject evidence filled in. The stop case checks that those fields are
// dropped and the evidence replaced in the reply.
VrelV2OriginalReceipt cameraReceipt()
{
    VrelV2OriginalReceipt receipt;
    receipt.captureID = kCapture;
    receipt.sourceDeviceID = QStringLiteral("camera-device");
    receipt.sourceObjectID = QStringLiteral("DSC00042.MP4");
    receipt.bytes = 4096;
    receipt.localURL = QStringLiteral("/home/someone/Originals/take.mov");
    // 64 characters, the length of a hex SHA-256 digest; the reply must carry this value
    // unchanged.
    receipt.sha256 = QString(64, QLatin1Char('a'));
    receipt.evidence = VrelV2OriginalReceipt::Evidence::soleNewSonyObject;
    receipt.sonyQueryTime = 77;
    receipt.sonySlot = 1;
    return receipt;
}

// A complete controls value with one device, one choice per mode list and bias and zoom ranges, so
// the control case can compare the reply's controls with the service's as a whole.
VrelV2CaptureControls deskControls()
{
    VrelV2CaptureControls c;
    c.device = {QStringLiteral("desk"), QStringLiteral("Desk Cam"), QStringLiteral("external"), std::nullopt};
    c.availableDevices = {c.device};
    c.exposureModes = {QStringLiteral("auto")};
    c.exposureMode = QStringLiteral("auto");
    c.focusModes = {QStringLiteral("auto")};
    c.focusMode = QStringLiteral("auto");
    c.whiteBalanceModes = {QStringLiteral("locked")};
    c.whiteBalanceMode = QStringLiteral("locked");
    c.biasRange = VrelV2CaptureControls::Range{-2, 2};
    c.bias = 0;
    c.zoomRange = VrelV2CaptureControls::Range{1, 4};
    c.zoom = 1;
    // measuredAt has a fractional second, so comparing the controls also covers the timestamp.
    c.measuredAt = Date::fromTimeIntervalSinceReferenceDate(800000000.25);
    return c;
}

// Removes a router file left by an earlier case.
void removeIfThere(const QString& path)
{
    // Cases in one loop share the fixture's files, so a file written by one case would otherwise
    // feed the next case's on-disk checks.
    if (QFileInfo::exists(path))
        removeFile(path);
}

// Each test starts signed in as kAccount with its records loaded and one nearby session for
// kController. The helpers build commands and read back what the router saved or sent.
class CameraRouterReplies : public RouterFixture {
protected:
    void SetUp() override
    {
        // Sign-in must come before reloadForAccount, which loads that account's capture archive;
        // the assertion ends the test early if no archive was loaded.
        RouterFixture::SetUp();
        signIn(kAccount);
        router->reloadForAccount();
        ASSERT_TRUE(router->captureArchive());
        // The route test shows that clearing this map, or turning off supportsSessionControl,
        // stops nearby replies.
        linkEngine.sessions = {{kController, {true, false, nullptr}}};
    }

    // Builds a command as the router receives it. The capture id defaults to kCapture, wired picks
    // the USB route over the nearby link, and admittedAccountID is kAccount, so signing in another
    // account before the finish makes the accounts differ.
    KavroCameraCommand command(Kind kind, std::optional<QUuid> capture = kCapture, bool wired = false) const
    {
        KavroCameraCommand c;
        c.request = VrelV2PeerMessage::make(kProject, kController, kind);
        c.request.captureID = capture;
        c.peer = kController;
        c.wired = wired;
        c.admittedAccountID = kAccount;
        return c;
    }

    // Sets a lease for kAccount, kController and kProject in memory only, with its other members
    // empty; the tests show that replies are kept in lease().replies only while a lease is held.
    void holdLease()
    {
        KavroCameraRouter::Lease lease{kAccount, kController, kProject, {}, {}, {}};
        access().setLease(lease);
    }

    // What went out on either route.
    QList<VrelV2PeerMessage> sent() const
    {
        QList<VrelV2PeerMessage> all = wire.sent;
        for (const auto& [peer, message] : linkEngine.sent)
            all.append(message);
        return all;
    }

    // Returns nullopt when the archive file was never written, so a check can tell an untouched
    // archive from a written one.
    std::optional<KavroCameraCaptureArchive> archiveOnDisk() const
    {
        if (!QFileInfo::exists(router->captureArchiveURL()))
            return std::nullopt;
        return JsonReader::decode<KavroCameraCaptureArchive>(readBytes(router->captureArchiveURL()));
    }
    // Decodes whatever the lease file holds; after a save with no lease it holds "null", as the
    // USB case checks.
    std::optional<KavroCameraRouter::Lease> leaseOnDisk() const
    {
        return KavroCameraRouter::Lease::decodeFile(readBytes(router->leaseURL()));
    }
};

// Checks the "ok" reply that makeCameraReply builds for each kind: the shared envelope fields are
// asserted in the loop and the fields for each kind in that case's check.
TEST_F(CameraRouterReplies, OkReplyShapePerKind)
{
    VrelV2CameraCapabilities capabilities;
    // arrange changes the fake service; receipt and alreadyNotDispatched go straight into
    // makeCameraReply.
    struct Case {
        const char* name;
        Kind kind;
        std::function<void()> arrange;
        std::optional<VrelV2OriginalReceipt> receipt;
        bool alreadyNotDispatched;
        std::function<void(const VrelV2PeerMessage&)> check;
    };
    // The camera snapshot fields. The cases that act or report capture state (claim, state,
    // preview) check that they stay absent.
    const auto noSnapshot = [](const VrelV2PeerMessage& reply) {
        EXPECT_FALSE(reply.cameraSource);
        EXPECT_FALSE(reply.cameraSourceName);
        EXPECT_FALSE(reply.recordingOrientation);
        EXPECT_FALSE(reply.supportedRecordingOrientations);
        EXPECT_FALSE(reply.sonySettings);
        EXPECT_FALSE(reply.previewDetail);
    };
    // Used where the service's pending capture is not a stopped kCapture, so the reply must not
    // report it finished or give an object id.
    const auto notFinalized = [](const VrelV2PeerMessage& reply) {
        EXPECT_FALSE(reply.captureFinalized);
        EXPECT_FALSE(reply.recording);
        EXPECT_FALSE(reply.originalObjectID);
    };
    // Both orientations are offered whatever the current one is, as the capabilities and
    // zero-width cases both expect.
    const QStringList both{QStringLiteral("portrait"), QStringLiteral("landscape")};
    const QList<Case> cases = {
        {"claim: no snapshot", Kind::claimCamera, [] {}, {}, false,
         [&](const VrelV2PeerMessage& reply) {
             noSnapshot(reply);
             EXPECT_FALSE(reply.recording);
         }},
        {"capabilities of the local camera", Kind::cameraCapabilities,
         [&] {
             service.label = QStringLiteral("Desk Cam");
             service.currentOrientation = KavroRecordingOrientation::landscape;
             service.preview = KavroCameraPreviewInfo{640, 360, false, QStringLiteral("Live preview")};
             // Set while sonySource is false, to show that Sony settings leave only when Sony is
             // the source.
             service.sony = {KavroSonySettingSnapshot{0x5005, QStringLiteral("White balance"), QStringLiteral("Auto"), {}}};
         },
         {}, false,
         [&](const VrelV2PeerMessage& reply) {
             EXPECT_EQ(reply.cameraSource, QStringLiteral("local"));
             EXPECT_EQ(reply.cameraSourceName, QStringLiteral("Desk Cam"));
             EXPECT_EQ(reply.recordingOrientation, QStringLiteral("landscape"));
             EXPECT_EQ(reply.supportedRecordingOrientations, both);
             EXPECT_FALSE(reply.sonySettings) << "only while the Sony camera is the source";
             EXPECT_FALSE(reply.camera) << "the service has none";
             EXPECT_FALSE(reply.controls);
             EXPECT_EQ(reply.previewWidth, 640);
             EXPECT_EQ(reply.previewHeight, 360);
             EXPECT_EQ(reply.previewFullHD, false);
             EXPECT_EQ(reply.previewDetail, QStringLiteral("Live preview"));
         }},
        {"format with the Sony camera as source", Kind::cameraFormat,
         [&] {
             // service.sony stays empty from the loop's reset, so sonySettings must be an empty
             // list rather than absent.
             service.sonySource = true;
             service.label = QStringLiteral("Sony camera");
         },
         {}, false,
         [&](const VrelV2PeerMessage& reply) {
             EXPECT_EQ(reply.cameraSource, QStringLiteral("sony"));
             ASSERT_TRUE(reply.sonySettings) << "present even when empty";
             EXPECT_TRUE(reply.sonySettings->isEmpty());
             EXPECT_FALSE(reply.controls);
             EXPECT_FALSE(reply.previewDetail) << "no preview information";
             EXPECT_FALSE(reply.previewWidth);
         }},
        {"orientation with a preview of width 0", Kind::cameraOrientation,
         [&] { service.preview = KavroCameraPreviewInfo{0, 720, false, QStringLiteral("Preview failed")}; }, {}, false,
         [&](const VrelV2PeerMessage& reply) {
             EXPECT_EQ(reply.previewFullHD, false);
             EXPECT_EQ(reply.previewDetail, QStringLiteral("Preview failed"));
             EXPECT_FALSE(reply.previewWidth);
             EXPECT_FALSE(reply.previewHeight);
             EXPECT_EQ(reply.supportedRecordingOrientations, both);
         }},
        {"control reports controls", Kind::cameraControl,
         [&] { service.controls = deskControls(); }, {}, false,
         [&](const VrelV2PeerMessage& reply) {
             EXPECT_EQ(reply.controls, service.controls);
             EXPECT_EQ(reply.cameraSource, QStringLiteral("local"));
         }},
        {"state of the service's stopped Sony capture", Kind::cameraState,
         [&] {
             // The service's pending capture is kCapture and stopped, so the state reply reports
             // it finalized under the service's Sony object name.
             service.pendingCapture = kCapture;
             service.captureStopped = true;
             service.sonyObject = QStringLiteral("DSC00007.MP4");
         },
         {}, false,
         [&](const VrelV2PeerMessage& reply) {
             EXPECT_EQ(reply.captureFinalized, true);
             EXPECT_EQ(reply.recording, false);
             EXPECT_EQ(reply.originalObjectID, QStringLiteral("DSC00007.MP4"));
             noSnapshot(reply);
         }},
        {"state of another capture", Kind::cameraState,
         [&] {
             // A new random id differs from kCapture, so the stopped capture belongs to something
             // else and nothing is reported finished.
             service.pendingCapture = QUuid::createUuid();
             service.captureStopped = true;
             service.sonyObject = QStringLiteral("DSC00007.MP4");
         },
         {}, false, notFinalized},
        {"state of a capture still recording", Kind::cameraState,
         [&] { service.pendingCapture = kCapture; }, {}, false, notFinalized},
        {"stop with a receipt", Kind::cameraStop, [] {}, cameraReceipt(), false,
         [&](const VrelV2PeerMessage& reply) {
             // originalObjectID comes from the receipt's sourceObjectID. The reply's receipt
             // leaves out the local path and the Sony query fields, and its evidence becomes
             // authenticatedCameraReceipt, while hash, size and device id pass through unchanged.
             EXPECT_EQ(reply.captureFinalized, true);
             EXPECT_EQ(reply.recording, false);
             EXPECT_EQ(reply.originalObjectID, QStringLiteral("DSC00042.MP4"));
             ASSERT_TRUE(reply.receipt);
             EXPECT_FALSE(reply.receipt->localURL);
             EXPECT_FALSE(reply.receipt->sonyQueryTime);
             EXPECT_FALSE(reply.receipt->sonySlot);
             EXPECT_EQ(reply.receipt->evidence, VrelV2OriginalReceipt::Evidence::authenticatedCameraReceipt);
             EXPECT_EQ(reply.receipt->sha256, cameraReceipt().sha256);
             EXPECT_EQ(reply.receipt->bytes, 4096);
             EXPECT_EQ(reply.receipt->sourceDeviceID, QStringLiteral("camera-device"));
         }},
        {"retake", Kind::cameraRetake, [] {}, {}, false,
         [&](const VrelV2PeerMessage& reply) {
             // Retake answers with captureRetired and not recording, and never with a finalized
             // capture.
             EXPECT_EQ(reply.captureRetired, true);
             EXPECT_EQ(reply.recording, false);
             EXPECT_FALSE(reply.captureFinalized);
         }},
        {"start", Kind::cameraStart, [] {}, {}, false,
         [&](const VrelV2PeerMessage& reply) { EXPECT_EQ(reply.recording, true); }},
        {"state of a capture proved never dispatched", Kind::cameraState, [] {}, {}, true,
         [&](const VrelV2PeerMessage& reply) {
             // With alreadyNotDispatched set, a state reply says not recording and carries the
             // router's fixed text as its detail; its length is pinned at 99 characters.
             EXPECT_EQ(reply.recording, false);
             ASSERT_TRUE(reply.detail);
             EXPECT_EQ(reply.detail->size(), 99);
             EXPECT_EQ(*reply.detail, QString::fromUtf8(KavroCameraRouter::kRetainedNotDispatchedText));
             EXPECT_FALSE(reply.captureFinalized);
         }},
        {"preview names the subscribed codec", Kind::cameraPreview, [] {}, {}, false,
         [&](const VrelV2PeerMessage& reply) {
             // No arrange step sets a codec, so "jpeg" comes from the fixture's starting state.
             EXPECT_EQ(reply.previewCodec, QStringLiteral("jpeg"));
             noSnapshot(reply);
         }},
    };
    // Every service field that any case touches is reset, so each arrange starts from the same
    // point whatever the case order. Without this, sonySource set by the format case would carry
    // into later cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.sonySource = false;
        service.sony.clear();
        service.preview.reset();
        service.controls.reset();
        service.pendingCapture.reset();
        service.captureStopped = false;
        service.sonyObject.reset();
        c.arrange();
        const KavroCameraCommand cmd = command(c.kind);
        // makeCameraReply only builds the message: nothing is sent or stored, so this loop needs
        // no lease and no verified route.
        const VrelV2PeerMessage reply = router->makeCameraReply(cmd.request, c.receipt, c.alreadyNotDispatched);
        EXPECT_TRUE(reply.isValid());
        EXPECT_EQ(reply.kind, Kind::response);
        EXPECT_EQ(reply.replyTo, cmd.request.id);
        // The reply gets a new id of its own and points back to the request through replyTo.
        EXPECT_NE(reply.id, cmd.request.id);
        EXPECT_EQ(reply.projectID, kProject);
        EXPECT_EQ(reply.controllerID, kController);
        // captureID is copied from the request for every kind, claim included.
        EXPECT_EQ(reply.captureID, kCapture);
        EXPECT_EQ(reply.outcome, QStringLiteral("ok"));
        EXPECT_EQ(reply.supportsTakeReview, true);
        // Without a receipt passed in, the reply never carries one.
        if (!c.receipt) {
            EXPECT_FALSE(reply.receipt);
        }
        c.check(reply);
    }
}

// A nearby command's finish: the reply is kept in the lease, the lease file is written, and then
// the reply is sent.
TEST_F(CameraRouterReplies, FinishStoresAndSavesTheReplyBeforeItLeaves)
{
    holdLease();
    service.statusText = QStringLiteral("Ready to record.");
    access().setDispatching(true);
    QStringList order;
    // Each rename the file layer makes is logged, the lease file as "save lease" and any other
    // file by its path, so an unexpected archive save would show up in order; returning 0 lets
    // each operation go ahead.
    FileSystemFaults watch([&](FileOperation operation, const QString& path) {
        if (operation == FileOperation::rename)
            order.append(QFileInfo(path).fileName().contains(QStringLiteral("lease")) ? QStringLiteral("save lease")
                                                                                        : path);
        return 0;
    });
    journal.clear();
    const KavroCameraCommand cmd = command(Kind::cameraCapabilities);
    runTask(router->finishCameraCommand(cmd));
    order.append(journal);
    // Exactly one save and one send, with the lease write listed before the send.
    EXPECT_EQ(order, (QStringList{"save lease", "link.send"}));
    ASSERT_EQ(linkEngine.sent.size(), 1);
    EXPECT_EQ(linkEngine.sent[0].first, kController);
    const VrelV2PeerMessage reply = linkEngine.sent[0].second;
    // The reply held in memory and the one read from the lease file both equal the message that
    // was sent.
    EXPECT_EQ(router->lease()->replies.value(cmd.request.id), reply);
    EXPECT_EQ(leaseOnDisk()->replies.value(cmd.request.id), reply);
    // A successful finish keeps the status text, clears dispatching and sets no error.
    EXPECT_EQ(router->status(), QStringLiteral("Ready to record."));
    EXPECT_FALSE(router->dispatching());
    EXPECT_EQ(router->error(), std::nullopt);

    // The same over USB, with no lease: sent, nothing stored, the lease file still written.
    access().setLease(std::nullopt);
    wire.peer = kController;
    access().setDispatching(true);
    // A claim with no capture over USB (wired true).
    runTask(router->finishCameraCommand(command(Kind::claimCamera, std::nullopt, true)));
    ASSERT_EQ(wire.sent.size(), 1);
    EXPECT_EQ(wire.sent[0].outcome, QStringLiteral("ok"));
    // The save still runs and writes the JSON null for the missing lease.
    EXPECT_EQ(readBytes(router->leaseURL()), QByteArray("null"));
    EXPECT_EQ(linkEngine.sent.size(), 1) << "the nearby link is not used";
    EXPECT_FALSE(router->dispatching());
}

// Each case breaks finishCameraCommand in a different way. The loop then checks whether an error
// reply leaves, what its detail and error() say, and where the "ok" reply stayed stored.
TEST_F(CameraRouterReplies, FinishFailures)
{
    // The unverified-peer text is expected whenever the signed-in account no longer matches the
    // command's admitted account.
    const QString sameAccountText = VrelV2PeerFailure::unverifiedPeer().message();
    struct Case {
        const char* name;
        bool wired;
        // Arranges the failure; the returned guard lives through the finish.
        std::function<std::shared_ptr<void>()> arrange;
        // The failure reply that leaves, if any.
        std::optional<QString> detail;
        // The "ok" reply stays stored in the lease (memory, disk).
        bool storedInMemory;
        bool storedOnDisk;
        // The failure reply can leave (it fails on a refusing route too).
        bool leaves = true;
    };
    // A valid list just over both routes' limits: 48 choices of the
    // largest value, about 66 KB once in Base64.
    QList<KavroSonySettingSnapshot> largest;
    // The 1024-byte choices are the bulk: 48 × 1024 = 49,152 raw bytes become 65,536 Base64
    // characters before names and keys are added.
    for (int s = 0; s < 48; ++s) {
        KavroSonySettingSnapshot setting{quint16(s), QStringLiteral("Setting"), QStringLiteral("Value"), {}};
        setting.choices.append({QStringLiteral("Choice"), QByteArray(1024, 'v')});
        largest.append(setting);
    }
    const QList<Case> cases = {
        {"another account signed in meanwhile", false,
         [&]() -> std::shared_ptr<void> {
             // Another account signed in during the step: the reply is not kept anywhere and the
             // failure text is the unverified-peer one.
             signIn(kOtherAccount);
             return nullptr;
         },
         sameAccountText, false, false},
        {"signed out meanwhile", true,
         [&]() -> std::shared_ptr<void> {
             // Signing out during the step fails the same way, here over USB.
             signOut();
             return nullptr;
         },
         sameAccountText, false, false},
        {"the lease cannot be saved", false,
         [&]() -> std::shared_ptr<void> {
             // Every write fails with ENOSPC while the guard lives. The "ok" reply stays in memory
             // but not on disk, and the error reply's detail comes from the save error, so it is
             // not checked.
             return std::make_shared<FileSystemFaults>(FileOperation::write, QString(), ENOSPC);
         },
         std::nullopt, true, false},
        {"a reply over the nearby link's limit", false,
         [&]() -> std::shared_ptr<void> {
             // With Sony as the source, the oversized settings list goes into the format reply.
             service.sonySource = true;
             service.sony = largest;
             return nullptr;
         },
         VrelV2PeerFailure::oversized().message(), false, false},
        {"a reply over the USB link's limit", true,
         [&]() -> std::shared_ptr<void> {
             service.sonySource = true;
             service.sony = largest;
             return nullptr;
         },
         VrelV2PeerFailure::oversized().message(), false, false},
        {"the send refused by the route", false,
         [&]() -> std::shared_ptr<void> {
             // The deleter clears the send failure when the guard dies at the end of the block, so
             // later cases send normally. Both the "ok" and the error reply are refused here.
             linkEngine.sendFailure = VrelV2PeerFailure::disconnected();
             return std::shared_ptr<void>(nullptr, [&](void*) { linkEngine.sendFailure.reset(); });
         },
         std::nullopt, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case resets to kAccount signed in, a lease in memory, no lease file, empty send
        // logs and dispatching set as if a command were running.
        signIn(kAccount);
        holdLease();
        removeIfThere(router->leaseURL());
        service.sonySource = false;
        service.sony.clear();
        wire.peer = kController;
        wire.sent.clear();
        linkEngine.sent.clear();
        access().setDispatching(true);
        const KavroCameraCommand cmd = command(Kind::cameraFormat, kCapture, c.wired);
        {
            // The inner block destroys the guard right after the finish, so faults and refusals do
            // not reach the checks below.
            const std::shared_ptr<void> guard = c.arrange();
            runTask(router->finishCameraCommand(cmd));
        }
        // dispatching is cleared on every failure path.
        EXPECT_FALSE(router->dispatching());
        const QList<VrelV2PeerMessage> out = sent();
        if (!c.leaves) {
            // The failure reply fails like the "ok" one: nothing leaves.
            EXPECT_TRUE(out.isEmpty());
            continue;
        }
        ASSERT_EQ(out.size(), 1) << "one answer leaves";
        EXPECT_EQ(out[0].outcome, QStringLiteral("error"));
        EXPECT_EQ(out[0].replyTo, cmd.request.id);
        // An error reply never offers take review.
        EXPECT_FALSE(out[0].supportsTakeReview);
        if (c.detail) {
            EXPECT_EQ(out[0].detail, *c.detail);
        }
        // error() holds the same detail that left, so the local state and the controller agree.
        EXPECT_EQ(router->error(), out[0].detail);
        // lease() is checked before it is used, since a case could leave the router with no lease.
        const bool inMemory = router->lease() && router->lease()->replies.contains(cmd.request.id);
        EXPECT_EQ(inMemory, c.storedInMemory);
        // The file is checked for existence first because each case deletes it and a failing save
        // may never write it.
        const bool onDisk = QFileInfo::exists(router->leaseURL()) && leaseOnDisk()
            && leaseOnDisk()->replies.contains(cmd.request.id);
        EXPECT_EQ(onDisk, c.storedOnDisk);
        if (c.storedInMemory) {
            EXPECT_EQ(router->lease()->replies.value(cmd.request.id).outcome, QStringLiteral("ok"));
        }
    }
}

// Where the failure of one command leads, with what stays on disk and in
// which order it is written.
TEST_F(CameraRouterReplies, FailureTable)
{
    // The archive is empty for this account, holds kCapture for kController, holds it for another
    // controller, or is not loaded at all.
    enum class Archive { empty, ownsCapture, otherController, none };
    // notDispatchedError picks the error type, fresh and handedOver fill freshStart and
    // startHandedOver, signedIn is who is signed in when the failure is handled, proved is whether
    // the failure becomes a stored "ok" reply, and order lists the expected saves and sends.
    struct Case {
        const char* name;
        Kind kind;
        bool notDispatchedError;
        bool fresh;
        bool handedOver;
        Archive archive;
        std::optional<QString> signedIn;
        bool withCapture;
        // Expected.
        bool proved;
        QStringList order;
    };
    // A rename whose path contains capture-owners counts as an owners save; any other counts as a
    // lease save.
    const QString owners = QStringLiteral("save owners");
    const QString leaseSave = QStringLiteral("save lease");
    const QString send = QStringLiteral("link.send");
    // Read together, the cases prove a failure only for a fresh start that was either refused as
    // never dispatched or never handed over, with the same account signed in, an archive loaded,
    // kCapture free or owned by kController, and a capture id. An empty archive takes two owners
    // saves before the lease save.
    const QList<Case> cases = {
        {"REC refused by the service as never dispatched", Kind::cameraStart, true, true, true, Archive::ownsCapture,
         kAccount, true, true, {owners, leaseSave, send}},
        {"fresh start's orientation change failed", Kind::cameraStart, false, true, false, Archive::empty, kAccount,
         true, true, {owners, owners, leaseSave, send}},
        {"fresh start refused by the handler as never dispatched", Kind::cameraStart, true, true, false,
         Archive::empty, kAccount, true, true, {owners, owners, leaseSave, send}},
        {"REC failed otherwise after it was handed over", Kind::cameraStart, false, true, true, Archive::ownsCapture,
         kAccount, true, false, {send}},
        {"a start of a capture that existed on arrival", Kind::cameraStart, true, false, false, Archive::ownsCapture,
         kAccount, true, false, {send}},
        {"a stop failing as never dispatched", Kind::cameraStop, true, false, false, Archive::ownsCapture, kAccount,
         true, false, {send}},
        {"another account signed in meanwhile", Kind::cameraStart, true, true, true, Archive::empty, kOtherAccount,
         true, false, {send}},
        {"signed out meanwhile", Kind::cameraStart, true, true, true, Archive::empty, std::nullopt, true, false,
         {send}},
        {"no archive loaded", Kind::cameraStart, true, true, true, Archive::none, kAccount, true, false, {send}},
        {"the capture owned by another controller", Kind::cameraStart, true, true, true, Archive::otherController,
         kAccount, true, false, {send}},
        {"a start without a capture", Kind::cameraStart, true, true, false, Archive::empty, kAccount, false, false,
         {send}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        signIn(kAccount);
        holdLease();
        KavroCameraCaptureArchive archive;
        archive.accountID = kAccount;
        // An ownership entry holds project and controller; its last two members start empty.
        if (c.archive == Archive::ownsCapture)
            archive.captures.insert(kCapture, {kProject, kController, std::nullopt, std::nullopt});
        if (c.archive == Archive::otherController)
            archive.captures.insert(kCapture, {kProject, kOtherController, std::nullopt, std::nullopt});
        // Archive::none clears the in-memory archive, so no archive is loaded.
        access().setArchive(c.archive == Archive::none ? std::nullopt : std::optional(archive));
        removeIfThere(router->captureArchiveURL());
        removeIfThere(router->leaseURL());
        linkEngine.sent.clear();
        // Kept to show, in unproved cases, that the in-memory archive was not changed.
        const KavroCameraCaptureArchive before = archive;

        KavroCameraCommand cmd = command(c.kind, c.withCapture ? std::optional(kCapture) : std::nullopt);
        cmd.freshStart = c.fresh;
        cmd.startHandedOver = c.handedOver;
        // Another account signed in and its records loaded while the step ran.
        const bool switched = c.signedIn && *c.signedIn != kAccount;
        if (!c.signedIn)
            signOut();
        else if (switched) {
            signIn(*c.signedIn);
            router->reloadForAccount();
        }
        const QString text = QStringLiteral("Recording did not start. Adjust the camera setup and try again.");
        QStringList order;
        {
            FileSystemFaults watch([&](FileOperation operation, const QString& path) {
                if (operation == FileOperation::rename)
                    order.append(path.contains(QStringLiteral("capture-owners")) ? owners : leaseSave);
                return 0;
            });
            journal.clear();
            // failCameraCommand runs at once, with no task to await, unlike finishCameraCommand.
            if (c.notDispatchedError)
                router->failCameraCommand(cmd, KavroCameraError::notDispatched(text));
            else
                router->failCameraCommand(cmd, KavroCameraError::message(text));
            order.append(journal);
        }
        // Checked before signing back in, while the other account's archive is still the loaded
        // one.
        if (switched) {
            EXPECT_FALSE(router->captureArchive()->captures.contains(kCapture))
                << "nothing recorded in the new account's archive";
            EXPECT_FALSE(QFileInfo::exists(router->captureArchiveURL()));
        }
        // This is true both when signed out and when switched; kAccount is restored so the checks
        // below and the next case see the original account's lease and archive.
        if (c.signedIn != kAccount)
            signIn(kAccount);
        if (switched)
            router->reloadForAccount();
        EXPECT_EQ(order, c.order);
        ASSERT_EQ(linkEngine.sent.size(), 1);
        const VrelV2PeerMessage reply = linkEngine.sent[0].second;
        // A proved failure leaves as "ok" with recording false; an unproved one leaves as "error"
        // with no recording field. The detail is the same text in both.
        EXPECT_EQ(reply.outcome, c.proved ? QStringLiteral("ok") : QStringLiteral("error"));
        EXPECT_EQ(reply.recording, c.proved ? std::optional(false) : std::nullopt);
        EXPECT_EQ(reply.detail, text);
        EXPECT_EQ(reply.replyTo, cmd.request.id);
        EXPECT_EQ(reply.captureID, cmd.request.captureID);
        EXPECT_FALSE(reply.supportsTakeReview);
        EXPECT_FALSE(reply.captureFinalized || reply.captureRetired);
        EXPECT_EQ(router->error(), text);
        // Only a proof is stored; a plain error reply is not kept in the lease.
        EXPECT_EQ(router->lease() && router->lease()->replies.contains(cmd.request.id), c.proved)
            << "only a proof is stored";
        const std::optional<KavroCameraCaptureArchive> onDisk = archiveOnDisk();
        // A proof writes kCapture to the archive file, marked notDispatched and owned by
        // kController in kProject, and the lease file holds the same reply that left.
        if (c.proved) {
            ASSERT_TRUE(onDisk);
            EXPECT_EQ(onDisk->captures.value(kCapture).notDispatched, true);
            EXPECT_EQ(onDisk->captures.value(kCapture).controllerID, kController);
            EXPECT_EQ(onDisk->captures.value(kCapture).projectID, kProject);
            EXPECT_EQ(leaseOnDisk()->replies.value(cmd.request.id), reply);
        } else {
            EXPECT_FALSE(onDisk) << "the archive is untouched";
            if (router->captureArchive()) {
                EXPECT_EQ(*router->captureArchive(), before);
            }
        }
    }
}

// Three attempts to prove a fresh start refused as never dispatched, with the saves of the archive
// and of the lease failing in turn.
TEST_F(CameraRouterReplies, FailedProofSavesAndAbsentLease)
{
    // No holdLease is called before the first two attempts, so they run with no lease.
    KavroCameraCommand cmd = command(Kind::cameraStart);
    cmd.freshStart = true;
    const auto fail = [&] { router->failCameraCommand(cmd, KavroCameraError::notDispatched(QStringLiteral("No REC."))); };

    // The archive cannot be written: not proved, the owner in memory only.
    {
        // The archive write fails: the owner entry stays in memory, but without a saved archive
        // the start is not proved, so an error reply leaves.
        FileSystemFaults full(FileOperation::write, QStringLiteral("capture-owners.json"), ENOSPC);
        fail();
    }
    ASSERT_EQ(linkEngine.sent.size(), 1);
    EXPECT_EQ(linkEngine.sent.last().second.outcome, QStringLiteral("error"));
    EXPECT_TRUE(router->captureArchive()->captures.contains(kCapture));
    EXPECT_FALSE(QFileInfo::exists(router->captureArchiveURL()));

    // Proved without a lease: sent, stored nowhere, the lease file still written.
    cmd.request.id = QUuid::createUuid();
    fail();
    ASSERT_EQ(linkEngine.sent.size(), 2);
    EXPECT_EQ(linkEngine.sent.last().second.outcome, QStringLiteral("ok"));
    // A proof with no lease still saves the lease file, writing null.
    EXPECT_EQ(readBytes(router->leaseURL()), QByteArray("null"));

    // Proved while the lease cannot be saved: the reply still leaves and stays in memory.
    holdLease();
    cmd.request.id = QUuid::createUuid();
    {
        // The lease write fails, yet the "ok" reply is still sent and kept in the in-memory lease.
        FileSystemFaults full(FileOperation::write, QStringLiteral("lease.json"), ENOSPC);
        fail();
    }
    ASSERT_EQ(linkEngine.sent.size(), 3);
    EXPECT_EQ(linkEngine.sent.last().second.outcome, QStringLiteral("ok"));
    EXPECT_EQ(router->lease()->replies.value(cmd.request.id), linkEngine.sent.last().second);
}

// failCameraCommand cuts the reply's detail to at most 500 UTF-8 bytes and never splits a
// character, while error() keeps the full text.
TEST_F(CameraRouterReplies, DetailKeepsWholeCharactersWithinTheLimit)
{
    const QString family = QString::fromUtf8("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
    const QString flag = QString::fromUtf8("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA");
    // Both combining marks encode to two bytes in UTF-8, after the one-byte "e".
    const QString accented = QStringLiteral("e") + QChar(0x0301) + QChar(0x0323);
    struct Case {
        const char* name;
        QString text;
        QString expected;
    };
    // 600 one-byte characters stop at 500; 300 two-byte characters stop at 250, since 250 × 2 =
    // 500. Cutting works on whole characters, so a unit of several code points is kept or dropped
    // as a whole.
    const QList<Case> cases = {
        {"600 one-byte characters", QString(600, QLatin1Char('a')), QString(500, QLatin1Char('a'))},
        {"300 two-byte characters", QString(300, QChar(0x00E9)), QString(250, QChar(0x00E9))},
        // 18 bytes each: 27 fit in 486, a 28th would need 504.
        {"emoji sequences", family.repeated(40), family.repeated(27)},
        // 8 bytes each: 62 fit in 496.
        {"flags", flag.repeated(70), flag.repeated(62)},
        // 5 bytes each: 100 fit exactly.
        {"combining marks", accented.repeated(120), accented.repeated(100)},
        {"short text whole", QStringLiteral("Sony did not confirm recording."),
         QStringLiteral("Sony did not confirm recording.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A proved start, so the reply that must leave is the "ok" one.
        KavroCameraCommand cmd = command(Kind::cameraStart, QUuid::createUuid());
        cmd.freshStart = true;
        const qsizetype before = linkEngine.sent.size();
        router->failCameraCommand(cmd, KavroCameraError::notDispatched(c.text));
        ASSERT_EQ(linkEngine.sent.size(), before + 1) << "the reply is valid and leaves";
        const VrelV2PeerMessage reply = linkEngine.sent.last().second;
        EXPECT_EQ(reply.outcome, QStringLiteral("ok"));
        EXPECT_EQ(reply.detail, c.expected);
        // Checks the byte limit directly, apart from the expected strings.
        EXPECT_LE(reply.detail->toUtf8().size(), 500);
        // Only the reply's detail is cut; error() keeps the text as given.
        EXPECT_EQ(router->error(), c.text);
    }
}

// A reply leaves only to a verified peer: over USB the wire's peer must be the command's peer, and
// over the nearby link the sender needs a session that supports session control.
TEST_F(CameraRouterReplies, RepliesGoOnlyToTheVerifiedPeerOfTheirRoute)
{
    struct Case {
        const char* name;
        bool wired;
        std::function<void()> arrange;
        bool leaves;
    };
    const QList<Case> cases = {
        {"USB peer is the sender", true, [&] { wire.peer = kController; }, true},
        {"USB link not authenticated", true, [&] { wire.peer.reset(); }, false},
        {"USB peer is another device", true, [&] { wire.peer = kOtherController; }, false},
        {"nearby sender verified", false, [] {}, true},
        {"nearby sender not verified", false, [&] { linkEngine.sessions.clear(); }, false},
        {"nearby sender without session control", false,
         [&] { linkEngine.sessions[kController].supportsSessionControl = false; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sessions are reset for each case because two cases remove or change kController's entry.
        linkEngine.sessions = {{kController, {true, false, nullptr}}};
        wire.sent.clear();
        linkEngine.sent.clear();
        c.arrange();
        access().setDispatching(true);
        runTask(router->finishCameraCommand(command(Kind::cameraState, kCapture, c.wired)));
        EXPECT_EQ(sent().size(), c.leaves ? 1 : 0);
        // A refused reply sets error() to the unverified-peer message.
        EXPECT_EQ(router->error(), c.leaves ? std::nullopt : std::optional(VrelV2PeerFailure::unverifiedPeer().message()));
        EXPECT_FALSE(router->dispatching());
        // Cleared before the router is rebuilt.
        access().setDispatching(false);
        // error() keeps the last failure; start each case clean.
        router.reset();
        makeRouter();
        router->reloadForAccount();
    }
}

// completeAwaitedCommand awaits a step and then either finishes with an "ok" reply kept in the
// lease or, when the step throws a KavroCameraError, sends an error reply with its message, which
// is not kept.
TEST_F(CameraRouterReplies, AwaitedStepsFinishOrFail)
{
    holdLease();
    const auto succeeds = []() -> QCoro::Task<void> { co_return; };
    // The co_return makes the lambda a coroutine, so the exception is held in the returned task
    // and comes out when completeAwaitedCommand awaits it, not from the throws() call.
    const auto throws = []() -> QCoro::Task<void> {
        throw KavroCameraError::message(QStringLiteral("Stop recording before changing quality."));
        co_return;
    };
    access().setDispatching(true);
    const KavroCameraCommand ok = command(Kind::cameraFormat);
    runTask(router->completeAwaitedCommand(ok, succeeds()));
    EXPECT_FALSE(router->dispatching());
    ASSERT_EQ(linkEngine.sent.size(), 1);
    EXPECT_EQ(linkEngine.sent[0].second.outcome, QStringLiteral("ok"));
    EXPECT_TRUE(router->lease()->replies.contains(ok.request.id));

    access().setDispatching(true);
    const KavroCameraCommand refused = command(Kind::cameraFormat);
    runTask(router->completeAwaitedCommand(refused, throws()));
    EXPECT_FALSE(router->dispatching());
    ASSERT_EQ(linkEngine.sent.size(), 2);
    EXPECT_EQ(linkEngine.sent[1].second.outcome, QStringLiteral("error"));
    EXPECT_EQ(linkEngine.sent[1].second.detail, QStringLiteral("Stop recording before changing quality."));
    // The refused step's error reply is not kept in the lease, as with the other failures.
    EXPECT_FALSE(router->lease()->replies.contains(refused.request.id));
}

} // namespace
} // namespace kavro::testing
