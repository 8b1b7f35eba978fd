// The controller's capture record survives a crash at every step of its
// rewrite: a process killed while writing leaves the earlier record, one
// killed after leaves the new one, and a new process restores either.

#include "camera/tests/KilledChildProcess.h"
#include "router/tests/RouterTestSupport.h"

namespace kavro::testing {
namespace {

const QString kAccount = QStringLiteral("9F0E1D2C-3B4A-4596-8877-665544332211");
const QString kCamera = QStringLiteral("camera-device");
const QUuid kProject = QUuid::fromString(QStringLiteral("C0FFEE00-1234-4ABC-8DEF-0123456789AB"));
const QUuid kCapture = QUuid::fromString(QStringLiteral("8B1E4F2A-0C3D-4E5F-9A1B-2C3D4E5F6A7B"));
constexpr const char* kStepVariable = "KAVRO_ROUTER_TEST_KILL_AT";

VrelV2OriginalReceipt receipt()
{
    VrelV2OriginalReceipt r;
    r.captureID = kCapture;
    r.sourceDeviceID = kCamera;
    r.sourceObjectID = QStringLiteral("object-7");
    r.bytes = 4096;
    r.sha256 = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    return r;
}

class CameraRouterCrash : public RouterFixture {};

TEST_F(CameraRouterCrash, TheStoppedTakeRecordIsWholeAfterAKillAtEachStep)
{
    signIn(kAccount);
    router->reloadForAccount();
    if (cameratest::isKilledChild()) {
        // The child rewrites the REC record as stopped and dies at its step.
        const QString step = qEnvironmentVariable(kStepVariable);
        access().select(kCamera, kProject, false);
        access().setCapture(kCapture);
        access().setStopped(true, QStringLiteral("object-7"), receipt());
        const auto operation = step == QStringLiteral("write") ? FileOperation::write : FileOperation::rename;
        FileSystemFaults killer([&](FileOperation attempted, const QString& path) {
            if (step != QStringLiteral("after") && attempted == operation && path.contains("remote-capture"))
                cameratest::killThisProcess();
            return 0;
        });
        router->saveRemoteCapture(kCapture);
        cameratest::killThisProcess();
    }

    struct Case {
        const char* step;
        bool stopped;
    };
    for (const Case c : {Case{"write", false}, Case{"rename", false}, Case{"after", true}}) {
        SCOPED_TRACE(c.step);
        // The record as REC left it.
        access().select(kCamera, kProject, false);
        access().setCapture(kCapture);
        access().setStopped(false, std::nullopt, std::nullopt);
        router->saveRemoteCapture(kCapture);

        ASSERT_TRUE(cameratest::runKilledChild(
            {{kStepVariable, c.step}, {kRootVariable, QFile::encodeName(rootPath())}}));
        makeRouter();
        router->reloadForAccount();
        EXPECT_EQ(router->remoteCaptureID(), kCapture);
        EXPECT_EQ(router->remoteTakeStopped(), c.stopped);
        EXPECT_EQ(router->remoteStoppedReceipt(), c.stopped ? std::optional(receipt()) : std::nullopt);
        EXPECT_EQ(router->remoteStoppedObjectID(), c.stopped ? std::optional<QString>("object-7") : std::nullopt);
    }
}

} // namespace
} // namespace kavro::testing
