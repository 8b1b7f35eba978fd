// Finishing: the movie of this computer's camera recovered after a restart;
// the Sony ways on the PTP/IP camera simulator with a scripted card.
#include "camera/tests/SonyCameraServiceTestSupport.h"

#include "base/FileDigest.h"
#include "testing/SyntheticMedia.h"

#include <QtCore/QCryptographicHash>

namespace kavro::cameratest {
namespace {

using Evidence = VrelV2OriginalReceipt::Evidence;

// A signed-in take on this computer's camera, without the Sony session.
class LocalFinishTest : public SignedInTakeTest {};

TEST_F(LocalFinishTest, AMovieLeftByARestartIsRecovered)
{
    // The program ended while the movie was written: its record without a
    // receipt, the movie complete enough to play.
    const QString folderPath = MacCaptureController::capturesDirectory(kAccount);
    const QString movie = folderPath + QLatin1Char('/') + MacCaptureController::movieFileName(capture);
    // Movie, sidecar and pending record go straight onto disk as an ended run would have left
    // them; reloadState then makes the service read them.
    createFolder(folderPath);
    kavro::testing::writeSyntheticMovie(movie);
    // Sidecar naming the account, take, camera and movie file.
    const MacCaptureController::CaptureRecord sidecar{kAccount, capture, kCamera,
                                                      MacCaptureController::movieFileName(capture), std::nullopt};
    writeFileAtomically(folderPath + QLatin1Char('/') + MacCaptureController::sidecarFileName(capture),
                        JsonWriter::encode(sidecar));
    createFolder(folder());
    // Pending record with no stoppedAt, so the take still looks unfinished.
    writeRecordFile(pendingPath(kAccount), JsonWriter::encode(pendingRecord(capture, project, false)));
    service->reloadState();
    // Snapshot to show that finishing leaves pending.json byte for byte as it was.
    const QByteArray before = readSmallFile(pendingPath(kAccount), 1 << 20);

    // Only the project is passed; the take comes from the reloaded pending record.
    const VrelV2OriginalReceipt receipt = runTask(service->finishOriginal(project));
    EXPECT_EQ(receipt.evidence, Evidence::recoveredPlayableLocalFile);
    EXPECT_EQ(receipt.sourceObjectID, QStringLiteral("local-capture:") + uuidUpperString(capture));
    EXPECT_EQ(receipt.localURL, movie);
    // The digest is recomputed from the file on disk, so the receipt describes the recovered movie
    // itself.
    EXPECT_EQ(receipt.sha256, fileSHA256Hex(movie));
    EXPECT_FALSE(service->local().dispatchedCaptureID()) << "nothing was sent to the camera";
    EXPECT_EQ(service->phase(), Phase::awaitingCollection);
    // After finishing, collection waits for a commit step.
    EXPECT_EQ(service->originalCollectionProgress()->phase, CollectionPhase::awaitingCommit);
    EXPECT_EQ(readSmallFile(pendingPath(kAccount), 1 << 20), before) << "finishing writes no stop time";
}

class SonyFinishTest : public SonyTakeTest {
protected:
    // Hex SHA-256 in lower case as Qt's toHex gives it, the form receipts and collected originals
    // are compared against.
    static QString sha256Of(const QByteArray& bytes)
    {
        return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    }
};

TEST_F(SonyFinishTest, TheSoleNewMovieOfARecordingTakeIsImported)
{
    struct Case {
        const char* name;
        int firstListedBy; // the listing that first shows the new movie
    };
    // The new movie shows up at the first listing, or only at the third after two listing pauses.
    const QList<Case> cases{{"at once", 1}, {"by the third listing", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty account folder.
        removeTree(folder());
        putPlayableCard(0);
        const QUuid take = QUuid::createUuid();
        const auto rec = launch(service->startRecording(project, take));
        ASSERT_TRUE(spinUntil([&] { return rec->done; }));
        ASSERT_EQ(rec->sentence(), std::nullopt);
        // Card keys recorded when recording started; any key not in this list counts as new.
        const QList<QString> baseline = service->pending()->baseline;
        const QByteArray before = readSmallFile(pendingPath(kAccount), 1 << 20);
        const int commandsBefore = recCommands();
        const int pausesBefore = listingPauses();
        // In the "at once" case the movie is on the card before finishing begins, so no pause
        // happens.
        if (c.firstListedBy == 1)
            putPlayableCard(1);

        const auto finish = launch(service->finishOriginal(project));
        // Each listing that finds nothing waits on the manual sleeper; the movie is added just
        // before the last pause is released, so with firstListedBy 3 two pauses pass and the third
        // listing finds it.
        for (int pause = 1; pause < c.firstListedBy; ++pause) {
            ASSERT_TRUE(spinUntil([&] { return sleeper.pendingSleeps() > 0; }));
            if (pause == c.firstListedBy - 1)
                putPlayableCard(1);
            sleeper.advanceToNext();
        }
        ASSERT_TRUE(spinUntil([&] { return finish->done; }, std::chrono::seconds(60)));
        EXPECT_EQ(finish->sentence(), std::nullopt);
        EXPECT_GT(recCommands(), commandsBefore) << "the stop command";
        // Exactly firstListedBy − 1 pauses: none for "at once", two for the third listing.
        EXPECT_EQ(listingPauses() - pausesBefore, c.firstListedBy - 1);

        QList<QString> fresh = cardKeys();
        // Keys new since the baseline; exactly one must remain and be the imported object.
        fresh.removeIf([&](const QString& key) { return baseline.contains(key); });
        ASSERT_EQ(fresh.size(), 1);
        const auto receipt = service->storedReceipt(take);
        ASSERT_TRUE(receipt);
        EXPECT_EQ(receipt->evidence, Evidence::soleNewSonyObject);
        EXPECT_EQ(receipt->sourceObjectID, fresh.first());
        EXPECT_EQ(receipt->sha256, sha256Of(playableMovie()));
        ASSERT_TRUE(receipt->localURL);
        // The import lands in the account's Sony Originals folder under a name that starts with
        // the take's upper-case UUID.
        EXPECT_EQ(QFileInfo(*receipt->localURL).path(), Service::sonyOriginalsFolder(kAccount));
        EXPECT_TRUE(QFileInfo(*receipt->localURL).fileName().startsWith(uuidUpperString(take)));
        EXPECT_EQ(service->phase(), Phase::awaitingCollection);
        EXPECT_EQ(service->status(), Service::verifiedStatus());
        EXPECT_EQ(readSmallFile(pendingPath(kAccount), 1 << 20), before) << "finishing writes nothing";

        // Clearing take state through Access lets the next case start recording again on the same
        // service.
        Access::setPending(*service, std::nullopt);
        Access::setPhase(*service, Phase::ready);
        Access::setSource(*service, Source::sony);
    }
}

TEST_F(SonyFinishTest, NextImportsTheMovieStopAndRecoverChose)
{
    putPlayableCard(0);
    record();
    putPlayableCard(1);
    // With one new movie, stopOrRecover stops the take and records that movie as the selection
    // with sole-new evidence.
    runTask(service->stopOrRecover(project, capture), std::chrono::seconds(20));
    const Pending stopped = *service->pending();
    ASSERT_TRUE(stopped.selectedSonyObjectID);
    ASSERT_EQ(stopped.selectedSonyEvidence, Evidence::soleNewSonyObject);

    // Next finds the chosen movie again by its key, then copies it.
    const int listingsBefore = listings();
    const KavroCollectedOriginal collected = runTask(service->useTake(project, capture), std::chrono::seconds(60));
    EXPECT_GT(listings(), listingsBefore);
    const auto receipt = service->storedReceipt(capture);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->evidence, Evidence::soleNewSonyObject);
    EXPECT_EQ(receipt->sourceObjectID, stopped.selectedSonyObjectID);
    EXPECT_EQ(collected.sourceURL, receipt->localURL);
    EXPECT_EQ(collected.sha256, sha256Of(playableMovie()));
    EXPECT_EQ(collected.bytes, playableMovie().size());
    EXPECT_EQ(service->phase(), Phase::awaitingCollection);
    // useTake leaves the stored pending record exactly as stopOrRecover wrote it.
    EXPECT_EQ(service->pending(), stopped) << "Next changes no record";
}

TEST_F(SonyFinishTest, ARecordingTakeIsStoppedAndItsCardListedUntilAMovieAppears)
{
    struct Case {
        const char* name;
        int added;
        QString failure;
        int pauses;
    };
    // With no new movie, eight listing pauses pass before the not-finalized failure; two new
    // movies are ambiguous at the first listing, so no pause passes.
    const QList<Case> cases{
        {"no new movie", 0, Service::sonyNotFinalizedSentence(), 8},
        {"two new movies", 2, Service::chooseSonyOriginalSentence(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeTree(folder());
        cardtest::putCard(camera, threeSonyMovies());
        const QUuid take = QUuid::createUuid();
        const auto rec = launch(service->startRecording(project, take));
        ASSERT_TRUE(spinUntil([&] { return rec->done; }));
        ASSERT_EQ(rec->sentence(), std::nullopt);
        const QList<QString> baseline = service->pending()->baseline;
        const QByteArray before = readSmallFile(pendingPath(kAccount), 1 << 20);
        const int commandsBefore = recCommands();
        const int pausesBefore = listingPauses();
        putCardWithNew(c.added);

        const auto finish = launch(service->finishOriginal(project));
        ASSERT_TRUE(passPauses(finish));
        EXPECT_EQ(finish->sentence(), c.failure);
        EXPECT_GT(recCommands(), commandsBefore) << "the stop command";
        EXPECT_EQ(listingPauses() - pausesBefore, c.pauses);
        // Either failure leaves the take uncertain, with collection marked failed and the same
        // sentence as the service error.
        EXPECT_EQ(service->phase(), Phase::uncertain);
        EXPECT_EQ(service->error(), c.failure);
        EXPECT_EQ(service->originalCollectionProgress()->phase, CollectionPhase::failed);
        EXPECT_EQ(readSmallFile(pendingPath(kAccount), 1 << 20), before) << "finishing writes nothing";
        QList<QString> candidates;
        for (const SonyCameraMovie& movie : service->sonyCandidates())
            candidates.append(movie.objectKey());
        QList<QString> fresh = cardKeys();
        fresh.removeIf([&](const QString& key) { return baseline.contains(key); });
        // Candidates are the keys not in the baseline, in the card's listing order.
        EXPECT_EQ(candidates, fresh) << "the new movies, newest first";

        // The take is Stop / Recover's to end.
        Access::setPending(*service, std::nullopt);
        Access::setPhase(*service, Phase::ready);
        Access::setSource(*service, Source::sony);
    }
}

TEST_F(SonyFinishTest, AChoiceThatIsNotThisTakesIsRefusedBeforeTheCameraIsAsked)
{
    cardtest::putCard(camera, threeSonyMovies());
    const QList<QString> baseline = cardKeys();
    struct Case {
        const char* name;
        std::function<void(Pending&)> choose;
    };
    // Each case breaks one rule of a stored choice: a key already in the baseline, no slot, or no
    // query time.
    const QList<Case> cases{
        {"a movie from before REC",
         [&](Pending& record) {
             record.selectedSonyObjectID = baseline.first();
             record.selectedSonySlot = 1;
             record.selectedSonyQueryTime = 7;
         }},
        {"no slot",
         [](Pending& record) {
             record.selectedSonyObjectID = QStringLiteral("sony:1:TQ==:RA==:QQ==:40:4");
             record.selectedSonyQueryTime = 7;
         }},
        {"no query time",
         [](Pending& record) {
             record.selectedSonyObjectID = QStringLiteral("sony:1:TQ==:RA==:QQ==:40:4");
             record.selectedSonySlot = 1;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pending record = holdTake(baseline, true);
        c.choose(record);
        writeRecordFile(pendingPath(kAccount), JsonWriter::encode(record));
        Access::setPending(*service, record);
        const QByteArray before = readSmallFile(pendingPath(kAccount), 1 << 20);
        // Request count before finishing, to show the refusal happens without any camera traffic.
        const int requests = int(camera.requests().size());

        EXPECT_EQ(taskFailure(service->finishOriginal(project)), identityText());
        EXPECT_EQ(int(camera.requests().size()), requests) << "no camera traffic";
        EXPECT_EQ(service->phase(), Phase::uncertain);
        EXPECT_EQ(service->originalCollectionProgress()->phase, CollectionPhase::failed);
        EXPECT_EQ(readSmallFile(pendingPath(kAccount), 1 << 20), before);
    }
}

TEST_F(SonyFinishTest, AStoppedTakeWithoutAChoiceIsFirstStoppedAndRecovered)
{
    struct Case {
        const char* name;
        int added;
        QString failure;
        int candidates;
        int pauses;
    };
    const QList<Case> cases{
        // Stop / Recover's own failure is passed on unchanged.
        {"no new movie", 0, Service::sonyOriginalPendingSentence(), 0, 8},
        // Stop / Recover offers both and records nothing; Next waits for the user.
        {"two new movies", 2, Service::chooseBeforeNextSentence(), 2, 0},
    };
    cardtest::putCard(camera, threeSonyMovies());
    const QList<QString> baseline = cardKeys();
    // The same baseline serves both cases; each holds a fresh stopped take over it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Pending record = holdTake(baseline, true);
        putCardWithNew(c.added);
        const int pausesBefore = listingPauses();

        const auto finish = launch(service->finishOriginal(project));
        ASSERT_TRUE(passPauses(finish));
        EXPECT_EQ(finish->sentence(), c.failure);
        EXPECT_EQ(listingPauses() - pausesBefore, c.pauses);
        EXPECT_EQ(service->sonyCandidates().size(), c.candidates);
        EXPECT_EQ(service->phase(), Phase::uncertain);
        EXPECT_EQ(service->error(), c.failure);
        EXPECT_EQ(service->originalCollectionProgress()->phase, CollectionPhase::failed);
        // Both failures keep the stop time and record no selection.
        EXPECT_EQ(service->pending()->stoppedAt, record.stoppedAt);
        EXPECT_FALSE(service->pending()->selectedSonyObjectID);
    }
}

TEST_F(SonyFinishTest, AStoppedTakesSoleNewMovieIsChosenFirstThenImported)
{
    putPlayableCard(0);
    const QList<QString> baseline = cardKeys();
    holdTake(baseline, true);
    putPlayableCard(1);

    // One new movie on a stopped take without a choice: the service first selects it, then imports
    // it.
    const VrelV2OriginalReceipt receipt = runTask(service->finishOriginal(project), std::chrono::seconds(60));
    // The pre-step recorded the choice (and kept the stop time) before the import.
    ASSERT_TRUE(service->pending()->selectedSonyObjectID);
    EXPECT_EQ(service->pending()->selectedSonyEvidence, Evidence::soleNewSonyObject);
    EXPECT_EQ(service->pending()->stoppedAt, pendingRecord(capture, project, true).stoppedAt);
    EXPECT_EQ(receipt.sourceObjectID, service->pending()->selectedSonyObjectID);
    EXPECT_EQ(receipt.evidence, Evidence::soleNewSonyObject);
    EXPECT_EQ(service->phase(), Phase::awaitingCollection);
}

TEST_F(SonyFinishTest, ASecondNextWhileTheFirstRunsIsRefused)
{
    putPlayableCard(0);
    holdTake(cardKeys(), true);
    putPlayableCard(1);
    // The first Next is still running when the second starts, which the assert checks.
    const auto first = launch(service->useTake(project, capture));
    ASSERT_FALSE(first->done);
    const std::optional<KavroOriginalCollectionProgress> progress = service->originalCollectionProgress();
    const Phase phase = service->phase();

    const auto second = launch(service->useTake(project, capture));
    // The refusal is immediate, so the second task is already done as soon as it is launched.
    ASSERT_TRUE(second->done);
    EXPECT_EQ(second->sentence(), Service::finishingStatus());
    EXPECT_EQ(service->originalCollectionProgress(), progress);
    EXPECT_EQ(service->phase(), phase);

    ASSERT_TRUE(spinUntil([&] { return first->done; }, std::chrono::seconds(60)));
    EXPECT_EQ(first->sentence(), std::nullopt);
    // The refused Next caused no second import: exactly one file in Sony Originals.
    EXPECT_EQ(QDir(folder() + QStringLiteral("/Sony Originals")).entryList(QDir::Files).size(), 1) << "one import";
    // Once it is done, Next answers again, from the stored receipt.
    EXPECT_EQ(taskFailure(service->useTake(project, capture)), std::nullopt);
}

TEST_F(SonyFinishTest, AChosenMovieTheCameraNoLongerListsFailsWithTheSessionsSentence)
{
    putPlayableCard(1);
    QList<QString> keys = cardKeys();
    const QString chosen = keys.takeFirst(); // the newest, recorded after the others
    Pending record = holdTake(keys, true);
    // A user-reviewed choice with slot and query time set, so it passes the stored-choice rules
    // and reaches the camera.
    record.selectedSonyObjectID = chosen;
    record.selectedSonyEvidence = Evidence::userReviewedSonyObject;
    record.selectedSonySlot = 1;
    record.selectedSonyQueryTime = 7;
    writeRecordFile(pendingPath(kAccount), JsonWriter::encode(record));
    Access::setPending(*service, record);
    const QByteArray before = readSmallFile(pendingPath(kAccount), 1 << 20);
    putPlayableCard(0); // the movie is gone from the card

    const std::optional<QString> failure = taskFailure(service->finishOriginal(project));
    // The camera no longer lists the chosen key, so the failure is the Sony session's
    // source-changed sentence.
    EXPECT_EQ(failure, SonyCameraError(SonyCameraError::Kind::sourceChanged).message());
    EXPECT_EQ(service->phase(), Phase::uncertain);
    EXPECT_EQ(service->error(), failure);
    EXPECT_EQ(service->originalCollectionProgress()->phase, CollectionPhase::failed);
    EXPECT_EQ(readSmallFile(pendingPath(kAccount), 1 << 20), before);
    // The failure changes no record and stores no receipt.
    EXPECT_EQ(service->pending(), record);
    EXPECT_FALSE(service->storedReceipt(capture));
}

} // namespace
} // namespace kavro::cameratest
