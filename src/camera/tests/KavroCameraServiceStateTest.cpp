// The service object and its per-account state: construction, the reload
// on account changes, the release of a saved take and the stored receipts.
#include "camera/tests/CameraServiceTestSupport.h"

#include "protocol/FileURL.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

namespace kavro::cameratest {
namespace {

using StateTest = CameraServiceTest;

TEST_F(StateTest, AFreshServiceIsReadyWithTheLocalCameraAndReadsNothing)
{
    // Only the account is signed in here. The service is built at 454, after the record file
    // exists, so a load made while constructing would have to read that file.
    signIn(kAccount);
    createFolder(folder());
    // The record's last argument is false, the flag that elsewhere in this file leaves the phase
    // uncertain. Loading it would therefore make the service busy, so a ready, idle service means
    // construction loaded nothing.
    writeRecordFile(pendingPath(kAccount), JsonWriter::encode(pendingRecord(QUuid::createUuid(), QUuid::createUuid(), false)));
    QStringList read;
    // The watcher only collects the paths of read operations, for the message at 463. It returns
    // the same value for every operation.
    FileSystemFaults watch([&](FileOperation operation, const QString& path) {
        if (operation == FileOperation::read)
            read.append(path);
        return 0;
    });
    // A service is built after the files are written, so these checks see only what construction
    // itself did.
    makeService();

    EXPECT_EQ(service->source(), Source::local);
    EXPECT_EQ(service->phase(), Phase::ready);
    EXPECT_EQ(service->status(), QStringLiteral("Choose your recording camera."));
    EXPECT_EQ(service->orientation(), KavroRecordingOrientation::portrait);
    // All six optional values must be empty at once. A failure here does not say which one was
    // set.
    EXPECT_FALSE(service->originalCollectionProgress() || service->previewInfo() || service->error()
                 || service->pending() || service->lastAccount() || service->driverAccount());
    EXPECT_FALSE(service->isBusy() || service->isCaptureStopped());
    EXPECT_TRUE(read.isEmpty()) << read.join(QLatin1Char(' ')).toStdString();
    // The Sony defaults are checked both on the live session and on the static default. 8'388'608
    // is 8 × 1024 × 1024 bytes, and an empty originalPieceBytes means no piece size is configured.
    EXPECT_EQ(service->sony().configuration().ptpPort, 15740);
    EXPECT_EQ(Service::defaultSonyConfiguration().stateConfirmationTimeout, 12.0);
    EXPECT_EQ(Service::defaultSonyConfiguration().maximumPacketBytes, 8'388'608);
    EXPECT_FALSE(Service::defaultSonyConfiguration().originalPieceBytes);
}

// reloadState reads an account's files only when the signed-in account differs from the one loaded
// last. Signing out clears the loaded state without reading the signed-out folder.
TEST_F(StateTest, ReloadFollowsTheSignedInAccountOnly)
{
    const QUuid capture = QUuid::createUuid();
    const QUuid project = QUuid::createUuid();

    // Signed out at the start: nothing to do, nothing read.
    int announcements = 0;
    // The connection has no context object. It counts every changed signal emitted by this service
    // for the rest of the test.
    QObject::connect(service.get(), &Service::changed, [&] { ++announcements; });
    // With nobody signed in and nothing loaded before, the reload neither announces nor leaves the
    // ready phase.
    service->reloadState();
    EXPECT_EQ(announcements, 0);
    EXPECT_EQ(service->phase(), Phase::ready);

    // An account with a take whose stop was never confirmed, a landscape
    // orientation and a progress published.
    createFolder(folder());
    writeRecordFile(pendingPath(kAccount), JsonWriter::encode(pendingRecord(capture, project, false)));
    // The orientation is stored under the account's own key before sign-in, so it is picked up by
    // the reload at 488.
    settings.setString(Service::orientationKey(kAccount), QStringLiteral("landscape"));
    signIn(kAccount);
    service->reloadState();
    // The record's stop flag is false, so the take's state is unknown. The phase is uncertain and
    // the service counts as busy.
    EXPECT_EQ(service->phase(), Phase::uncertain);
    EXPECT_EQ(service->status(), QStringLiteral("A retained capture needs Stop / Recover before another recording."));
    EXPECT_EQ(service->orientation(), KavroRecordingOrientation::landscape);
    ASSERT_TRUE(service->pending());
    EXPECT_EQ(*service->pending(), pendingRecord(capture, project, false));
    EXPECT_EQ(service->pendingCaptureID(), capture);
    EXPECT_TRUE(service->isBusy());

    // The same account again reads nothing: a changed file is not seen.
    writeRecordFile(pendingPath(kAccount), JsonWriter::encode(pendingRecord(capture, project, true)));
    // The record was just rewritten as stopped. The account is unchanged, so nothing is reread and
    // the take stays unconfirmed.
    service->reloadState();
    EXPECT_EQ(service->phase(), Phase::uncertain);
    EXPECT_FALSE(service->isCaptureStopped());

    // Signing out clears the account's state, whatever the signed-out
    // folder holds.
    KavroOriginalCollectionProgress progress;
    progress.operationID = QUuid::createUuid();
    progress.accountID = kAccount;
    progress.projectID = project;
    // A progress entry is set so that the sign-out below can be seen to clear it too.
    Access::setProgress(*service, progress);
    Pending foreign = pendingRecord(QUuid::createUuid(), project, true);
    // A stopped record sits in the signed-out folder. It must neither be loaded nor removed when
    // nobody is signed in.
    writeRecordFile(pendingPath(std::nullopt), JsonWriter::encode(foreign));
    account.publishSession(std::nullopt);
    service->reloadState();
    EXPECT_EQ(service->phase(), Phase::ready);
    EXPECT_FALSE(service->pending() || service->originalCollectionProgress() || service->lastAccount());
    EXPECT_EQ(service->orientation(), KavroRecordingOrientation::portrait);
    EXPECT_TRUE(QFileInfo::exists(pendingPath(std::nullopt))) << "left in place";
    // The test removes the file itself, because the service leaves it in place.
    removeFile(pendingPath(std::nullopt));

    // Back to the account: now the stopped take.
    signIn(kAccount);
    // The account now differs from the last loaded one (none), so the record is reread. Its stop
    // flag is true, so the phase is awaitingCollection.
    service->reloadState();
    EXPECT_EQ(service->phase(), Phase::awaitingCollection);
    EXPECT_EQ(service->status(), QStringLiteral("Recording stopped. Choose Next or Start Over."));
    EXPECT_TRUE(service->isCaptureStopped());
}

// A Sony import killed mid-copy leaves only its hidden staging file; loading
// the account's state removes it and nothing else.
TEST_F(StateTest, LoadingAnAccountSweepsItsAbandonedSonyStaging)
{
    // Files beginning with a dot and ending in .staging count as abandoned copies. A finished name
    // and another account's folder must survive.
    const QString originals = folder() + QStringLiteral("/Sony Originals/");
    const QString theirs = folderOf(kOtherAccount) + QStringLiteral("/Sony Originals/");
    writeBytes(originals + QStringLiteral(".A-B.mp4.staging"), 10);
    writeBytes(originals + QStringLiteral("C-D.mp4"), 10);
    writeBytes(theirs + QStringLiteral(".E-F.mp4.staging"), 10);

    signIn(kAccount);
    // Only the signed-in account's Sony Originals folder is swept. theirs is not touched because
    // kOtherAccount is never loaded.
    service->reloadState();
    EXPECT_FALSE(QFileInfo::exists(originals + QStringLiteral(".A-B.mp4.staging")));
    EXPECT_TRUE(QFileInfo::exists(originals + QStringLiteral("C-D.mp4")));
    EXPECT_TRUE(QFileInfo::exists(theirs + QStringLiteral(".E-F.mp4.staging"))) << "another account's";
}

TEST_F(StateTest, RecordsThatAreNotTheAccountsLeaveTheServiceReady)
{
    // content receives the fresh account ID so a record can name the account being loaded.
    // orientation is the stored setting, or none. The last three fields are what the service
    // should show afterwards.
    struct Case {
        const char* name;
        std::function<QByteArray(const QString& accountID)> content;
        std::optional<QString> orientation;
        Phase phase;
        KavroRecordingOrientation expectedOrientation;
        Source source;
    };
    const QUuid capture = QUuid::createUuid();
    // Expected outcomes by case. A foreign or unparsable record leaves the service ready. An
    // unknown schema is ignored while the lowercase orientation still applies. "Landscape" with a
    // capital falls back to portrait. An unstopped Sony take becomes uncertain and switches the
    // source to Sony.
    const QList<Case> cases{
        {"another account's record",
         [&](const QString&) {
             Pending record = pendingRecord(capture, QUuid::createUuid(), true);
             record.accountID = kOtherAccount;
             return JsonWriter::encode(record);
         },
         std::nullopt, Phase::ready, KavroRecordingOrientation::portrait, Source::local},
        {"not JSON", [](const QString&) { return QByteArray("{\"accountID\":"); }, QStringLiteral("Landscape"), Phase::ready,
         KavroRecordingOrientation::portrait, Source::local},
        {"another schema", [](const QString&) { return QByteArray(R"({"schema":2,"takes":[]})"); }, QStringLiteral("landscape"),
         Phase::ready, KavroRecordingOrientation::landscape, Source::local},
        {"a Sony take",
         [&](const QString& accountID) {
             Pending record = pendingRecord(capture, QUuid::createUuid(), false);
             record.accountID = accountID;
             record.source = Source::sony;
             // The baseline is given as an opaque string. Only its presence on a Sony record
             // matters to this case.
             record.baseline = {QStringLiteral("sony:1:AA==:AA==:AA==:1:2")};
             return JsonWriter::encode(record);
         },
         QStringLiteral("portrait"), Phase::uncertain, KavroRecordingOrientation::portrait, Source::sony},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new account ID and, at 585, a new service, so no record, setting or
        // loaded state carries over between cases.
        const QString accountID = uuidUpperString(QUuid::createUuid());
        const QString path = pendingPath(accountID);
        writeRecordFile(path, c.content(accountID));
        if (c.orientation)
            settings.setString(Service::orientationKey(accountID), *c.orientation);
        makeService();
        signIn(accountID);
        service->reloadState();
        EXPECT_EQ(service->phase(), c.phase);
        EXPECT_EQ(service->orientation(), c.expectedOrientation);
        EXPECT_EQ(service->source(), c.source);
        // storedOrientation returns the raw setting even when the service could not use it, as
        // with "Landscape".
        EXPECT_EQ(service->storedOrientation(accountID), c.orientation);
        EXPECT_TRUE(QFileInfo::exists(path)) << "never repaired or removed";
        // The ready status is checked only for ready cases. The Sony case is uncertain and carries
        // that phase's own status.
        if (c.phase == Phase::ready) {
            EXPECT_EQ(service->status(), QStringLiteral("Choose your recording camera."));
        }
    }
}

// capture and project are fixed per test so loadTake and the release calls refer to the same take.
class ReleaseTest : public CameraServiceTest {
protected:
    const QUuid capture = QUuid::createUuid();
    const QUuid project = QUuid::createUuid();

    // A stopped take of the account with its verified original's receipt.
    void loadTake(std::optional<QUuid> projectID, bool withReceipt)
    {
        signIn(kAccount);
        createFolder(folder());
        writeRecordFile(pendingPath(kAccount), JsonWriter::encode(pendingRecord(capture, projectID, true)));
        if (withReceipt) {
            const QString original = sonyOriginalPath(capture);
            writeBytes(original, 10);
            writeRecordFile(receiptPath(capture), JsonWriter::encode(receiptFor(capture, original)));
        }
        // A fresh service is built so its reload reads the files just written, rather than state
        // from an earlier case.
        makeService();
        service->reloadState();
        ASSERT_EQ(service->phase(), Phase::awaitingCollection);
    }
};

TEST_F(ReleaseTest, RefusalsKeepTheTake)
{
    struct Case {
        const char* name;
        std::optional<QUuid> recordProject;
        bool receipt;
        std::function<void()> arrange;
        QUuid asked;
    };
    // Each case breaks one condition for release: the signed-in account, sign-in itself, the asked
    // project, the record's project, or the receipt. Every one must fail with the identity text
    // and keep the take.
    const QList<Case> cases{
        {"another account", project, true, [&] { signIn(kOtherAccount); }, project},
        {"signed out", project, true, [&] { account.publishSession(std::nullopt); }, project},
        {"another project", project, true, [] {}, QUuid::createUuid()},
        {"no project", std::nullopt, true, [] {}, project},
        {"no receipt", project, false, [] {}, project},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The tree is removed first so a receipt left by an earlier case cannot satisfy the "no
        // receipt" case.
        removeTree(folder());
        loadTake(c.recordProject, c.receipt);
        // arrange runs after the take is loaded and without a reload. The service still holds the
        // take while the account or the request no longer matches.
        c.arrange();
        EXPECT_EQ(failureOf([&] { service->releaseSavedCapture(c.asked); }), identityText());
        EXPECT_EQ(service->phase(), Phase::awaitingCollection);
        EXPECT_TRUE(service->pending());
        EXPECT_TRUE(QFileInfo::exists(pendingPath(kAccount)));
    }
}

// Release succeeds only after the pending record file is actually removed. A failed removal keeps
// the take, and a file already gone counts as removed.
TEST_F(ReleaseTest, ReleasesOnlyOnceTheRecordIsGone)
{
    // Nothing pending: nothing to do, nothing announced.
    signIn(kAccount);
    int announcements = 0;
    QObject::connect(service.get(), &Service::changed, [&] { ++announcements; });
    // With no take pending, the call neither fails nor announces.
    EXPECT_EQ(failureOf([&] { service->releaseSavedCapture(project); }), std::nullopt);
    EXPECT_EQ(announcements, 0);

    loadTake(project, true);
    {
        // The fault makes removal of pending.json fail while this block lives. The release must
        // report a failure and keep the awaitingCollection phase.
        FileSystemFaults faults(FileOperation::remove, QStringLiteral("pending.json"));
        EXPECT_TRUE(failureOf([&] { service->releaseSavedCapture(project); }));
    }
    EXPECT_EQ(service->phase(), Phase::awaitingCollection);
    EXPECT_TRUE(QFileInfo::exists(pendingPath(kAccount)));

    KavroOriginalCollectionProgress progress;
    progress.operationID = QUuid::createUuid();
    progress.accountID = kAccount;
    progress.projectID = project;
    // The progress matches this account and project, and the successful release below must clear
    // it.
    Access::setProgress(*service, progress);
    EXPECT_EQ(failureOf([&] { service->releaseSavedCapture(project); }), std::nullopt);
    EXPECT_EQ(service->phase(), Phase::ready);
    EXPECT_EQ(service->status(), QStringLiteral("Original saved in its project."));
    EXPECT_FALSE(service->pending() || service->originalCollectionProgress() || service->isBusy());
    EXPECT_FALSE(QFileInfo::exists(pendingPath(kAccount)));
    EXPECT_TRUE(QFileInfo::exists(receiptPath(capture))) << "the receipt stays";
    // The receipt file stays, and the capture is listed as retained after release.
    EXPECT_TRUE(service->retained().contains(capture));

    // A record removed behind the service's back does not hold the take.
    loadTake(project, true);
    // The record is deleted outside the service. The next release still succeeds and returns to
    // ready.
    removeFile(pendingPath(kAccount));
    EXPECT_EQ(failureOf([&] { service->releaseSavedCapture(project); }), std::nullopt);
    EXPECT_EQ(service->phase(), Phase::ready);
}

class ReceiptTest : public CameraServiceTest {
protected:
    void SetUp() override
    {
        CameraServiceTest::SetUp();
        signIn(kAccount);
        createFolder(folder());
    }
    // Receipts are stored at the path keyed by their own captureID, so a receipt naming another
    // capture lands under that capture's path.
    void store(const VrelV2OriginalReceipt& receipt)
    {
        writeRecordFile(receiptPath(receipt.captureID), JsonWriter::encode(receipt));
    }
};

TEST_F(ReceiptTest, FoundCachedAndRebasedFromAFormerHome)
{
    // A file in place: returned and kept.
    const QUuid here = QUuid::createUuid();
    const QString original = sonyOriginalPath(here);
    writeBytes(original, 10);
    store(receiptFor(here, original));
    EXPECT_EQ(service->storedReceipt(here), receiptFor(here, original));
    removeFile(receiptPath(here));
    // The receipt file is gone, yet the same value comes back, so it was kept in memory on the
    // first read.
    EXPECT_EQ(service->storedReceipt(here), receiptFor(here, original)) << "cached";

    // Written under another home folder: found below the current one.
    const QUuid moved = QUuid::createUuid();
    // The receipt names the file under a former home's data folder. The same relative tail exists
    // under the current application support folder, and that cleaned path is what is returned.
    const QString relative = QStringLiteral("Camera/") + accountDigest(kAccount) + QStringLiteral("/Sony Originals/")
        + Service::newSonyOriginalFileName(moved);
    const QString current = standardFolder(StandardFolder::applicationSupport) + QStringLiteral("/KavroVrel/") + relative;
    writeBytes(current, 10);
    store(receiptFor(moved, QStringLiteral("/home/former/.local/share/KavroVrel/") + relative));
    EXPECT_EQ(service->storedReceipt(moved), receiptFor(moved, QDir::cleanPath(current)));
    removeFile(receiptPath(moved));
    EXPECT_EQ(service->storedReceipt(moved), receiptFor(moved, QDir::cleanPath(current))) << "cached";

    // A local take's movie below the former home's data folder.
    const QUuid local = QUuid::createUuid();
    const QString capturesRelative = QStringLiteral("Accounts/") + accountKey(kAccount) + QStringLiteral("/Captures/")
        + uuidUpperString(local) + QStringLiteral(".mov");
    // The movie is written through capturesDirectory. The expectation at 731 then holds only if
    // that directory lies at the application support path plus capturesRelative.
    writeBytes(MacCaptureController::capturesDirectory(kAccount) + QLatin1Char('/') + uuidUpperString(local)
                   + QStringLiteral(".mov"),
               10);
    store(receiptFor(local, QStringLiteral("/home/former/.local/share/KavroVrel/") + capturesRelative));
    ASSERT_TRUE(service->storedReceipt(local));
    EXPECT_EQ(*service->storedReceipt(local)->localURL,
              QDir::cleanPath(standardFolder(StandardFolder::applicationSupport) + QStringLiteral("/KavroVrel/")
                              + capturesRelative));

    // No file named: returned as stored, not kept.
    const QUuid bare = QUuid::createUuid();
    // A receipt that names no file is returned as stored. It is not cached or marked retained,
    // since no original backs it.
    store(receiptFor(bare, std::nullopt));
    EXPECT_EQ(service->storedReceipt(bare), receiptFor(bare, std::nullopt));
    EXPECT_FALSE(service->retained().contains(bare));
}

TEST_F(ReceiptTest, AReceiptNamesOnlyItsOwnCapturesOriginal)
{
    // A file outside every known folder. It is the target of the escaping links and paths below
    // and is deleted at 812.
    const QString outside = QDir::tempPath() + QStringLiteral("/kavro-outside-") + uuidUpperString(QUuid::createUuid());
    writeBytes(outside, 10);
    createFolder(folder() + QStringLiteral("/Sony Originals"));
    // Files of another capture B of the same account, and its movie's name
    // as a link to B's.
    const QUuid other = QUuid::createUuid();
    const QString otherSony = sonyOriginalPath(other);
    writeBytes(otherSony, 10);
    const QString captures = MacCaptureController::capturesDirectory(kAccount) + QLatin1Char('/');
    const QString otherMovie = captures + MacCaptureController::movieFileName(other);
    writeBytes(otherMovie, 10);
    writeRecordFile(pendingPath(kAccount), JsonWriter::encode(pendingRecord(other, QUuid::createUuid(), false)));

    struct Case {
        const char* name;
        std::function<VrelV2OriginalReceipt(const QUuid&)> receipt;
    };
    // Every case must yield no receipt and no retained entry. Rejected cases include paths outside
    // the account, links leading elsewhere, another capture's files, the pending record, tails
    // climbing out with "..", unknown folders, and a receipt for a different capture.
    const QList<Case> cases{
        {"a file elsewhere on the machine", [&](const QUuid& id) { return receiptFor(id, outside); }},
        {"another account's folder",
         [&](const QUuid& id) {
             const QString theirs =
                 folderOf(kOtherAccount) + QStringLiteral("/Sony Originals/") + Service::newSonyOriginalFileName(id);
             writeBytes(theirs, 10);
             return receiptFor(id, theirs);
         }},
        {"a link that leads out",
         [&](const QUuid& id) {
             const QString link = sonyOriginalPath(id);
             // QFile::link creates a symbolic link at the capture's own expected path, pointing to
             // the outside file.
             EXPECT_TRUE(QFile::link(outside, link));
             return receiptFor(id, link);
         }},
        {"another capture's Sony original", [&](const QUuid& id) { return receiptFor(id, otherSony); }},
        {"another capture's movie", [&](const QUuid& id) { return receiptFor(id, otherMovie); }},
        {"the pending record", [&](const QUuid& id) { return receiptFor(id, pendingPath(kAccount)); }},
        {"its own movie's name, linked to another's",
         [&](const QUuid& id) {
             const QString own = captures + MacCaptureController::movieFileName(id);
             EXPECT_TRUE(QFile::link(otherMovie, own));
             return receiptFor(id, own);
         }},
        {"a former home's tail climbing out",
         [&](const QUuid& id) {
             // The former-home prefix is followed by enough ".." segments to leave it, then by the
             // absolute outside path.
             return receiptFor(id, QStringLiteral("/home/former/.local/share/KavroVrel/../../../../") + outside);
         }},
        {"a former documents tail climbing out",
         [&](const QUuid& id) { return receiptFor(id, QStringLiteral("/home/former/Documents/KavroVrel/../x")); }},
        {"no known folder", [&](const QUuid& id) { return receiptFor(id, QStringLiteral("/nowhere/at/all.mp4")); }},
        {"another capture",
         [&](const QUuid&) {
             // The receipt names a different capture and its existing file, but it is stored under
             // id's path, so the IDs disagree.
             const QUuid another = QUuid::createUuid();
             const QString file = sonyOriginalPath(another);
             writeBytes(file, 10);
             return receiptFor(another, file);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QUuid id = QUuid::createUuid();
        // Each case uses a new id so no cached receipt from an earlier case can answer.
        writeRecordFile(receiptPath(id), JsonWriter::encode(c.receipt(id)));
        EXPECT_FALSE(service->storedReceipt(id));
        EXPECT_FALSE(service->retained().contains(id));
    }
    // An undecodable file or none at all.
    const QUuid broken = QUuid::createUuid();
    // Bytes that are not JSON and a receipt that was never written both give no receipt.
    writeRecordFile(receiptPath(broken), QByteArray("not json"));
    EXPECT_FALSE(service->storedReceipt(broken));
    EXPECT_FALSE(service->storedReceipt(QUuid::createUuid()));
    QFile::remove(outside);
}

TEST_F(StateTest, BusyFollowsThePhaseAndEverySettingsFlag)
{
    EXPECT_FALSE(service->isBusy());
    // Each of the four busy flags alone makes the service busy. They are cleared again before the
    // phase checks.
    for (int flag = 0; flag < 4; ++flag) {
        SCOPED_TRACE(flag);
        Access::setBusyFlags(*service, flag == 0, flag == 1, flag == 2, flag == 3);
        EXPECT_TRUE(service->isBusy());
    }
    Access::setBusyFlags(*service, false, false, false, false);
    // Every phase other than ready counts as busy, with all flags off.
    for (Phase phase : {Phase::starting, Phase::recording, Phase::finishing, Phase::awaitingCollection, Phase::uncertain}) {
        Access::setPhase(*service, phase);
        EXPECT_TRUE(service->isBusy()) << rawValue(phase).toStdString();
    }
    Access::setPhase(*service, Phase::ready);
    // The second ID given to setPreparing is the one reported as the pending capture while the
    // phase is ready.
    Access::setPreparing(*service, QUuid::createUuid(), QUuid(QStringLiteral("{11111111-2222-4333-8444-555555555555}")));
    EXPECT_EQ(service->pendingCaptureID(), QUuid(QStringLiteral("{11111111-2222-4333-8444-555555555555}")));
    EXPECT_EQ(Service::rawValue(Source::sony), QStringLiteral("sony"));
    EXPECT_EQ(fromRawValue<Phase>(u"awaitingCollection"), Phase::awaitingCollection);
    // Raw values are case-sensitive: "Local" is not the local source.
    EXPECT_FALSE(fromRawValue<Source>(u"Local"));
}

} // namespace
} // namespace kavro::cameratest
