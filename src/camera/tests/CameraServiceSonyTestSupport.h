#pragma once

// The camera service with its own Sony session connected to the PTP/IP camera
// simulator over loopback: the session's pauses pass at once on the manual
// clock, its state poll is off, and the service starts with the Sony camera
// as its source.

#include "camera/tests/CameraServiceTestSupport.h"

#include "testing/PtpIpCameraSimulator.h"
#include "testing/SonyCameraSessionTestAccess.h"

namespace kavro::cameratest {

class SonyCameraServiceTest : public CameraServiceTest {
protected:
    static constexpr std::chrono::seconds kSonyWait{20};

    void SetUp() override
    {
        ASSERT_TRUE(camera.listen());
        sonyConfiguration.ptpPort = camera.port();
        sonyConfiguration.commandTimeout = 20.0;
        sonyConfiguration.pairingTimeout = 10.0;
        sonyConfiguration.stateConfirmationTimeout = 2.0;
        // The 25 ms and 150 ms pauses pass at once on the manual clock.
        sleeper.setAutoAdvance(true, 0.5);
        CameraServiceTest::SetUp();
        signIn(kAccount);
        Access::setSource(*service, Source::sony);
    }

    void connectCamera(bool transferMode = true)
    {
        SonyCameraSessionTestAccess::Options options;
        options.startPolling = false;
        options.supportsWirelessImport = transferMode;
        runTask(SonyCameraSessionTestAccess::connect(service->sony(), camera, options), kSonyWait);
        ASSERT_EQ(service->sony().phase(), SonyConnectionPhase::connected);
    }

    // One property read, as the session's poll would make it.
    void readProperties() { runTask(SonyCameraSessionTestAccess::refresh(service->sony()), kSonyWait); }

    PtpIpCameraSimulator camera;
};

} // namespace kavro::cameratest
