// The Sony original of a stopped take: the user's pick among the new movies
// and the import from the card, on the service's own session connected to
// the PTP/IP camera simulator over loopback. The card serves a movie made
// at test time, so the import ends in the real verification.

#include "camera/tests/SonyCameraServiceTestSupport.h"

#include "sony/SonyCameraError.h"
#include "testing/SyntheticMedia.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <nlohmann/json.hpp>

namespace kavro::cameratest {
namespace {

using Evidence = VrelV2OriginalReceipt::Evidence;

QString sourceChangedText()
{
    return SonyCameraError(SonyCameraError::Kind::sourceChanged).message();
}

QString sha256Of(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The collection progress as the screens saw it, one entry per change.
struct SeenProgress {
    // Lets the tests tell whether an import continued an existing collection operation or started
    // a new one.
    QUuid operationID;
    CollectionPhase phase;
    std::optional<QString> detail;
};

// Drives the service's own Sony session against a loopback simulator; each test lists the
// simulated card, then builds a stopped take whose baseline is the oldest movie.
class SonyOriginalTest : public SignedInTakeTest {
protected:
    // The simulator is aimed before the base SetUp runs, and a failed ASSERT here stops the test
    // before any of that setup happens.
    void SetUp() override
    {
        ASSERT_TRUE(aimSonyAtSimulator(camera, sonyConfiguration, sleeper));
        SignedInTakeTest::SetUp();
        Access::setSource(*service, Source::sony);
        // Records the progress on every changed signal, skipping an absent progress and any repeat
        // of the last entry's operation, phase and detail. For example, two signals that both
        // carry the same operation in transferring add only one entry.
        QObject::connect(service.get(), &Service::changed, [this] {
            const auto& progress = service->originalCollectionProgress();
            if (progress
                && (seen.isEmpty() || seen.last().operationID != progress->operationID
                    || seen.last().phase != progress->phase || seen.last().detail != progress->detail))
                seen.append({progress->operationID, progress->phase, progress->detail});
        });
    }

    // The card of the take: movie 10 was there before REC, 20 and 30 came
    // after (30 the newest). Returns the listing, newest first.
    QList<SonyCameraMovie> listCard(const ptpsim::ContentBytes& bytes = ptpsim::ContentBytes::of(playableMovie()))
    {
        // All three movies are served with the same bytes, so the default makes every movie
        // playable and a caller can make them all unplayable at once.
        putMovies(camera, {{10, 1'000'000, 1, '\x31'}, {20, 2'000'000, 2, '\x32'}, {30, 3'000'000, 3, '\x33'}},
                  bytes);
        // The session must be connected to the simulator before refreshMovies can ask the camera;
        // the listing has 20 seconds to arrive. Tests index the result in that order: card[0] is
        // the newest, and card[2] is the one put before REC, used as the baseline.
        connectSonySimulator(*service, camera);
        return runTask(service->sony().refreshMovies(1), std::chrono::seconds(20));
    }

    // The stopped Sony take, on disk and held, whose baseline is `before`.
    Pending stoppedTake(const QList<SonyCameraMovie>& before)
    {
        Pending record = pendingRecord(capture, project, true);
        record.source = Source::sony;
        // The baseline holds object keys, not movies, so a pick is matched against it by key; the
        // case "in the baseline" relies on this.
        for (const SonyCameraMovie& movie : before)
            record.baseline.append(movie.objectKey());
        createFolder(folder());
        // The record is written to disk and set in memory, so the two agree and tests can compare
        // the file's bytes before and after a call.
        writeFileAtomically(pendingPath(kAccount), JsonWriter::encode(record));
        Access::setPending(*service, record);
        Access::setPhase(*service, Phase::awaitingCollection);
        return record;
    }

    KavroOriginalCollectionProgress progressOf(const QUuid& captureID, CollectionPhase phase) const
    {
        KavroOriginalCollectionProgress progress;
        // Every progress gets a fresh operation ID and no detail, so two calls never share an
        // operation and a kept operation can be told from a new one.
        progress.operationID = QUuid::createUuid();
        progress.accountID = kAccount;
        progress.projectID = project;
        progress.captureID = captureID;
        progress.phase = phase;
        return progress;
    }

    QString originalsFolder() const { return folder() + QStringLiteral("/Sony Originals"); }
    QStringList originals() const
    {
        // Hidden and system files are listed too, so they also count in the totals that the tests
        // check; the list is sorted by name.
        return QDir(originalsFolder()).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    }

    VrelV2OriginalReceipt import(const SonyCameraMovie& movie, const Pending& record, Evidence evidence)
    {
        // An import gets 30 seconds, which covers the copy from the simulator and the
        // verification.
        return runTask(service->importSonyOriginal(movie, record, evidence), std::chrono::seconds(30));
    }

    PtpIpCameraSimulator camera;
    // Filled by the changed connection set up in SetUp; a test clears it when it needs only one
    // import's entries.
    QList<SeenProgress> seen;
};

// ---- The choice ----

TEST_F(SonyOriginalTest, RefusedChoicesAskNoCameraAndLeaveTheRecordAsItWas)
{
    // The test relies on the three-movie listing, so it stops if the count differs.
    const QList<SonyCameraMovie> card = listCard();
    ASSERT_EQ(card.size(), 3);
    const SonyCameraMovie newest = card[0];
    const SonyCameraMovie earlier = card[1];
    const SonyCameraMovie before = card[2];

    // otherProject makes the choice name a fresh project ID, otherAccount signs in another account
    // after the record is written, and noPending clears the held record while the file on disk
    // stays.
    struct Case {
        const char* name;
        std::function<void(Pending&)> change;
        QList<SonyCameraMovie> candidates;
        SonyCameraMovie picked;
        bool otherProject = false;
        bool otherAccount = false;
        bool noPending = false;
    };
    const QList<Case> cases = {
        {"not among the candidates", {}, {newest}, earlier},
        {"in the baseline", {}, card, before},
        {"a take of this computer's camera", [](Pending& r) { r.source = Source::local; }, {newest, earlier}, newest},
        {"a take not stopped", [](Pending& r) { r.stoppedAt.reset(); }, {newest, earlier}, newest},
        {"another project", {}, {newest, earlier}, newest, true},
        {"another account signed in", {}, {newest, earlier}, newest, false, true},
        {"no take in hand", {}, {newest, earlier}, newest, false, false, true},
    };
    // Each case signs kAccount in again and writes a fresh stopped take, so a change made by one
    // case cannot carry over into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        signIn(kAccount);
        Pending record = stoppedTake({before});
        // A change is written to disk and set in memory alike, so only the case's own condition
        // differs from a valid take.
        if (c.change) {
            c.change(record);
            writeFileAtomically(pendingPath(kAccount), JsonWriter::encode(record));
            Access::setPending(*service, record);
        }
        if (c.noPending)
            Access::setPending(*service, std::nullopt);
        if (c.otherAccount)
            signIn(kOtherAccount);
        Access::setSonyCandidates(*service, c.candidates);
        // Snapshots the file bytes, the held record and the camera's request count. All three must
        // be unchanged afterwards, which shows each refusal happens before the camera is asked.
        const QByteArray onDisk = readSmallFile(pendingPath(kAccount), 1 << 20);
        const auto held = service->pending();
        const qsizetype asked = camera.requests().size();

        // Every refused case ends in the same identity sentence, whatever the cause.
        EXPECT_EQ(taskFailure(service->chooseSonyOriginal(c.picked, c.otherProject ? QUuid::createUuid() : project)),
                  identityText());
        EXPECT_EQ(readSmallFile(pendingPath(kAccount), 1 << 20), onDisk);
        EXPECT_EQ(service->pending(), held);
        EXPECT_EQ(service->sonyCandidates(), c.candidates);
        EXPECT_EQ(camera.requests().size(), asked) << "the camera is not asked";
    }
}

TEST_F(SonyOriginalTest, AChoiceIsRecordedWithItsSlotAndListingAndNothingIsCopied)
{
    const QList<SonyCameraMovie> card = listCard();
    const Pending record = stoppedTake({card[2]});
    // The error is set beforehand so the test can show that a successful choice clears it, while
    // the status stays as it was.
    Access::setSonyCandidates(*service, {card[0], card[1]});
    Access::setError(*service, QStringLiteral("Choose the Sony original belonging to this recording."));
    const QString status = service->status();

    // The caller's copy differs in its listing; the published candidate
    // decides.
    SonyCameraMovie picked = card[1];
    picked.queryTime = 99;
    EXPECT_EQ(taskFailure(service->chooseSonyOriginal(picked, project)), std::nullopt);

    const nlohmann::json written = nlohmann::json::parse(readSmallFile(pendingPath(kAccount), 1 << 20).toStdString());
    EXPECT_EQ(written["selectedSonyObjectID"], card[1].objectKey().toStdString());
    EXPECT_EQ(written["selectedSonyEvidence"], "userReviewedSonyObject");
    EXPECT_EQ(written["selectedSonySlot"], 1);
    EXPECT_EQ(written["selectedSonyQueryTime"], card[1].queryTime);
    EXPECT_NE(card[1].queryTime, 0u);
    // stoppedAt is stored as seconds since the reference date and must survive the rewrite of the
    // record.
    EXPECT_EQ(written["stoppedAt"], record.stoppedAt->timeIntervalSinceReferenceDate());
    ASSERT_TRUE(service->pending());
    EXPECT_EQ(service->pending()->selectedSonyObjectID, card[1].objectKey());
    // After a choice the candidates are emptied and the phase stays awaitingCollection; the absent
    // originals folder shows that choosing copies nothing.
    EXPECT_TRUE(service->sonyCandidates().isEmpty());
    EXPECT_EQ(service->error(), std::nullopt);
    EXPECT_EQ(service->status(), status);
    EXPECT_EQ(service->phase(), Phase::awaitingCollection);
    EXPECT_FALSE(QFileInfo::exists(originalsFolder()));
}

TEST_F(SonyOriginalTest, AChoiceFailsWhenTheCameraOrTheTakeChangedMeanwhile)
{
    const QList<SonyCameraMovie> card = listCard();
    const Pending record = stoppedTake({card[2]});
    const QByteArray onDisk = readSmallFile(pendingPath(kAccount), 1 << 20);

    // The camera no longer lists the movie unchanged: the session's sentence.
    Access::setSonyCandidates(*service, {card[0], card[1]});
    // The listing stays the same, but each movie now serves longer content, so the camera no
    // longer has the picked movie unchanged.
    putMovies(camera, {{10, 1'000'000, 1, '\x31'}, {20, 2'000'000, 2, '\x32'}, {30, 3'000'000, 3, '\x33'}},
              ptpsim::ContentBytes::of(playableMovie() + "more"));
    EXPECT_EQ(taskFailure(service->chooseSonyOriginal(card[0], project)), sourceChangedText());
    EXPECT_EQ(readSmallFile(pendingPath(kAccount), 1 << 20), onDisk);
    // The refusal leaves the record and both candidates exactly as they were.
    EXPECT_EQ(service->pending(), record);
    EXPECT_EQ(service->sonyCandidates().size(), 2);

    // The take replaced, or another account signed in, while the camera answered.
    putMovies(camera, {{10, 1'000'000, 1, '\x31'}, {20, 2'000'000, 2, '\x32'}, {30, 3'000'000, 3, '\x33'}},
              ptpsim::ContentBytes::of(playableMovie()));
    // One change replaces the held take with another capture, the other signs in a different
    // account.
    const std::function<void()> changes[] = {
        [&] { Access::setPending(*service, pendingRecord(QUuid::createUuid(), project, true)); },
        [&] { signIn(kOtherAccount); },
    };
    for (const auto& change : changes) {
        signIn(kAccount);
        Access::setPending(*service, record);
        // launch starts the choice without waiting for it; the assert that it is not yet done
        // shows the change lands while the camera is still answering.
        const auto choosing = launch(service->chooseSonyOriginal(card[0], project));
        ASSERT_FALSE(choosing->done);
        change();
        ASSERT_TRUE(spinUntil([&] { return choosing->done; }));
        // A take or account that changed mid-answer gives the same identity sentence as a refusal
        // up front, and the file stays unchanged.
        EXPECT_EQ(choosing->sentence(), identityText());
        EXPECT_EQ(readSmallFile(pendingPath(kAccount), 1 << 20), onDisk);
        EXPECT_EQ(service->sonyCandidates().size(), 2);
    }
}

// ---- The import ----

TEST_F(SonyOriginalTest, EachImportIsANewVerifiedCopyAndTheLatestReceiptStands)
{
    const QList<SonyCameraMovie> card = listCard();
    const Pending record = stoppedTake({card[2]});
    const KavroOriginalCollectionProgress finishing = progressOf(capture, CollectionPhase::finalizing);
    Access::setProgress(*service, finishing);

    const VrelV2OriginalReceipt first = import(card[0], record, Evidence::soleNewSonyObject);
    // A name is the capture's upper-case UUID, then a second upper-case UUID, then .mp4, so each
    // import gets a name of its own and never overwrites an earlier copy.
    const QRegularExpression name(QStringLiteral("^") + uuidUpperString(capture)
                                  + QStringLiteral("-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.mp4$"));
    ASSERT_EQ(originals().size(), 1);
    EXPECT_TRUE(name.match(originals()[0]).hasMatch()) << originals()[0].toStdString();
    ASSERT_TRUE(first.localURL);
    // localURL is built on the folder's canonical path, not the path as configured.
    EXPECT_EQ(*first.localURL, QFileInfo(originalsFolder()).canonicalFilePath() + QLatin1Char('/') + originals()[0]);
    // The read limit is 16 MiB, which is large enough for the synthetic movie.
    EXPECT_EQ(readSmallFile(*first.localURL, 16 << 20), playableMovie());
    EXPECT_EQ(first.captureID, capture);
    EXPECT_EQ(first.sourceObjectID, card[0].objectKey());
    EXPECT_EQ(first.evidence, Evidence::soleNewSonyObject);
    EXPECT_EQ(first.bytes, playableMovie().size());
    EXPECT_EQ(first.sha256, sha256Of(playableMovie()));
    EXPECT_EQ(service->phase(), Phase::awaitingCollection);
    EXPECT_EQ(service->status(), Service::verifiedStatus());
    // This capture's collection went on under its own operation.
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(seen.first().phase, CollectionPhase::preparingTransfer);
    for (const SeenProgress& step : seen)
        EXPECT_EQ(step.operationID, finishing.operationID);
    EXPECT_EQ(seen.last().phase, CollectionPhase::awaitingCommit);

    // A second import of the same movie with different evidence adds a file, and both the receipt
    // on disk and the retained receipt become the second one.
    const VrelV2OriginalReceipt second = import(card[0], record, Evidence::userReviewedSonyObject);
    EXPECT_EQ(originals().size(), 2) << "the earlier copy stays";
    ASSERT_TRUE(second.localURL);
    EXPECT_NE(second.localURL, first.localURL);
    EXPECT_EQ(second.evidence, Evidence::userReviewedSonyObject);
    const auto stored = JsonReader::decode<VrelV2OriginalReceipt>(readSmallFile(receiptPath(capture), 1 << 20));
    EXPECT_EQ(stored, second);
    EXPECT_EQ(service->retained().value(capture), second);
    // The import leaves the held record as it was.
    EXPECT_EQ(service->pending(), record) << "the import writes no pending record";
}

TEST_F(SonyOriginalTest, AnImportStartsItsOwnOperationUnlessThisCapturesCollectionGoesOn)
{
    const QList<SonyCameraMovie> card = listCard();
    struct Case {
        const char* name;
        std::optional<KavroOriginalCollectionProgress> before;
        bool kept;
        bool withProject = true;
    };
    // Only an earlier progress of this capture that has not failed keeps its operation; for
    // example, finalizing is kept, while failed or another capture's progress gets a new ID.
    const QList<Case> cases = {
        {"no progress", std::nullopt, false},
        {"another capture's", progressOf(QUuid::createUuid(), CollectionPhase::transferring), false},
        {"this capture's, failed", progressOf(capture, CollectionPhase::failed), false},
        {"this capture's, finalizing", progressOf(capture, CollectionPhase::finalizing), true},
        {"a take without a project", std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pending record = stoppedTake({card[2]});
        // The take without a project is set in memory only; the import still succeeds, but no
        // progress is published at all.
        if (!c.withProject) {
            record.projectID.reset();
            Access::setPending(*service, record);
        }
        Access::setProgress(*service, c.before);
        // Cleared after the progress is set, so the entries come only from this import.
        seen.clear();

        const VrelV2OriginalReceipt receipt = import(card[1], record, Evidence::userReviewedSonyObject);
        EXPECT_EQ(receipt.sourceObjectID, card[1].objectKey());
        if (!c.withProject) {
            EXPECT_TRUE(seen.isEmpty());
            EXPECT_EQ(service->originalCollectionProgress(), std::nullopt);
            continue;
        }
        ASSERT_FALSE(seen.isEmpty());
        EXPECT_EQ(seen.first().phase, CollectionPhase::preparingTransfer);
        // A kept operation must reuse the earlier ID, and a replaced one must differ from it; with
        // no earlier progress only the phase and capture are checked.
        if (c.kept) {
            EXPECT_EQ(seen.first().operationID, c.before->operationID);
        } else if (c.before) {
            EXPECT_NE(seen.first().operationID, c.before->operationID);
        }
        ASSERT_TRUE(service->originalCollectionProgress());
        EXPECT_EQ(service->originalCollectionProgress()->operationID, seen.first().operationID);
        EXPECT_EQ(service->originalCollectionProgress()->phase, CollectionPhase::awaitingCommit);
        EXPECT_EQ(service->originalCollectionProgress()->captureID, capture);
    }
}

TEST_F(SonyOriginalTest, AFailureIsMarkedOnlyOnTheProgressThisImportCarries)
{
    // Bytes that are no movie: the copy succeeds, the verification refuses.
    const QList<SonyCameraMovie> card = listCard(ptpsim::ContentBytes::pseudoRandom(70'000, 7));
    const Pending record = stoppedTake({card[2]});

    Access::setProgress(*service, progressOf(capture, CollectionPhase::finalizing));
    const QUuid operation = service->originalCollectionProgress()->operationID;
    const std::optional<QString> unplayable =
        taskFailure(service->importSonyOriginal(card[0], record, Evidence::soleNewSonyObject));
    ASSERT_TRUE(unplayable);
    EXPECT_EQ(*unplayable, QStringLiteral("The file is not a movie that can be read."));
    ASSERT_TRUE(service->originalCollectionProgress());
    // The failure is marked on the same operation, with the refusal sentence as its detail; the
    // copy stays, no receipt is written and the phase does not change.
    EXPECT_EQ(service->originalCollectionProgress()->operationID, operation);
    EXPECT_EQ(service->originalCollectionProgress()->phase, CollectionPhase::failed);
    EXPECT_EQ(service->originalCollectionProgress()->detail, unplayable);
    EXPECT_EQ(originals().size(), 1) << "the copy stays";
    EXPECT_FALSE(QFileInfo::exists(receiptPath(capture)));
    EXPECT_EQ(service->phase(), Phase::awaitingCollection);

    // A newer collection of the take takes over while the copy is checked:
    // its progress is left alone.
    const KavroOriginalCollectionProgress newer = progressOf(capture, CollectionPhase::stopping);
    // When verification begins, a newer progress is swapped in; afterwards it must still be
    // current, so a failure does not overwrite a progress it no longer carries.
    const QMetaObject::Connection takeOver = QObject::connect(service.get(), &Service::changed, [&] {
        const auto& progress = service->originalCollectionProgress();
        if (progress && progress->phase == CollectionPhase::verifying)
            Access::setProgress(*service, newer);
    });
    EXPECT_EQ(taskFailure(service->importSonyOriginal(card[0], record, Evidence::soleNewSonyObject)), unplayable);
    // Disconnected before the check, so no later changed signal can swap the progress again.
    QObject::disconnect(takeOver);
    EXPECT_EQ(service->originalCollectionProgress(), newer);

    // The camera refuses the copy's first piece, once after a newer
    // collection took over and once while this import's is current.
    camera.setHandler(PtpIpCameraSimulator::sonyContentRead, [this](const PtpIpCameraSimulator::Request& request) {
        // Refuses only the content reads whose third and fourth parameters are both zero, which
        // the comment above calls the first piece; the size check keeps the indexing in range, and
        // every other read goes to the scripted reply.
        if (request.parameters.size() > 3 && request.parameters[2] == 0 && request.parameters[3] == 0)
            return sonytest::refusal(0x2002);
        return camera.scripted(request);
    });
    const QMetaObject::Connection copying = QObject::connect(&service->sony(), &SonyCameraSession::changed, [&] {
        // Takes over once the session reports transfer progress; comparing with newer first stops
        // each later change from setting it again.
        if (service->sony().originalTransferProgress() && service->originalCollectionProgress() != newer)
            Access::setProgress(*service, newer);
    });
    Access::setProgress(*service, progressOf(capture, CollectionPhase::finalizing));
    const std::optional<QString> refused =
        taskFailure(service->importSonyOriginal(card[0], record, Evidence::soleNewSonyObject));
    QObject::disconnect(copying);
    ASSERT_TRUE(refused);
    EXPECT_EQ(service->originalCollectionProgress(), newer);

    Access::setProgress(*service, progressOf(capture, CollectionPhase::finalizing));
    // Without the takeover, the same refusal marks this import's own progress as failed. The two
    // unplayable copies from the imports above remain, and neither refused copy adds a file, so
    // the count stays at 2.
    EXPECT_EQ(taskFailure(service->importSonyOriginal(card[0], record, Evidence::soleNewSonyObject)), refused);
    EXPECT_EQ(service->originalCollectionProgress()->phase, CollectionPhase::failed);
    EXPECT_EQ(service->originalCollectionProgress()->detail, refused);
    EXPECT_EQ(originals().size(), 2) << "a refused copy leaves no file";
}

TEST_F(SonyOriginalTest, AHomeReachedThroughALinkWorksButALinkInsideTheFolderRefuses)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(QDir(scratch.path()).mkpath(QStringLiteral("real-home")));
    ASSERT_TRUE(QFile::link(scratch.filePath(QStringLiteral("real-home")), scratch.filePath(QStringLiteral("home"))));
    const QByteArray home = qgetenv("HOME");
    // HOME now points at a link to real-home, so folder() is reached through that link.
    qputenv("HOME", QFile::encodeName(scratch.filePath(QStringLiteral("home"))));
    struct Restore {
        QByteArray home;
        // Restores HOME when the scope ends, even when an ASSERT returns early.
        ~Restore() { qputenv("HOME", home); }
    } restore{home};
    // Confirms that folder() follows HOME, so the link is really on the path.
    ASSERT_TRUE(folder().startsWith(scratch.filePath(QStringLiteral("home/"))));

    const QList<SonyCameraMovie> card = listCard();
    const Pending record = stoppedTake({card[2]});
    Access::setProgress(*service, progressOf(capture, CollectionPhase::finalizing));
    const VrelV2OriginalReceipt receipt = import(card[0], record, Evidence::soleNewSonyObject);
    ASSERT_TRUE(receipt.localURL);
    // The receipt's path is resolved through the link into real-home.
    EXPECT_TRUE(receipt.localURL->startsWith(QFileInfo(scratch.path()).canonicalFilePath()
                                             + QStringLiteral("/real-home/")))
        << receipt.localURL->toStdString();
    EXPECT_EQ(service->storedReceipt(capture), receipt);

    // "Sony Originals" replaced by a link to a folder elsewhere.
    ASSERT_TRUE(QDir(scratch.path()).mkpath(QStringLiteral("elsewhere")));
    // The originals folder is moved aside and a link to elsewhere takes its name.
    ASSERT_TRUE(QDir().rename(originalsFolder(), folder() + QStringLiteral("/Sony Originals.old")));
    ASSERT_TRUE(QFile::link(scratch.filePath(QStringLiteral("elsewhere")), originalsFolder()));
    Access::setProgress(*service, progressOf(capture, CollectionPhase::finalizing));
    const QString refused = SonyCameraError(SonyCameraError::Kind::unsafeDestination).message();
    // A link inside the folder is refused with the unsafe-destination sentence, nothing reaches
    // elsewhere, and the progress is marked failed with that sentence as its detail.
    EXPECT_EQ(taskFailure(service->importSonyOriginal(card[0], record, Evidence::soleNewSonyObject)), refused);
    EXPECT_TRUE(QDir(scratch.filePath(QStringLiteral("elsewhere"))).isEmpty());
    ASSERT_TRUE(service->originalCollectionProgress());
    EXPECT_EQ(service->originalCollectionProgress()->phase, CollectionPhase::failed);
    EXPECT_EQ(service->originalCollectionProgress()->detail, refused);
}

} // namespace
} // namespace kavro::cameratest
