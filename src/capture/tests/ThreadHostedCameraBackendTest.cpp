// The backend host thread: the backend is made, used and destroyed on its
// own thread, results and errors come back to the caller, and the Qt
// Multimedia backend works there on this machine without a camera.
#include "capture/ThreadHostedCameraBackend.h"

#include "platform/MediaBackend.h"
#include "platform/QtCameraBackend.h"
#include "testing/FakeCameraBackend.h"

#include <QtCore/QDir>
#include <gtest/gtest.h>

#include <atomic>

namespace kavro {
namespace {

TEST(ThreadHostedCameraBackend, CarriesCallsResultsAndErrorsAcrossTheHostThread)
{
    QThread* madeOn = nullptr;
    testing::FakeCameraBackend* fake = nullptr;
    // The factory runs on the host thread: it records that thread and keeps a raw pointer to the
    // fake, which hosted goes on to own.
    ThreadHostedCameraBackend hosted([&madeOn, &fake]() {
        madeOn = QThread::currentThread();
        auto backend = std::make_unique<testing::FakeCameraBackend>();
        testing::FakeCamera camera;
        camera.device = CameraDevice{QStringLiteral("usb-Acme_Cam-video-index0"), QStringLiteral("Acme Cam")};
        camera.formats = {{QSize(640, 480), 1, 30}};
        backend->attached = {camera};
        fake = backend.get();
        return backend;
    });
    // madeOn is already set here, so the constructor returns only after the factory has run.
    EXPECT_EQ(madeOn, hosted.hostThread());
    EXPECT_NE(madeOn, QThread::currentThread());

    ASSERT_EQ(hosted.cameras().size(), 1);
    hosted.openCamera(QStringLiteral("usb-Acme_Cam-video-index0"));
    EXPECT_EQ(hosted.openCameraId(), QStringLiteral("usb-Acme_Cam-video-index0"));
    EXPECT_EQ(hosted.activeFormat(), (CameraActiveFormat{QSize(640, 480), 30}));
    EXPECT_EQ(hosted.setMode(CameraControl::focus, CameraControlMode::locked), CameraControlMode::locked);

    // The fake is set up to throw at setActiveFormat, which tests that the error crosses back to
    // the caller.
    fake->fail(testing::FakeCameraBackend::Step::setActiveFormat, CameraBackendError::Kind::cameraUnavailable);
    try {
        hosted.setActiveFormat(QSize(640, 480), 15);
        ADD_FAILURE() << "the failure was lost";
    } catch (const CameraBackendError& error) {
        EXPECT_EQ(error.kind(), CameraBackendError::Kind::cameraUnavailable);
    }
    // An id the fake does not list throws on the caller's side as well.
    EXPECT_THROW(hosted.openCamera(QStringLiteral("missing")), CameraBackendError);
}

TEST(ThreadHostedCameraBackend, HostsTheQtBackendWhereNoCameraIsAttached)
{
    pinMediaBackend();
    // The test expects an empty camera list, so it is valid only on a machine with no video4linux
    // device.
    ASSERT_TRUE(QDir(QStringLiteral("/sys/class/video4linux")).isEmpty(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        << "this machine has a video device; the test expects none";
    // Atomic because it is written on the host thread and read on this one.
    std::atomic<QThread*> objectThread{nullptr};
    ThreadHostedCameraBackend hosted([&objectThread]() {
        auto backend = std::make_unique<QtCameraBackend>();
        // thread() is the thread the QObject belongs to, which must be the host thread.
        objectThread = backend->thread();
        return backend;
    });
    EXPECT_EQ(objectThread.load(), hosted.hostThread());
    EXPECT_TRUE(hosted.cameras().isEmpty());
    EXPECT_FALSE(hosted.openCameraId().has_value());
    try {
        hosted.openCamera(QStringLiteral("usb-Acme_Cam-video-index0"));
        ADD_FAILURE() << "a missing camera opened";
    } catch (const CameraBackendError& error) {
        // Opening an id that is not listed gives the unknownCamera kind.
        EXPECT_EQ(error.kind(), CameraBackendError::Kind::unknownCamera);
    }
}

} // namespace
} // namespace kavro
