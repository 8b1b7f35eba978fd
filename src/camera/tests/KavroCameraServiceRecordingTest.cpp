// REC: the local camera through the real controller and movie writer on the
// scripted backend, the Sony camera through the session on the PTP/IP camera
// simulator over loopback with a scripted card.
#include "camera/tests/SonyCameraServiceTestSupport.h"

#include "model/KavroCameraError.h"

#include <nlohmann/json.hpp>

namespace kavro::cameratest {
namespace {

// The refusal sentence when the controller declines before the camera is asked.
const QString kNotStarted = QStringLiteral("Recording did not start. Adjust the camera setup and try again.");
// The status shown from the moment the record is written until the camera acknowledges REC.
const QString kAwaiting = QStringLiteral("Waiting for camera REC acknowledgement…");
const QString kUnverified = QStringLiteral("Connect a same-account verified Kavro Vrel device with session support.");

// Adds the path of a capture's never-dispatched record (its uppercase ID plus
// ".not-dispatched.json" in the account folder) and the parsed pending record.
class RecordingTest : public SignedInTakeTest {
protected:
    QString notDispatchedPath(const QUuid& id) const
    {
        return folder() + QLatin1Char('/') + uuidUpperString(id) + QStringLiteral(".not-dispatched.json");
    }
    nlohmann::json pendingJson() const
    {
        // Reads at most 1 MiB. A parse failure throws and fails the test, so a damaged record
        // cannot pass silently.
        return nlohmann::json::parse(readSmallFile(pendingPath(kAccount), 1 << 20).toStdString());
    }
};

TEST_F(RecordingTest, ALocalTakeStartsOnlyAfterItsRecordIsOnDisk)
{
    prepareLocalCamera();
    QList<Phase> phases;
    // Records each phase once per run of equal values, so the test can check the exact sequence of
    // phases announced.
    QObject::connect(service.get(), &Service::changed, [&] {
        if (phases.isEmpty() || phases.last() != service->phase())
            phases.append(service->phase());
    });
    // launch starts the task without waiting, so the checks below see the take before the camera
    // acknowledges.
    const auto rec = launch(service->startRecording(project, capture));
    // Busy before the first wait; the record is written before the camera is asked.
    EXPECT_EQ(service->phase(), Phase::starting);
    // The service awaits acknowledgement before any frame is fed, so the record was written before
    // the camera was asked.
    EXPECT_EQ(service->status(), kAwaiting);
    // Compared as parsed JSON, so key order does not matter. The IDs are uppercase and the
    // baseline is empty for the local camera.
    EXPECT_EQ(pendingJson(), nlohmann::json::parse(QStringLiteral(
        R"({"accountID":"%1","captureID":"%2","source":"local","projectID":"%3","baseline":[],"createdAt":800000000})")
                                                       .arg(kAccount, uuidUpperString(capture), uuidUpperString(project))
                                                       .toStdString()));
    EXPECT_EQ(service->pendingCaptureID(), capture);
    EXPECT_FALSE(service->preparingProjectID());

    // A second REC meanwhile is refused and changes nothing.
    const auto second = launch(service->startRecording(project, QUuid::createUuid()));
    // A refusal finishes at once, without the take having to wait.
    ASSERT_TRUE(second->done);
    EXPECT_EQ(second->sentence(), QStringLiteral("Recover the current capture and sign in before recording."));
    EXPECT_TRUE(second->notDispatched());
    EXPECT_EQ(service->pendingCaptureID(), capture);

    // Frames are fed until the movie writer confirms, which completes REC.
    ASSERT_TRUE(feedUntil([&] { return rec->done; }));
    EXPECT_EQ(rec->sentence(), std::nullopt);
    EXPECT_EQ(service->phase(), Phase::recording);
    EXPECT_EQ(service->status(), QStringLiteral("Recording original video and audio."));
    // Exactly two phases are announced, with no detour through uncertain or ready.
    EXPECT_EQ(phases, (QList<Phase>{Phase::starting, Phase::recording}));
    EXPECT_EQ(service->local().dispatchedCaptureID(), capture);
    // Ends the section so no recording outlives the test.
    runTask(service->local().stopSectionRecording(capture));
}

TEST_F(RecordingTest, RefusalsBeforeAnythingChanges)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString sentence;
    };
    // Every case is refused before any state, record or announcement changes. The last two refuse
    // a capture ID already retired, even under another project.
    const QList<Case> cases{
        {"signed out", [&] { account.publishSession(std::nullopt); }, Service::recGuardSentence()},
        {"busy with settings", [&] { Access::setBusyFlags(*service, false, true, false, false); }, Service::recGuardSentence()},
        {"a take in hand", [&] { Access::setPending(*service, pendingRecord(QUuid::createUuid(), project, true)); },
         Service::recGuardSentence()},
        {"a never-dispatched identity", [&] { service->writeNotDispatched(kAccount, QUuid::createUuid(), capture); },
         Service::retiredIdentitySentence()},
        {"an identity set aside, whichever project",
         [&] { writeRecordFile(folder() + QStringLiteral("/Retained Takes/") + uuidUpperString(capture) + QStringLiteral(".json"), "{}"); },
         Service::retiredIdentitySentence()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh service, sign-in and empty folder for each case, so no record or flag left by an
        // earlier case decides the outcome.
        makeService();
        signIn(kAccount);
        removeTree(folder());
        c.arrange();
        // Connected after arrange, so only announcements caused by the refused REC are counted.
        int announcements = 0;
        QObject::connect(service.get(), &Service::changed, [&] { ++announcements; });
        const auto rec = launch(service->startRecording(project, capture));
        ASSERT_TRUE(rec->done);
        EXPECT_EQ(rec->sentence(), c.sentence);
        EXPECT_TRUE(rec->notDispatched());
        EXPECT_EQ(announcements, 0);
        EXPECT_FALSE(QFileInfo::exists(pendingPath(kAccount)));
        // The refused capture is not left marked as being prepared.
        EXPECT_FALSE(service->preparingCaptureID());
    }
}

TEST_F(RecordingTest, TheLocalFailureTable)
{
    struct Case {
        const char* name;
        std::function<void()> arrange; // before REC
        bool feed;
        Phase phase;
        QString status;
        bool pendingKept;
        bool retired;
        bool notDispatched;
    };
    // The refused case retires the identity with a never-dispatched record. The unacknowledged
    // case keeps its pending record and is uncertain. The unwritable-record case retires the
    // identity without leaving a pending record.
    const QList<Case> cases{
        // No camera selected: the controller refuses before the camera is asked.
        {"refused by the controller", [] {}, false, Phase::ready, kNotStarted, false, true, true},
        // The movie never starts: no acknowledgement within the controller's limit.
        {"no acknowledgement", [&] { prepareLocalCamera(); }, false, Phase::uncertain, kAwaiting, true, false, false},
        {"the record cannot be written",
         [&] { prepareLocalCamera(); }, true, Phase::ready, QStringLiteral("Checking the recording camera…"), false, true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Shortens the acknowledgement limit to 300 ms so the unacknowledged case ends quickly.
        captureTimeouts.recAcknowledgement = std::chrono::milliseconds(300);
        makeService();
        signIn(kAccount);
        removeTree(folder());
        c.arrange();
        const QUuid id = QUuid::createUuid();
        std::optional<FileSystemFaults> faults;
        // Only the unwritable-record case fails writes to pending.json. The fault is lifted once
        // the task is done, so later checks read and write normally.
        if (QLatin1String(c.name) == QLatin1String("the record cannot be written"))
            faults.emplace(FileOperation::write, QStringLiteral("pending.json"));
        const auto rec = launch(service->startRecording(project, id));
        // Nothing is fed here, so for the unacknowledged case the controller's limit, not a frame,
        // ends the wait.
        ASSERT_TRUE(spinUntil([&] { return rec->done; }));
        faults.reset();
        EXPECT_EQ(rec->notDispatched(), c.notDispatched);
        EXPECT_EQ(service->phase(), c.phase);
        EXPECT_EQ(service->status(), c.status);
        EXPECT_EQ(QFileInfo::exists(pendingPath(kAccount)), c.pendingKept);
        EXPECT_EQ(service->pending().has_value(), c.pendingKept);
        EXPECT_EQ(QFileInfo::exists(notDispatchedPath(id)), c.retired);
        // An uncertain take keeps the controller's timeout as its error and blocks every new REC
        // until Stop / Recover.
        if (c.phase == Phase::uncertain) {
            EXPECT_EQ(service->error(), rec->sentence());
            EXPECT_EQ(rec->sentence(), MacCaptureController::recTimeoutSentence());
            const auto next = launch(service->startRecording(project, QUuid::createUuid()));
            ASSERT_TRUE(next->done);
            EXPECT_EQ(next->sentence(), Service::recGuardSentence()) << "until Stop / Recover";
        }
        // A retired identity is refused even after a fresh attempt.
        if (c.retired) {
            const auto again = launch(service->startRecording(project, id));
            ASSERT_TRUE(again->done);
            EXPECT_EQ(again->sentence(), Service::retiredIdentitySentence());
        }
    }
}

TEST_F(RecordingTest, ARefusalWhoseRecordsCannotBeWrittenLeavesTheTakeUncertain)
{
    // The controller refuses (no camera listed), and the never-dispatched
    // record cannot be written: nothing waits any more, so the take is
    // uncertain with the write's failure, its record kept.
    FileSystemFaults faults(FileOperation::write, QStringLiteral(".not-dispatched.json"));
    const auto rec = launch(service->startRecording(project, capture));
    ASSERT_TRUE(spinUntil([&] { return rec->done; }));
    // Because the identity could not be retired, the take is not reported as not dispatched.
    EXPECT_FALSE(rec->notDispatched());
    EXPECT_EQ(service->phase(), Phase::uncertain);
    EXPECT_TRUE(service->error());
    EXPECT_EQ(service->error(), rec->sentence());
    EXPECT_TRUE(QFileInfo::exists(pendingPath(kAccount)));
    // The failed write left no never-dispatched record behind.
    EXPECT_FALSE(QFileInfo::exists(notDispatchedPath(capture)));

    // A restart finds the take uncertain.
    makeService();
    // The new service knows only what is on disk. The kept pending record is enough to find the
    // take uncertain again.
    service->reloadState();
    EXPECT_EQ(service->phase(), Phase::uncertain);
}

TEST_F(RecordingTest, ASessionChangeBetweenTheWriteAndTheDispatch)
{
    struct Case {
        const char* name;
        QString accountID;
        QString deviceID;
        bool notDispatched;
        QString sentence;
        Phase phase;
        bool pendingKept;
        bool retired;
    };
    // A device ID that differs from the signed-in device while keeping the same account.
    const QString otherDevice = uuidUpperString(QUuid::createUuid());
    const QList<Case> cases{
        // The same account on another device: nothing was sent, the identity is retired.
        {"another device", kAccount, otherDevice, true, QStringLiteral("The account changed before REC was dispatched."),
         Phase::ready, false, true},
        // Another account: the record cannot be retired for it, so the take stays uncertain.
        {"another account", kOtherAccount, kDevice, false, kUnverified, Phase::uncertain, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeService();
        signIn(kAccount);
        prepareLocalCamera();
        const QUuid id = QUuid::createUuid();
        // The session changes the moment the record is on disk.
        QObject::connect(service.get(), &Service::changed, [&] {
            // The condition matches only the first time. After the switch, the session's device or
            // account no longer matches, so the handler never publishes again.
            if (service->status() == kAwaiting && account.session()->deviceID == kDevice
                && account.session()->accountID == kAccount)
                account.publishSession(VrelV2Account::Session{c.accountID, c.deviceID, QStringLiteral("token"),
                                                              4102444800, QStringLiteral("kavrovrel")});
        });
        const auto rec = launch(service->startRecording(project, id));
        ASSERT_TRUE(feedUntil([&] { return rec->done; }));
        // Same account: the identity is retired and nothing was sent. Another account: the record
        // stays pending because it cannot be retired for the new account.
        EXPECT_EQ(rec->notDispatched(), c.notDispatched);
        EXPECT_EQ(rec->sentence(), c.sentence);
        EXPECT_EQ(service->phase(), c.phase);
        EXPECT_EQ(service->pending().has_value(), c.pendingKept);
        EXPECT_EQ(QFileInfo::exists(pendingPath(kAccount)), c.pendingKept);
        EXPECT_EQ(QFileInfo::exists(notDispatchedPath(id)), c.retired);
        // In both cases REC never reached the local camera.
        EXPECT_FALSE(service->local().dispatchedCaptureID()) << "nothing reached the camera";
    }
}

class SonyRecordingTest : public RecordingTest {
protected:
    void SetUp() override
    {
        // Aims the Sony configuration at the simulator before the base setup runs. A failure here
        // means the test body is not run.
        ASSERT_TRUE(aimSonyAtSimulator(camera, sonyConfiguration, sleeper));
        RecordingTest::SetUp();
        // Every test in this fixture records from the Sony camera.
        Access::setSource(*service, Source::sony);
    }

    void connectCamera() { connectSonySimulator(*service, camera); }
    static ptpsim::ContentListSpec threeMovies() { return threeSonyMovies(); }

    // The simulated camera that the card helpers and connectCamera act on.
    PtpIpCameraSimulator camera;
};

TEST_F(SonyRecordingTest, TheBaselineListsTheCardNewestFirstBeforeRecOnlyCountsWhenConfirmed)
{
    cardtest::putCard(camera, threeMovies());
    connectCamera();
    // Lists slot 1, allowing 20 s. The newest movie (content 20) comes first.
    const QList<SonyCameraMovie> listed = runTask(service->sony().refreshMovies(1), std::chrono::seconds(20));
    ASSERT_EQ(listed.size(), 3);
    EXPECT_EQ(listed.first().content.contentID, 20u) << "newest first";
    // The keys are kept in listing order, so the baseline checks below are order-sensitive.
    QList<QString> keys;
    for (const SonyCameraMovie& movie : listed)
        keys.append(movie.objectKey());

    const auto rec = launch(service->startRecording(project, capture));
    ASSERT_TRUE(spinUntil([&] { return rec->done; }));
    EXPECT_EQ(rec->sentence(), std::nullopt);
    EXPECT_EQ(service->phase(), Phase::recording);
    EXPECT_EQ(service->status(), QStringLiteral("Recording original video and audio."));
    // The baseline recorded before REC equals the card's listing, both in memory and in
    // pending.json.
    EXPECT_EQ(service->pending()->baseline, keys);
    nlohmann::json expectedBaseline = nlohmann::json::array();
    for (const QString& key : keys)
        expectedBaseline.push_back(key.toStdString());
    EXPECT_EQ(pendingJson()["baseline"], expectedBaseline);
    EXPECT_EQ(pendingJson()["source"], "sony");
    EXPECT_EQ(service->sony().recordingState(), SonyMovieRecordingState::recording);
}

TEST_F(SonyRecordingTest, AnEmptyCardGivesAnEmptyBaselineAndAnUnconfirmedRecIsUncertain)
{
    // Slot 1 is ready but holds no content, so the baseline is empty.
    camera.setContentKeys(1, {});
    cardtest::setSlotReady(camera, 1, 1);
    connectCamera();
    // With no confirmation ever reported, REC cannot be confirmed.
    camera.setRecordingConfirmationReads(std::nullopt); // never reports recording
    const auto rec = launch(service->startRecording(project, capture));
    ASSERT_TRUE(spinUntil([&] { return rec->done; }));
    ASSERT_TRUE(service->pending());
    EXPECT_TRUE(service->pending()->baseline.isEmpty());
    EXPECT_EQ(pendingJson()["baseline"], nlohmann::json::array());
    EXPECT_EQ(service->phase(), Phase::uncertain);
    // REC was sent, so the take is not reported as not dispatched and no retirement record is
    // written. The session's error becomes the take's error.
    EXPECT_FALSE(rec->notDispatched());
    ASSERT_TRUE(service->sony().lastError());
    EXPECT_EQ(rec->sentence(), service->sony().lastError());
    EXPECT_EQ(service->error(), service->sony().lastError());
    EXPECT_EQ(service->status(), kAwaiting);
    EXPECT_FALSE(QFileInfo::exists(notDispatchedPath(capture)));
}

TEST_F(SonyRecordingTest, ACameraAlreadyRecordingRetiresTheIdentityBeforeDispatch)
{
    cardtest::putCard(camera, threeMovies());
    connectCamera();
    // The camera already reports recording before REC, so the identity is retired before anything
    // is sent.
    camera.setProperty(sonytest::recordingProperty(1));
    const auto rec = launch(service->startRecording(project, capture));
    ASSERT_TRUE(spinUntil([&] { return rec->done; }));
    EXPECT_TRUE(rec->notDispatched());
    EXPECT_EQ(rec->sentence(), SonyCameraError(SonyCameraError::Kind::unconfirmedRecording).message());
    EXPECT_EQ(service->phase(), Phase::ready);
    EXPECT_FALSE(QFileInfo::exists(pendingPath(kAccount)));
    EXPECT_TRUE(service->hasRetainedCapture(project, capture));
    int commands = 0;
    // Counts Sony control commands the simulator received; there must be none.
    for (const auto& request : camera.requests())
        commands += request.operation == PtpIpCameraSimulator::sonyControlDevice ? 1 : 0;
    EXPECT_EQ(commands, 0) << "nothing reached the camera";

    // The retired capture ID is refused even under a new project.
    const auto again = launch(service->startRecording(QUuid::createUuid(), capture));
    ASSERT_TRUE(again->done);
    EXPECT_EQ(again->sentence(), Service::retiredIdentitySentence());
}

TEST_F(SonyRecordingTest, SigningOutWhilePreparingLeavesNoRecordAndSaysSo)
{
    cardtest::putCard(camera, threeMovies());
    connectCamera();
    const auto rec = launch(service->startRecording(project, capture));
    // The task is still preparing when the session ends.
    ASSERT_FALSE(rec->done);
    account.publishSession(std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return rec->done; }));
    EXPECT_FALSE(rec->notDispatched());
    EXPECT_EQ(rec->sentence(), kUnverified);
    EXPECT_EQ(service->phase(), Phase::ready);
    EXPECT_FALSE(QFileInfo::exists(pendingPath(kAccount)));
    EXPECT_FALSE(QFileInfo::exists(notDispatchedPath(capture)));
    // No never-dispatched record is written either, neither in the account's folder nor in the
    // folder used when there is no account.
    EXPECT_FALSE(QFileInfo::exists(folderOf(std::nullopt) + QLatin1Char('/') + uuidUpperString(capture)
                                   + QStringLiteral(".not-dispatched.json")));
}

// A take saved in its project and released leaves its receipt and files
// behind; its identity never records again.
class ReleasedIdentityTest : public SonyTakeTest {
protected:
    // Builds the never-dispatched path for this fixture, as RecordingTest does.
    QString notDispatchedPath(const QUuid& id) const
    {
        return folder() + QLatin1Char('/') + uuidUpperString(id) + QStringLiteral(".not-dispatched.json");
    }
};

TEST_F(ReleasedIdentityTest, NeverRecordsAgain)
{
    struct Case {
        const char* name;
        Source source;
    };
    // The same checks run for a Sony take and for a local take.
    const QList<Case> cases{{"Sony", Source::sony}, {"this computer's camera", Source::local}};
    // A playable card is in place before the first REC, so there is something to compare against.
    putPlayableCard(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QUuid id = QUuid::createUuid();
        Access::setSource(*service, c.source);
        if (c.source == Source::local)
            prepareLocalCamera();
        const auto rec = launch(service->startRecording(project, id));
        ASSERT_TRUE(feedUntil([&] { return rec->done; }));
        ASSERT_EQ(rec->sentence(), std::nullopt);
        // The Sony stop needs a new playable movie on the card. The local stop needs 1.5 s of
        // movie recorded.
        if (c.source == Source::sony)
            putPlayableCard(1);
        else
            feedFor(1.5);
        const auto stop = launch(service->stopOrRecover(project, id));
        ASSERT_TRUE(feedUntil([&] {
            // Advances any pending Sony polling sleep, so the stop does not stall on simulated
            // waiting.
            if (sleeper.pendingSleeps() > 0)
                sleeper.advanceToNext();
            return stop->done;
        }));
        ASSERT_EQ(stop->sentence(), std::nullopt);
        // Collecting a Sony original may take long, so the wait allows 60 s.
        runTask(service->useTake(project, id), std::chrono::seconds(60));
        service->releaseSavedCapture(project);
        ASSERT_EQ(service->phase(), Phase::ready);
        // Snapshots the REC commands, the dispatched capture and the announcement count, so the
        // refused REC can be shown to change none of them.
        const int commands = recCommands();
        const std::optional<QUuid> dispatched = service->local().dispatchedCaptureID();
        int announcements = 0;
        const auto connection = QObject::connect(service.get(), &Service::changed, [&] { ++announcements; });

        const auto again = launch(service->startRecording(project, id));
        ASSERT_TRUE(again->done);
        // Disconnected so that only announcements from the refused REC are counted.
        QObject::disconnect(connection);
        EXPECT_TRUE(again->notDispatched());
        EXPECT_EQ(again->sentence(), Service::retiredIdentitySentence());
        EXPECT_EQ(announcements, 0);
        EXPECT_EQ(recCommands(), commands) << "no second REC reached the Sony camera";
        EXPECT_EQ(service->local().dispatchedCaptureID(), dispatched);
        EXPECT_FALSE(QFileInfo::exists(pendingPath(kAccount)));
        // A released identity is refused without writing a new never-dispatched record.
        EXPECT_FALSE(QFileInfo::exists(notDispatchedPath(id)));
        EXPECT_EQ(service->phase(), Phase::ready);
    }
}

} // namespace
} // namespace kavro::cameratest
