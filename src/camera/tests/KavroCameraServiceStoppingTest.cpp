// Stop / Recover: the local camera through the real controller and movie
// writer on the scripted backend; the Sony camera through the service's
// session on the PTP/IP camera simulator with a scripted card.
#include "camera/tests/SonyCameraServiceTestSupport.h"

#include "base/FileDigest.h"
#include "testing/SyntheticMedia.h"

#include <nlohmann/json.hpp>

namespace kavro::cameratest {
namespace {

using Evidence = VrelV2OriginalReceipt::Evidence;

// Exercises Stop / Recover on the camera service for both sources. For the local camera, the real
// controller and movie writer record a take, or a test writes a pending record and sidecar before
// a new service reloads them as a restart would. For Sony, a simulated camera and scripted card
// are compared with the baseline held by the pending take. Each test checks the phase, error,
// collection progress and receipt, and reads the stop time and Sony selection back from the
// pending file, which readJson parses after reading at most 1 MiB of it.
nlohmann::json readJson(const QString& path)
{
    return nlohmann::json::parse(readSmallFile(path, 1 << 20).toStdString());
}

// Tests for a local take signed in under kAccount. The helpers give the paths the capture
// controller uses for the movie and its sidecar.
class LocalStopTest : public SignedInTakeTest {
protected:
    // An uncertain local take as a restart finds it.
    void holdUncertainTake()
    {
        // The pending record is written before a new service is made, so reloadState finds it as a
        // restart would and must land in the uncertain phase.
        createFolder(folder());
        writeRecordFile(pendingPath(kAccount), JsonWriter::encode(pendingRecord(capture, project, false)));
        makeService();
        service->reloadState();
        ASSERT_EQ(service->phase(), Phase::uncertain);
    }

    QString capturesFolder() const { return MacCaptureController::capturesDirectory(kAccount); }
    QString moviePath() const { return capturesFolder() + QLatin1Char('/') + MacCaptureController::movieFileName(capture); }
    // The capture controller's record of the take, as REC leaves it before the movie is finalized.
    void writeSidecar() const
    {
        const MacCaptureController::CaptureRecord record{kAccount, capture, kCamera,
                                                         MacCaptureController::movieFileName(capture), std::nullopt};
        // Written atomically under the sidecar name beside the movie, so a half-written record
        // cannot be read.
        writeFileAtomically(capturesFolder() + QLatin1Char('/') + MacCaptureController::sidecarFileName(capture),
                            JsonWriter::encode(record));
    }
};

TEST_F(LocalStopTest, ARecordingTakeEndsStoppedWithItsOriginalVerified)
{
    prepareLocalCamera();
    const auto rec = launch(service->startRecording(project, capture));
    ASSERT_TRUE(feedUntil([&] { return rec->done; }));
    ASSERT_EQ(rec->sentence(), std::nullopt);
    // The clock advance of five seconds is the time the stop must record.
    feedFor(0.5);
    clock.advance(5);

    // Passing no capture lets the stop take whatever take is pending.
    const auto stop = launch(service->stopOrRecover(project, std::nullopt));
    ASSERT_TRUE(feedUntil([&] { return stop->done; }));
    EXPECT_EQ(stop->sentence(), std::nullopt);
    EXPECT_EQ(service->phase(), Phase::awaitingCollection);
    EXPECT_EQ(service->status(), QStringLiteral("Recording stopped. Choose Next to use this take, or Start Over to record again."));
    EXPECT_FALSE(service->originalCollectionProgress());
    EXPECT_FALSE(service->error());
    ASSERT_TRUE(service->pending());
    EXPECT_EQ(service->pending()->stoppedAt, clock.now());
    // The fixture clock reads 800000000 before this test advances it, so after the five-second
    // advance the stored stop time is 800000005.
    EXPECT_EQ(readJson(pendingPath(kAccount))["stoppedAt"], 800000005);
    const auto receipt = service->storedReceipt(capture);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->localURL, moviePath());
    EXPECT_EQ(receipt->sha256, fileSHA256Hex(moviePath()));
    EXPECT_EQ(receipt->evidence, Evidence::localCaptureDelegate);
    // The source object ID is "local-capture:" followed by the capture UUID in upper case.
    EXPECT_EQ(receipt->sourceObjectID, QStringLiteral("local-capture:") + uuidUpperString(capture));

    // Again: the movie is measured anew and the first stop time stays.
    clock.advance(60);
    // A second stop 60 seconds later measures the movie again, but the stored time stays 800000005
    // rather than becoming 800000065.
    runTask(service->stopOrRecover(project, capture));
    EXPECT_EQ(readJson(pendingPath(kAccount))["stoppedAt"], 800000005);
    EXPECT_EQ(service->phase(), Phase::awaitingCollection);

    // Next hands the movie on; Start Over could set the take aside.
    EXPECT_EQ(runTask(service->useTake(project, capture)).sourceURL, moviePath());
    service->startOver(project, capture);
    EXPECT_EQ(service->phase(), Phase::ready);
}

// Each refused case must fail with identityText, emit no changed signal, leave no progress and
// keep the phase uncertain.
TEST_F(LocalStopTest, AnotherTakeIsRefusedWithNothingChanged)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QUuid askedProject;
        std::optional<QUuid> askedCapture;
    };
    const QUuid otherProject = QUuid::createUuid();
    const QList<Case> cases{
        {"no pending take", [&] { Access::setPending(*service, std::nullopt); }, project, std::nullopt},
        {"signed out", [&] { account.publishSession(std::nullopt); }, project, std::nullopt},
        {"another account", [&] { signIn(kOtherAccount); }, project, capture},
        {"another project", [] {}, otherProject, std::nullopt},
        {"a take without project", [&] { Access::setPending(*service, pendingRecord(capture, std::nullopt, false)); },
         project, std::nullopt},
        {"another capture", [] {}, project, QUuid::createUuid()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The state is reset in each pass because arrange changes the account or the pending take.
        signIn(kAccount);
        Access::setPending(*service, pendingRecord(capture, project, false));
        Access::setPhase(*service, Phase::uncertain);
        Access::setProgress(*service, std::nullopt);
        c.arrange();
        int announcements = 0;
        // Counts changed signals during the refused call only.
        const auto connection = QObject::connect(service.get(), &Service::changed, [&] { ++announcements; });
        EXPECT_EQ(taskFailure(service->stopOrRecover(c.askedProject, c.askedCapture)), identityText());
        // Disconnected before the next pass, since the lambda refers to this pass's counter.
        QObject::disconnect(connection);
        EXPECT_EQ(announcements, 0);
        EXPECT_FALSE(service->originalCollectionProgress());
        EXPECT_EQ(service->phase(), Phase::uncertain);
    }
}

TEST_F(LocalStopTest, ATakeThatRecordedNoMovieCanBeSetAside)
{
    // REC never reached the movie writer (or the program ended before the
    // controller's record): nothing can ever be recovered.
    holdUncertainTake();
    // Start Over is refused while the take has no stop time.
    EXPECT_EQ(failureOf([&] { service->startOver(project, capture); }), identityText()) << "not stopped yet";

    EXPECT_EQ(taskFailure(service->stopOrRecover(project, capture)),
              MacCaptureController::CaptureError::noMovieSentence());
    EXPECT_EQ(service->phase(), Phase::uncertain);
    EXPECT_EQ(service->error(), MacCaptureController::CaptureError::noMovieSentence());
    ASSERT_TRUE(service->originalCollectionProgress());
    EXPECT_EQ(service->originalCollectionProgress()->phase, CollectionPhase::failed);
    EXPECT_EQ(service->originalCollectionProgress()->detail, MacCaptureController::CaptureError::noMovieSentence());
    // Its stop is recorded, so Start Over may set it aside.
    ASSERT_TRUE(service->pending());
    EXPECT_EQ(service->pending()->stoppedAt, clock.now());
    // The clock was not advanced, so the recorded stop time is the start value, 800000000.
    EXPECT_EQ(readJson(pendingPath(kAccount))["stoppedAt"], 800000000);
    EXPECT_FALSE(service->storedReceipt(capture));

    // With its stop recorded, Start Over sets the take aside and keeps it retained for the
    // project.
    service->startOver(project, capture);
    EXPECT_EQ(service->phase(), Phase::ready);
    EXPECT_TRUE(service->hasRetainedCapture(project, capture));

    // And the camera records again.
    prepareLocalCamera();
    const QUuid next = QUuid::createUuid();
    const auto rec = launch(service->startRecording(project, next));
    ASSERT_TRUE(feedUntil([&] { return rec->done; }));
    EXPECT_EQ(rec->sentence(), std::nullopt);
    EXPECT_EQ(service->phase(), Phase::recording);
    // The new section is stopped through the controller directly, not through Stop / Recover.
    const auto stop = launch(service->local().stopSectionRecording(next));
    ASSERT_TRUE(feedUntil([&] { return stop->done; }));
}

TEST_F(LocalStopTest, AMovieWithoutAPlayableSampleIsStoppedLikeNoMovie)
{
    // What a take killed early leaves, or a movie damaged beyond use: its
    // stop is recorded so that Start Over can set it aside, its files stay.
    // A movie that may still verify later (its record names another take
    // here) gets no stop time.
    struct Case {
        const char* name;
        std::function<void()> leave;
        // Whether the failed stop must still record a stop time.
        bool stops;
    };
    const QList<Case> cases{
        {"an empty movie", [&] { writeFileAtomically(moviePath(), QByteArray()); }, true},
        {"bytes that are no movie", [&] { kavro::testing::writeRandomFile(moviePath(), 4096); }, true},
        {"a movie without sound",
         [&] {
             kavro::testing::SyntheticMovie movie;
             movie.audio = false;
             kavro::testing::writeSyntheticMovie(moviePath(), movie);
         },
         true},
        {"a record of another take beside it",
         [&] {
             kavro::testing::writeRandomFile(moviePath(), 4096);
             // This record names a different capture id but the same movie file name, so the file
             // on disk is not claimed by this take.
             const MacCaptureController::CaptureRecord other{kAccount, QUuid::createUuid(), kCamera,
                                                             MacCaptureController::movieFileName(capture), std::nullopt};
             writeFileAtomically(capturesFolder() + QLatin1Char('/') + MacCaptureController::sidecarFileName(capture),
                                 JsonWriter::encode(other));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The order matters: a new service, then a fresh sidecar for this take, then leave, which
        // may replace the movie or the sidecar.
        holdUncertainTake();
        createFolder(capturesFolder());
        QFile::remove(moviePath());
        writeSidecar();
        c.leave();
        // The movie and pending file are snapshotted first so any change made by the failed stop
        // can be detected.
        const QByteArray movie = readSmallFile(moviePath(), 1 << 20);
        const QByteArray before = readSmallFile(pendingPath(kAccount), 1 << 20);

        const std::optional<QString> failure = taskFailure(service->stopOrRecover(project, std::nullopt));
        ASSERT_TRUE(failure);
        // These failures must differ from the no-movie sentence, yet most still record a stop.
        EXPECT_NE(failure, MacCaptureController::CaptureError::noMovieSentence());
        EXPECT_EQ(service->phase(), Phase::uncertain);
        EXPECT_EQ(service->error(), failure);
        EXPECT_EQ(service->originalCollectionProgress()->phase, CollectionPhase::failed);
        EXPECT_EQ(readSmallFile(moviePath(), 1 << 20), movie) << "the movie stays as it was";
        EXPECT_FALSE(service->storedReceipt(capture));
        // With no stop time, the pending file stays byte for byte the same and Start Over is still
        // refused.
        if (!c.stops) {
            EXPECT_FALSE(service->pending()->stoppedAt);
            EXPECT_EQ(readSmallFile(pendingPath(kAccount), 1 << 20), before);
            EXPECT_EQ(failureOf([&] { service->startOver(project, capture); }), identityText());
            continue;
        }
        EXPECT_EQ(service->pending()->stoppedAt, clock.now());
        EXPECT_EQ(readJson(pendingPath(kAccount))["stoppedAt"], 800000000);
        EXPECT_EQ(failureOf([&] { service->startOver(project, capture); }), std::nullopt);
        EXPECT_EQ(service->phase(), Phase::ready);
        EXPECT_TRUE(QFileInfo::exists(moviePath()));
    }
}

// ---- Sony ----

using SonyStopTest = SonyTakeTest;

// Parameterised by how many new movies appear on the card after REC.
class SonyStopNewMoviesTest : public SonyTakeTest, public ::testing::WithParamInterface<int> {};

TEST_P(SonyStopNewMoviesTest, TheCameraIsStoppedAndItsNewMoviesCompared)
{
    const int added = GetParam();
    cardtest::putCard(camera, threeSonyMovies());
    record();
    const QList<QString> baseline = service->pending()->baseline;
    ASSERT_EQ(baseline.size(), 3);
    // Only REC commands sent after this point count as the stop command.
    const int commandsBefore = recCommands();
    putCardWithNew(added);
    clock.advance(5);

    // The card already holds the new movies, so the stop is expected to find them without pausing
    // between listings.
    runTask(service->stopOrRecover(project, capture), std::chrono::seconds(20));
    EXPECT_GT(recCommands(), commandsBefore) << "the stop command";
    EXPECT_EQ(service->sony().recordingState(), SonyMovieRecordingState::notRecording);
    EXPECT_EQ(service->phase(), Phase::awaitingCollection);
    EXPECT_EQ(service->status(), Service::takeStoppedStatus());
    EXPECT_FALSE(service->originalCollectionProgress());
    EXPECT_EQ(listingPauses(), 0);
    const nlohmann::json stored = readJson(pendingPath(kAccount));
    EXPECT_EQ(stored["stoppedAt"], 800000005);

    QList<QString> fresh = cardKeys();
    // The new movies are the card keys that are not in the baseline taken at REC.
    fresh.removeIf([&](const QString& key) { return baseline.contains(key); });
    ASSERT_EQ(fresh.size(), added);
    // A single new movie is chosen outright and stored with its evidence and slot, leaving no
    // candidates.
    if (added == 1) {
        EXPECT_EQ(stored["selectedSonyObjectID"], fresh.first().toStdString());
        EXPECT_EQ(stored["selectedSonyEvidence"], "soleNewSonyObject");
        EXPECT_EQ(stored["selectedSonySlot"], 1);
        EXPECT_EQ(stored["selectedSonyQueryTime"], 7);
        EXPECT_TRUE(service->sonyCandidates().isEmpty());
    } else {
        EXPECT_FALSE(stored.contains("selectedSonyObjectID"));
        EXPECT_FALSE(stored.contains("selectedSonyEvidence"));
        QList<QString> candidates;
        for (const SonyCameraMovie& movie : service->sonyCandidates())
            candidates.append(movie.objectKey());
        EXPECT_EQ(candidates, fresh) << "newest first";
        EXPECT_EQ(service->sonyCandidates().first().content.contentID, 60u);
    }
}

// Runs the test with one and with three new movies.
INSTANTIATE_TEST_SUITE_P(OneOrThree, SonyStopNewMoviesTest, ::testing::Values(1, 3));

TEST_F(SonyStopTest, AMovieFromBeforeRecIsNeverTheOriginal)
{
    // The only movie on the card was there before REC; the camera does not
    // report recording, so it is only checked, never sent a stop.
    ptpsim::ContentListSpec card = threeSonyMovies();
    // The card keeps only its first movie, which becomes the whole baseline.
    card.contents.resize(1);
    cardtest::putCard(camera, card);
    holdTake(cardKeys(), false);
    const int listingsBefore = listings();

    const auto stop = launch(service->stopOrRecover(project, std::nullopt));
    // The phase is finishing while the card is being listed.
    EXPECT_EQ(service->phase(), Phase::finishing);
    ASSERT_TRUE(passPauses(stop));
    EXPECT_EQ(stop->sentence(), Service::sonyOriginalPendingSentence());
    // Eight listings, each followed by a pause, pass without finding a new movie. The stop then
    // gives up with the pending sentence and sends no REC command.
    EXPECT_EQ(listings() - listingsBefore, 8);
    EXPECT_EQ(listingPauses(), 8);
    EXPECT_EQ(recCommands(), 0);
    EXPECT_EQ(service->phase(), Phase::uncertain);
    EXPECT_EQ(service->error(), Service::sonyOriginalPendingSentence());
    ASSERT_TRUE(service->originalCollectionProgress());
    EXPECT_EQ(service->originalCollectionProgress()->phase, CollectionPhase::failed);
    EXPECT_EQ(service->originalCollectionProgress()->detail, Service::sonyOriginalPendingSentence());
    EXPECT_TRUE(service->sonyCandidates().isEmpty());
    // A failed search records no stop time, either in memory or on disk.
    EXPECT_FALSE(service->pending()->stoppedAt);
    EXPECT_FALSE(readJson(pendingPath(kAccount)).contains("stoppedAt"));

    // Once the movie is on the card, a second Stop / Recover lists from the start.
    card.contents.append(cardWithNew(1).contents.last());
    card.dataTime += 1;
    cardtest::putCard(camera, card);
    runTask(service->stopOrRecover(project, std::nullopt), std::chrono::seconds(20));
    // The pause count is still eight, so this run added no pauses.
    EXPECT_EQ(listingPauses(), 8);
    EXPECT_EQ(service->phase(), Phase::awaitingCollection);
    ASSERT_TRUE(service->pending()->selectedSonyObjectID);
    const Pending stopped = *service->pending();
    ASSERT_TRUE(stopped.stoppedAt);

    // A repeated Stop / Recover keeps the stop time and the choice, even
    // with more new movies now.
    clock.advance(30);
    putCardWithNew(2);
    runTask(service->stopOrRecover(project, std::nullopt), std::chrono::seconds(20));
    // A later stop with two more new movies still leaves the pending take equal to the stopped
    // copy, in memory and on disk.
    EXPECT_EQ(service->pending(), stopped);
    EXPECT_EQ(JsonReader::decode<Pending>(readSmallFile(pendingPath(kAccount), 1 << 20)), stopped);
    EXPECT_TRUE(service->sonyCandidates().isEmpty());
}

TEST_F(SonyStopTest, ACameraThatStillRecordsOnItsOwnIsNotTakenAsStopped)
{
    // The session last saw the camera idle; the camera itself says otherwise.
    cardtest::putCard(camera, threeSonyMovies());
    holdTake(cardKeys(), false);
    // The simulator now reports recording, while the session last saw the camera idle.
    camera.setProperty(sonytest::recordingProperty(1));
    const std::optional<QString> failure = taskFailure(service->stopOrRecover(project, std::nullopt));
    // The stop fails as an unconfirmed recording, sends no REC command and records no stop time.
    EXPECT_EQ(failure, SonyCameraError(SonyCameraError::Kind::unconfirmedRecording).message());
    EXPECT_EQ(recCommands(), 0);
    EXPECT_EQ(service->phase(), Phase::uncertain);
    EXPECT_EQ(service->error(), failure);
    EXPECT_FALSE(service->pending()->stoppedAt);
}

TEST_F(SonyStopTest, ATakeLetGoWhileTheCardIsListedIsNotCommitted)
{
    // Each case lets go of the pending take while Stop / Recover is paused between card listings.
    struct Case {
        const char* name;
        std::function<void()> letGo;
    };
    const QList<Case> cases{
        // The project saved the original meanwhile.
        {"released",
         [&] {
             writeRecordFile(receiptPath(capture), JsonWriter::encode(receiptFor(capture, std::nullopt)));
             service->releaseSavedCapture(project);
         }},
        // Set aside, as a second Stop / Recover that failed would allow.
        {"set aside",
         [&] {
             Access::setPhase(*service, Phase::uncertain);
             service->startOver(project, capture);
         }},
    };
    cardtest::putCard(camera, threeSonyMovies());
    // The baseline is taken once. Each pass then wipes the folder and puts the same three movies
    // back.
    const QList<QString> baseline = cardKeys();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeTree(folder());
        cardtest::putCard(camera, threeSonyMovies());
        holdTake(baseline, true);
        const auto stop = launch(service->stopOrRecover(project, capture));
        // Wait until the stop is sleeping between listings, so the take is let go mid-search.
        ASSERT_TRUE(spinUntil([&] { return sleeper.pendingSleeps() > 0; }));
        c.letGo();
        ASSERT_FALSE(service->pending());
        // A new movie appears only after the take is gone; finding it must not bring the take
        // back.
        putCardWithNew(1);
        ASSERT_TRUE(passPauses(stop));
        EXPECT_EQ(stop->sentence(), identityText());
        EXPECT_EQ(service->error(), identityText());
        EXPECT_FALSE(service->originalCollectionProgress()) << "the progress was no longer this take's";
        EXPECT_EQ(service->phase(), Phase::ready) << "nothing is held that could be recovered";
        // No pending file is rewritten by the abandoned stop.
        EXPECT_FALSE(QFileInfo::exists(pendingPath(kAccount)));
    }
}

} // namespace
} // namespace kavro::cameratest
