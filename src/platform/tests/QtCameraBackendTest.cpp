// The Qt Multimedia backend on this machine, which has no camera attached.
#include "platform/MediaBackend.h"
#include "platform/QtCameraBackend.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

namespace kavro {
namespace {

// Runs during static initialisation, so the media backend is pinned before any test builds a
// backend; the comma expression yields a bool that the test asserts on.
const bool pinned = (pinMediaBackend(), true);

// Runs call and returns the kind of CameraBackendError it throws, checking that the error carries
// a message. If the call returns normally, a failure is recorded and cameraUnavailable is
// returned.
CameraBackendError::Kind failureOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const CameraBackendError& error) {
        EXPECT_FALSE(error.message().isEmpty());
        return error.kind();
    }
    ADD_FAILURE() << "the call succeeded";
    return CameraBackendError::Kind::cameraUnavailable;
}

TEST(QtCameraBackendTest, ListsNoCameraWhereNoneIsAttached)
{
    ASSERT_TRUE(pinned);
    // QDir::System also lists special entries such as device links, so any entry at all means a
    // video device may be present, and the test stops.
    ASSERT_TRUE(QDir(QStringLiteral("/sys/class/video4linux")).isEmpty(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        << "this machine has a video device; the test expects none";
    QtCameraBackend backend;
    EXPECT_TRUE(backend.cameras().isEmpty());
    EXPECT_FALSE(backend.openCameraId().has_value());
    EXPECT_FALSE(backend.isCameraRunning());
    EXPECT_FALSE(backend.supportsRotation(90));

    using Kind = CameraBackendError::Kind;
    // An identifier not among the listed cameras gives unknownCamera, while calls that need an
    // open camera give noCameraOpen.
    EXPECT_EQ(failureOf([&] { backend.formats(QStringLiteral("usb-Acme_Cam-video-index0")); }), Kind::unknownCamera);
    EXPECT_EQ(failureOf([&] { backend.openCamera(QStringLiteral("usb-Acme_Cam-video-index0")); }), Kind::unknownCamera);
    EXPECT_EQ(failureOf([&] { backend.activeFormat(); }), Kind::noCameraOpen);
    EXPECT_EQ(failureOf([&] { backend.setActiveFormat(QSize(1920, 1080), 30); }), Kind::noCameraOpen);
    EXPECT_EQ(failureOf([&] { backend.setMode(CameraControl::focus, CameraControlMode::continuous); }), Kind::noCameraOpen);
    EXPECT_EQ(failureOf([&] { backend.setCameraRunning(true); }), Kind::noCameraOpen);
    // Stopping and closing with nothing open must not throw; they run outside failureOf, so an
    // exception here fails the test.
    backend.setCameraRunning(false);
    backend.closeCamera();
}

} // namespace
} // namespace kavro
