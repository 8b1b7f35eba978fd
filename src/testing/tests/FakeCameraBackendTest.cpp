// The scripted camera backend that tests of the capture driver stand on: its
// script holds, and its synthetic pictures and sound reach a real movie
// through the same sink as the platform's.
#include "media/MediaProbe.h"
#include "testing/FakeCameraBackend.h"
#include "testing/MovieInspection.h"
#include "testing/MovieWriterSink.h"
#include "testing/SyntheticLiveSource.h"

#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

namespace kavro::testing {
namespace {

using Kind = CameraBackendError::Kind;

// Runs call and returns the kind of the CameraBackendError it throws, or nullopt when it returns;
// any other exception passes through.
std::optional<Kind> failureOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const CameraBackendError& error) {
        return error.kind();
    }
    return std::nullopt;
}

// A front camera listing 1920 × 1080 at 30 and 640 × 480 at 60, continuous focus only and rotation
// 0 only; the checks below rest on exactly these lists.
FakeCamera webcam()
{
    FakeCamera camera;
    camera.device = CameraDevice{QStringLiteral("usb-Acme_Cam_SN1-video-index0"), QStringLiteral("Acme Cam"),
                                 CameraPosition::front};
    camera.formats = {CameraFormat{QSize(1920, 1080), 1, 30}, CameraFormat{QSize(640, 480), 5, 60}};
    camera.focusModes = {CameraControlMode::continuous};
    camera.rotations = {0};
    return camera;
}

TEST(FakeCameraBackendTest, FollowsItsScript)
{
    FakeCameraBackend backend;
    backend.attached = {webcam()};
    const QString id = webcam().device.id;
    EXPECT_EQ(backend.cameras(), QList<CameraDevice>{webcam().device});
    EXPECT_EQ(failureOf([&] { backend.openCamera(QStringLiteral("usb-Gone")); }), Kind::unknownCamera);

    // One scripted failure: the first open fails and leaves no camera open, the second succeeds,
    // and both count as startCamera calls.
    backend.fail(FakeCameraBackend::Step::startCamera, Kind::cameraUnavailable);
    EXPECT_EQ(failureOf([&] { backend.openCamera(id); }), Kind::cameraUnavailable);
    EXPECT_FALSE(backend.openCameraId().has_value());
    EXPECT_EQ(failureOf([&] { backend.openCamera(id); }), std::nullopt);
    EXPECT_TRUE(backend.isCameraRunning());
    EXPECT_EQ(backend.calls(FakeCameraBackend::Step::startCamera), 2);

    // Before any choice the active format is the first one listed; asking 1920 × 1080 at 60 fails
    // because only 30 is listed for that size.
    EXPECT_EQ(backend.activeFormat(), (CameraActiveFormat{QSize(1920, 1080), 30}));
    EXPECT_EQ(failureOf([&] { backend.setActiveFormat(QSize(1920, 1080), 60); }), Kind::unsupportedFormat);
    backend.setActiveFormat(QSize(640, 480), 60);
    EXPECT_EQ(backend.activeFormat(), (CameraActiveFormat{QSize(640, 480), 60}));

    EXPECT_EQ(backend.supportedModes(CameraControl::focus), QList<CameraControlMode>{CameraControlMode::continuous});
    EXPECT_EQ(failureOf([&] { backend.setMode(CameraControl::focus, CameraControlMode::locked); }), Kind::unsupportedMode);
    // After readBack, setMode returns other whatever mode was asked.
    backend.readBack(CameraControl::exposure, CameraControlMode::other);
    EXPECT_EQ(backend.setMode(CameraControl::exposure, CameraControlMode::locked), CameraControlMode::other);
    EXPECT_TRUE(backend.supportsRotation(0));
    EXPECT_FALSE(backend.supportsRotation(90));

    // With no microphone, starting it fails; once the camera is closed, rotations are unsupported
    // and format queries fail with noCameraOpen.
    backend.microphone.reset();
    EXPECT_EQ(failureOf([&] { backend.startMicrophone(); }), Kind::noMicrophone);
    backend.closeCamera();
    EXPECT_FALSE(backend.supportsRotation(0));
    EXPECT_EQ(failureOf([&] { backend.activeFormat(); }), Kind::noCameraOpen);
}

TEST(FakeCameraBackendTest, DeliversTheSyntheticCameraIntoAMovie)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("fake.mov"));
    FakeCameraBackend backend;
    backend.attached = {webcam()};
    LiveMovieSettings settings;
    settings.videoSize = QSize(320, 240);
    settings.queueCapacity = 1000;
    settings.audioQueueSeconds = 60;
    // Starts as an error, so the test fails if the finished event never arrives; the event
    // replaces it with its own result, nullopt on success.
    std::optional<QString> error = QStringLiteral("no finished event");
    LiveMovieWriter writer(file, settings, LiveMovieEvents{{}, [&](const QString&, const std::optional<QString>& e) { error = e; }});
    MovieWriterSink sink(writer);
    backend.setFrameSink(&sink);
    const SyntheticLiveSource source;

    writer.start();
    backend.deliver(source, 0, 0.5); // nothing runs yet: nothing arrives
    backend.openCamera(webcam().device.id);
    backend.startMicrophone();
    backend.deliver(source, 0.5, 2.0);
    writer.stop();
    writer.waitUntilFinished();

    EXPECT_FALSE(error.has_value()) << error->toStdString();
    // Frames arrive only from 0.5 s, once the camera is open: 1.5 s at the open format's 30 frames
    // per second gives 45, and the movie and its sound last about 1.5 s.
    EXPECT_EQ(sink.videoFrames, 45);
    const MediaProbeResult result = probePlayableMovie(file);
    EXPECT_NEAR(result.duration, 1.5, 0.1);
    EXPECT_TRUE(result.hasAudio());
    EXPECT_NEAR(decodeAudio(file).seconds(), 1.5, 0.1);
}

} // namespace
} // namespace kavro::testing
