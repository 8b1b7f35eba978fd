// The setting changes and the saved camera settings of the service, on the
// real capture controller over the scripted camera backend.

#include "camera/tests/CameraServiceTestSupport.h"

namespace kavro::cameratest {
namespace {

using Setting = VrelV2CaptureControlCommand::Setting;
using Step = kavro::testing::FakeCameraBackend::Step;

// Tests how the camera service's setting operations save per-account camera preferences and
// restore them, using the real capture controller over a scripted fake backend. The fixture
// attaches a second camera with two formats and all three modes locked, so switching cameras and
// restoring settings have visible work to do. A test usually signs in, refreshes and waits for the
// controller to settle. It then changes a control either through the service, which remembers the
// change, or through service->local(), which saves nothing. Results are read from the fake's call
// counts and modes and compared with what settings stores under the account's key, including
// restores cut short by an account switch, a sign-out or a refused command.
const QString kSecondCamera = QStringLiteral("usb-Acme_Room_Cam_2222-video-index0");

class SettingsTest : public CameraServiceTest {
protected:
    void SetUp() override
    {
        CameraServiceTest::SetUp();
        kavro::testing::FakeCamera second;
        // Appended after the base camera in SetUp, so removeLast unplugs exactly this camera.
        second.device = CameraDevice{kSecondCamera, QStringLiteral("Room Cam")};
        second.formats = {{QSize(640, 480), 1, 30}, {QSize(320, 240), 1, 15}};
        second.initialFormat = CameraActiveFormat{QSize(640, 480), 30};
        second.initialMode = CameraControlMode::locked;
        fake->attached.append(second);
    }

    // The controller's preview preparation after a camera change, queued
    // from the event loop, has run and ended.
    void settled() const
    {
        // drainEventLoop runs the queued preview preparation. spinUntil then waits until
        // preparation, control work and the transition have all ended, and the assert fails the
        // test if they never do.
        drainEventLoop();
        MacCaptureController& local = service->local();
        ASSERT_TRUE(spinUntil([&] { return !local.previewPreparing() && !local.controlsBusy() && !local.isTransitioning(); }));
    }

    void signedInAndRefreshed()
    {
        signIn(kAccount);
        runTask(service->refresh());
        // Without controls there is no current camera for the later steps to act on.
        ASSERT_TRUE(service->captureControls());
        settled();
    }

    std::optional<KavroCameraPreferences> stored(const QString& accountID) const
    {
        try {
            // Both an absent key and a load that throws give nullopt. Tests that must tell these
            // apart read settings.data directly.
            if (!settings.data(KavroCameraPreferences::storageKey(accountID)))
                return std::nullopt;
            return KavroCameraPreferences::load(accountID, settings);
        } catch (...) {
            return std::nullopt;
        }
    }

    // A format of the current camera other than the active one.
    QString otherFormat() const
    {
        // Returns the first format that is not the selected one, or an empty string when the
        // camera has only one format. Callers assert on that empty string.
        for (const auto& format : service->local().formats()) {
            if (format.id() != service->local().selectedFormatID())
                return format.id();
        }
        return {};
    }

    VrelV2CaptureControlCommand focusContinuous(const QString& device) const
    {
        // A focus change used as a simple, valid control command.
        return {device, Setting::focusMode(QStringLiteral("continuous"))};
    }

    // Signed in with nothing saved, the second camera chosen and its three
    // modes locked by hand: its restore has three commands to send.
    void secondCameraUnrestored()
    {
        signIn(kAccount);
        // Every step goes through local(), so the service saves nothing. The later restore then
        // sets exposure, focus and white balance from defaults, one command each.
        runTask(service->local().refreshDevices());
        settled();
        runTask(service->local().applyControl({kCamera, Setting::selectDevice(kSecondCamera)}));
        settled();
        const QString locked = QStringLiteral("locked");
        for (const Setting& setting : {Setting::exposureMode(locked), Setting::focusMode(locked),
                                       Setting::whiteBalanceMode(locked)})
            runTask(service->local().applyControl({kSecondCamera, setting}));
        ASSERT_EQ(service->local().controls()->device.id, kSecondCamera);
        ASSERT_EQ(fake->mode(CameraControl::whiteBalance), CameraControlMode::locked);
    }
};

// First use: the idle refresh saves the current camera as selection and
// first lens; the stored record is what the service holds.
TEST_F(SettingsTest, FirstRestoreSavesTheCurrentCameraAndAReloadLoadsIt)
{
    signedInAndRefreshed();
    const std::optional<KavroCameraPreferences> record = stored(kAccount);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->selectedDeviceID, kCamera);
    // The first camera's saved format is its current one, "320x240-30".
    EXPECT_EQ(record->lenses.value(kCamera).formatID, QStringLiteral("320x240-30"));
    EXPECT_EQ(service->preferences(), record);
    EXPECT_FALSE(service->preferencesRestoring());
    EXPECT_FALSE(service->error());

    // The other account has nothing saved, so reloadState gives it fresh preferences. Signing back
    // in loads the stored record again.
    signIn(kOtherAccount);
    service->reloadState();
    EXPECT_EQ(service->preferences(), KavroCameraPreferences::fresh(kOtherAccount));
    signIn(kAccount);
    service->reloadState();
    EXPECT_EQ(service->preferences(), record);
}

// Choosing a camera: its restore runs between the two halves of the change
// and the controls read afterwards are remembered as the selection; the next
// idle refresh brings the chosen camera back.
TEST_F(SettingsTest, ADeviceChoiceIsRestoredAndRemembered)
{
    signedInAndRefreshed();
    // Set when a changed signal shows the restore running while controlsApplying is already false.
    // This shows the restore runs outside the window in which the controls are applied.
    bool sawRestoreWithoutControlsFlag = false;
    QObject::connect(service.get(), &Service::changed, [&] {
        if (service->preferencesRestoring() && !service->controlsApplying())
            sawRestoreWithoutControlsFlag = true;
    });
    const VrelV2CaptureControls chosen = runTask(service->applyControl({kCamera, Setting::selectDevice(kSecondCamera)}));
    settled();
    EXPECT_TRUE(sawRestoreWithoutControlsFlag);
    EXPECT_EQ(chosen.device.id, kSecondCamera);
    // The restore put the second camera's locked modes back to continuous.
    EXPECT_EQ(chosen.focusMode, QStringLiteral("continuous"));
    EXPECT_FALSE(service->controlsApplying());
    const std::optional<KavroCameraPreferences> record = stored(kAccount);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->selectedDeviceID, kSecondCamera);
    // The second camera's lens is saved with its format "640x480-30". The first camera's lens
    // entry is kept.
    EXPECT_EQ(record->lenses.value(kSecondCamera).formatID, QStringLiteral("640x480-30"));
    EXPECT_TRUE(record->lenses.contains(kCamera));

    // Back to the first camera by hand, then the saved selection returns
    // when the camera is idle again.
    service->rememberControls(chosen); // no-op when unchanged; keeps the record
    // Copied before the manual switch, so the last check proves that the restore rewrote nothing.
    KavroCameraPreferences back = *record;
    // Going through local() is not remembered, so the saved selection still names the second
    // camera.
    runTask(service->local().applyControl({kSecondCamera, Setting::selectDevice(kCamera)}));
    settled();
    ASSERT_EQ(service->local().controls()->device.id, kCamera);
    // With no preferred camera, the saved selection decides and switches back to the second
    // camera.
    runTask(service->restoreSavedSettings(std::nullopt));
    EXPECT_EQ(service->local().controls()->device.id, kSecondCamera);
    EXPECT_EQ(stored(kAccount), back);
}

// Without a camera switch the restore still brings the current camera's own
// settings back, and says nothing.
TEST_F(SettingsTest, ARestoreWithoutASwitchRestoresTheCurrentCamera)
{
    signedInAndRefreshed();
    // Through the service, so the saved selection becomes the second camera. The switch back
    // through local() is not saved.
    runTask(service->applyControl({kCamera, Setting::selectDevice(kSecondCamera)}));
    settled();
    runTask(service->local().applyControl({kSecondCamera, Setting::selectDevice(kCamera)}));
    settled();
    const std::optional<KavroCameraPreferences> saved = stored(kAccount);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->selectedDeviceID, kSecondCamera);
    ASSERT_TRUE(saved->lenses.contains(kCamera));

    // Both cases keep the first camera: in one it is preferred, in the other the saved camera is
    // gone. The loop does not reset between cases, so the unplug carries over.
    const struct {
        const char* name;
        std::optional<QString> preferred;
        bool unplugSaved;
    } cases[] = {
        {"the current camera preferred", kCamera, false},
        {"the saved camera unplugged", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.unplugSaved) {
            fake->attached.removeLast();
            runTask(service->local().refreshDevices());
            settled();
        }
        // Locked by hand through local(), so the restore has a mode to set back to continuous.
        runTask(service->local().applyControl({kCamera, Setting::focusMode(QStringLiteral("locked"))}));
        // Counted before the restore, so an unchanged count proves no camera was reopened.
        const int opens = fake->calls(Step::openCamera);
        runTask(service->restoreSavedSettings(c.preferred));
        EXPECT_EQ(fake->calls(Step::openCamera), opens);
        EXPECT_EQ(service->local().controls()->device.id, kCamera);
        EXPECT_EQ(fake->mode(CameraControl::focus), CameraControlMode::continuous);
        EXPECT_EQ(service->error(), std::nullopt);
        EXPECT_FALSE(service->preferencesRestoring());
        // A restore without a switch writes nothing to settings.
        EXPECT_EQ(stored(kAccount), saved);
    }
}

TEST_F(SettingsTest, AnAccountSwitchDuringARestoreStopsIt)
{
    secondCameraUnrestored();
    // setMode calls made before the restore, the base for the counts below.
    const int before = fake->calls(Step::setMode);
    // Another account signs in once the first command is under way.
    QObject::connect(&service->local(), &MacCaptureController::changed, [&] {
        // The handler fires only after the restore's first command, and only once, because after
        // the switch the session no longer names kAccount.
        if (fake->calls(Step::setMode) == before + 1 && account.session()
            && account.session()->accountID == kAccount)
            signIn(kOtherAccount);
    });
    runTask(service->restoreSavedSettings(std::nullopt));
    EXPECT_EQ(service->error(), Service::restoreFailurePrefix() + identityText());
    // No command follows the switch, so the restore checks the account before each next step.
    EXPECT_EQ(fake->calls(Step::setMode), before + 1);
    EXPECT_EQ(fake->mode(CameraControl::exposure), CameraControlMode::continuous);
    EXPECT_FALSE(service->preferencesRestoring());
    // Neither account gets a saved record.
    EXPECT_FALSE(settings.data(KavroCameraPreferences::storageKey(kAccount)));
    EXPECT_FALSE(settings.data(KavroCameraPreferences::storageKey(kOtherAccount)));
}

TEST_F(SettingsTest, ASecondCommandRefusedStopsTheRestoreWithTheControllersText)
{
    secondCameraUnrestored();
    const int before = fake->calls(Step::setMode);
    // The fake is scripted to refuse a setMode call. The counts below show it is the second one.
    fake->fail(Step::setMode, CameraBackendError::Kind::unsupportedMode, 1, 1);
    runTask(service->restoreSavedSettings(std::nullopt));
    // The first command stays, the refused one was the last sent.
    EXPECT_EQ(fake->calls(Step::setMode), before + 2);
    EXPECT_EQ(fake->mode(CameraControl::exposure), CameraControlMode::continuous);
    EXPECT_EQ(fake->mode(CameraControl::focus), CameraControlMode::locked);
    EXPECT_EQ(fake->mode(CameraControl::whiteBalance), CameraControlMode::locked);
    EXPECT_FALSE(service->preferencesRestoring());
    // The reported text is the restore prefix plus the controller's input sentence, not the
    // backend's error kind.
    EXPECT_EQ(service->error(),
              Service::restoreFailurePrefix() + MacCaptureController::CaptureError::inputSentence());
    EXPECT_FALSE(settings.data(KavroCameraPreferences::storageKey(kAccount)));
}

TEST_F(SettingsTest, AFormatChangeIsRememberedAndASavedFormatIsRestored)
{
    signedInAndRefreshed();
    runTask(service->applyControl({kCamera, Setting::selectDevice(kSecondCamera)}));
    settled();
    const QString first = service->local().selectedFormatID();
    const QString second = otherFormat();
    ASSERT_FALSE(second.isEmpty());
    // Through the service, so the new format is saved under the second camera's lens.
    runTask(service->selectFormat(second));
    EXPECT_FALSE(service->formatChanging());
    EXPECT_EQ(stored(kAccount)->lenses.value(kSecondCamera).formatID, second);

    // Through local(), so nothing is saved and the restore must reselect the saved format.
    runTask(service->local().selectFormat(first));
    settled();
    runTask(service->restoreSavedSettings(std::nullopt));
    EXPECT_EQ(service->local().selectedFormatID(), second);
    const int formatChanges = fake->calls(Step::setActiveFormat);
    // Already active: no format change, the restore still completes.
    runTask(service->restoreSavedSettings(kSecondCamera));
    EXPECT_EQ(fake->calls(Step::setActiveFormat), formatChanges);
    EXPECT_FALSE(service->error());
}

TEST_F(SettingsTest, SigningOutDuringAFormatChangeFailsAndWritesNothing)
{
    signedInAndRefreshed();
    runTask(service->applyControl({kCamera, Setting::selectDevice(kSecondCamera)}));
    settled();
    // The stored bytes before the change; a failed change must leave them unchanged.
    const std::optional<QByteArray> before = settings.data(KavroCameraPreferences::storageKey(kAccount));
    // Signed out once the change is under way.
    QObject::connect(service.get(), &Service::changed, [&] {
        // Signs out on the first changed signal while the format change is under way.
        if (service->formatChanging() && account.session())
            account.publishSession(std::nullopt);
    });
    EXPECT_EQ(taskFailure(service->selectFormat(otherFormat())), identityText());
    EXPECT_FALSE(service->formatChanging());
    EXPECT_EQ(settings.data(KavroCameraPreferences::storageKey(kAccount)), before);
}

// Saved settings that cannot be loaded are reported by every restore and
// left in place; the next remembered change saves over them.
TEST_F(SettingsTest, UnreadableSavedSettingsAreReportedAndReplacedByTheNextChange)
{
    signIn(kAccount);
    const QString key = KavroCameraPreferences::storageKey(kAccount);
    // A record for another account sits under this account's key, so loading it fails the identity
    // check.
    settings.setData(key, JsonWriter::encode(KavroCameraPreferences::fresh(kOtherAccount)));
    runTask(service->refresh());
    EXPECT_EQ(service->error(), Service::restoreFailurePrefix() + identityText());
    EXPECT_FALSE(service->preferences());
    EXPECT_FALSE(service->preferencesRestoring());
    // The unreadable bytes stay in place.
    EXPECT_EQ(settings.data(key), JsonWriter::encode(KavroCameraPreferences::fresh(kOtherAccount)));

    // A successful control through the service saves a new record over the bad one.
    runTask(service->applyControl(focusContinuous(kCamera)));
    EXPECT_EQ(stored(kAccount)->selectedDeviceID, kCamera);
}

TEST_F(SettingsTest, ARestoreThatDoesNotFitDoesNothing)
{
    signIn(kAccount);
    // Only the device list is refreshed, not the service, so no first save has happened yet. Each
    // refusal must leave settings empty and report no error.
    runTask(service->local().refreshDevices());
    ASSERT_TRUE(service->captureControls());
    const struct {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"busy", [&] { Access::setBusyFlags(*service, false, false, true, false); }},
        {"not ready", [&] { Access::setPhase(*service, Phase::recording); }},
        {"pending", [&] { Access::setPending(*service, pendingRecord(QUuid::createUuid(), std::nullopt, true)); }},
        {"sony", [&] { Access::setSource(*service, Source::sony); }},
        {"signed out", [&] { account.publishSession(std::nullopt); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        runTask(service->restoreSavedSettings(std::nullopt));
        EXPECT_FALSE(settings.data(KavroCameraPreferences::storageKey(kAccount)));
        EXPECT_FALSE(service->error());
        // Resets busy flags, phase, pending record, source and session before the next case.
        Access::setBusyFlags(*service, false, false, false, false);
        Access::setPhase(*service, Phase::ready);
        Access::setPending(*service, std::nullopt);
        Access::setSource(*service, Source::local);
        signIn(kAccount);
    }
}

// The refusals of each operation, in their order, change nothing.
TEST_F(SettingsTest, RefusalsInTheirOrder)
{
    signedInAndRefreshed();
    // The sentences come from the service, so the expected texts follow its wording.
    const QString control = Service::controlUnavailableSentence();
    const QString quality = Service::qualityWhileBusySentence();
    const QString orientation = Service::orientationRefusedSentence();
    // nullopt means the call succeeds. A format change blocks neither control commands nor
    // orientation, and the non-local source does not block orientation. The remaining operations
    // are refused with their own sentence.
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::optional<QString> controlText, qualityText, orientationText;
    } cases[] = {
        {"orientation changing", [&] { Access::setBusyFlags(*service, true, false, false, false); }, control, quality, orientation},
        {"controls applying", [&] { Access::setBusyFlags(*service, false, true, false, false); }, control, quality, orientation},
        {"format changing", [&] { Access::setBusyFlags(*service, false, false, false, true); }, std::nullopt, quality, orientation},
        {"sony", [&] { Access::setSource(*service, Source::sony); }, control, quality, std::nullopt},
        {"awaiting collection", [&] { Access::setPhase(*service, Phase::awaitingCollection); }, control, quality, orientation},
        {"signed out", [&] { account.publishSession(std::nullopt); }, control, quality, orientation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(taskFailure(service->applyControl(focusContinuous(kCamera))), c.controlText);
        EXPECT_EQ(taskFailure(service->selectFormat(QStringLiteral("320x240-30"))), c.qualityText);
        EXPECT_EQ(taskFailure(service->selectOrientation(KavroRecordingOrientation::landscape)), c.orientationText);
        // The vendor setting is refused with the same sentence in every case.
        EXPECT_EQ(taskFailure(service->applySonySetting(0xD21E, QByteArray("\x64\0\0\0", 4))),
                  Service::sonySettingUnavailableSentence());
        Access::setBusyFlags(*service, false, false, false, false);
        Access::setPhase(*service, Phase::ready);
        Access::setSource(*service, Source::local);
        signIn(kAccount);
        // The reset state must accept portrait again before the next case.
        runTask(service->selectOrientation(KavroRecordingOrientation::portrait));
    }

    // While recording: a control of the current camera reaches it, a camera
    // choice does not.
    Access::setPhase(*service, Phase::recording);
    EXPECT_EQ(runTask(service->applyControl(focusContinuous(kCamera))).focusMode, QStringLiteral("continuous"));
    // A device choice while recording is refused with the control sentence, and the current camera
    // stays the same.
    EXPECT_EQ(taskFailure(service->applyControl({kCamera, Setting::selectDevice(kSecondCamera)})), control);
    EXPECT_EQ(service->local().controls()->device.id, kCamera);
}

TEST_F(SettingsTest, OrientationIsStoredAndPublished)
{
    signedInAndRefreshed();
    runTask(service->selectOrientation(KavroRecordingOrientation::landscape));
    EXPECT_EQ(service->orientation(), KavroRecordingOrientation::landscape);
    // The orientation is saved as text under the account's orientation key.
    EXPECT_EQ(settings.string(Service::orientationKey(kAccount)), QStringLiteral("landscape"));

    // With the Sony camera nothing is sent to the local camera.
    Access::setSource(*service, Source::sony);
    runTask(service->selectOrientation(KavroRecordingOrientation::portrait));
    EXPECT_EQ(service->orientation(), KavroRecordingOrientation::portrait);
    EXPECT_EQ(settings.string(Service::orientationKey(kAccount)), QStringLiteral("portrait"));
    // The non-local source also leaves no orientation change running once the call returns.
    EXPECT_FALSE(service->orientationChanging());
}

} // namespace
} // namespace kavro::cameratest
