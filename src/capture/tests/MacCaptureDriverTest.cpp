// The capture driver on the scripted camera backend: configuration and its
// failures, orientation, formats, controls, previews, and recording through
// the real movie writer, checked with ffprobe and the movie probe.
#include "capture/MacCaptureDriver.h"

#include "base/Clock.h"
#include "media/MediaProbe.h"
#include "testing/AsyncTest.h"
#include "testing/FakeCameraBackend.h"
#include "testing/MovieInspection.h"
#include "testing/SyntheticLiveSource.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

namespace kavro {
namespace {

using testing::FakeCamera;
using testing::FakeCameraBackend;
using testing::runTask;
using testing::spinUntil;
using Kind = MacCaptureController::CaptureError::Kind;
using Setting = VrelV2CaptureControlCommand::Setting;

// Identifiers the scripted backend lists; tests hand them to configure and compare them with the
// camera the backend reports as open.
const QString kFront = QStringLiteral("usb-Acme_Front_Cam_1234-video-index0");
const QString kSide = QStringLiteral("usb-Acme_Side_Cam_5678-video-index0");
const QString kStill = QStringLiteral("pci-0000:00:14.0-usb-0:3:1.0-video-index0");

// Builds a scripted camera with one format entry of `size` that starts at 30 pictures a second.
// The default rotations {0, 90} let it record portrait, while {0} gives a camera that refuses
// portrait, as the orientation test uses.
FakeCamera fakeCamera(const QString& id, const QString& name, QSize size, QList<int> rotations = {0, 90})
{
    FakeCamera camera;
    camera.device = CameraDevice{id, name};
    camera.formats = {{size, 1, 30}};
    camera.initialFormat = CameraActiveFormat{size, 30};
    camera.rotations = std::move(rotations);
    return camera;
}

// What the driver reported, from whichever thread it reported it.
struct Events {
    // Guards every field below, since the driver's callbacks may run on its own threads while the
    // test reads the fields.
    std::mutex mutex;
    // Callback names in arrival order. Tests check that started comes before finished and count
    // refusals, and they clear it between takes because finished() only looks for a presence.
    QStringList order;
    QString startedPath;
    QString finishedPath;
    // Left empty by a finished callback that carried no failure; the last value stays until the
    // next finished callback overwrites it.
    std::optional<QString> error;
    // Set from the refused callback, which reports a second start under its own path and leaves
    // finishedPath alone.
    QString refusedPath;
    QString refusal;

    // Each callback captures this Events by pointer, so it must stay alive as long as the driver
    // can report.
    void install(MacCaptureDriver& driver)
    {
        driver.setOnStarted([this](const QString& path) {
            std::lock_guard lock(mutex);
            order.append(QStringLiteral("started"));
            startedPath = path;
        });
        driver.setOnFinished([this](const QString& path, const std::optional<QString>& failure) {
            std::lock_guard lock(mutex);
            order.append(QStringLiteral("finished"));
            finishedPath = path;
            error = failure;
        });
        driver.setOnRefused([this](const QString& path, const QString& failure) {
            std::lock_guard lock(mutex);
            order.append(QStringLiteral("refused"));
            refusedPath = path;
            refusal = failure;
        });
    }
    // Used as a spinUntil predicate. It turns true as soon as any finished entry exists, so a test
    // that records twice has to clear order first.
    bool finished()
    {
        std::lock_guard lock(mutex);
        return order.contains(QStringLiteral("finished"));
    }
    bool refused()
    {
        std::lock_guard lock(mutex);
        return order.contains(QStringLiteral("refused"));
    }
};

// The error a task failed with; fails the test when it succeeded.
template <typename T>
std::pair<Kind, QString> failure(QCoro::Task<T> task)
{
    // runTask drives the coroutine to its end and rethrows what it threw. Only CaptureError is
    // caught, so any other exception escapes and fails the test on its own.
    try {
        runTask(std::move(task));
    } catch (const MacCaptureController::CaptureError& error) {
        return {error.kind(), error.message()};
    }
    // Reached only when the task returned normally; the placeholder kind with empty text lets the
    // caller's comparisons still run.
    ADD_FAILURE() << "the operation succeeded";
    return {Kind::message, {}};
}

class MacCaptureDriverTest : public ::testing::Test {
protected:
    // The two cameras differ in size, 320 × 240 and 256 × 144, so a movie's dimensions show which
    // camera it came from.
    void SetUp() override
    {
        // Every recorded file lives in this temporary folder, so a folder that could not be made
        // stops the test before any driver exists.
        ASSERT_TRUE(folder.isValid());
        backend->attached = {fakeCamera(kFront, QStringLiteral("Front Cam"), QSize(320, 240)),
                             fakeCamera(kSide, QStringLiteral("Side Cam"), QSize(256, 144))};
        MacCaptureDriver::Options options;
        // The driver reads its time from the manual clock, which is why the controls snapshot can
        // be compared with clock->now() exactly.
        options.clock = clock;
        options.movie.encoderThreads = 2;
        // The scripted camera hands over its pictures faster than real time.
        options.movie.queueCapacity = 240;
        driver = std::make_unique<MacCaptureDriver>(backend, options);
        // The callbacks are installed before any test step, so no started, finished or refused
        // report is missed.
        events.install(*driver);
    }

    // Paths inside the temporary folder, which is removed with the fixture.
    QString path(const QString& name) const { return folder.filePath(name); }

    // Records `seconds` of the synthetic camera into `file` and waits for the end.
    void record(const QString& file, QSize size, double seconds)
    {
        // startRecording is not awaited; the isRecording task that follows runs after it on the
        // driver's queue, so a true answer means the start was taken.
        driver->startRecording(file);
        ASSERT_TRUE(runTask(driver->isRecording()));
        testing::SyntheticLiveSettings live;
        live.size = size;
        // Delivers synthetic pictures and sound timed from 0 to `seconds`. At 30 pictures a
        // second, 2.0 seconds give the 60 video packets the recording test expects.
        backend->deliver(testing::SyntheticLiveSource(live), 0, seconds);
        driver->stopRecording();
        // The finished callback marks the writer's end, after which isRecording must report false.
        ASSERT_TRUE(spinUntil([this] { return events.finished(); }));
        EXPECT_FALSE(runTask(driver->isRecording()));
    }

    QTemporaryDir folder;
    // Starts at a fixed date and moves only when a test advances it.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date::fromTimeIntervalSinceReferenceDate(800000000.0));
    std::shared_ptr<FakeCameraBackend> backend = std::make_shared<FakeCameraBackend>();
    std::unique_ptr<MacCaptureDriver> driver;
    Events events;
};

TEST_F(MacCaptureDriverTest, RepeatedConfigureResetsModesRotationAndARunningSessionWithoutRebuilding)
{
    // The first configure opens the camera and starts both camera and microphone, with portrait as
    // the default orientation.
    runTask(driver->configure(kFront));
    EXPECT_EQ(backend->openCameraId(), kFront);
    EXPECT_TRUE(backend->isCameraRunning());
    EXPECT_TRUE(backend->isMicrophoneRunning());
    EXPECT_EQ(driver->preview().orientation(), KavroRecordingOrientation::portrait);

    // Someone locked the focus, turned the tap and paused the session.
    backend->setMode(CameraControl::focus, CameraControlMode::locked);
    driver->preview().setOrientation(KavroRecordingOrientation::landscape);
    runTask(driver->pausePreview());
    EXPECT_FALSE(backend->isCameraRunning());
    EXPECT_FALSE(backend->isMicrophoneRunning());

    // Configuring the camera that is already open keeps its inputs, so openCamera is still called
    // once. It resets focus to continuous and orientation to portrait, and restarts the paused
    // session.
    runTask(driver->configure(kFront));
    EXPECT_EQ(backend->calls(FakeCameraBackend::Step::openCamera), 1) << "the inputs were rebuilt";
    EXPECT_EQ(backend->mode(CameraControl::focus), CameraControlMode::continuous);
    EXPECT_EQ(driver->preview().orientation(), KavroRecordingOrientation::portrait);
    EXPECT_TRUE(backend->isCameraRunning());
    EXPECT_TRUE(backend->isMicrophoneRunning());

    // A different camera is opened anew, which brings the openCamera count to two.
    runTask(driver->configure(kSide));
    EXPECT_EQ(backend->openCameraId(), kSide);
    EXPECT_EQ(backend->calls(FakeCameraBackend::Step::openCamera), 2);
}

TEST_F(MacCaptureDriverTest, ConfigureFailuresLeaveTheSessionAsTheyShould)
{
    // A camera unplugged between listing and configure.
    EXPECT_EQ(failure(driver->configure(QStringLiteral("usb-Gone_Cam-video-index0"))).first, Kind::input);

    // No microphone: refused before the session is touched.
    backend->microphone.reset();
    // With the microphone gone, configure fails with a message before openCamera is called, so no
    // camera is left open.
    const auto [kind, text] = failure(driver->configure(kFront));
    EXPECT_EQ(kind, Kind::message);
    EXPECT_EQ(text, QStringLiteral("Connect or enable a microphone before recording."));
    EXPECT_EQ(backend->calls(FakeCameraBackend::Step::openCamera), 0);
    EXPECT_FALSE(backend->openCameraId().has_value());

    // While a movie is being recorded.
    backend->microphone = MicrophoneDevice{QStringLiteral("mic"), QStringLiteral("Mic")};
    runTask(driver->configure(kFront));
    // The recording is started without any pictures and stays under way for the checks that
    // follow.
    driver->startRecording(path(QStringLiteral("busy.mov")));
    // While a movie is being written, configure is refused with the transition kind for both
    // another camera and the open one, and the open camera stays the front one.
    EXPECT_EQ(failure(driver->configure(kSide)).first, Kind::transition);
    EXPECT_EQ(failure(driver->configure(kFront)).first, Kind::transition);
    EXPECT_EQ(failure(driver->confirmNotRecording()).first, Kind::transition);
    EXPECT_EQ(backend->openCameraId(), kFront);
    // After the finished callback, confirmNotRecording succeeds; runTask would throw otherwise.
    driver->stopRecording();
    ASSERT_TRUE(spinUntil([this] { return events.finished(); }));
    runTask(driver->confirmNotRecording());
}

TEST_F(MacCaptureDriverTest, AFailedRebuildNeverLetsTheNextConfigureSkipIt)
{
    runTask(driver->configure(kFront));
    // The side camera's session cannot take the microphone, after the inputs went.
    backend->fail(FakeCameraBackend::Step::startMicrophone, CameraBackendError::Kind::microphoneUnavailable);
    // The backend's microphone failure reaches the caller as this message sentence rather than as
    // a backend error kind.
    const auto [kind, text] = failure(driver->configure(kSide));
    EXPECT_EQ(kind, Kind::message);
    EXPECT_EQ(text, QStringLiteral("The microphone cannot be added to this camera session."));
    EXPECT_EQ(failure(driver->readState()).first, Kind::input) << "a half-built session still counts as configured";

    // Configuring the front camera again rebuilds the session with it.
    runTask(driver->configure(kFront));
    EXPECT_EQ(backend->openCameraId(), kFront);
    // Three openings: front, the failed side rebuild, and front again. The same-camera shortcut of
    // the first test is not taken, because the session was last built for the side camera.
    EXPECT_EQ(backend->calls(FakeCameraBackend::Step::openCamera), 3);
    EXPECT_EQ(runTask(driver->readState()).controls.device.id, kFront);

    // What is recorded is the front camera (320 × 240), not the side one.
    const QString file = path(QStringLiteral("front.mov"));
    // Recording at the front camera's size and checking the result shows that the rebuilt session
    // feeds the writer.
    record(file, QSize(320, 240), 1.0);
    const testing::ProbedMovie probed = testing::ffprobe(file);
    ASSERT_TRUE(probed.ok) << probed.error.toStdString();
    const auto video = probed.ofType(QStringLiteral("video"));
    // Exactly one video stream; its 320 × 240 size rules out the side camera's 256 × 144.
    ASSERT_EQ(video.size(), 1);
    EXPECT_EQ(QSize(video[0].width, video[0].height), QSize(320, 240));
}

TEST_F(MacCaptureDriverTest, OrientationIsStoredWithoutACameraAndKeptWhenTheCameraRefusesIt)
{
    // A third camera with only rotation 0, which cannot record portrait.
    backend->attached.append(fakeCamera(kStill, QStringLiteral("Landscape Only"), QSize(320, 240), {0}));

    // Stored, applied at the next configure.
    runTask(driver->setOrientation(KavroRecordingOrientation::landscape));
    // This configure applies the landscape orientation that was stored before any camera existed.
    runTask(driver->configure(kStill));
    EXPECT_EQ(driver->preview().orientation(), KavroRecordingOrientation::landscape);

    // This camera cannot turn a quarter: the landscape orientation stays in force.
    const auto [kind, text] = failure(driver->setOrientation(KavroRecordingOrientation::portrait));
    EXPECT_EQ(kind, Kind::message);
    EXPECT_EQ(text, QStringLiteral("This camera cannot record in the selected orientation."));
    EXPECT_EQ(driver->preview().orientation(), KavroRecordingOrientation::landscape);
    // A configure after the refusal still succeeds; runTask would throw otherwise.
    runTask(driver->configure(kStill));

    // A portrait-capable camera follows the change; the movie is turned with it.
    runTask(driver->configure(kFront));
    // The front camera allows rotation 90, so portrait is accepted and the preview shows it.
    runTask(driver->setOrientation(KavroRecordingOrientation::portrait));
    EXPECT_EQ(driver->preview().orientation(), KavroRecordingOrientation::portrait);
}

TEST_F(MacCaptureDriverTest, FormatActivationSetsTheRateAskedForAndRefusesWhatTheCameraLacks)
{
    FakeCamera hd;
    hd.device = CameraDevice{kStill, QStringLiteral("HD Cam")};
    hd.formats = {{QSize(1280, 720), 1, 30}, {QSize(1920, 1080), 1, 30}};
    // The camera starts at 15 pictures a second, below its listed 30, and the driver reports that
    // current format as the selected one.
    hd.initialFormat = CameraActiveFormat{QSize(1920, 1080), 15};
    backend->attached = {hd};
    runTask(driver->configure(kStill));

    MacCaptureDriver::State state = runTask(driver->readState());
    // Format identifiers read as width x height, a dash, then the rate.
    EXPECT_EQ(state.selectedFormatID, QStringLiteral("1920x1080-15"));
    // The test pins the list at seven identifiers for these two sizes.
    EXPECT_EQ(state.formats.size(), 7);

    // Activating an identifier sets both size and rate on the backend, and it becomes the selected
    // identifier.
    runTask(driver->activateFormat(QStringLiteral("1920x1080-30")));
    EXPECT_EQ(backend->activeFormat(), (CameraActiveFormat{QSize(1920, 1080), 30}));
    EXPECT_EQ(runTask(driver->readState()).selectedFormatID, QStringLiteral("1920x1080-30"));

    // 25 is accepted although no format entry names it directly.
    runTask(driver->activateFormat(QStringLiteral("1280x720-25")));
    EXPECT_EQ(backend->activeFormat(), (CameraActiveFormat{QSize(1280, 720), 25}));

    // A rate above the camera's formats, a size the camera lacks, and text that is no identifier
    // all fail as input.
    for (const char* id : {"1920x1080-60", "640x480-30", "garbage"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(failure(driver->activateFormat(QString::fromLatin1(id))).first, Kind::input);
    }
    // None of the refused activations changed the active format.
    EXPECT_EQ(backend->activeFormat(), (CameraActiveFormat{QSize(1280, 720), 25}));

    driver->startRecording(path(QStringLiteral("rolling.mov")));
    // During a recording a format change fails as input, not as a transition.
    EXPECT_EQ(failure(driver->activateFormat(QStringLiteral("1920x1080-30"))).first, Kind::input);
    driver->stopRecording();
    ASSERT_TRUE(spinUntil([this] { return events.finished(); }));
}

TEST_F(MacCaptureDriverTest, ControlsAreTheFixedSnapshotOfTheOpenCamera)
{
    // Before any configure there are no controls, so reading the state fails as input.
    EXPECT_EQ(failure(driver->readState()).first, Kind::input);

    // Exposure is limited to continuous for this camera, and the snapshot must mirror that.
    backend->attached[0].exposureModes = {CameraControlMode::continuous};
    runTask(driver->configure(kFront));
    // Advancing the clock after configure shows that measuredAt is taken when the state is read.
    clock->advance(5);
    const MacCaptureDriver::State state = runTask(driver->readState());
    const VrelV2CaptureControls& controls = state.controls;
    EXPECT_TRUE(controls.isValid());
    EXPECT_EQ(controls.device.id, kFront);
    EXPECT_EQ(controls.device.name, QStringLiteral("Front Cam"));
    ASSERT_EQ(controls.availableDevices.size(), 2);
    EXPECT_EQ(controls.availableDevices[1].id, kSide);
    EXPECT_EQ(controls.exposureModes, QStringList{QStringLiteral("continuous")});
    EXPECT_EQ(controls.focusModes, (QStringList{QStringLiteral("locked"), QStringLiteral("continuous")}));
    EXPECT_EQ(controls.focusMode, QStringLiteral("continuous"));
    // The scripted camera offers no ranges, so zoom and bias report the neutral values 1.0 and 0.0
    // below.
    EXPECT_FALSE(controls.isoRange || controls.durationRange || controls.biasRange || controls.zoomRange);
    EXPECT_EQ(controls.zoom, 1.0);
    EXPECT_EQ(controls.bias, 0.0);
    EXPECT_FALSE(controls.lensPositionSupported || controls.customWhiteBalanceSupported);
    EXPECT_EQ(controls.measuredAt, clock->now());
    // The format built by fakeCamera shows up as 320x240-30.
    EXPECT_EQ(state.selectedFormatID, QStringLiteral("320x240-30"));
    EXPECT_TRUE(state.previewAttached);

}

TEST_F(MacCaptureDriverTest, ApplyChangesOnlyTheThreeModesAndChecksWhatTheCameraReadsBack)
{
    runTask(driver->configure(kFront));
    // Builds a command addressed to a device, carrying one setting.
    const auto command = [](QString device, Setting setting) { return VrelV2CaptureControlCommand{std::move(device), std::move(setting)}; };

    // apply answers with the controls as read back after the change.
    const VrelV2CaptureControls locked = runTask(driver->apply(command(kFront, Setting::focusMode(QStringLiteral("locked")))));
    EXPECT_EQ(locked.focusMode, QStringLiteral("locked"));
    EXPECT_EQ(backend->mode(CameraControl::focus), CameraControlMode::locked);

    // Each case prepares the backend if needed, then expects apply to fail with a kind and, when
    // text is given, that exact sentence.
    struct Case {
        const char* name;
        VrelV2CaptureControlCommand command;
        std::function<void()> arrange;
        Kind kind;
        QString text;
    };
    const QString notExposed = QStringLiteral("This setting is not exposed by this computer's camera interface.");
    // The kinds separate what the camera did from what the driver rejects itself: a refused mode
    // is input; a read-back mismatch, modes never offered, settings without a range and commands
    // for another camera are transitions; a device change outside a recording gives the notExposed
    // message.
    const Case cases[] = {
        {"camera reads back another mode", command(kFront, Setting::whiteBalanceMode(QStringLiteral("locked"))),
         [this] { backend->readBack(CameraControl::whiteBalance, CameraControlMode::continuous); }, Kind::transition, {}},
        {"camera refuses the mode", command(kFront, Setting::exposureMode(QStringLiteral("locked"))),
         [this] { backend->fail(FakeCameraBackend::Step::setMode, CameraBackendError::Kind::unsupportedMode); }, Kind::input, {}},
        {"custom exposure is never offered", command(kFront, Setting::exposureMode(QStringLiteral("custom"))), {}, Kind::transition, {}},
        {"one-shot automatic is never offered", command(kFront, Setting::focusMode(QStringLiteral("auto"))), {}, Kind::transition, {}},
        {"zoom has no range", command(kFront, Setting::zoom(1.0)), {}, Kind::transition, {}},
        {"bias has no range", command(kFront, Setting::exposureBias(0)), {}, Kind::transition, {}},
        {"another camera's command", command(kSide, Setting::focusMode(QStringLiteral("continuous"))), {}, Kind::transition, {}},
        {"an accepted camera change", command(kFront, Setting::selectDevice(kSide)), {}, Kind::message, notExposed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the first two cases script the backend; the rest rely on the driver's own checks.
        if (c.arrange)
            c.arrange();
        const auto [kind, text] = failure(driver->apply(c.command));
        EXPECT_EQ(kind, c.kind);
        // An empty text in a case means only the kind is checked.
        if (!c.text.isEmpty()) {
            EXPECT_EQ(text, c.text);
        }
    }

    // While recording: a mode still changes, a camera change is refused.
    driver->startRecording(path(QStringLiteral("take.mov")));
    // A mode change is still applied while recording.
    EXPECT_EQ(runTask(driver->apply(command(kFront, Setting::focusMode(QStringLiteral("continuous"))))).focusMode,
              QStringLiteral("continuous"));
    // While recording, a device change is refused as a transition, unlike the notExposed message
    // it gets outside one.
    EXPECT_EQ(failure(driver->apply(command(kFront, Setting::selectDevice(kSide)))).first, Kind::transition);
    driver->stopRecording();
    ASSERT_TRUE(spinUntil([this] { return events.finished(); }));
}

TEST_F(MacCaptureDriverTest, RecordsAPlayableTurnedMovieAndReportsStartedBeforeFinished)
{
    runTask(driver->configure(kFront));
    const QString file = path(QStringLiteral("portrait.mov"));
    // Two seconds of pictures at 30 a second: the 60 video packets checked below.
    record(file, QSize(320, 240), 2.0);
    {
        std::lock_guard lock(events.mutex);
        // Started is reported before finished, each with the path that was asked for.
        EXPECT_EQ(events.order, (QStringList{QStringLiteral("started"), QStringLiteral("finished")}));
        EXPECT_EQ(events.startedPath, file);
        EXPECT_EQ(events.finishedPath, file);
        // The streamed text is built only when the expectation fails, that is, when error holds a
        // value to print.
        EXPECT_FALSE(events.error.has_value()) << events.error->toStdString();
    }

    const testing::ProbedMovie probed = testing::ffprobe(file);
    ASSERT_TRUE(probed.ok) << probed.error.toStdString();
    const auto video = probed.ofType(QStringLiteral("video"));
    ASSERT_EQ(video.size(), 1);
    ASSERT_EQ(probed.ofType(QStringLiteral("audio")).size(), 1);
    EXPECT_EQ(video[0].codecName, QStringLiteral("h264"));
    EXPECT_EQ(video[0].packets, 60);
    // ffprobe reports the stream's rotation as -90 while probePlayableMovie reports 90. Both
    // describe the same quarter turn, which makes the 320 × 240 pictures display as 240 × 320.
    EXPECT_DOUBLE_EQ(video[0].rotation, -90);
    const MediaProbeResult playable = probePlayableMovie(file);
    EXPECT_EQ(playable.rotation, 90);
    EXPECT_EQ(playable.displayDimensions(), QSize(240, 320));
    // A tenth of a second of slack around the two seconds delivered.
    EXPECT_NEAR(playable.duration, 2.0, 0.1);
    EXPECT_TRUE(playable.hasAudio());

    // Landscape keeps the picture as the camera gives it.
    runTask(driver->setOrientation(KavroRecordingOrientation::landscape));
    // Cleared so that finished() waits for the second take instead of seeing the first.
    events.order.clear();
    const QString flat = path(QStringLiteral("landscape.mov"));
    record(flat, QSize(320, 240), 1.0);
    EXPECT_EQ(probePlayableMovie(flat).rotation, 0);
}

TEST_F(MacCaptureDriverTest, AStartThatCannotWriteEndsWithItsReason)
{
    // No camera configured yet.
    const QString early = path(QStringLiteral("early.mov"));
    // Without a configured camera the start fails inside the driver: only finished is reported,
    // carrying the reason, and no started comes.
    driver->startRecording(early);
    ASSERT_TRUE(spinUntil([this] { return events.finished(); }));
    {
        std::lock_guard lock(events.mutex);
        EXPECT_EQ(events.order, QStringList{QStringLiteral("finished")});
        EXPECT_EQ(events.error, QStringLiteral("Choose an authorized available camera."));
        events.order.clear();
    }
    // A start refused this early creates no file.
    EXPECT_FALSE(QFile::exists(early));

    // A file that exists already is never replaced.
    runTask(driver->configure(kFront));
    const QString taken = path(QStringLiteral("taken.mov"));
    {
        QFile file(taken);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("keep");
    }
    // The file already holds four bytes; the start must fail rather than overwrite them.
    driver->startRecording(taken);
    ASSERT_TRUE(spinUntil([this] { return events.finished(); }));
    {
        std::lock_guard lock(events.mutex);
        EXPECT_EQ(events.order, QStringList{QStringLiteral("finished")});
        ASSERT_TRUE(events.error.has_value());
        // Only a non-empty reason is checked here.
        EXPECT_FALSE(events.error->isEmpty());
    }
    QFile kept(taken);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    // The original content survives the refused start.
    EXPECT_EQ(kept.readAll(), QByteArray("keep"));
    EXPECT_FALSE(runTask(driver->isRecording()));
}

// A second start is refused under its own request and never reported as
// the running movie's end, even when it names the running movie's path.
TEST_F(MacCaptureDriverTest, ASecondStartFailsAloneAndTheRunningMovieGoesOnToItsStop)
{
    struct Case {
        const char* name;
        bool samePath;
    };
    // The second row reuses the fixture after the first row's recording has finished.
    for (const Case& row : {Case{"another path", false}, Case{"the running path", true}}) {
        SCOPED_TRACE(row.name);
        {
            // The fixture is shared between rows, so the fields the assertions read are reset
            // first.
            std::lock_guard lock(events.mutex);
            events.order.clear();
            events.startedPath.clear();
            events.refusedPath.clear();
        }
        runTask(driver->configure(kFront));
        // Each row gets its own first file, so the second row never meets the first row's finished
        // movie.
        const QString first = path(QStringLiteral("first-%1.mov").arg(row.samePath));
        const QString second = row.samePath ? first : path(QStringLiteral("second.mov"));
        // Both starts are issued without waiting, so the second arrives while the first is
        // recording.
        driver->startRecording(first);
        driver->startRecording(second);
        ASSERT_TRUE(spinUntil([this] { return events.refused(); }));
        {
            std::lock_guard lock(events.mutex);
            // The refusal names the second path and carries the transition sentence, and no
            // finished callback is emitted for it.
            EXPECT_EQ(events.refusedPath, second);
            EXPECT_EQ(events.refusal, MacCaptureController::CaptureError::transitionSentence());
            EXPECT_FALSE(events.order.contains(QStringLiteral("finished")));
        }
        if (!row.samePath) {
            // A refused start on another path creates no file; with the same path, the file
            // belongs to the running movie and is left alone.
            EXPECT_FALSE(QFile::exists(second));
        }

        // The first movie is still being recorded, and everything a recording
        // refuses is still refused.
        EXPECT_TRUE(runTask(driver->isRecording()));
        // Everything a running recording refuses is still refused, which shows the refusal did not
        // end the first take.
        EXPECT_EQ(failure(driver->confirmNotRecording()).first, Kind::transition);
        EXPECT_EQ(failure(driver->setOrientation(KavroRecordingOrientation::landscape)).first, Kind::transition);
        EXPECT_EQ(driver->preview().orientation(), KavroRecordingOrientation::portrait);

        // One second of default synthetic pictures: the 30 packets checked below.
        backend->deliver(testing::SyntheticLiveSource(), 0, 1.0);
        driver->stopRecording();
        ASSERT_TRUE(spinUntil([this] { return events.finished(); }));
        {
            std::lock_guard lock(events.mutex);
            // Exactly one finished for the first movie and one refusal for the second.
            EXPECT_EQ(events.order.count(QStringLiteral("finished")), 1);
            EXPECT_EQ(events.order.count(QStringLiteral("refused")), 1);
            EXPECT_EQ(events.startedPath, first);
            EXPECT_EQ(events.finishedPath, first);
            EXPECT_FALSE(events.error.has_value()) << events.error->toStdString();
        }
        EXPECT_FALSE(runTask(driver->isRecording()));
        const testing::ProbedMovie probed = testing::ffprobe(first);
        ASSERT_TRUE(probed.ok) << probed.error.toStdString();
        EXPECT_EQ(probed.ofType(QStringLiteral("video")).value(0).packets, 30);
        EXPECT_NEAR(probed.duration, 1.0, 0.1);
    }
}

TEST_F(MacCaptureDriverTest, PausingKeepsARecordingRunningAndTurnsTheTapOff)
{
    runTask(driver->configure(kFront));
    driver->startRecording(path(QStringLiteral("paused.mov")));
    // Pausing while recording leaves the camera running for the writer.
    runTask(driver->pausePreview());
    EXPECT_TRUE(backend->isCameraRunning());
    driver->stopRecording();
    ASSERT_TRUE(spinUntil([this] { return events.finished(); }));

    // Counted atomically because the callback may run off the test thread.
    std::atomic<int> jpegs{0};
    MacLowBandwidthPreview::Callbacks callbacks;
    callbacks.onFrame = [&jpegs](const QByteArray&) { ++jpegs; };
    driver->preview().setCallbacks(callbacks);
    // The JPEG tap is switched on before the pause, and the pause must turn it off again.
    driver->preview().setEnabled(true, QStringLiteral("jpeg"));
    runTask(driver->pausePreview());
    EXPECT_FALSE(backend->isCameraRunning());
    // configure restarts the camera but must not switch the tap back on.
    runTask(driver->configure(kFront));
    backend->deliver(testing::SyntheticLiveSource(), 0, 0.2);
    // Lets frames still in the preview's pipeline be handled before the count is read.
    driver->preview().waitUntilIdle();
    EXPECT_EQ(jpegs.load(), 0) << "the tap was left on";
}

// Counts presented frames and keeps the last orientation and size, under a mutex because frames
// may arrive from delivery threads.
class CountingTarget final : public CapturePreviewTarget {
public:
    void presentFrame(const QVideoFrame& frame, KavroRecordingOrientation orientation) override
    {
        std::lock_guard lock(mutex);
        ++frames;
        last = orientation;
        size = frame.size();
    }
    std::mutex mutex;
    int frames = 0;
    KavroRecordingOrientation last = KavroRecordingOrientation::portrait;
    QSize size;
};

TEST_F(MacCaptureDriverTest, PreviewTargetsAreHeldOnceAndWeakly)
{
    runTask(driver->configure(kFront));
    auto target = std::make_shared<CountingTarget>();
    auto gone = std::make_shared<CountingTarget>();
    driver->attachPreviewTarget(target, KavroRecordingOrientation::portrait);
    // Attaching the same target again replaces its orientation instead of adding a second entry.
    driver->attachPreviewTarget(target, KavroRecordingOrientation::landscape);
    driver->attachPreviewTarget(gone, KavroRecordingOrientation::portrait);
    // An isRecording round trip that completes only after the attachments queued before it.
    runTask(driver->isRecording()); // behind the attachments on the queue
    std::weak_ptr<CountingTarget> watch = gone;
    // Dropping the test's only reference must destroy the target, which proves the driver keeps no
    // strong reference to it.
    gone.reset();
    EXPECT_TRUE(watch.expired()) << "the driver holds a target strongly";

    testing::SyntheticLiveSettings live;
    live.size = QSize(320, 240);
    // Pictures at 0, 1/30 and 2/30 fall before 0.09 seconds: three frames.
    backend->deliver(testing::SyntheticLiveSource(live), 0, 0.09); // three pictures
    {
        std::lock_guard lock(target->mutex);
        // Three frames, not six, so the duplicate attach did not double the delivery; the
        // orientation is the landscape of the second attach.
        EXPECT_EQ(target->frames, 3);
        EXPECT_EQ(target->last, KavroRecordingOrientation::landscape);
        EXPECT_EQ(target->size, QSize(320, 240));
    }

    driver->detachPreviewTarget(target);
    // Flushes the detach through the queue before more pictures are delivered.
    runTask(driver->isRecording());
    backend->deliver(testing::SyntheticLiveSource(live), 0.1, 0.2);
    std::lock_guard lock(target->mutex);
    // No frame reached the detached target.
    EXPECT_EQ(target->frames, 3);
}

} // namespace
} // namespace kavro
