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

// A camera killed after it recorded a capture's owner and before its camera
// service wrote the pending record of that REC: the new process answers the
// controller's Stop with the proof that REC never ran, so the controller can
// give the take up and record again (it was refused as `identity` for ever).
TEST_F(CameraRouterCrash, ACameraKilledBeforeItsPendingRecordProvesTheRecNeverRan)
{
    const QString controller = QStringLiteral("5D4C3B2A-1908-4776-A655-443322110099");
    signIn(kAccount);
    coordinator->setRole(KavroDeviceRole::camera);
    runTask(router->activate());
    linkEngine.sessions = {{controller, {true, true, nullptr}}};
    const auto message = [&](VrelV2PeerMessage::Kind kind, std::optional<QUuid> capture) {
        VrelV2PeerMessage m = VrelV2PeerMessage::make(kProject, controller, kind);
        m.captureID = capture;
        m.recordingOrientation = kind == VrelV2PeerMessage::Kind::cameraStart ? std::optional<QString>("portrait")
                                                                               : std::nullopt;
        return m;
    };
    const auto answer = [&](const VrelV2PeerMessage& request) {
        const qsizetype before = linkEngine.sent.size();
        runTask(router->handleCameraCommand(request, controller, false));
        EXPECT_EQ(linkEngine.sent.size(), before + 1);
        return linkEngine.sent.value(before).second;
    };

    struct Case {
        const char* step;
        const char* capture;
    };
    const Case cases[] = {
        // The lease's note of the capture's project, right after the owner record.
        {"lease", "8B1E4F2A-0C3D-4E5F-9A1B-2C3D4E5F6A01"},
        // REC handed to the camera service, before its pending record.
        {"service", "8B1E4F2A-0C3D-4E5F-9A1B-2C3D4E5F6A02"},
    };
    if (cameratest::isKilledChild()) {
        const QByteArray step = qgetenv(kStepVariable);
        ASSERT_EQ(answer(message(VrelV2PeerMessage::Kind::claimCamera, std::nullopt)).outcome, QStringLiteral("ok"));
        bool ownerWritten = false;
        FileSystemFaults killer([&](FileOperation operation, const QString& path) {
            if (operation == FileOperation::rename && path.endsWith(QLatin1String(KavroCameraRouter::kCaptureArchiveFileName)))
                ownerWritten = true;
            else if (step == "lease" && ownerWritten && operation == FileOperation::write
                     && path.endsWith(QLatin1String(KavroCameraRouter::kLeaseFileName)))
                cameratest::killThisProcess();
            return 0;
        });
        service.gate = []() -> QCoro::Task<void> {
            cameratest::killThisProcess();
            co_return;
        };
        for (const Case& c : cases) {
            if (step == c.step)
                runTask(router->handleCameraCommand(
                    message(VrelV2PeerMessage::Kind::cameraStart, QUuid::fromString(QLatin1String(c.capture))),
                    controller, false));
        }
        ADD_FAILURE() << "not killed at " << step.constData();
        return;
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        const QUuid capture = QUuid::fromString(QLatin1String(c.capture));
        ASSERT_TRUE(cameratest::runKilledChild({{kStepVariable, c.step}, {kRootVariable, QFile::encodeName(rootPath())}}));
        makeRouter();
        runTask(router->activate());
        ASSERT_TRUE(router->captureArchive() && router->captureArchive()->captures.contains(capture));

        const VrelV2PeerMessage finalize = message(VrelV2PeerMessage::Kind::cameraFinalize, capture);
        const VrelV2PeerMessage reply = answer(finalize);
        EXPECT_EQ(reply.outcome, QStringLiteral("ok")) << reply.detail.value_or(QString()).toStdString();
        EXPECT_TRUE(KavroCameraRouter::isNotDispatchedReply(reply, capture, kProject, controller));
        const auto onDisk = JsonReader::decode<KavroCameraCaptureArchive>(readBytes(router->captureArchiveURL()));
        EXPECT_EQ(onDisk.captures.value(capture).notDispatched, std::optional<bool>(true));
        // The same capture can never start now.
        EXPECT_EQ(answer(message(VrelV2PeerMessage::Kind::cameraStart, capture)).outcome, QStringLiteral("error"));
        EXPECT_FALSE(service.pendingCapture);
    }
}

} // namespace
} // namespace kavro::testing
