// Sony property changes through the service, on the session connected to
// the PTP/IP camera simulator over loopback.

#include "camera/tests/SonyCameraServiceTestSupport.h"
#include "model/KavroCameraError.h"

namespace kavro::cameratest {
namespace {

class SonySettingTest : public CameraServiceTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(aimSonyAtSimulator(camera, sonyConfiguration, sleeper));
        CameraServiceTest::SetUp();
        signIn(kAccount);
        Access::setSource(*service, Source::sony);
        connectSonySimulator(*service, camera);
    }

    QByteArray currentValue(quint16 code) const
    {
        for (const SonyCameraSetting& setting : service->sony().cameraSettings()) {
            if (setting.code == code)
                return setting.currentValue;
        }
        return {};
    }

    int writes() const
    {
        int count = 0;
        for (const auto& request : camera.requests())
            count += request.operation == PtpIpCameraSimulator::sonySetProperty ? 1 : 0;
        return count;
    }

    PtpIpCameraSimulator camera;
};

TEST_F(SonySettingTest, WritesAreCheckedAgainstTheCameraAndTheRecordingState)
{
    const auto wait = std::chrono::seconds(20);
    // Idle: an offered aperture is written and read back.
    runTask(service->applySonySetting(0x5007, ptpsim::u16Value(400)), wait);
    EXPECT_EQ(currentValue(0x5007), ptpsim::u16Value(400));
    EXPECT_FALSE(service->controlsApplying());
    EXPECT_EQ(writes(), 1);

    // Refused before the camera is asked.
    EXPECT_EQ(taskFailure(service->applySonySetting(0x5007, ptpsim::u16Value(300))),
              Service::sonySettingUnavailableSentence());
    EXPECT_EQ(taskFailure(service->applySonySetting(0x500E, ptpsim::u16Value(0x8051))),
              Service::sonySettingUnavailableSentence());
    // Shutter speed is never settable from here, whatever the state.
    EXPECT_EQ(taskFailure(service->applySonySetting(0xD20D, ptpsim::u32Value(0x00010032))),
              Service::sonySettingUnavailableSentence());
    EXPECT_EQ(writes(), 1);

    // Acknowledged but read back different: the identity failure.
    camera.setWriteReadBack(0x5007, ptpsim::u16Value(560));
    EXPECT_EQ(taskFailure(service->applySonySetting(0x5007, ptpsim::u16Value(280))), identityText());
    EXPECT_FALSE(service->controlsApplying());

    // The camera's own refusal arrives as its text.
    Access::setPhase(*service, Phase::recording);
    PtpIpCameraSimulator::Reply refusal;
    refusal.code = 0x2005;
    camera.replyOnce(PtpIpCameraSimulator::sonySetProperty, refusal);
    EXPECT_EQ(taskFailure(service->applySonySetting(0x5007, ptpsim::u16Value(400))),
              QStringLiteral("The camera rejected the operation (PTP 2005)."));
    EXPECT_FALSE(service->controlsApplying());
}

} // namespace
} // namespace kavro::cameratest
