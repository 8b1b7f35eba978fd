// The capture controller with its real driver on the scripted camera
// backend: discovery, the selection rule, preview preparation, orientation,
// format and control changes, what blocks what, and the hops of the driver's
// and the tap's events to the main thread.
#include "capture/MacCaptureController.h"

#include "capture/CapturePreviewTarget.h"
#include "capture/tests/CaptureTestSupport.h"
#include "capture/ThreadHostedCameraBackend.h"
#include "platform/MediaBackend.h"
#include "platform/QtCameraBackend.h"
#include "testing/SyntheticLiveSource.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <functional>
#include <string_view>

namespace kavro {

namespace {

using Setting = VrelV2CaptureControlCommand::Setting;
using namespace testing;

// Drives a MacCaptureController over a scripted camera backend and checks its visible state after
// discovery, selection, preview preparation, orientation, format and control changes, pauses,
// account resets and event delivery. SetUp attaches two fake cameras and builds the controller,
// and rebuild swaps in a fresh fake, hooked backend and permissions so each loop case starts
// clean. The hooks on the backend (before, activeFilter, camerasFilter) inject failures or altered
// read-backs at named calls. permissions->requests counts access requests, which tells a test
// whether a preparation ran. Snapshot holds the state that a refused operation must leave
// untouched, and the last test runs the real Qt camera backend on a machine with no video device.
const QString kFirst = QStringLiteral("usb-Acme_First_Cam_1111-video-index0");
const QString kSecond = QStringLiteral("usb-Acme_Second_Cam_2222-video-index0");
// Not attached in SetUp; a test that needs a third choice appends it itself, so the default list
// stays at two cameras.
const QString kThird = QStringLiteral("usb-Acme_Third_Cam_3333-video-index0");

// What a refusal must leave as it was.
struct Snapshot {
    // Each flag is compared by the defaulted operator==, so any flag that a refusal flips makes
    // two snapshots differ.
    bool controlsBusy, previewPreparing, isRecording, isTransitioning, active;
    QString status;
    // An absent error or selection compares unequal to a present one, so both clearing and setting
    // either value are caught.
    std::optional<QString> error, selectedID;
    KavroRecordingOrientation orientation;
    QString selectedFormatID;
    // Records only whether controls exist, not their values, so a change inside the controls does
    // not show in the comparison.
    bool hasControls;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;

    // Aggregate initialisation fills the fields in declaration order, so the accessor calls below
    // must stay in the same order as the fields.
    static Snapshot of(const MacCaptureController& c)
    {
        return Snapshot{c.controlsBusy(), c.previewPreparing(), c.isRecording(), c.isTransitioning(),
                        c.active().has_value(), c.status(), c.error(), c.selectedID(), c.orientation(),
                        c.selectedFormatID(), c.controls().has_value()};
    }
};

class MacCaptureControllerTest : public testing::CaptureControllerTest {
protected:
    // Attaches the first camera, then the second. Discovery selects the first listed camera, which
    // is why tests expect kFirst to be open after settle.
    void SetUp() override
    {
        fake->attached = {fakeCamera(kFirst, QStringLiteral("First Cam")), fakeCamera(kSecond, QStringLiteral("Second Cam"))};
        makeController();
    }

    // A new controller on a new camera backend.
    void rebuild()
    {
        // The old controller is released before the shared objects are replaced, so the controller
        // that SetUp builds is the only one the new fake and permissions see.
        controller.reset();
        fake = std::make_shared<FakeCameraBackend>();
        backend = std::make_shared<HookedBackend>(fake);
        permissions = std::make_shared<GatedPermissions>();
        // SetUp attaches the two default cameras to the new fake and calls makeController, so a
        // loop case starts from the same state as a fresh test.
        SetUp();
    }

    // Lets preparations started by selections run to their end.
    void settle()
    {
        // Runs queued events first so that a preparation queued by a selection has begun before
        // previewPreparing is polled; without this the flag could still be false and the wait
        // would end at once.
        QCoreApplication::processEvents();
        // An ASSERT in a helper returns only from settle: the calling test keeps running after a
        // timeout, but the failure is recorded.
        ASSERT_TRUE(spinUntil([this] { return !controller->previewPreparing(); }));
    }

    // Every selectedID value observers were shown, in order.
    QList<std::optional<QString>> watchSelection()
    {
        // Held by a shared_ptr because the connected lambda outlives this call; m_seen keeps a
        // second reference so seenSelections can read the list.
        auto seen = std::make_shared<QList<std::optional<QString>>>();
        QObject::connect(controller.get(), &MacCaptureController::changed, controller.get(), [this, seen] {
            // Records only changes of selectedID, so changed emissions for status or flags add
            // nothing. A selection that is set and then undone shows as two entries, for example
            // {kSecond, kFirst}.
            if (seen->isEmpty() || seen->last() != controller->selectedID())
                seen->append(controller->selectedID());
        });
        m_seen = seen;
        // Returns an empty list; the values are read later through seenSelections. Each call adds
        // another connection, and only the newest list is read.
        return {};
    }
    // Dereferences m_seen, so watchSelection must have been called first.
    QList<std::optional<QString>> seenSelections() const { return *m_seen; }

    std::shared_ptr<QList<std::optional<QString>>> m_seen;
};

TEST_F(MacCaptureControllerTest, StartsIdleThenListsSelectsAndPreparesTheFirstCamera)
{
    EXPECT_EQ(controller->status(), QStringLiteral("Choose a built-in or external webcam."));
    EXPECT_TRUE(controller->devices().isEmpty());
    EXPECT_FALSE(controller->devicesListed());
    EXPECT_FALSE(controller->selectedID() || controller->controls() || controller->error());
    EXPECT_TRUE(controller->formats().isEmpty());
    EXPECT_TRUE(controller->selectedFormatID().isEmpty());
    EXPECT_EQ(controller->orientation(), KavroRecordingOrientation::portrait);
    EXPECT_FALSE(fake->openCameraId().has_value());

    // Discovery lists the cameras, selects the first and starts its preparation; settle waits for
    // that preparation to end before the state is checked.
    runTask(controller->refreshDevices());
    settle();
    EXPECT_TRUE(controller->devicesListed());
    EXPECT_EQ(controller->devices(), (QList<MacCaptureController::Device>{{kFirst, QStringLiteral("First Cam")},
                                                                           {kSecond, QStringLiteral("Second Cam")}}));
    EXPECT_EQ(controller->selectedID(), kFirst);
    EXPECT_EQ(controller->status(), QStringLiteral("Camera preview ready."));
    EXPECT_FALSE(controller->error().has_value());
    ASSERT_TRUE(controller->controls().has_value());
    EXPECT_EQ(controller->controls()->device.id, kFirst);
    // The selected format is the first one in the list, 320x240-30 here.
    EXPECT_EQ(controller->selectedFormatID(), QStringLiteral("320x240-30"));
    EXPECT_EQ(controller->formats().first().id(), QStringLiteral("320x240-30"));
    EXPECT_TRUE(controller->previewAvailable());
    EXPECT_EQ(fake->openCameraId(), kFirst);
    // One preparation asks for access twice, so a count of two means exactly one preparation ran.
    EXPECT_EQ(permissions->requests, 2);
}

TEST_F(MacCaptureControllerTest, DiscoveryKeepsAListedSelectionAndReplacesAVanishedOne)
{
    runTask(controller->refreshDevices());
    settle();
    controller->setSelectedID(kSecond);
    settle();
    EXPECT_EQ(fake->openCameraId(), kSecond);
    // Baseline for counting preparations: each later preparation adds two requests.
    const int before = permissions->requests;

    // Kept, and prepared again (automatic modes applied again).
    fake->setMode(CameraControl::focus, CameraControlMode::locked);
    runTask(controller->refreshDevices());
    settle();
    EXPECT_EQ(controller->selectedID(), kSecond);
    EXPECT_EQ(permissions->requests, before + 2);
    EXPECT_EQ(fake->mode(CameraControl::focus), CameraControlMode::continuous);

    // Re-plugged (listed again under its stable identifier): still selected, prepared again.
    const FakeCamera second = fake->attached.takeLast();
    fake->attached.append(second);
    runTask(controller->refreshDevices());
    settle();
    EXPECT_EQ(controller->selectedID(), kSecond);
    EXPECT_EQ(permissions->requests, before + 4);
    EXPECT_EQ(controller->status(), QStringLiteral("Camera preview ready."));

    // Vanished: the first listed camera is selected and prepared.
    fake->attached.removeLast();
    runTask(controller->refreshDevices());
    settle();
    EXPECT_EQ(controller->selectedID(), kFirst);
    EXPECT_EQ(fake->openCameraId(), kFirst);
    EXPECT_EQ(controller->controls()->device.id, kFirst);

    // Nothing listed: nothing selected, nothing prepared, the status kept.
    fake->attached.clear();
    // With no cameras the request count must not move, because no preparation starts for an empty
    // list.
    const int requests = permissions->requests;
    runTask(controller->refreshDevices());
    settle();
    EXPECT_TRUE(controller->devices().isEmpty());
    EXPECT_FALSE(controller->selectedID().has_value());
    EXPECT_EQ(permissions->requests, requests);
    // The ready status from the last preparation is not reset when the list empties.
    EXPECT_EQ(controller->status(), QStringLiteral("Camera preview ready."));
}

TEST_F(MacCaptureControllerTest, TheSameSelectionDoesNothingAndARecordingCameraSnapsBack)
{
    runTask(controller->refreshDevices());
    settle();
    watchSelection();
    int changes = 0;
    QObject::connect(controller.get(), &MacCaptureController::changed, [&changes] { ++changes; });
    const int requests = permissions->requests;

    // Setting the current selection again emits no changed signal at all.
    controller->setSelectedID(kFirst);
    EXPECT_EQ(changes, 0);

    // Puts the controller into the recording state through the test access helper, so the
    // selection below meets the recording rule.
    Access::setRecording(*controller, true);
    // While recording, the new ID is shown to observers and then reverted, which gives the two
    // recorded selections.
    controller->setSelectedID(kSecond);
    EXPECT_EQ(seenSelections(), (QList<std::optional<QString>>{kSecond, kFirst}));
    EXPECT_EQ(controller->selectedID(), kFirst);
    settle();
    // The count is unchanged because the reverted choice started no preparation, and the open
    // camera stays kFirst.
    EXPECT_EQ(permissions->requests, requests);
    EXPECT_EQ(fake->openCameraId(), kFirst);
}

TEST_F(MacCaptureControllerTest, AChoiceMadeWhileAPreparationWaitsIsPreparedOnceTheFirstEndsQuietly)
{
    fake->attached.append(fakeCamera(kThird, QStringLiteral("Third Cam")));
    // Access requests now wait, so the preparation that discovery starts holds with
    // previewPreparing true.
    permissions->open = false;
    auto refresh = controller->refreshDevices();
    ASSERT_TRUE(spinUntil([this] { return controller->previewPreparing(); }));
    // Two choices in a row while the first preparation waits; only the last one, kThird, should be
    // prepared afterwards.
    controller->setSelectedID(kSecond);
    controller->setSelectedID(kThird);
    QCoreApplication::processEvents();
    // Still one request: the waiting preparation is the only one running, and the choices did not
    // start preparations of their own.
    EXPECT_EQ(permissions->requests, 1) << "a second preparation started";

    permissions->open = true;
    // Completes the refresh started above; settle then waits for the queued preparation of kThird.
    runTask(std::move(refresh));
    settle();
    EXPECT_EQ(controller->selectedID(), kThird);
    // The first preparation ended without a word, then the choice was
    // prepared: access asked twice for each.
    EXPECT_EQ(permissions->requests, 4);
    EXPECT_EQ(fake->openCameraId(), kThird);
    ASSERT_TRUE(controller->controls().has_value());
    EXPECT_EQ(controller->controls()->device.id, kThird);
    EXPECT_EQ(controller->status(), MacCaptureController::readyStatus());
    EXPECT_FALSE(controller->error().has_value());
}

TEST_F(MacCaptureControllerTest, PreparationFailuresArePublishedAndLeaveTheStatus)
{
    // Refused access: the sentence, asked again at the next preparation.
    permissions->microphone = false;
    runTask(controller->refreshDevices());
    settle();
    EXPECT_EQ(controller->error(), QStringLiteral("Allow camera and microphone access to preview and record."));
    EXPECT_EQ(controller->status(), QStringLiteral("Choose a built-in or external webcam."));
    EXPECT_FALSE(fake->openCameraId().has_value()) << "the session was touched";
    permissions->microphone = true;
    permissions->camera = false;
    // The retry asks for access again, bringing the count to three, and a refused camera publishes
    // the same sentence.
    runTask(controller->preparePreview());
    EXPECT_EQ(permissions->requests, 3);
    EXPECT_EQ(controller->error(), QStringLiteral("Allow camera and microphone access to preview and record."));

    // A camera unplugged between listing and preparation.
    permissions->camera = true;
    permissions->open = false;
    // Access is held so the preparation is suspended while kFirst is removed; when it resumes, the
    // chosen camera is no longer listed.
    auto preparation = controller->preparePreview();
    fake->attached.removeFirst();
    permissions->open = true;
    runTask(std::move(preparation));
    EXPECT_EQ(controller->error(), QStringLiteral("Choose an authorized available camera."));
    EXPECT_EQ(controller->status(), QStringLiteral("Choose a built-in or external webcam."));
    // The preparation flag is cleared on failure. Otherwise later preparations would be skipped,
    // as the blocking matrix shows for previewPreparing.
    EXPECT_FALSE(controller->previewPreparing());
}

TEST_F(MacCaptureControllerTest, ACapabilityRefreshThatFailsKeepsThePreviousCapabilitiesAndThePreparationEnds)
{
    runTask(controller->refreshDevices());
    settle();
    const auto formats = controller->formats();
    QStringList errors;
    // Collects each distinct published error, so a repeat of the same message is counted once.
    QObject::connect(controller.get(), &MacCaptureController::changed, [&] {
        if (controller->error() && (errors.isEmpty() || errors.last() != *controller->error()))
            errors.append(*controller->error());
    });
    // From here on every formats call throws, so each capability refresh fails.
    backend->before = [](const char* call) {
        if (QLatin1String(call) == QLatin1String("formats"))
            throw CameraBackendError(CameraBackendError::Kind::cameraUnavailable);
    };
    // readControls passes the backend error to its caller unchanged.
    EXPECT_THROW(runTask(controller->readControls()), CameraBackendError);

    // The preparation publishes the open failure once, keeps the old formats, and ends with the
    // ready status and the error cleared.
    runTask(controller->preparePreview());
    EXPECT_EQ(errors, QStringList{QStringLiteral("The camera could not be opened.")});
    EXPECT_EQ(controller->formats(), formats);
    EXPECT_EQ(controller->status(), QStringLiteral("Camera preview ready."));
    EXPECT_FALSE(controller->error().has_value());
}

TEST_F(MacCaptureControllerTest, OrientationAndFormatChangesGoThroughTheDriverAndCheckWhatIsReadBack)
{
    runTask(controller->refreshDevices());
    settle();

    // Landscape is accepted and passed to the driver's preview, and the busy flag is cleared once
    // the change ends.
    runTask(controller->selectOrientation(KavroRecordingOrientation::landscape));
    EXPECT_EQ(controller->orientation(), KavroRecordingOrientation::landscape);
    EXPECT_EQ(controller->driver().preview().orientation(), KavroRecordingOrientation::landscape);
    EXPECT_FALSE(controller->controlsBusy());

    // A camera that cannot turn: the driver's sentence, the orientation kept.
    fake->attached[0].rotations = {0};
    try {
        runTask(controller->selectOrientation(KavroRecordingOrientation::portrait));
        ADD_FAILURE() << "portrait was accepted";
    } catch (const MacCaptureController::CaptureError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("This camera cannot record in the selected orientation."));
    }
    EXPECT_EQ(controller->orientation(), KavroRecordingOrientation::landscape);
    EXPECT_FALSE(controller->controlsBusy());

    runTask(controller->selectFormat(QStringLiteral("640x480-25")));
    EXPECT_EQ(controller->selectedFormatID(), QStringLiteral("640x480-25"));
    EXPECT_FALSE(controller->controlsBusy());

    // An ID that the formats do not list fails as input, and the busy flag is still released.
    EXPECT_EQ(captureFailureKind(controller->selectFormat(QStringLiteral("640x480-60"))), Kind::input);
    EXPECT_FALSE(controller->controlsBusy());

    // The refresh after the change reads another format: transition, with what it read published.
    backend->activeFilter = [calls = 0](CameraActiveFormat active) mutable {
        // The driver's own check reads the format asked for; the refresh after it another one.
        return ++calls > 2 ? CameraActiveFormat{active.resolution, 24} : active;
    };
    EXPECT_EQ(captureFailureKind(controller->selectFormat(QStringLiteral("320x240-30"))), Kind::transition);
    EXPECT_FALSE(controller->controlsBusy());
    EXPECT_EQ(controller->selectedFormatID(), QStringLiteral("320x240-24"));

    // The refresh after the change fails: transition too, the previous values kept.
    backend->activeFilter = {};
    // Lets two formats calls through and throws from the third onwards, so only the calls after
    // the change fail.
    backend->before = [calls = 0](const char* call) mutable {
        if (QLatin1String(call) == QLatin1String("formats") && ++calls > 2)
            throw CameraBackendError(CameraBackendError::Kind::cameraUnavailable);
    };
    EXPECT_EQ(captureFailureKind(controller->selectFormat(QStringLiteral("640x480-30"))), Kind::transition);
    EXPECT_FALSE(controller->controlsBusy());
    // The format published before stays, and the refresh's failure is published as the open error.
    EXPECT_EQ(controller->selectedFormatID(), QStringLiteral("320x240-24"));
    EXPECT_EQ(controller->error(), QStringLiteral("The camera could not be opened."));
}

TEST_F(MacCaptureControllerTest, ControlChangesAreCheckedBeforeAndAfterTheDriver)
{
    runTask(controller->refreshDevices());
    settle();
    // Builds a capture control command from a device ID and a setting.
    const auto command = [](QString device, Setting setting) { return VrelV2CaptureControlCommand{std::move(device), std::move(setting)}; };

    // A valid focus change returns the controls read back after it, and the same values are
    // published.
    const auto locked = runTask(controller->applyControl(command(kFirst, Setting::focusMode(QStringLiteral("locked")))));
    EXPECT_EQ(locked.focusMode, QStringLiteral("locked"));
    EXPECT_EQ(controller->controls()->focusMode, QStringLiteral("locked"));

    // A command naming kSecond while kFirst is selected, and a zoom to 2.0, both fail as
    // transition and must leave every snapshot field as it was.
    const Snapshot before = Snapshot::of(*controller);
    EXPECT_EQ(captureFailureKind(controller->applyControl(command(kSecond, Setting::focusMode(QStringLiteral("continuous"))))),
              Kind::transition);
    EXPECT_EQ(captureFailureKind(controller->applyControl(command(kFirst, Setting::zoom(2.0)))), Kind::transition);
    EXPECT_EQ(Snapshot::of(*controller), before);

    // Another camera through a command: prepared, selected, its controls returned.
    const auto switched = runTask(controller->applyControl(command(kFirst, Setting::selectDevice(kSecond))));
    EXPECT_EQ(switched.device.id, kSecond);
    EXPECT_EQ(controller->controls(), switched) << "the published controls were given away";
    EXPECT_EQ(controller->selectedID(), kSecond);
    EXPECT_EQ(fake->openCameraId(), kSecond);
    // Waits out any preparation that is still running before the busy flag is checked.
    settle();
    EXPECT_FALSE(controller->controlsBusy());

    // Controls read back after the change that are not valid: input, the read-back published.
    ASSERT_TRUE(controller->controls().has_value());
    ASSERT_TRUE(controller->controls()->isValid());
    ASSERT_TRUE(controller->controls()->accepts(command(kSecond, Setting::whiteBalanceMode(QStringLiteral("locked")))));
    // Number of mode sets so far. The filter blanks camera names only after the next set, so the
    // listing before the change stays untouched.
    const int sets = fake->calls(FakeCameraBackend::Step::setMode);
    // After the mode change the listing returns devices without names, which makes the controls
    // read back invalid.
    backend->camerasFilter = [this, sets](QList<CameraDevice> listed) {
        if (fake->calls(FakeCameraBackend::Step::setMode) > sets)
            for (CameraDevice& device : listed)
                device.name.clear();
        return listed;
    };
    EXPECT_EQ(captureFailureKind(controller->applyControl(command(kSecond, Setting::whiteBalanceMode(QStringLiteral("locked"))))),
              Kind::input);
    // The failure still clears the busy flag and publishes the invalid read-back with the new
    // white balance mode.
    EXPECT_FALSE(controller->controlsBusy());
    ASSERT_TRUE(controller->controls().has_value());
    EXPECT_EQ(controller->controls()->whiteBalanceMode, QStringLiteral("locked"));
    EXPECT_FALSE(controller->controls()->isValid());
}

TEST_F(MacCaptureControllerTest, BlockingMatrix)
{
    // Each state is forced on a freshly built controller with kFirst prepared; noControls drops
    // the controls and leaves the rest.
    enum class State { activeNotRecording, recording, transitioning, controlsBusy, previewPreparing, noControls };
    enum class Op { orientation, format, focusCommand, selectDeviceCommand, prepare, selection, pause };
    // refused: the call fails as transition; skipped: it returns without effect; undone: a
    // selection is shown, then reverted; allowed: it takes effect.
    enum class Outcome { refused, skipped, undone, allowed };
    constexpr Outcome R = Outcome::refused, S = Outcome::skipped, U = Outcome::undone, A = Outcome::allowed;
    struct Row {
        const char* name;
        State state;
        // One outcome per Op in enum order, indexed by the loop counter cast to Op.
        Outcome outcomes[7];
    };
    // As an example, the recording row allows only the focus command, skips preparation and pause,
    // and undoes a selection.
    const Row rows[] = {
        {"capture active, not recording", State::activeNotRecording, {R, R, R, R, A, U, S}},
        {"recording", State::recording, {R, R, A, R, S, U, S}},
        {"transitioning", State::transitioning, {R, R, R, R, S, U, S}},
        {"controls busy", State::controlsBusy, {R, R, R, R, S, A, A}},
        {"preview preparing", State::previewPreparing, {R, R, R, R, S, A, A}},
        {"no controls", State::noControls, {A, A, R, R, A, A, A}},
    };
    // Same order as Op, used for the scoped trace.
    const char* opNames[] = {"selectOrientation", "selectFormat", "focus command", "selectDevice command",
                             "preparePreview", "selection change", "pausePreview"};

    for (const Row& row : rows) {
        for (int op = 0; op < 7; ++op) {
            SCOPED_TRACE(std::string(row.name) + " × " + opNames[op]);
            // Each cell gets a new controller, so a state forced in one cell does not leak into
            // the next.
            rebuild();
            runTask(controller->refreshDevices());
            settle();
            // Sets the row's state directly on the controller through the test access helpers.
            switch (row.state) {
            case State::activeNotRecording: Access::setActive(*controller, true); break;
            case State::recording: Access::setRecording(*controller, true); break;
            case State::transitioning: Access::setTransitioning(*controller, true); break;
            case State::controlsBusy: Access::setControlsBusy(*controller, true); break;
            case State::previewPreparing: Access::setPreviewPreparing(*controller, true); break;
            case State::noControls: Access::clearControls(*controller); break;
            }
            // Taken after the state is forced, so the comparison sees only what the operation
            // changes.
            const Snapshot before = Snapshot::of(*controller);
            const int requests = permissions->requests;
            const Outcome expected = row.outcomes[op];
            // Watching starts here, so the recorded selections come from the operation alone.
            watchSelection();

            switch (static_cast<Op>(op)) {
            case Op::orientation:
                if (expected == R) {
                    EXPECT_EQ(captureFailureKind(controller->selectOrientation(KavroRecordingOrientation::landscape)), Kind::transition);
                } else {
                    runTask(controller->selectOrientation(KavroRecordingOrientation::landscape));
                    EXPECT_EQ(controller->orientation(), KavroRecordingOrientation::landscape);
                }
                break;
            case Op::format:
                if (expected == R) {
                    EXPECT_EQ(captureFailureKind(controller->selectFormat(QStringLiteral("640x480-30"))), Kind::transition);
                } else {
                    runTask(controller->selectFormat(QStringLiteral("640x480-30")));
                    // The fake's active format confirms that the change reached the camera.
                    EXPECT_EQ(fake->activeFormat(), (CameraActiveFormat{QSize(640, 480), 30}));
                }
                break;
            case Op::focusCommand: {
                const VrelV2CaptureControlCommand lock{kFirst, Setting::focusMode(QStringLiteral("locked"))};
                if (expected == R) {
                    EXPECT_EQ(captureFailureKind(controller->applyControl(lock)), Kind::transition);
                    // A refused command leaves focus at the continuous mode that the preparation
                    // set.
                    EXPECT_EQ(fake->mode(CameraControl::focus), CameraControlMode::continuous);
                } else {
                    runTask(controller->applyControl(lock));
                    EXPECT_EQ(fake->mode(CameraControl::focus), CameraControlMode::locked) << "the command missed the driver";
                }
                break;
            }
            case Op::selectDeviceCommand:
                // Every row refuses selectDevice, so any other outcome in this column is an error
                // in the table.
                ASSERT_EQ(expected, R);
                EXPECT_EQ(captureFailureKind(controller->applyControl({kFirst, Setting::selectDevice(kSecond)})), Kind::transition);
                EXPECT_EQ(fake->openCameraId(), kFirst);
                break;
            case Op::prepare:
                runTask(controller->preparePreview());
                // A skipped preparation asks for nothing; any other asks twice.
                EXPECT_EQ(permissions->requests, requests + (expected == S ? 0 : 2));
                break;
            case Op::selection:
                controller->setSelectedID(kSecond);
                if (expected == U) {
                    EXPECT_EQ(seenSelections(), (QList<std::optional<QString>>{kSecond, kFirst}));
                    EXPECT_EQ(controller->selectedID(), kFirst);
                } else {
                    EXPECT_EQ(controller->selectedID(), kSecond);
                }
                // A change under busy flags prepares nothing; a free one prepares the camera.
                if (row.state != State::noControls) {
                    EXPECT_EQ(permissions->requests, requests);
                } else {
                    // Without controls nothing else is busy, so the change prepares kSecond.
                    settle();
                    EXPECT_EQ(fake->openCameraId(), kSecond);
                }
                break;
            case Op::pause:
                runTask(controller->pausePreview());
                // A skipped pause leaves the fake camera running; an allowed one stops it.
                EXPECT_EQ(fake->isCameraRunning(), expected == S);
                break;
            }
            // Undone and allowed outcomes change state by design, so only refusals and skips are
            // compared with the snapshot.
            if (expected == R || expected == S) {
                EXPECT_EQ(Snapshot::of(*controller), before) << "a refusal changed state";
            }
        }
    }
}

// The camera service pauses the local preview when another camera becomes
// the source. A preparation requested before that pause (the one a choice
// queues, one waiting for access, the one of a refresh still listing the
// cameras) must not start the session again behind it; a later refresh or
// preparation does.
TEST_F(MacCaptureControllerTest, APauseWinsOverPreparationsRequestedBeforeIt)
{
    // Counts the frames presented to it; the atomic counter is reset and read from the test body.
    struct CountingTarget final : CapturePreviewTarget {
        std::atomic<int> frames{0};
        void presentFrame(const QVideoFrame&, KavroRecordingOrientation) override { ++frames; }
    };
    // The three kinds of preparation that a pause must win over; resumeByRefresh picks how the
    // session is started again afterwards.
    enum class Pending { queuedChoice, awaitingAccess, listingCameras };
    const struct {
        const char* name;
        Pending pending;
        bool resumeByRefresh;
    } cases[] = {
        {"a choice's queued preparation", Pending::queuedChoice, true},
        {"a preparation waiting for access", Pending::awaitingAccess, false},
        {"a refresh listing the cameras", Pending::listingCameras, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rebuild();
        auto holdListing = std::make_shared<std::atomic<bool>>(false);
        // While holdListing is set, the cameras call sleeps in 1 ms steps, keeping a refresh
        // inside its listing step.
        backend->before = [holdListing](const char* call) {
            while (std::string_view(call) == "cameras" && holdListing->load())
                QThread::msleep(1);
        };
        runTask(controller->refreshDevices());
        settle();
        // The camera must be running before the pause, or the check after it would prove nothing.
        ASSERT_TRUE(fake->isCameraRunning());
        const auto target = std::make_shared<CountingTarget>();
        // A counting target makes local frames visible: after the pause none may reach it.
        controller->driver().attachPreviewTarget(target, KavroRecordingOrientation::portrait);

        switch (c.pending) {
        case Pending::queuedChoice:
            // The choice queues a preparation of kSecond, and the pause runs before that
            // preparation.
            controller->setSelectedID(kSecond);
            runTask(controller->pausePreview());
            break;
        case Pending::awaitingAccess: {
            permissions->open = false;
            auto refresh = controller->refreshDevices();
            // The refresh's preparation is now waiting on access when the pause is issued.
            ASSERT_TRUE(spinUntil([this] { return controller->previewPreparing(); }));
            runTask(controller->pausePreview());
            permissions->open = true;
            runTask(std::move(refresh));
            break;
        }
        case Pending::listingCameras: {
            holdListing->store(true);
            auto refresh = controller->refreshDevices();
            auto pause = controller->pausePreview(); // queued behind the listing
            // Releases the listing, so the refresh carries on after the pause has been queued.
            holdListing->store(false);
            runTask(std::move(refresh));
            runTask(std::move(pause));
            break;
        }
        }
        settle();
        EXPECT_FALSE(fake->isCameraRunning()) << "a preparation started the paused session again";
        const testing::SyntheticLiveSource camera;
        // Reset so that only frames delivered after the pause are counted.
        target->frames = 0;
        fake->deliver(camera, 0, 0.5);
        EXPECT_EQ(target->frames.load(), 0) << "local pictures after the pause";
        EXPECT_FALSE(controller->error().has_value());
        EXPECT_FALSE(controller->previewPreparing());

        // A later refresh or preparation must start the session again; the access case resumes
        // through preparePreview.
        if (c.resumeByRefresh)
            runTask(controller->refreshDevices());
        else
            runTask(controller->preparePreview());
        settle();
        EXPECT_TRUE(fake->isCameraRunning());
        EXPECT_EQ(fake->openCameraId(), controller->selectedID());
        fake->deliver(camera, 1, 1.5);
        EXPECT_GT(target->frames.load(), 0);
    }
}

TEST_F(MacCaptureControllerTest, ResettingForAnAccountTurnsTheTapOffAndNamesARetainedCapture)
{
    runTask(controller->refreshDevices());
    settle();
    int jpegs = 0;
    // Counts the JPEG previews handed to the remote callback.
    controller->setOnRemotePreview([&jpegs](const QByteArray&) { ++jpegs; });
    const testing::SyntheticLiveSource camera;
    int frame = 0;
    // Delivers one frame, waits for the preview pipeline to go idle, then runs queued events so
    // the callback can fire.
    const auto deliverOne = [&] {
        fake->deliver(camera, frame / 30.0, (frame + 1) / 30.0);
        ++frame;
        controller->driver().preview().waitUntilIdle();
        QCoreApplication::processEvents();
    };

    // Turns the tap on with JPEG, so one delivered frame yields one callback.
    controller->driver().preview().setEnabled(true, QStringLiteral("jpeg"));
    deliverOne();
    EXPECT_EQ(jpegs, 1);
    // With nothing active, the reset turns the tap off and keeps the ready status, so the next
    // frame sends nothing.
    controller->resetForAccount();
    EXPECT_EQ(controller->status(), QStringLiteral("Camera preview ready."));
    deliverOne();
    EXPECT_EQ(jpegs, 1);

    // With a capture marked active, the reset keeps that capture and publishes the
    // retained-capture sentence, and the tap is still turned off.
    Access::setActive(*controller, true);
    controller->driver().preview().setEnabled(true, QStringLiteral("jpeg"));
    controller->resetForAccount();
    EXPECT_EQ(controller->status(),
              QStringLiteral("Previous account capture remains retained; stop and finalize it before recording again."));
    EXPECT_TRUE(controller->active().has_value());
    deliverOne();
    EXPECT_EQ(jpegs, 1);
}

TEST_F(MacCaptureControllerTest, TapAndMovieEventsReachTheMainThreadAndAnUnhookedH264FrameIsReleased)
{
    runTask(controller->refreshDevices());
    settle();
    QThread* const main = QThread::currentThread();
    const testing::SyntheticLiveSource camera;
    int frame = 0;
    // Waits and processes events twice, so work queued by the first round is drained too before
    // the next frame.
    const auto deliverOne = [&] {
        fake->deliver(camera, frame / 10.0, frame / 10.0 + 0.02);   // one picture every 0.1 s
        ++frame;
        controller->driver().preview().waitUntilIdle();
        QCoreApplication::processEvents();
        controller->driver().preview().waitUntilIdle();
        QCoreApplication::processEvents();
    };

    // No H.264 hook: each frame is completed as not delivered and the encoder goes on.
    controller->driver().preview().setEnabled(true, QStringLiteral("h264"));
    // Four frames are delivered with no hook; their sequence numbers are the ones the later check
    // must be past.
    for (int i = 0; i < 4; ++i)
        deliverOne();
    QList<VrelV2H264PreviewFrame> frames;
    bool offMain = false;
    QList<KavroCameraPreviewInfo> infos;
    // The hook completes each frame as delivered straight away, releasing it for the encoder.
    controller->setOnRemoteH264Preview([&](const VrelV2H264PreviewFrame& received) {
        // Set if any callback runs on a thread other than the one running the test.
        offMain |= QThread::currentThread() != main;
        frames.append(received);
        controller->driver().preview().completeTransport(received.streamID, received.sequence, true);
    });
    controller->setOnPreviewInfo([&](const KavroCameraPreviewInfo& info) {
        offMain |= QThread::currentThread() != main;
        infos.append(info);
    });
    deliverOne();
    deliverOne();
    // Two frames after the hook is set; a first sequence of at least 3 shows that the earlier
    // frames moved the encoder on, and that frame must be a keyframe.
    ASSERT_TRUE(spinUntil([&] { return frames.size() == 2; }));
    EXPECT_GE(frames[0].sequence, 3u) << "an unreceived frame held the encoder up";
    EXPECT_TRUE(frames[0].keyframe);
    EXPECT_FALSE(offMain);

    // The movie's events come as signals on the main thread.
    QStringList movie;
    QObject::connect(controller.get(), &MacCaptureController::movieStarted, [&](const QString&) {
        offMain |= QThread::currentThread() != main;
        movie.append(QStringLiteral("started"));
    });
    QObject::connect(controller.get(), &MacCaptureController::movieFinished,
                     [&](const QString&, const std::optional<QString>& error) {
                         offMain |= QThread::currentThread() != main;
                         movie.append(error ? *error : QStringLiteral("finished"));
                     });
    QTemporaryDir folder;
    // Records into a temporary folder; the start is confirmed through isRecording before a frame
    // is sent.
    controller->driver().startRecording(folder.filePath(QStringLiteral("take.mov")));
    ASSERT_TRUE(runTask(controller->driver().isRecording()));
    fake->deliver(camera, 10, 11);
    // Stopping produces the finished event; spinUntil waits for both signals.
    controller->driver().stopRecording();
    ASSERT_TRUE(spinUntil([&] { return movie.size() == 2; }));
    EXPECT_EQ(movie, (QStringList{QStringLiteral("started"), QStringLiteral("finished")}));
    EXPECT_FALSE(offMain);

    // Events still on their way when the controller goes are dropped.
    controller->driver().preview().setEnabled(true, QStringLiteral("jpeg"));
    fake->deliver(camera, 20, 20.05);
    controller->driver().preview().waitUntilIdle();
    controller.reset();
    QCoreApplication::processEvents();
}

TEST(MacCaptureControllerQtBackend, FindsNoCameraHereAndPreparesNothing)
{
    pinMediaBackend();
    // Checks the premise: with any video4linux entry present, the expectations below would not
    // hold.
    ASSERT_TRUE(QDir(QStringLiteral("/sys/class/video4linux")).isEmpty(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        << "this machine has a video device; the test expects none";
    auto permissions = std::make_shared<GatedPermissions>();
    // The Qt camera backend is created through the factory that the hosting wrapper receives.
    auto backend = std::make_shared<ThreadHostedCameraBackend>([] { return std::make_unique<QtCameraBackend>(); });
    InMemorySecretStore secrets;
    InMemorySettingsStore settings;
    ManualClock clock;
    // In-memory stores and a manual clock give the controller the account its constructor
    // requires.
    VrelV2Account account(secrets, settings, clock);
    MacCaptureController controller(backend, permissions, account);
    runTask(controller.refreshDevices());
    EXPECT_TRUE(controller.devices().isEmpty());
    EXPECT_FALSE(controller.selectedID().has_value());
    // No camera was found, so nothing was prepared and access was never asked for.
    EXPECT_EQ(permissions->requests, 0);
    EXPECT_EQ(controller.status(), QStringLiteral("Choose a built-in or external webcam."));
}

} // namespace
} // namespace kavro
