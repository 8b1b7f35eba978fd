// The per-account reload: the router folder of the signed-in account, the
// lease and capture-ownership archive it restores, and what it refuses.

#include "platform/AccountKey.h"
#include "platform/StandardFolders.h"
#include "protocol/VrelV2PeerFailure.h"
#include "router/tests/RouterTestSupport.h"

namespace kavro::testing {
namespace {

// Tests KavroCameraRouter's per-account reload through RouterFixture. In the table-driven test,
// each case signs out and reloads, signs in, empties the account folder, writes the case's files,
// may install a file-system fault, reloads again, and then checks the lease, the capture archive
// and archiveLoadFailure. Further tests cover activation with another account's lease, the folder
// used while signed out, a repeated reload of the same account, saving both files and reading them
// back, and the camera side's ownership checks that rely on the archive.
const QString kAccount = QStringLiteral("9F0E1D2C-3B4A-4596-8877-665544332211");
const QString kController = QStringLiteral("controller-device");
const QUuid kProject = QUuid::fromString(QStringLiteral("C0FFEE00-1234-4ABC-8DEF-0123456789AB"));
const QUuid kCaptureA = QUuid::fromString(QStringLiteral("8B1E4F2A-0C3D-4E5F-9A1B-2C3D4E5F6A7B"));
const QUuid kCaptureB = QUuid::fromString(QStringLiteral("11111111-2222-4333-8444-555555555555"));

// Every lease built here has kProject as its project; captures maps each capture to its project.
KavroCameraRouter::Lease leaseOf(const QString& account, const QString& peer, QMap<QUuid, QUuid> captures = {})
{
    KavroCameraRouter::Lease lease;
    lease.accountID = account;
    lease.peerID = peer;
    lease.projectID = kProject;
    lease.captureProjects = std::move(captures);
    return lease;
}

// The archive holds one owner for kCaptureA; the schema and controller parameters let a case write
// an archive that must be refused.
QByteArray archiveJson(const QString& account, qint64 schema = 1, const QString& controller = kController)
{
    KavroCameraCaptureArchive archive;
    archive.schema = schema;
    archive.accountID = account;
    archive.captures.insert(kCaptureA, {kProject, controller, std::nullopt, std::nullopt});
    return JsonWriter::encode(archive);
}

class CameraRouterReload : public RouterFixture {};

TEST_F(CameraRouterReload, FilesOnDiskDecideLeaseArchiveAndFailure)
{
    const QString lease = QString::fromLatin1(KavroCameraRouter::kLeaseFileName);
    const QString archive = QString::fromLatin1(KavroCameraRouter::kCaptureArchiveFileName);
    // A lease with two captures and no archive on disk, from which the router is expected to
    // derive and save an archive of two owners.
    const QByteArray twoCaptures =
        KavroCameraRouterLease::encodeFile(leaseOf(kAccount, kController, {{kCaptureA, kProject}, {kCaptureB, kProject}}));
    const QByteArray validArchive = archiveJson(kAccount);

    enum class Lease { none, own, other };
    // emptyOfAccount means an empty archive valid for the account that is not written to disk;
    // derivedTwo means an archive built from the lease's two captures.
    enum class Archive { none, emptyOfAccount, loaded, derivedTwo };
    struct Case {
        const char* name;
        QMap<QString, QByteArray> files;
        Lease lease;
        Archive archive;
        bool failure;
        // Extra set-up, for faults.
        std::function<std::unique_ptr<FileSystemFaults>()> fault = {};
    };
    const QList<Case> cases = {
        {"nothing on disk", {}, Lease::none, Archive::emptyOfAccount, false},
        {"null lease", {{lease, "null"}}, Lease::none, Archive::emptyOfAccount, false},
        {"lease of another account", {{lease, KavroCameraRouterLease::encodeFile(leaseOf("other", kController))}},
         Lease::other, Archive::none, true},
        {"undecodable lease", {{lease, "{\"accountID\":1}"}}, Lease::none, Archive::none, true},
        {"truncated lease", {{lease, twoCaptures.left(40)}}, Lease::none, Archive::none, true},
        {"valid archive", {{archive, validArchive}}, Lease::none, Archive::loaded, false},
        {"archive of schema 2", {{archive, archiveJson(kAccount, 2)}}, Lease::none, Archive::none, true},
        {"archive of another account", {{archive, archiveJson(kAccount.toLower())}}, Lease::none, Archive::none,
         true},
        {"archive with an empty controller", {{archive, archiveJson(kAccount, 1, QString())}}, Lease::none,
         Archive::none, true},
        {"truncated archive", {{archive, validArchive.left(validArchive.size() - 2)}}, Lease::none, Archive::none,
         true},
        {"lease without archive", {{lease, twoCaptures}}, Lease::own, Archive::derivedTwo, false},
        {"lease with captures but no controller",
         {{lease, KavroCameraRouterLease::encodeFile(leaseOf(kAccount, QString(), {{kCaptureA, kProject}}))}},
         Lease::own, Archive::none, true},
        {"derived archive cannot be saved", {{lease, twoCaptures}}, Lease::own, Archive::derivedTwo, true,
         [] { return std::make_unique<FileSystemFaults>(FileOperation::write, QStringLiteral("capture-owners.json")); }},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Signing out and reloading first makes the next reload a change of account; a reload for
        // the same account reads nothing, as a later test shows.
        signOut();
        router->reloadForAccount();
        signIn(kAccount);
        // Empties the folder so that no file from an earlier case is read.
        removeTree(folder());
        for (auto it = c.files.begin(); it != c.files.end(); ++it)
            writeFile(it.key(), it.value());
        // The fault is created after the files are written, so those writes succeed; it stays
        // alive through the reload and ends with the iteration.
        const std::unique_ptr<FileSystemFaults> fault = c.fault ? c.fault() : nullptr;
        router->reloadForAccount();

        switch (c.lease) {
        case Lease::none:
            EXPECT_EQ(router->lease(), std::nullopt);
            break;
        case Lease::own:
            ASSERT_TRUE(router->lease());
            EXPECT_EQ(router->lease()->accountID, kAccount);
            break;
        case Lease::other:
            ASSERT_TRUE(router->lease());
            EXPECT_EQ(router->lease()->accountID, QStringLiteral("other"));
            break;
        }
        switch (c.archive) {
        case Archive::none:
            EXPECT_EQ(router->captureArchive(), std::nullopt);
            break;
        case Archive::emptyOfAccount:
            ASSERT_TRUE(router->captureArchive());
            EXPECT_TRUE(router->captureArchive()->isValid(kAccount));
            EXPECT_TRUE(router->captureArchive()->captures.isEmpty());
            EXPECT_FALSE(exists(archive)) << "an empty derived archive is not written";
            break;
        case Archive::loaded:
            ASSERT_TRUE(router->captureArchive());
            // A loaded archive must re-encode to exactly the bytes on disk.
            EXPECT_EQ(JsonWriter::encode(*router->captureArchive()), validArchive);
            break;
        case Archive::derivedTwo: {
            ASSERT_TRUE(router->captureArchive());
            const auto& captures = router->captureArchive()->captures;
            EXPECT_EQ(captures.size(), 2);
            EXPECT_EQ(captures.value(kCaptureB),
                      (KavroCameraCaptureArchive::Owner{kProject, kController, std::nullopt, std::nullopt}));
            // The derived archive reaches disk only when no write fault is installed, and then it
            // decodes to the archive held in memory.
            EXPECT_EQ(exists(archive), !c.fault);
            if (!c.fault) {
                EXPECT_EQ(JsonReader::decode<KavroCameraCaptureArchive>(readBytes(folder() + "/" + archive)),
                          *router->captureArchive());
            }
            break;
        }
        }
        // On any failure, archiveLoadFailure carries the router's fixed text; otherwise it is
        // std::nullopt.
        EXPECT_EQ(router->archiveLoadFailure(),
                  c.failure ? std::optional<QString>(QString::fromUtf8(KavroCameraRouter::kArchiveLoadFailureText))
                            : std::nullopt);
    }
}

TEST_F(CameraRouterReload, ActivationDropsALeaseOfAnotherAccount)
{
    signIn(kAccount);
    writeFile(QString::fromLatin1(KavroCameraRouter::kLeaseFileName),
              KavroCameraRouterLease::encodeFile(leaseOf(QStringLiteral("other"), kController)));
    // Activation drops the other account's lease, but the load failure stays set.
    runTask(router->activate());
    EXPECT_EQ(router->lease(), std::nullopt);
    EXPECT_TRUE(router->archiveLoadFailure()) << "recording stays blocked until the account is reloaded";
}

TEST_F(CameraRouterReload, SignedOutUsesTheHashedWordAndReadsNothing)
{
    KavroCameraRouterOptions defaults;
    KavroCameraRouter standard(KavroCameraRouterCollaborators{accountAdapter, *coordinatorAdapter, linkEngine,
                                                              service, wire, localPreview, clock},
                               std::move(defaults));
    // A router built with default options places its folder under the application-support folder,
    // at KavroVrel/CameraRouter/ followed by the account key of SignedOut.
    EXPECT_EQ(standard.accountFolder(),
              standardPath(StandardFolder::applicationSupport,
                           QStringLiteral("KavroVrel/CameraRouter/") + accountKey(QStringLiteral("SignedOut"))));
    // The account key is a 64-character text.
    EXPECT_EQ(accountKey(QStringLiteral("SignedOut")).size(), 64);

    // Even a garbage lease leaves no lease, no archive and no failure, so nothing is read while
    // signed out.
    writeFile(QString::fromLatin1(KavroCameraRouter::kLeaseFileName), "garbage");
    router->reloadForAccount();
    EXPECT_EQ(router->lease(), std::nullopt);
    EXPECT_EQ(router->captureArchive(), std::nullopt);
    EXPECT_EQ(router->archiveLoadFailure(), std::nullopt);
}

TEST_F(CameraRouterReload, SameAccountAgainReadsNothingButReinstallsQuestions)
{
    signIn(kAccount);
    router->reloadForAccount();
    // The service's reload count before the second reload of the same account.
    const int reloads = service.reloads;
    ASSERT_TRUE(router->captureArchive());

    // Garbage written after the first reload; the second reload for the same account must not read
    // it.
    writeFile(QString::fromLatin1(KavroCameraRouter::kCaptureArchiveFileName), "garbage");
    // Cleared so that the assertion below proves the reload installs the question handler again.
    coordinator->cameraIsBusy = nullptr;
    router->reloadForAccount();
    EXPECT_EQ(service.reloads, reloads + 1) << "the camera service reloads every time";
    EXPECT_EQ(router->archiveLoadFailure(), std::nullopt);
    EXPECT_TRUE(router->captureArchive());
    ASSERT_TRUE(coordinator->cameraIsBusy);

    // Another account starts from its own, empty records.
    signIn(QStringLiteral("1F0E1D2C-3B4A-4596-8877-665544332211"));
    router->reloadForAccount();
    EXPECT_EQ(router->captureArchive()->accountID, QStringLiteral("1F0E1D2C-3B4A-4596-8877-665544332211"));
}

TEST_F(CameraRouterReload, SavedLeaseAndArchiveReadBack)
{
    signIn(kAccount);
    router->reloadForAccount();
    // With no lease loaded, the lease file holds the literal null.
    router->saveLease();
    EXPECT_EQ(readBytes(router->leaseURL()), QByteArray("null"));

    // The camera still holds the capture, so the lease keeps its project.
    service.pendingCapture = kCaptureA;
    access().setLease(leaseOf(kAccount, kController, {{kCaptureA, kProject}}));
    router->saveLease();
    KavroCameraCaptureArchive archive = *router->captureArchive();
    // recordOwner works on a copy, which is then installed through the test access.
    archive.recordOwner(kCaptureA, kProject, kController, kAccount);
    access().setArchive(archive);
    router->saveCaptureArchive();

    // A fresh router, so the next reload has to read both files from disk.
    makeRouter();
    router->reloadForAccount();
    EXPECT_EQ(router->lease(), leaseOf(kAccount, kController, {{kCaptureA, kProject}}));
    EXPECT_EQ(router->captureArchive(), archive);
    EXPECT_EQ(router->archiveLoadFailure(), std::nullopt);

    // Never written for another account, nor for nobody.
    const QByteArray onDisk = readBytes(router->captureArchiveURL());
    archive.accountID = QStringLiteral("other");
    access().setArchive(archive);
    // An archive of another account is refused with VrelV2PeerFailure, and so is an absent
    // archive.
    EXPECT_THROW(router->saveCaptureArchive(), VrelV2PeerFailure);
    access().setArchive(std::nullopt);
    EXPECT_THROW(router->saveCaptureArchive(), VrelV2PeerFailure);
    EXPECT_EQ(readBytes(router->captureArchiveURL()), onDisk);
}

TEST_F(CameraRouterReload, OwnershipChecksOfTheCameraSide)
{
    signIn(kAccount);
    router->reloadForAccount();
    KavroCameraCaptureArchive archive = *router->captureArchive();
    archive.recordOwner(kCaptureA, kProject, kController, kAccount);
    // kCaptureA is owned and marked never dispatched; kCaptureB is owned without that flag.
    archive.captures[kCaptureA].notDispatched = true;
    archive.recordOwner(kCaptureB, kProject, kController, kAccount);
    access().setArchive(archive);

    using Kind = VrelV2PeerMessage::Kind;
    const auto message = [](Kind kind, const QUuid& project) { return VrelV2PeerMessage::make(project, kController, kind); };
    struct Case {
        const char* name;
        QUuid capture;
        Kind kind;
        QUuid project;
        QString peer;
        bool answered;
    };
    // Only a cameraState, cameraStop or cameraFinalize for a capture owned by this controller and
    // project and marked never dispatched is answered; any other peer, project, missing flag or an
    // originalRequest is not.
    const QList<Case> cases = {
        {"state of a never-dispatched capture", kCaptureA, Kind::cameraState, kProject, kController, true},
        {"stop", kCaptureA, Kind::cameraStop, kProject, kController, true},
        {"finalize", kCaptureA, Kind::cameraFinalize, kProject, kController, true},
        {"from another device", kCaptureA, Kind::cameraState, kProject, QStringLiteral("x"), false},
        {"for another project", kCaptureA, Kind::cameraState, QUuid::createUuid(), kController, false},
        {"flag absent", kCaptureB, Kind::cameraState, kProject, kController, false},
        {"original request", kCaptureA, Kind::originalRequest, kProject, kController, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(router->isOwnedUndispatchedQuery(c.capture, message(c.kind, c.project), c.peer, kAccount),
                  c.answered);
    }

    // Returns an empty text when checkOriginalRetrieval accepts, otherwise the message of the
    // Error it throws.
    const auto refusal = [&](const QUuid& capture, const QUuid& project, const QString& peer) -> QString {
        try {
            router->checkOriginalRetrieval(capture, message(Kind::originalRequest, project), peer, kAccount);
            return {};
        } catch (const Error& error) {
            return error.message();
        }
    };
    // The owner of a verified capture may retrieve originals whether or not the capture is
    // flagged.
    EXPECT_EQ(refusal(kCaptureB, kProject, kController), QString());
    // An unknown capture has no verified owner, while a known capture asked for by another project
    // or another peer belongs to another owner.
    EXPECT_EQ(refusal(QUuid::createUuid(), kProject, kController),
              QString::fromUtf8(KavroCameraRouter::kNoVerifiedOwnershipText));
    EXPECT_EQ(refusal(kCaptureB, QUuid::createUuid(), kController),
              QString::fromUtf8(KavroCameraRouter::kOtherOwnerText));
    EXPECT_EQ(refusal(kCaptureB, kProject, QStringLiteral("x")), QString::fromUtf8(KavroCameraRouter::kOtherOwnerText));
    // With no archive at all, even the real owner gets the no-verified-ownership refusal.
    access().setArchive(std::nullopt);
    EXPECT_EQ(refusal(kCaptureB, kProject, kController),
              QString::fromUtf8(KavroCameraRouter::kNoVerifiedOwnershipText));
}

} // namespace
} // namespace kavro::testing
