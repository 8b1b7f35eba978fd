/*
 * Tests for the capture screen. First, table-driven checks of the pure functions
 * captureActionState, deriveCaptureScreen and captureSelectionDefaultsKey. Then the model itself
 * runs against the scripted fakes, with a real ProjectStore in a temporary directory, in-memory
 * settings and a manual sleeper. The model tests read the shared log for call order across camera,
 * router and prompter. They hold a camera or router call open with a gate to observe intermediate
 * state, and script failures to check the project's active-capture mark, the shown message and the
 * cleared intent.
 */
#include "recording/KavroCaptureScreenModel.h"

#include "recording/tests/CaptureScreenFakes.h"
#include "camera/KavroRecordingPreferences.h"
#include "model/KavroCameraError.h"
#include "platform/SettingsStore.h"
#include "projects/ProjectStore.h"
#include "protocol/VrelV2PeerFailure.h"

#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

namespace kavro {
namespace {

using S = KavroRecordingActionState;
using namespace kavro::capturetest;
// The sentence the model is expected to show when a collected original is refused for not matching
// the capture or the signed-in account.
const QString kIdentity = QStringLiteral("The remote response did not match this capture’s identity.");

// ---- the pure rules ----

TEST(CaptureActionStateTest, CollectionThenIntentThenTheCamerasOwnState)
{
    // Each row passes c, i, a, r and s in that order to captureActionState, together with the
    // state it must return.
    struct Row {
        std::optional<S> c, i;
        bool a, r, s;
        S expected;
    };
    // The two rows with a recover collection and no intent differ only in a: with a true the
    // result stays recover, and with a false it becomes ready.
    const Row rows[] = {
        {S::transferring, S::starting, true, true, true, S::transferring}, // collection wins
        {S::finalizing, std::nullopt, false, false, false, S::finalizing},
        {S::recover, std::nullopt, true, false, false, S::recover},        // failed collection, capture held
        {S::recover, std::nullopt, false, false, false, S::ready},         // failed collection, nothing held
        {S::recover, S::preparingTransfer, true, false, true, S::preparingTransfer}, // asked again
        {S::recover, S::stopping, true, false, false, S::stopping},
        {S::recover, S::saving, true, false, false, S::recover},
        {std::nullopt, S::starting, false, false, false, S::starting},
        {std::nullopt, S::retaking, true, false, true, S::retaking},
        {std::nullopt, S::stopping, true, true, false, S::stopping},       // stopping is collecting
        {std::nullopt, S::saving, false, false, false, S::saving},
        {std::nullopt, std::nullopt, true, false, true, S::stopped},
        {std::nullopt, std::nullopt, false, false, true, S::ready},        // stopped needs an active capture
        {std::nullopt, std::nullopt, true, true, false, S::recording},
        {std::nullopt, std::nullopt, true, false, false, S::recover},
        {std::nullopt, std::nullopt, false, false, false, S::ready},
    };
    // Streams the expected state's name so a failing row identifies itself.
    for (const Row& row : rows)
        EXPECT_EQ(captureActionState(row.c, row.i, row.a, row.r, row.s), row.expected)
            << rawValue(row.expected).toStdString();
}

// Baseline in which recording is enabled; each EnablingRules row alters one copy of it.
KavroCaptureSnapshot readySnapshot(const QUuid& project)
{
    KavroCaptureSnapshot s;
    s.projectID = project;
    s.preparingCamera = false;
    s.cameraReady = true;
    s.orientationReady = true;
    s.serviceHasControls = true;
    return s;
}

TEST(CaptureDerivedTest, EnablingRules)
{
    const QUuid project = QUuid::createUuid();
    struct Row {
        const char* name;
        std::function<void(KavroCaptureSnapshot&)> change;
        bool record, controls, take;
    };
    const QUuid capture = QUuid::createUuid();
    // The service holds a stopped take owned by this project, which is the one case where take
    // actions are enabled. Later rows reuse it.
    const auto heldStopped = [&](KavroCaptureSnapshot& s) {
        s.serviceReady = false;
        s.serviceOwner = project;
        s.pendingCaptureID = capture;
        s.serviceCaptureStopped = true;
    };
    // The three bools after each lambda are the expected record, camera-controls and take-actions
    // enablement.
    const Row rows[] = {
        {"ready", [](auto&) {}, true, true, false},
        {"preparing", [](auto& s) { s.preparingCamera = true; }, false, false, false},
        {"working", [](auto& s) { s.working = true; }, false, false, false},
        {"router busy", [](auto& s) { s.routerBusy = true; }, false, false, false},
        {"attaching", [](auto& s) { s.storeAttaching = true; }, false, true, false},
        {"camera not ready", [](auto& s) { s.cameraReady = false; }, false, true, false},
        {"orientation not ready", [](auto& s) { s.orientationReady = false; }, false, true, false},
        {"prompter not acknowledged", [](auto& s) { s.remotePrompterChosen = true; }, false, true, false},
        {"prompter acknowledged",
         [](auto& s) {
             s.remotePrompterChosen = true;
             s.remotePromptReady = true;
         },
         true, true, false},
        {"no controls", [](auto& s) { s.serviceHasControls = false; }, true, false, false},
        {"recording: stop needs no readiness nor prompt",
         [&](auto& s) {
             s.serviceReady = false;
             s.serviceRecording = true;
             s.serviceOwner = project;
             s.pendingCaptureID = capture;
             s.cameraReady = false;
             s.orientationReady = false;
             s.remotePrompterChosen = true;
         },
         true, true, false},
        {"stopped take", heldStopped, false, false, true},
        {"stopped take while working",
         [&](auto& s) {
             heldStopped(s);
             s.working = true;
         },
         false, false, false},
        {"another project's capture",
         [&](auto& s) {
             heldStopped(s);
             s.serviceOwner = QUuid::createUuid();
         },
         false, false, false},
        {"a capture nobody owns",
         [&](auto& s) {
             s.serviceReady = false;
             s.serviceRecording = true;
         },
         false, false, false},
        {"remote capture without a project",
         [&](auto& s) {
             s.selected = QStringLiteral("peer:x");
             s.remoteHasControls = true;
             s.remoteCaptureID = capture;
         },
         false, false, false},
    };
    // Starts each row from a fresh baseline so that changes from earlier rows never accumulate.
    for (const Row& row : rows) {
        KavroCaptureSnapshot s = readySnapshot(project);
        row.change(s);
        const KavroCaptureDerived d = deriveCaptureScreen(s);
        EXPECT_EQ(d.recordActionEnabled, row.record) << row.name;
        EXPECT_EQ(d.cameraControlsEnabled, row.controls) << row.name;
        EXPECT_EQ(d.takeActionsEnabled, row.take) << row.name;
    }
}

TEST(CaptureDerivedTest, BackControlAndOtherProjectWarning)
{
    const QUuid project = QUuid::createUuid();
    KavroCaptureSnapshot s = readySnapshot(project);
    EXPECT_FALSE(deriveCaptureScreen(s).backHidden);
    s.working = true;
    EXPECT_TRUE(deriveCaptureScreen(s).backHidden);
    // Another project's capture keeps the way back to Projects.
    s.serviceReady = false;
    s.serviceOwner = QUuid::createUuid();
    EXPECT_TRUE(deriveCaptureScreen(s).anotherProject);
    EXPECT_FALSE(deriveCaptureScreen(s).backHidden);
}

TEST(CaptureDerivedTest, SelectionKeys)
{
    // A fixed UUID keeps the expected key stable. The key shows it in upper case without braces.
    const QUuid project = QUuid::fromString(QStringLiteral("{0b5e3a8c-1d2f-4e6a-9b7c-8d9e0f1a2b3c}"));
    // A missing account becomes the "SignedOut" segment, and an account ID is inserted verbatim,
    // slash included.
    EXPECT_EQ(captureSelectionDefaultsKey(std::nullopt, project),
              QStringLiteral("KavroVrel.cameraSelection.SignedOut.0B5E3A8C-1D2F-4E6A-9B7C-8D9E0F1A2B3C"));
    EXPECT_EQ(captureSelectionDefaultsKey(QStringLiteral("a/b"), project),
              QStringLiteral("KavroVrel.cameraSelection.a/b.0B5E3A8C-1D2F-4E6A-9B7C-8D9E0F1A2B3C"));
}

class CaptureScreenModelTest : public ::testing::Test {
protected:
    // Some tests call SetUp again to get a fresh store, project and model. dir, log, the fakes and
    // their scripted steps and state carry over, so tests reset those themselves where it matters.
    void SetUp() override
    {
        projects = std::make_unique<ProjectStore>(dir.path());
        projects->setAccount(kAccount);
        prompter.account = kAccount;
        project = projects->createProject(QStringLiteral("Take"), QStringLiteral("Hello there."));
        camera.state.serviceHasControls = true;
        // Every original the model passes on is appended to recorded. The final port is passed as
        // nullptr.
        model = KavroCaptureScreenModel::create(
            project, QStringLiteral("Hello there."), [this](const KavroCollectedOriginal& o) { recorded.append(o); },
            {&camera, &router, &prompter, projects.get(), &settings, &sleeper, nullptr});
    }

    // Runs the appearance task to its end.
    void prepared()
    {
        // No step is scripted, so every fake call completes at once and prepare is expected to
        // finish before returning. The log is then cleared so each test sees only its own calls.
        QCoro::Task<void> preparing = model->prepare();
        ASSERT_FALSE(model->preparingCamera());
        log.clear();
    }

    // The service now holds a take of this project.
    void holdTake(QUuid capture, bool stopped)
    {
        // serviceReady false with this project as owner is what makes the take count as held by
        // this project.
        camera.state.serviceReady = false;
        camera.state.serviceRecording = !stopped;
        camera.state.serviceCaptureStopped = stopped;
        camera.state.serviceOwner = project;
        camera.state.pendingCaptureID = capture;
        camera.publish();
    }

    KavroCollectedOriginal originalFor(QUuid capture) const
    {
        KavroCollectedOriginal o;
        o.accountID = kAccount;
        o.projectID = project;
        o.captureID = capture;
        o.sourceURL = dir.path() + QStringLiteral("/take.mov");
        o.bytes = 10;
        // Sixty-four characters, the length of a hex SHA-256 digest.
        o.sha256 = QString(64, QLatin1Char('a'));
        return o;
    }

    // Members are destroyed in reverse order, so the model goes first, then the store, fakes and
    // settings it references, and the temporary directory is removed last.
    QTemporaryDir dir;
    Log log;
    FakeCaptureCamera camera{log};
    FakeCaptureRouter router{log};
    FakePrompter prompter{log};
    InMemorySettingsStore settings;
    ManualSleeper sleeper;
    std::unique_ptr<ProjectStore> projects;
    QUuid project;
    QList<KavroCollectedOriginal> recorded;
    std::shared_ptr<KavroCaptureScreenModel> model;
};

TEST_F(CaptureScreenModelTest, RecordStoresTheCaptureBeforeTheCameraAndScrollsOnlyAfterItConfirms)
{
    prepared();
    ASSERT_TRUE(model->derived().recordActionEnabled);
    auto rec = std::make_shared<ManualGate>();
    // The gate keeps camera.rec suspended so the test can inspect the model mid-start.
    camera.steps[QStringLiteral("camera.rec")] = {rec, {}};
    model->recordAction();
    // The orientation is sent before recording starts.
    EXPECT_EQ(log, (Log{QStringLiteral("camera.orientation portrait"), QStringLiteral("camera.rec")}));
    // The capture identity is saved in the project while the camera is being told.
    const auto saved = projects->project(project);
    ASSERT_TRUE(saved->activeRecordingCaptureID);
    EXPECT_EQ(saved->recordingOrientation, KavroRecordingOrientation::portrait);
    EXPECT_EQ(model->derived().actionState, S::starting);
    EXPECT_EQ(model->waitingLine(), QStringLiteral("Starting recording…"));
    // Opening the gate resumes the model; only then may the link and prompter start.
    rec->open();
    // mid(2) skips the two camera calls already checked.
    EXPECT_EQ(log.mid(2), (Log{QStringLiteral("link.recording on"), QStringLiteral("prompter.play")}));
    EXPECT_FALSE(model->working());
    EXPECT_EQ(model->actionIntent(), std::nullopt);
}

TEST_F(CaptureScreenModelTest, RecordFailuresFreeTheProjectOnlyWhenTheTakeProvablyNeverStarted)
{
    struct Row {
        const char* name;
        std::exception_ptr failure;
        bool projectFreed;
    };
    const Row rows[] = {
        {"not dispatched", std::make_exception_ptr(KavroCameraError::notDispatched(QStringLiteral("Never started."))),
         true},
        {"timed out", std::make_exception_ptr(VrelV2PeerFailure::timeout()), false},
    };
    for (const Row& row : rows) {
        // A fresh project and model per row. prepared() clears the log left by the previous row.
        SetUp();
        prepared();
        // No gate, so camera.rec fails as soon as it is called.
        camera.steps[QStringLiteral("camera.rec")] = {nullptr, row.failure};
        model->recordAction();
        const auto saved = projects->project(project);
        EXPECT_EQ(!saved->activeRecordingCaptureID.has_value(), row.projectFreed) << row.name;
        EXPECT_FALSE(log.contains(QStringLiteral("prompter.play"))) << row.name;
        EXPECT_TRUE(model->message().has_value()) << row.name;
        EXPECT_FALSE(model->working()) << row.name;
        EXPECT_EQ(model->actionIntent(), std::nullopt) << row.name;
    }
}

TEST_F(CaptureScreenModelTest, RecordWaitsForTheRemoteTeleprompterBeforeTouchingAnything)
{
    prepared();
    // Choosing a prompter while promptReady stays false makes the remote prompt unacknowledged,
    // which disables recording.
    prompter.prompter = QStringLiteral("pad");
    EXPECT_FALSE(model->derived().recordActionEnabled);
    model->recordAction();
    EXPECT_TRUE(log.isEmpty());
}

TEST_F(CaptureScreenModelTest, StopPausesTheTeleprompterFirstEvenWhenTheCameraFails)
{
    prepared();
    const QUuid capture = QUuid::createUuid();
    holdTake(capture, false);
    // The stop fails immediately, after the pause has already been logged.
    camera.steps[QStringLiteral("camera.stop")] = {
        nullptr, std::make_exception_ptr(KavroCameraError::message(QStringLiteral("Stop failed.")))};
    model->recordAction();
    EXPECT_EQ(log, (Log{QStringLiteral("link.recording off"), QStringLiteral("prompter.pause"),
                        QStringLiteral("camera.stop")}));
    EXPECT_EQ(model->message(), QStringLiteral("Stop failed."));
    EXPECT_FALSE(model->working());
}

TEST_F(CaptureScreenModelTest, AnotherCameraChosenMeanwhileDropsTheEarlierSelection)
{
    prepared();
    // Each peer is passed as three fields.
    prompter.peers = {{QStringLiteral("a"), QStringLiteral("A"), true}, {QStringLiteral("b"), QStringLiteral("B"), true}};
    auto first = std::make_shared<ManualGate>();
    // Holds the first selection open so the second one arrives before it finishes.
    router.steps[QStringLiteral("router.select a")] = {first, {}};
    model->setSelected(QStringLiteral("peer:a"));
    model->setSelected(QStringLiteral("peer:b"));
    first->open();
    // Only one orientation call is expected once the held first selection resumes.
    EXPECT_EQ(log.count(QStringLiteral("router.orientation portrait")), 1);
    // The latest choice is saved both under the model's own key and in the account's recording
    // preferences.
    EXPECT_EQ(settings.string(model->selectionDefaultsKey()), QStringLiteral("peer:b"));
    EXPECT_EQ(KavroRecordingPreferences::load(kAccount, settings).cameraSelection, QStringLiteral("peer:b"));
}

TEST_F(CaptureScreenModelTest, NextRefusesAnOriginalOfAnotherCaptureEvenWhenTheRouterForgotItsOwn)
{
    prompter.peers = {{QStringLiteral("a"), QStringLiteral("A"), true}};
    prepared();
    model->setSelected(QStringLiteral("peer:a"));
    const QUuid capture = QUuid::createUuid();
    // The project is marked with the capture, and the router reports a stopped remote take of that
    // capture for this project.
    projects->beginRecording(project, capture);
    router.state.remoteCaptureID = capture;
    router.state.remoteCaptureProjectID = project;
    router.state.remoteTakeStopped = true;
    // The lambda clears the router's capture ID while collecting and returns an original for a
    // new, unrelated capture.
    router.collect = [&] {
        // The router lets its capture go while the original comes in.
        router.state.remoteCaptureID.reset();
        return originalFor(QUuid::createUuid());
    };
    ASSERT_TRUE(model->derived().takeActionsEnabled);
    model->next();
    EXPECT_TRUE(recorded.isEmpty());
    EXPECT_EQ(model->message(), kIdentity);
    EXPECT_EQ(model->actionIntent(), std::nullopt);

    // The right capture goes to the project screen and the state stays saving.
    router.state.remoteCaptureID = capture;
    // Now the router's ID and the original's capture agree.
    router.collect = [&] { return originalFor(capture); };
    model->next();
    ASSERT_EQ(recorded.size(), 1);
    EXPECT_EQ(model->actionIntent(), S::saving);
    EXPECT_FALSE(model->working());
}

TEST_F(CaptureScreenModelTest, NextSignedOutIsRefused)
{
    prepared();
    const QUuid capture = QUuid::createUuid();
    // The signed-out state is set after the take is held and the original scripted, so only the
    // account differs from a valid next().
    holdTake(capture, true);
    camera.original = originalFor(capture);
    prompter.account.reset();
    model->next();
    EXPECT_TRUE(recorded.isEmpty());
    EXPECT_EQ(model->message(), kIdentity);
}

TEST_F(CaptureScreenModelTest, StartOverFreesTheProjectAndResetsTheTeleprompter)
{
    prepared();
    const QUuid capture = QUuid::createUuid();
    projects->beginRecording(project, capture);
    holdTake(capture, true);
    // The expected log shows the camera told first, then the link stopped, the prompter paused and
    // the prompter restarted.
    model->startOver();
    EXPECT_EQ(log, (Log{QStringLiteral("camera.startOver"), QStringLiteral("link.recording off"),
                        QStringLiteral("prompter.pause"), QStringLiteral("prompter.restart")}));
    EXPECT_FALSE(projects->project(project)->activeRecordingCaptureID);
    EXPECT_FALSE(model->working());

    // A project update that fails leaves the teleprompter alone.
    log.clear();
    model->startOver();
    EXPECT_TRUE(model->message().has_value());
    EXPECT_FALSE(log.contains(QStringLiteral("prompter.restart")));
    EXPECT_EQ(model->actionIntent(), std::nullopt);
}

TEST_F(CaptureScreenModelTest, AppearanceRestoresOrClearsTheProjectsMark)
{
    // A take the service still holds for this project is marked again.
    const QUuid held = QUuid::createUuid();
    holdTake(held, true);
    prepared();
    EXPECT_EQ(projects->project(project)->activeRecordingCaptureID, held);
    EXPECT_EQ(model->selected(), QStringLiteral("local"));

    // A mark whose take the service retained (or never dispatched) is cleared.
    camera.state = KavroCaptureSnapshot{};
    SetUp();
    const QUuid stale = QUuid::createUuid();
    projects->beginRecording(project, stale);
    camera.retained = true;
    prepared();
    EXPECT_FALSE(projects->project(project)->activeRecordingCaptureID);
    EXPECT_FALSE(model->message());
}

TEST_F(CaptureScreenModelTest, AppearanceClearsAMarkTheRouterHoldsAReleaseProofFor)
{
    const QUuid stale = QUuid::createUuid();
    projects->beginRecording(project, stale);
    // With no take held by the service, the router's release proof alone is expected to clear the
    // stale mark.
    router.releaseProof = true;
    prepared();
    EXPECT_FALSE(projects->project(project)->activeRecordingCaptureID);
}

TEST_F(CaptureScreenModelTest, AFailingRestoreIsShownAndEndsTheAppearance)
{
    // The project is gone: marking it again fails with the store's sentence.
    projects->deleteProject(project);
    holdTake(QUuid::createUuid(), true);
    prepared();
    EXPECT_TRUE(model->message().has_value());
}

TEST_F(CaptureScreenModelTest, PreviewAspectRatio)
{
    prepared();
    // 9.0 / 16.0 is 0.5625, portrait width over height.
    EXPECT_DOUBLE_EQ(model->previewAspectRatio(), 9.0 / 16.0); // this computer, portrait, no capabilities
    prompter.peers = {{QStringLiteral("a"), QStringLiteral("A"), true}};
    model->setSelected(QStringLiteral("peer:a"));
    router.view.orientation = KavroRecordingOrientation::landscape;
    EXPECT_DOUBLE_EQ(model->previewAspectRatio(), 16.0 / 9.0);
    // What the remote camera sends wins over its orientation.
    router.view.previewWidth = 480;
    router.view.previewHeight = 640;
    EXPECT_DOUBLE_EQ(model->previewAspectRatio(), 0.75);
    // A zero height stops the preview size being used, so the selected capability format decides:
    // 1920 / 1080.
    router.view.previewHeight = 0;
    VrelV2CameraCapabilities capabilities;
    capabilities.formats = {{1280, 720, 30}, {1920, 1080, 30}};
    capabilities.selectedFormatID = capabilities.formats[1].id();
    router.view.capabilities = capabilities;
    EXPECT_DOUBLE_EQ(model->previewAspectRatio(), 1920.0 / 1080.0);
}

TEST_F(CaptureScreenModelTest, AppearanceForAnotherProjectsCaptureRestoresNothing)
{
    camera.state.serviceReady = false;
    camera.state.serviceOwner = QUuid::createUuid();
    // A saved Sony choice, which the test expects the model not to restore while another project
    // holds the service.
    settings.setString(captureSelectionDefaultsKey(kAccount, project), QStringLiteral("sony"));
    prepared();
    EXPECT_TRUE(model->derived().anotherProject);
    EXPECT_FALSE(log.contains(QStringLiteral("pad.show")));
    model->recordAction();
    EXPECT_TRUE(log.isEmpty());
}

TEST_F(CaptureScreenModelTest, AUnavailableSavedChoiceFallsBackToThisComputersCamera)
{
    settings.setString(captureSelectionDefaultsKey(kAccount, project), QStringLiteral("peer:gone"));
    // The returned task is kept so the appearance is not dropped before it runs.
    QCoro::Task<void> preparing = model->prepare();
    EXPECT_EQ(model->selected(), QStringLiteral("local"));
    EXPECT_TRUE(log.contains(QStringLiteral("camera.source local")));
    // Restoring saves no choice.
    EXPECT_EQ(settings.string(captureSelectionDefaultsKey(kAccount, project)), QStringLiteral("peer:gone"));
}

TEST_F(CaptureScreenModelTest, SonyLiveViewRefreshesEveryPauseUntilStopped)
{
    // The first refresh happens at once; each sleeper.release() ends one pause and allows one
    // more.
    model->startSonyPreviewLoop();
    EXPECT_EQ(log.count(QStringLiteral("camera.sonyPreview")), 1);
    sleeper.release();
    EXPECT_EQ(log.count(QStringLiteral("camera.sonyPreview")), 2);
    // Each pause lasts 300 ms.
    EXPECT_EQ(sleeper.history().last(), std::chrono::milliseconds(300));
    model->stopSonyPreviewLoop();
    // Releasing a pause after stopping must not produce another refresh.
    sleeper.release();
    EXPECT_EQ(log.count(QStringLiteral("camera.sonyPreview")), 2);
}

} // namespace
} // namespace kavro
