// The camera side's commands end to end through handleCameraCommand: the
// order of admission checks, replay from the lease, the dispatch wait,
// claims and takeovers, and each kind's execution against a scripted camera
// service.

#include "model/KavroCameraError.h"
#include "protocol/VrelV2PeerFailure.h"
#include "router/tests/RouterTestSupport.h"
#include "testing/BuildSlowdown.h"

#include <QtCore/QMutex>
#include <QtCore/QSet>
#include <QtCore/QThread>
#include <qcoro/qcorotimer.h>

#include <sys/stat.h>

namespace kavro::testing {
namespace {

using Kind = VrelV2PeerMessage::Kind;

// Drives KavroCameraRouter::handleCameraCommand in the Camera role against the fixture's fake
// nearby link, USB wire, clock and camera service, and checks the replies each command produces,
// what the router keeps in its lease and ownership archive, and which service calls it makes. The
// fixture signs in, activates the router and gives both controllers usable nearby sessions;
// `handle` runs one command and collects only the messages sent during it on either route. Most
// tests first `claim` the camera, which also empties the journal, so the journal then lists only
// the service calls and file saves that follow. Internal state such as the lease, archive or
// dispatch flag is set directly through `access()`, and several tests rebuild the router over the
// same files to check what survives a restart.
const QString kAccount = QStringLiteral("9F0E1D2C-3B4A-4596-8877-665544332211");
// Owner of a foreign archive in the admission test; it is never signed in.
const QString kOtherAccount = QStringLiteral("1A2B3C4D-5E6F-4071-8293-A4B5C6D7E8F9");
const QString kController = QStringLiteral("5D4C3B2A-1908-4776-A655-443322110099");
// Second controller, given its own session in SetUp; used as a wrong sender and for takeovers.
const QString kOtherController = QStringLiteral("0B0C0D0E-0F10-4112-9314-151617181920");
const QUuid kProject = QUuid::fromString(QStringLiteral("C0FFEE00-1234-4ABC-8DEF-0123456789AB"));
// Differs from kProject only in its last digit; a lease naming it is refused as not claimed for
// kProject.
const QUuid kOtherProject = QUuid::fromString(QStringLiteral("C0FFEE00-1234-4ABC-8DEF-0123456789AC"));
// Fixed capture for tests that need one id across several commands; other tests make fresh ids
// with createUuid.
const QUuid kCapture = QUuid::fromString(QStringLiteral("8B1E4F2A-0C3D-4E5F-9A1B-2C3D4E5F6A7B"));

// Turns the router's byte-string texts into QString so they compare with a reply's `detail`.
QString text(const char* sentence)
{
    return QString::fromUtf8(sentence);
}

// A gate the scripted service waits at until the test opens it.
struct Gate {
    // Set by the test body and read by wait() between its sleeps, both on the test thread.
    bool open = false;
    // Polls every 2 ms instead of blocking, so the event loop keeps running spinUntil and the
    // other commands while the service is held here.
    QCoro::Task<void> wait()
    {
        while (!open)
            co_await QCoro::sleepFor(std::chrono::milliseconds(2));
    }
};

// Each test starts in the Camera role, signed in as kAccount, with the router active and its
// ownership archive loaded.
class CameraRouterCommands : public RouterFixture {
protected:
    void SetUp() override
    {
        RouterFixture::SetUp();
        signIn(kAccount);
        coordinator->setRole(KavroDeviceRole::camera);
        // Stops here if the coordinator did not take the role, since commands are refused outside
        // the Camera role.
        ASSERT_EQ(coordinator->role(), KavroDeviceRole::camera);
        // Runs after the role and sign-in are set; the archive it loads must be present before any
        // test runs.
        runTask(router->activate());
        // Both controllers get a nearby session with every flag set; the admission test clears or
        // flips these one at a time.
        linkEngine.sessions = {{kController, {true, true, nullptr}}, {kOtherController, {true, true, nullptr}}};
        // The USB link counts as authenticated with kController until a test changes or resets
        // this.
        wire.peer = kController;
        ASSERT_TRUE(router->captureArchive());
    }

    VrelV2PeerMessage message(Kind kind, std::optional<QUuid> capture = std::nullopt,
                              const QString& controller = kController, const QUuid& project = kProject) const
    {
        // Each call gets its own request id from make, so two calls give two distinct requests
        // even with equal content.
        VrelV2PeerMessage m = VrelV2PeerMessage::make(project, controller, kind);
        m.captureID = capture;
        return m;
    }
    // Runs one command to its end; returns the answers it produced.
    QList<VrelV2PeerMessage> handle(const VrelV2PeerMessage& request, bool wired = false,
                                    const QString& sender = kController)
    {
        // Counts taken before the command so only what it sends is returned: with 3 nearby
        // messages already sent and one reply, only index 3 is collected.
        const qsizetype nearby = linkEngine.sent.size();
        const qsizetype usb = wire.sent.size();
        runTask(router->handleCameraCommand(request, sender, wired));
        QList<VrelV2PeerMessage> answers;
        // Nearby replies come before USB ones in the result, whatever order they were sent in.
        for (qsizetype i = nearby; i < linkEngine.sent.size(); ++i)
            answers.append(linkEngine.sent[i].second);
        for (qsizetype i = usb; i < wire.sent.size(); ++i)
            answers.append(wire.sent[i]);
        return answers;
    }
    // Runs one command and returns its one answer.
    VrelV2PeerMessage answer(const VrelV2PeerMessage& request, bool wired = false)
    {
        const QList<VrelV2PeerMessage> answers = handle(request, wired);
        // EXPECT rather than ASSERT, so a wrong count is reported and value(0) then gives a
        // default message when nothing was sent.
        EXPECT_EQ(answers.size(), 1);
        return answers.value(0);
    }
    // Claims the camera; the journal starts afresh after it.
    void claim(const QString& controller = kController, const QUuid& project = kProject)
    {
        // Sent by the controller it names so the sender check passes; the ASSERTs below abort the
        // calling test if the claim is refused.
        const QList<VrelV2PeerMessage> answers = handle(message(Kind::claimCamera, {}, controller, project), false,
                                                       controller);
        ASSERT_EQ(answers.size(), 1);
        ASSERT_EQ(answers[0].outcome, QStringLiteral("ok"));
        // Drops the claim's own entries so later journal checks see only the command under test.
        journal.clear();
    }
    VrelV2PeerMessage start(const QUuid& capture, const QString& orientation = QStringLiteral("portrait"))
    {
        // Portrait by default; tests reset the orientation to reach the refusal without one, or
        // pass landscape to check the orientation call before REC.
        VrelV2PeerMessage m = message(Kind::cameraStart, capture);
        m.recordingOrientation = orientation;
        return m;
    }
    // Starts one command and leaves it running; `done` is set when it ends.
    QCoro::Task<void> launch(VrelV2PeerMessage request, bool* done)
    {
        // The request is taken by value so the coroutine frame owns it; callers pass temporaries,
        // drop the task and spin until `done` turns true.
        co_await router->handleCameraCommand(std::move(request), kController, false);
        *done = true;
    }
    // QStringList::filter keeps entries containing the text, so file-save and link entries in the
    // journal are left out.
    QStringList serviceCalls() const { return journal.filter(QStringLiteral("service.")); }
    // Size, names and hash are the same for every capture, so receipts differ only in capture id;
    // without a file the local URL stays unset.
    VrelV2OriginalReceipt receiptOf(const QUuid& capture, bool withFile = true) const
    {
        VrelV2OriginalReceipt r;
        r.captureID = capture;
        r.sourceDeviceID = QStringLiteral("camera-device");
        r.sourceObjectID = QStringLiteral("take.mov");
        r.bytes = 4096;
        if (withFile)
            r.localURL = QStringLiteral("/originals/take.mov");
        // 64 characters, the length of a hex SHA-256 digest.
        r.sha256 = QString(64, QLatin1Char('b'));
        return r;
    }
    KavroCameraCaptureArchive archiveOnDisk() const
    {
        // Reads the file rather than the router's copy, so a check through it proves the archive
        // was saved.
        return JsonReader::decode<KavroCameraCaptureArchive>(readBytes(router->captureArchiveURL()));
    }
};

// Arranges one failing condition at a time after a fresh claim and checks that it alone refuses a
// cameraState request with its own text, before anything is written to the lease or sent to the
// service.
TEST_F(CameraRouterCommands, EachAdmissionStepRefusesAlone)
{
    struct Case {
        const char* name;
        std::function<void(VrelV2PeerMessage&)> arrange;
        QString detail;
        bool wired = false;
        QString sender = kController;
        // False where the refusal has no route back to its sender.
        bool answered = true;
    };
    // Eight cases share this text; four of them, whose route back is itself unverified, get no
    // reply and show it only in router->error().
    const QString unverified = VrelV2PeerFailure::unverifiedPeer().message();
    const QList<Case> cases = {
        {"not in the Camera role", [&](VrelV2PeerMessage&) { coordinator->setRole(KavroDeviceRole::control); },
         unverified},
        {"sender is not the named controller", [](VrelV2PeerMessage&) {}, unverified, false, kOtherController},
        {"invalid request", [](VrelV2PeerMessage& m) { m.previewWidth = 0; }, unverified},
        {"signed out", [&](VrelV2PeerMessage&) { signOut(); }, unverified},
        {"nearby sender without a verified session", [&](VrelV2PeerMessage&) { linkEngine.sessions.clear(); },
         unverified, false, kController, false},
        {"nearby sender without session control",
         [&](VrelV2PeerMessage&) { linkEngine.sessions[kController].supportsSessionControl = false; }, unverified,
         false, kController, false},
        {"USB link authenticated with another device", [&](VrelV2PeerMessage&) { wire.peer = kOtherController; },
         unverified, true, kController, false},
        {"USB link not authenticated", [&](VrelV2PeerMessage&) { wire.peer.reset(); }, unverified, true, kController,
         false},
        {"ownership archive failed to load",
         [&](VrelV2PeerMessage&) {
             // Corrupt JSON goes on disk first, then a new router is built over it, so activation
             // meets the broken file.
             writeFile(KavroCameraRouter::kCaptureArchiveFileName, "{broken");
             router.reset();
             makeRouter();
             runTask(router->activate());
             // Drops the rebuilt router's activation entries.
             journal.clear();
         },
         text(KavroCameraRouter::kArchiveLoadFailureText)},
        {"archive of another account",
         [&](VrelV2PeerMessage&) {
             KavroCameraCaptureArchive other;
             other.accountID = kOtherAccount;
             // An archive of kOtherAccount while kAccount stays signed in.
             access().setArchive(other);
         },
         text(KavroCameraRouter::kRestoreOwnershipText)},
        {"another command executing", [&](VrelV2PeerMessage&) { access().setDispatching(true); },
         text(KavroCameraRouter::kFinishingAnotherActionText)},
        {"no lease", [&](VrelV2PeerMessage&) { access().setLease(std::nullopt); },
         text(KavroCameraRouter::kClaimFirstText)},
        {"lease of another project",
         [&](VrelV2PeerMessage&) {
             // A lease for kOtherProject while the request names kProject.
             access().setLease(KavroCameraRouter::Lease{kAccount, kController, kOtherProject, {}, {}, {}});
         },
         text(KavroCameraRouter::kClaimFirstText)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case without the previous case's lease file.
        if (QFileInfo::exists(router->leaseURL()))
            removeFile(router->leaseURL());
        claim();
        journal.clear();
        // A cameraState request naming no capture, so only admission decides its fate.
        VrelV2PeerMessage request = message(Kind::cameraState);
        // Arranged after the claim, so conditions such as signing out or dropping the lease do not
        // stop the claim itself.
        c.arrange(request);
        const QList<VrelV2PeerMessage> answers = handle(request, c.wired, c.sender);
        // Refused on every route it can still be answered on; nothing runs.
        ASSERT_EQ(answers.size(), c.answered ? 1 : 0);
        if (c.answered) {
            EXPECT_EQ(answers[0].outcome, QStringLiteral("error"));
            EXPECT_EQ(answers[0].detail, c.detail);
            EXPECT_EQ(answers[0].replyTo, request.id);
        }
        // The refusal text reaches router->error() even when no reply can be sent.
        EXPECT_EQ(router->error(), c.detail);
        EXPECT_TRUE(serviceCalls().isEmpty());
        // Refusal must come before the request is written ahead into the lease.
        EXPECT_FALSE(router->lease() && router->lease()->requests.contains(request.id)) << "nothing written ahead";
        // Back to the starting state.
        access().setDispatching(false);
        coordinator->setRole(KavroDeviceRole::camera);
        signIn(kAccount);
        linkEngine.sessions = {{kController, {true, true, nullptr}}, {kOtherController, {true, true, nullptr}}};
        wire.peer = kController;
        // A broken archive file is still on disk, so it is removed and the router rebuilt before
        // the next case.
        if (router->archiveLoadFailure()) {
            removeFile(router->captureArchiveURL());
            router.reset();
            makeRouter();
            runTask(router->activate());
        }
        // Reloads for the restored sign-in; the fresh archive for kAccount then replaces whatever
        // the case installed.
        router->reloadForAccount();
        KavroCameraCaptureArchive mine;
        mine.accountID = kAccount;
        access().setArchive(mine);
    }
}

// A request id answered once is answered from the lease again on any route and after a restart,
// while a changed body under the same id, or a resend of a failed request, is refused without
// calling the service.
TEST_F(CameraRouterCommands, ReplayAnswersFromTheLeaseAndNeverRunsTwice)
{
    claim();
    VrelV2PeerMessage format = message(Kind::cameraFormat);
    format.formatID = QStringLiteral("1080p30");
    const VrelV2PeerMessage first = answer(format);
    EXPECT_EQ(first.outcome, QStringLiteral("ok"));
    EXPECT_EQ(serviceCalls().count(QStringLiteral("service.selectFormat")), 1);

    // Identical, over the USB route this time: the stored reply, unchanged.
    const VrelV2PeerMessage again = answer(format, true);
    // The USB reply equals the nearby one in every field and is the first message sent over the
    // wire in this test.
    EXPECT_EQ(again, first);
    EXPECT_EQ(wire.sent.size(), 1);
    EXPECT_EQ(serviceCalls().count(QStringLiteral("service.selectFormat")), 1);

    // The same id with other content.
    VrelV2PeerMessage altered = format;
    // The copy keeps the id; only formatID changes.
    altered.formatID = QStringLiteral("4k30");
    const VrelV2PeerMessage identity = answer(altered);
    EXPECT_EQ(identity.outcome, QStringLiteral("error"));
    EXPECT_EQ(identity.detail, VrelV2PeerFailure::identity().message());

    // Written ahead, failed, no reply: refused as uncertain, not run again.
    service.failures.insert(QStringLiteral("selectFormat"),
                            std::make_shared<KavroCameraError>(KavroCameraError::message(QStringLiteral("Busy."))));
    VrelV2PeerMessage failing = message(Kind::cameraFormat);
    failing.formatID = QStringLiteral("720p30");
    // The first time, the service failure's own text is the reply detail.
    EXPECT_EQ(answer(failing).detail, QStringLiteral("Busy."));
    const VrelV2PeerMessage uncertain = answer(failing);
    EXPECT_EQ(uncertain.outcome, QStringLiteral("error"));
    EXPECT_EQ(uncertain.detail, text(KavroCameraRouter::kUncertainRetransmissionText));
    // One call from `format` and one from the first `failing`; no resend reached the service.
    EXPECT_EQ(serviceCalls().count(QStringLiteral("service.selectFormat")), 2);

    // A new router instance over the same files: the written-ahead request survives.
    router.reset();
    // Rebuilding over the same files drops all in-memory state, so both answers below come from
    // the lease file.
    makeRouter();
    runTask(router->activate());
    EXPECT_EQ(answer(failing).detail, text(KavroCameraRouter::kUncertainRetransmissionText));
    EXPECT_EQ(answer(format), first);
}

// A camera serving one controller for a long time: the lease on disk stays
// small (only what replay needs) while the held capture's start and the
// newest commands still replay after a restart, and every write of it runs
// off the main thread, each before its command's reply leaves.
TEST_F(CameraRouterCommands, TheLeaseStaysSmallAndIsWrittenOffTheMainThread)
{
    claim();
    // A capture the service holds as pending; its start must still replay after the thousands of
    // commands below.
    const QUuid held = QUuid::createUuid();
    const VrelV2PeerMessage startHeld = start(held);
    const VrelV2PeerMessage started = answer(startHeld);
    ASSERT_EQ(started.outcome, QStringLiteral("ok"));
    ASSERT_EQ(service.pendingCapture, held);

    QMutex lock;
    QSet<QThread*> writers;
    // Notes the thread of each write to the lease file from whichever thread performs it, hence
    // the mutex.
    FileSystemFaults spy([&](FileOperation operation, const QString& path) {
        if (operation == FileOperation::write && path.endsWith(QLatin1String(KavroCameraRouter::kLeaseFileName))) {
            QMutexLocker locked(&lock);
            writers.insert(QThread::currentThread());
        }
        return 0;
    });
    // About a hundred times the commands of a long session. The sanitizer
    // build, where every command's synced write costs tens of times more and
    // the whole run came to CTest's limit, sends a tenth: still six times
    // what the lease keeps of each kind.
    const int kCommands = kBuildSlowdown > 1 ? 200 : 2000;
    qint64 largest = 0;
    VrelV2PeerMessage newest;
    VrelV2PeerMessage newestReply;
    for (int i = 0; i < kCommands; ++i) {
        // Odd i sends capabilities and even i a format, so 2000 commands give 1000 of each kind.
        VrelV2PeerMessage request = message(i % 2 ? Kind::cameraCapabilities : Kind::cameraFormat);
        if (request.kind == Kind::cameraFormat)
            request.formatID = QStringLiteral("1080p30");
        const qsizetype sent = linkEngine.sent.size();
        newestReply = answer(request);
        ASSERT_EQ(newestReply.outcome, QStringLiteral("ok"));
        // One reply per command.
        ASSERT_EQ(linkEngine.sent.size(), sent + 1);
        newest = request;
        // Size checked after every command, so a peak anywhere in the run counts, not only the
        // final size.
        largest = std::max(largest, QFileInfo(router->leaseURL()).size());
    }
    const KavroCameraRouter::Lease onDisk =
        *KavroCameraRouter::Lease::decodeFile(readBytes(router->leaseURL()));
    // The newest reply is kept unchanged in the file.
    EXPECT_EQ(onDisk.replies.value(newest.id), newestReply);
    // Holds only if old requests are dropped: over 2000 requests were written ahead.
    EXPECT_LE(onDisk.requests.size(), 3 * KavroCameraRouter::kLeaseRequestsPerKind + 2);
    EXPECT_LT(largest, 256 * 1024);
    // This user's alone, as the other stores: files 0600 in folders 0700.
    const auto mode = [](const QString& path) {
        // Zero-initialized, so a failed stat gives mode 0 and fails the comparison as well as this
        // EXPECT.
        struct stat st {};
        EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
        // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(router->leaseURL()), 0600u);
    EXPECT_EQ(mode(router->captureArchiveURL()), 0600u);
    EXPECT_EQ(mode(router->accountFolder()), 0700u);
    // The folder above the account folder is held to 0700 as well.
    EXPECT_EQ(mode(QFileInfo(router->accountFolder()).path()), 0700u);
    {
        QMutexLocker locked(&lock);
        EXPECT_FALSE(writers.isEmpty());
        // Checked after non-emptiness, so this cannot pass with no writes seen.
        EXPECT_FALSE(writers.contains(QThread::currentThread()));
    }

    // A new process over the same files: both replay and nothing runs again.
    router.reset();
    makeRouter();
    runTask(router->activate());
    journal.clear();
    // The held start and the newest format replay from the new router with no startRecording or
    // selectFormat call.
    EXPECT_EQ(answer(startHeld), started);
    EXPECT_EQ(answer(newest), newestReply);
    EXPECT_TRUE(serviceCalls().filter(QStringLiteral("startRecording")).isEmpty());
    EXPECT_TRUE(serviceCalls().filter(QStringLiteral("selectFormat")).isEmpty());
}

// Many takes under one lease: the lease keeps the projects of the takes its
// kept requests name and of the take in progress, no more, so its size
// stops growing with the takes; and the take in progress keeps its owner
// across a restart even when the ownership archive is lost and must be
// derived from the lease again.
TEST_F(CameraRouterCommands, ALeaseOfManyTakesStaysBoundedAndTheCurrentTakeKeepsItsOwner)
{
    claim();
    // About a hundred times the takes of a long session.
    constexpr int kTakes = 300;
    qint64 sizeAfterFewTakes = 0;
    qint64 largest = 0;
    for (int take = 0; take < kTakes; ++take) {
        const QUuid capture = QUuid::createUuid();
        // A fresh capture id per take; `<< take` names the failing iteration.
        ASSERT_EQ(answer(start(capture)).outcome, QStringLiteral("ok")) << take;
        // The take ends on the camera and its original is saved.
        service.pendingCapture.reset();
        service.receipts.insert(capture, receiptOf(capture));
        const qint64 size = QFileInfo(router->leaseURL()).size();
        largest = std::max(largest, size);
        // By this take more starts have been sent than the lease keeps of one kind, so this size
        // is taken as the steady size.
        if (take == 2 * KavroCameraRouter::kLeaseRequestsPerKind)
            sizeAfterFewTakes = size;
    }
    const QUuid current = QUuid::createUuid();
    const VrelV2PeerMessage startCurrent = start(current);
    const VrelV2PeerMessage started = answer(startCurrent);
    ASSERT_EQ(started.outcome, QStringLiteral("ok"));
    ASSERT_EQ(service.pendingCapture, current);

    const KavroCameraRouter::Lease onDisk = *KavroCameraRouter::Lease::decodeFile(readBytes(router->leaseURL()));
    // Kept starts name at most kLeaseRequestsPerKind takes, plus the one in progress.
    EXPECT_LE(onDisk.captureProjects.size(), KavroCameraRouter::kLeaseRequestsPerKind + 1);
    EXPECT_EQ(onDisk.captureProjects.value(current), kProject);
    // No longer growing with the takes (a start's reply differs a little in length).
    EXPECT_LT(largest, sizeAfterFewTakes + sizeAfterFewTakes / 8);

    // A new process whose ownership archive is gone: it derives the archive
    // from the lease, the take in progress with its owner in it.
    const QString archive = router->captureArchiveURL();
    router.reset();
    removeFile(archive);
    makeRouter();
    runTask(router->activate());
    // A missing archive file is not a load failure, unlike the broken file in the admission test.
    ASSERT_FALSE(router->archiveLoadFailure());
    ASSERT_TRUE(router->captureArchive());
    // The archive was rebuilt from the lease alone, yet verifies the current take's project,
    // controller and account.
    EXPECT_TRUE(router->captureArchive()->verifiesOwner(current, kProject, kController, kAccount));
    journal.clear();
    // Replays the stored start with no second startRecording.
    EXPECT_EQ(answer(startCurrent), started);
    EXPECT_TRUE(serviceCalls().filter(QStringLiteral("startRecording")).isEmpty());
}

// The camera device screen shows the router's error: a command's failure
// is gone once a later command runs and succeeds.
TEST_F(CameraRouterCommands, ALaterCommandClearsAnEarlierFailure)
{
    claim();
    service.failures.insert(QStringLiteral("selectFormat"),
                            std::make_shared<KavroCameraError>(KavroCameraError::message(QStringLiteral("Busy."))));
    VrelV2PeerMessage format = message(Kind::cameraFormat);
    format.formatID = QStringLiteral("1080p30");
    EXPECT_EQ(answer(format).detail, QStringLiteral("Busy."));
    EXPECT_EQ(router->error(), QStringLiteral("Busy."));
    // Clearing failures lets the next selectFormat succeed.
    service.failures.clear();
    // A new request id: resending `format` would be refused as an uncertain retransmission, as the
    // replay test shows.
    VrelV2PeerMessage again = message(Kind::cameraFormat);
    again.formatID = QStringLiteral("1080p30");
    EXPECT_EQ(answer(again).outcome, QStringLiteral("ok"));
    // A success sets error back to nullopt, not to an empty string.
    EXPECT_EQ(router->error(), std::nullopt);
}

// While a start is held inside the service, a stop waits for it and then runs, but a state request
// is refused at once.
TEST_F(CameraRouterCommands, StopWaitsForARunningStartStateIsRefusedAtOnce)
{
    claim();
    Gate gate;
    // Every gated service call waits until the test opens the gate.
    service.gate = [&] { return gate.wait(); };
    bool startDone = false;
    bool stopDone = false;
    launch(start(kCapture), &startDone);
    // The start is inside the service once dispatching() is true.
    ASSERT_TRUE(spinUntil([&] { return router->dispatching(); }));

    const VrelV2PeerMessage state = answer(message(Kind::cameraState));
    EXPECT_EQ(state.detail, text(KavroCameraRouter::kFinishingAnotherActionText));

    launch(message(Kind::cameraStop, kCapture), &stopDone);
    // A wall-clock jump changes nothing; only uptime counts.
    clock.setNow(clock.now().addingTimeInterval(3600));
    // The predicate is never true: this only runs the event loop for 100 ms.
    spinUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_FALSE(stopDone) << "waiting";
    gate.open = true;
    ASSERT_TRUE(spinUntil([&] { return startDone && stopDone; }));
    // The stop ran after the start finished, as finishOriginal.
    EXPECT_EQ(serviceCalls(), (QStringList{"service.startRecording", "service.finishOriginal"}));
    EXPECT_FALSE(router->dispatching());
}

// A command waiting for the dispatch slot gives up with a timeout reply after 15 s of the fake
// clock's uptime, or on sign-out, while the held command keeps running.
TEST_F(CameraRouterCommands, TheDispatchWaitEndsAfter15SecondsOrOnSignOut)
{
    claim();
    Gate gate;
    service.gate = [&] { return gate.wait(); };
    handle(message(Kind::cameraCapabilities)); // nothing awaited
    bool startDone = false;
    launch(start(kCapture), &startDone);
    ASSERT_TRUE(spinUntil([&] { return router->dispatching(); }));

    struct Case {
        const char* name;
        std::function<void()> end;
    };
    const QString timeout = VrelV2PeerFailure::timeout().message();
    // Each case adds one finalize to the wait and ends the wait its own way.
    for (const Case& c : QList<Case>{{"15 s of uptime", [&] { clock.advance(15.0); }},
                                     {"signed out", [&] { signOut(); }}}) {
        SCOPED_TRACE(c.name);
        const qsizetype before = linkEngine.sent.size();
        bool done = false;
        launch(message(Kind::cameraFinalize, kCapture), &done);
        // Gives the finalize 60 ms of real time to show it waits rather than being refused.
        spinUntil([] { return false; }, std::chrono::milliseconds(60));
        EXPECT_FALSE(done);
        c.end();
        ASSERT_TRUE(spinUntil([&] { return done; }));
        // Exactly one reply, and it carries the timeout text.
        ASSERT_EQ(linkEngine.sent.size(), before + 1);
        EXPECT_EQ(linkEngine.sent.last().second.detail, timeout);
        EXPECT_TRUE(router->dispatching()) << "the running start keeps the camera";
        // Restores sign-in for the next case; after the first case it is signed in already.
        signIn(kAccount);
    }
    // Lets the start finish so the test ends with no task left at the gate.
    gate.open = true;
    ASSERT_TRUE(spinUntil([&] { return startDone; }));
}

// A repeat claim by the holder keeps the lease; a claim by another controller is refused while the
// camera is busy and otherwise replaces the lease and stops remote preview.
TEST_F(CameraRouterCommands, ClaimsKeepOrReplaceTheLease)
{
    claim();
    VrelV2PeerMessage caps = message(Kind::cameraCapabilities);
    answer(caps);
    claim();
    EXPECT_TRUE(router->lease()->replies.contains(caps.id)) << "the holder keeps its lease and replies";

    // Another controller while the camera is busy: refused.
    service.busy = true;
    // Wrapped so the reply count is checked once and a default message stands in when none was
    // sent.
    const VrelV2PeerMessage refused = [&] {
        const QList<VrelV2PeerMessage> answers =
            handle(message(Kind::claimCamera, {}, kOtherController), false, kOtherController);
        EXPECT_EQ(answers.size(), 1);
        return answers.value(0);
    }();
    EXPECT_EQ(refused.detail, text(KavroCameraRouter::kTakeoverWhileBusyText));
    // The refused claim leaves the holder in place.
    EXPECT_EQ(router->lease()->peerID, kController);

    // Idle: replaced, the preview subscription dropped.
    service.busy = false;
    // A subscription must exist for the takeover to drop it.
    access().setSubscription(KavroCameraRouter::PreviewSubscription{kController, kProject, false});
    claim(kOtherController);
    EXPECT_EQ(router->lease()->peerID, kOtherController);
    EXPECT_FALSE(router->lease()->replies.contains(caps.id));
    EXPECT_EQ(router->lease()->replies.size(), 1) << "only the new claim's own reply";
    EXPECT_FALSE(router->previewSubscription());
    // Preview turned off, with h264 as the codec argument.
    EXPECT_EQ(service.remotePreviewCalls.last(), std::make_pair(false, QStringLiteral("h264")));

    // The first controller's never-dispatched capture is still answered without the lease.
    KavroCameraCaptureArchive archive = *router->captureArchive();
    // Fields are project, controller, never-dispatched and retired; this capture is marked never
    // dispatched.
    archive.captures.insert(kCapture, {kProject, kController, true, std::nullopt});
    access().setArchive(archive);
    const VrelV2PeerMessage owned = answer(message(Kind::cameraState, kCapture));
    EXPECT_EQ(owned.outcome, QStringLiteral("ok"));
    EXPECT_EQ(owned.detail, text(KavroCameraRouter::kRetainedNotDispatchedText));
    // Without a capture, kController is refused now that it no longer holds the lease.
    EXPECT_EQ(answer(message(Kind::cameraCapabilities)).detail, text(KavroCameraRouter::kClaimFirstText));
}

// A start saves its capture's owner before recording and refuses its capture id a second time.
TEST_F(CameraRouterCommands, StartRecordsItsOwnerBeforeRecAndIsNeverRepeated)
{
    claim();
    // No orientation: the owner is on disk, the start proved never dispatched.
    VrelV2PeerMessage withoutOrientation = start(kCapture);
    withoutOrientation.recordingOrientation.reset();
    // Without orientation the start is answered ok with recording false, and the capture is marked
    // never dispatched on disk.
    const VrelV2PeerMessage unoriented = answer(withoutOrientation);
    EXPECT_EQ(unoriented.outcome, QStringLiteral("ok"));
    EXPECT_EQ(unoriented.recording, false);
    EXPECT_EQ(unoriented.detail, text(KavroCameraRouter::kStartWithoutOrientationText));
    EXPECT_EQ(archiveOnDisk().captures.value(kCapture).notDispatched, true);
    // The same capture again (a new request): refused.
    EXPECT_EQ(answer(start(kCapture)).detail, VrelV2PeerFailure::identity().message());
    // Neither start reached the service.
    EXPECT_TRUE(serviceCalls().isEmpty());

    // Landscape on a portrait camera: orientation first, owner and project on disk before REC.
    const QUuid second = QUuid::createUuid();
    // Each save finishes with a rename; the file name tells the owners archive from the lease.
    FileSystemFaults watch([&](FileOperation operation, const QString& path) {
        if (operation == FileOperation::rename)
            journal.append(QFileInfo(path).fileName().contains(QStringLiteral("capture-owners"))
                               ? QStringLiteral("save owners")
                               : QStringLiteral("save lease"));
        return 0;
    });
    journal.clear();
    const VrelV2PeerMessage recording = answer(start(second, QStringLiteral("landscape")));
    EXPECT_EQ(recording.outcome, QStringLiteral("ok"));
    EXPECT_EQ(recording.recording, true);
    // The lease is saved before and after the owners, all before the orientation and REC calls,
    // and once more before the reply leaves.
    EXPECT_EQ(journal, (QStringList{"save lease", "save owners", "save lease", "service.selectOrientation",
                                    "service.startRecording", "save lease", "link.send"}));
    EXPECT_EQ(router->lease()->captureProjects.value(second), kProject);

    // The service's own pending capture refused for its orientation: that
    // take exists, so it is not given up as never dispatched.
    const QUuid held = QUuid::createUuid();
    // The service itself holds this capture as pending.
    service.pendingCapture = held;
    VrelV2PeerMessage heldStart = start(held);
    heldStart.recordingOrientation.reset();
    const VrelV2PeerMessage heldReply = answer(heldStart);
    EXPECT_EQ(heldReply.outcome, QStringLiteral("error"));
    EXPECT_EQ(heldReply.detail, text(KavroCameraRouter::kStartWithoutOrientationText));
    // EXPECT_NE against true accepts both false and unset.
    EXPECT_NE(archiveOnDisk().captures.value(held).notDispatched, true);
    service.pendingCapture.reset();

    // A capture with a stored receipt is not started.
    const QUuid recorded = QUuid::createUuid();
    service.receipts.insert(recorded, receiptOf(recorded));
    // A capture whose receipt the service already has is refused with identity, like a repeated
    // start.
    EXPECT_EQ(answer(start(recorded)).detail, VrelV2PeerFailure::identity().message());
}

// Runs each kind against captures in known states, pending, receipted, retired, never dispatched
// and unknown, and checks the answer, the exact service calls and that the request was written
// ahead.
TEST_F(CameraRouterCommands, KindsJudgeTheCaptureTheyName)
{
    claim();
    const QUuid pending = QUuid::createUuid();
    const QUuid receipted = QUuid::createUuid();
    const QUuid retired = QUuid::createUuid();
    const QUuid undispatched = QUuid::createUuid();
    const QUuid unknown = QUuid::createUuid();
    KavroCameraCaptureArchive archive = *router->captureArchive();
    // pending and receipted are plain owned captures; what sets them apart comes from the service
    // fields each case arranges.
    for (const QUuid& capture : {pending, receipted})
        archive.captures.insert(capture, {kProject, kController, std::nullopt, std::nullopt});
    archive.captures.insert(retired, {kProject, kController, std::nullopt, true});
    archive.captures.insert(undispatched, {kProject, kController, true, std::nullopt});
    access().setArchive(archive);
    service.receipts.insert(receipted, receiptOf(receipted));
    // The retired capture has a receipt too.
    service.receipts.insert(retired, receiptOf(retired));
    const QString identity = VrelV2PeerFailure::identity().message();
    const QString noOwner = text(KavroCameraRouter::kNoVerifiedOwnershipText);

    struct Case {
        const char* name;
        std::function<VrelV2PeerMessage()> request;
        std::function<void()> arrange;
        // "ok", or the refusal's detail.
        QString outcome;
        QStringList calls;
        std::function<void(const VrelV2PeerMessage&)> check = {};
        bool wired = false;
    };
    const QList<Case> cases = {
        {"stop of the pending capture", [&] { return message(Kind::cameraStop, pending); },
         [&] {
             service.pendingCapture = pending;
             service.finishedReceipt = receiptOf(pending);
         },
         "ok", {"service.finishOriginal"},
         [&](const VrelV2PeerMessage& r) {
             EXPECT_EQ(r.captureFinalized, true);
             EXPECT_EQ(r.originalObjectID, QStringLiteral("take.mov"));
         }},
        {"stop of a receipted capture", [&] { return message(Kind::cameraStop, receipted); }, [] {}, "ok", {},
         [&](const VrelV2PeerMessage& r) { EXPECT_TRUE(r.receipt); }},
        {"stop of a never-dispatched capture", [&] { return message(Kind::cameraStop, undispatched); }, [] {}, "ok",
         {}, [&](const VrelV2PeerMessage& r) { EXPECT_EQ(r.detail, text(KavroCameraRouter::kRetainedNotDispatchedText)); }},
        {"stop of an unknown capture", [&] { return message(Kind::cameraStop, unknown); }, [] {}, noOwner, {}},
        // Owned here but never held by the service: REC never ran, which
        // the answer proves (it was `identity` for ever).
        {"stop of an owned capture neither pending nor receipted",
         [&] { return message(Kind::cameraStop, pending); }, [] {}, QStringLiteral("ok"), {}},
        {"finalize of the pending capture", [&] { return message(Kind::cameraFinalize, pending); },
         [&] {
             service.pendingCapture = pending;
             service.receipts.insert(pending, receiptOf(pending));
         },
         "ok", {"service.stopOrRecover"}, [&](const VrelV2PeerMessage& r) { EXPECT_TRUE(r.receipt); }},
        {"finalize of a retired capture", [&] { return message(Kind::cameraFinalize, retired); }, [] {},
         text(KavroCameraRouter::kRetiredTakeText), {}},
        {"finalize of a never-dispatched capture", [&] { return message(Kind::cameraFinalize, undispatched); },
         [] {}, "ok", {}},
        {"retake of the pending capture still recording", [&] { return message(Kind::cameraRetake, pending); },
         [&] { service.pendingCapture = pending; }, text(KavroCameraRouter::kStartOverWhileRecordingText), {}},
        {"retake of the stopped pending capture", [&] { return message(Kind::cameraRetake, pending); },
         [&] {
             service.pendingCapture = pending;
             service.captureStopped = true;
         },
         "ok", {"service.startOver"},
         [&](const VrelV2PeerMessage& r) {
             EXPECT_EQ(r.captureRetired, true);
             EXPECT_EQ(archiveOnDisk().captures.value(pending).retired, true);
         }},
        {"retake of a retired capture again", [&] { return message(Kind::cameraRetake, retired); }, [] {}, "ok", {}},
        {"state without a capture on a busy camera", [&] { return message(Kind::cameraState); },
         [&] { service.busy = true; }, text(KavroCameraRouter::kActiveCaptureText), {}},
        {"state of another controller's capture", [&] { return message(Kind::cameraState, receipted); },
         [&] {
             KavroCameraCaptureArchive changed = *router->captureArchive();
             changed.captures[receipted].controllerID = kOtherController;
             access().setArchive(changed);
         },
         text(KavroCameraRouter::kOtherOwnerText), {}},
        {"original request without a transfer", [&] { return message(Kind::originalRequest, receipted); }, [] {},
         identity, {}},
        {"original request for a receipt without a file",
         [&] {
             VrelV2PeerMessage m = message(Kind::originalRequest, receipted);
             m.transferID = QUuid::createUuid();
             return m;
         },
         [&] { service.receipts.insert(receipted, receiptOf(receipted, false)); }, identity, {}},
        {"original request nearby without a connected verified peer",
         [&] {
             VrelV2PeerMessage m = message(Kind::originalRequest, receipted);
             m.transferID = QUuid::createUuid();
             return m;
         },
         [] {}, VrelV2PeerFailure::disconnected().message(), {}},
        {"control without a command", [&] { return message(Kind::cameraControl); }, [] {}, identity, {}},
        {"format without an identifier", [&] { return message(Kind::cameraFormat); }, [] {}, identity, {}},
        {"lens switch", [&] { return message(Kind::cameraSwitchLens); }, [] {}, text(KavroCameraRouter::kSwitchLensText),
         {}},
        {"a prompter kind", [&] { return message(Kind::promptState); }, [] {}, identity, {}},
        {"Sony setting", [&] {
             VrelV2PeerMessage m = message(Kind::cameraControl);
             // Code and value are passed as given; the check is only that applySonySetting is
             // called and the reply names the local source.
             m.sonyCode = 0x5005;
             m.sonyValue = QByteArray("\x02\x00", 2);
             return m;
         },
         [] {}, "ok", {"service.applySonySetting"},
         [&](const VrelV2PeerMessage& r) { EXPECT_EQ(r.cameraSource, QStringLiteral("local")); }},
        {"orientation", [&] {
             VrelV2PeerMessage m = message(Kind::cameraOrientation);
             m.recordingOrientation = QStringLiteral("landscape");
             return m;
         },
         [] {}, "ok", {"service.selectOrientation"},
         [&](const VrelV2PeerMessage& r) { EXPECT_EQ(r.recordingOrientation, QStringLiteral("landscape")); }},
    };
    // Kept so every case starts from the same archive.
    const KavroCameraCaptureArchive startingArchive = archive;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        access().setArchive(startingArchive);
        // Saved too, so archiveOnDisk checks read this state rather than the previous case's.
        router->saveCaptureArchive();
        service.pendingCapture.reset();
        service.captureStopped = false;
        service.busy = false;
        // Undoes per-case receipts: pending gets one in the finalize case, and receipted loses its
        // file in another.
        service.receipts.remove(pending);
        service.receipts.insert(receipted, receiptOf(receipted));
        c.arrange();
        journal.clear();
        // Built after arrange, and with its own id each time.
        const VrelV2PeerMessage request = c.request();
        const VrelV2PeerMessage reply = answer(request, c.wired);
        if (c.outcome == QStringLiteral("ok")) {
            // Prints the refusal's detail if an ok was expected.
            EXPECT_EQ(reply.outcome, QStringLiteral("ok")) << reply.detail.value_or(QString()).toStdString();
        } else {
            EXPECT_EQ(reply.outcome, QStringLiteral("error"));
            EXPECT_EQ(reply.detail, c.outcome);
        }
        EXPECT_EQ(serviceCalls(), c.calls);
        EXPECT_FALSE(router->dispatching());
        // Every kind, refused ones included, is in the lease's requests once it has been answered.
        EXPECT_TRUE(router->lease()->requests.contains(request.id)) << "written ahead";
        if (c.check) {
            c.check(reply);
        }
    }
}

// The reply codec falls back to JPEG unless H.264 is asked, the route carries it and the source is
// not Sony; a fast sender is requested only for nearby H.264.
TEST_F(CameraRouterCommands, PreviewFollowsRouteCodecAndSource)
{
    claim();
    struct Case {
        const char* name;
        bool wired;
        bool sony;
        QString asked;
        bool routeH264;
        QString codec;
        bool sender;
    };
    const QList<Case> cases = {
        {"nearby, H.264 asked and carried", false, false, "h264", true, "h264", true},
        {"nearby, session without H.264", false, false, "h264", false, "jpeg", false},
        {"nearby, Sony source", false, true, "h264", true, "jpeg", false},
        {"USB, H.264 carried: no fast sender", true, false, "h264", true, "h264", false},
        {"JPEG asked", false, false, "jpeg", true, "jpeg", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.sonySource = c.sony;
        // One flag drives both routes, so nearby and USB cases see the same H.264 support.
        linkEngine.sessions[kController].supportsH264Preview = c.routeH264;
        wire.h264Preview = c.routeH264;
        // Cleared per case so the count below is this case's alone.
        linkEngine.previewSenderRequests.clear();
        VrelV2PeerMessage on = message(Kind::cameraPreview);
        on.previewEnabled = true;
        on.previewCodec = c.asked;
        const VrelV2PeerMessage reply = answer(on, c.wired);
        EXPECT_EQ(reply.previewCodec, c.codec);
        // The subscription records whether it was made over USB.
        EXPECT_EQ(router->previewSubscription(),
                  (KavroCameraRouter::PreviewSubscription{kController, kProject, c.wired}));
        EXPECT_EQ(service.remotePreviewCalls.last(), std::make_pair(true, c.codec));
        EXPECT_EQ(linkEngine.previewSenderRequests.size(), c.sender ? 1 : 0);

        // A key-frame request leaves the subscription alone.
        VrelV2PeerMessage keyframe = message(Kind::cameraPreview);
        // Only the key-frame flag is set; without previewEnabled this still leaves the
        // subscription, unlike `off` below.
        keyframe.previewKeyframeRequested = true;
        const int before = service.keyframeRequests;
        EXPECT_EQ(answer(keyframe, c.wired).outcome, QStringLiteral("ok"));
        EXPECT_EQ(service.keyframeRequests, before + 1);
        EXPECT_TRUE(router->previewSubscription());

        // No preview flag at all turns preview off.
        VrelV2PeerMessage off = message(Kind::cameraPreview);
        EXPECT_EQ(answer(off, c.wired).outcome, QStringLiteral("ok"));
        EXPECT_FALSE(router->previewSubscription());
        EXPECT_EQ(service.remotePreviewCalls.last().first, false);
    }
}

} // namespace
} // namespace kavro::testing
