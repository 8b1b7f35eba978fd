// A remote take over USB: the controlling router over the real USB camera
// link, reached through the fake usbmuxd's Connect by a simulated phone
// that answers as a device in the Camera role and sends its original with
// FileMeta, chunks and FileDone.

#include "base/Crypto.h"
#include "base/Files.h"
#include "router/KavroCameraRouter.h"
#include "router/KavroCameraRouterAdapters.h"
#include "testing/RouterFakes.h"
#include "testing/SimulatedWiredCamera.h"
#include "testing/SyntheticMedia.h"
#include "usblink/tests/WiredLinkTestSupport.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

namespace kavro::testing {
namespace {

using Phase = KavroOriginalCollectionProgress::Phase;

// A coordinator in the Control role with nobody near: this test's camera is on USB.
class NoNearbyCoordinator final : public KavroRouterCoordinator {
public:
    KavroDeviceRole role() const override { return KavroDeviceRole::control; }
    QList<VrelLinkPeer> sessionPeers() const override { return {}; }
    QList<VrelLinkPeer> cameraPeers() const override { return {}; }
    void installCameraHooks(CameraHooks) override {}
    void installCameraQuestions(CameraQuestions) override {}
    QCoro::Task<VrelV2PeerMessage> sendRequest(VrelV2PeerMessage, QString, double) override
    {
        throw VrelV2PeerFailure::unverifiedPeer();
        co_return VrelV2PeerMessage();
    }
};

template <typename T>
struct Outcome {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr failure;
    QString text() const
    {
        try {
            if (failure)
                std::rethrow_exception(failure);
        } catch (const Error& error) {
            return error.message();
        } catch (...) {
            return QStringLiteral("?");
        }
        return {};
    }
};

template <typename T>
QCoro::Task<void> follow(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome)
{
    try {
        outcome->value = co_await task;
    } catch (...) {
        outcome->failure = std::current_exception();
    }
    outcome->done = true;
}

QCoro::Task<bool> finished(QCoro::Task<void> task)
{
    co_await task;
    co_return true;
}

class CameraRouterWired : public WiredLinkTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        formerData = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.path()));
        WiredLinkTest::SetUp();
        camera = std::make_unique<SimulatedWiredCamera>(service, session.accountID, clock);
        makeLink();
        link->frameInterceptor = nullptr;
        daemon.setDeviceEnd(camera->deviceEnd());
        daemon.enqueue(FakeUsbmuxd::deviceList({usbDevice(1)}));
        daemon.enqueue(FakeUsbmuxd::connectResult(0));
        start();
        ASSERT_TRUE(waitForStatus(QStringLiteral("USB connected · Test iPhone"))) << qPrintable(statuses.join(" | "));

        // The camera's take: a playable movie and its receipt.
        movie = home.path() + QStringLiteral("/phone/take.mov");
        QDir().mkpath(QFileInfo(movie).path());
        writeSyntheticMovie(movie);
        capture = QUuid::createUuid();
        SimulatedWiredCamera::CameraSide side;
        side.receipt.captureID = capture;
        side.receipt.sourceDeviceID = camera->deviceID();
        side.receipt.sourceObjectID = QStringLiteral("take.mov");
        side.receipt.bytes = QFileInfo(movie).size();
        side.receipt.sha256 = sha256HexText(readSmallFile(movie, 1 << 26));
        side.original = movie;
        camera->cameraSide = side;

        accountAdapter = std::make_unique<KavroRouterAccountAdapter>(*account);
        wire = std::make_unique<KavroRouterWiredLinkAdapter>(*link);
        KavroCameraRouterOptions routerOptions;
        routerOptions.applicationSupportPath = [path = home.path()](const QString& relative) {
            return QDir::cleanPath(path + QStringLiteral("/router/") + relative);
        };
        router = std::make_unique<KavroCameraRouter>(
            KavroCameraRouterCollaborators{*accountAdapter, coordinator, linkEngine, cameraService, *wire,
                                           localPreview, clock},
            std::move(routerOptions));
        ASSERT_TRUE(run(router->activate()));
    }

    void TearDown() override
    {
        router.reset();
        wire.reset();
        link.reset();
        camera.reset();
        QCoreApplication::processEvents();
        qputenv("XDG_DATA_HOME", formerData);
    }

    template <typename T>
    std::shared_ptr<Outcome<T>> await(QCoro::Task<T> task)
    {
        auto outcome = std::make_shared<Outcome<T>>();
        follow(std::move(task), outcome);
        EXPECT_TRUE(spinUntil([&] { return outcome->done; }, 30s));
        return outcome;
    }
    bool run(QCoro::Task<void> task)
    {
        const auto outcome = await(finished(std::move(task)));
        EXPECT_EQ(outcome->failure, nullptr) << outcome->text().toStdString();
        return outcome->value.has_value();
    }

    QTemporaryDir home;
    QByteArray formerData;
    std::unique_ptr<SimulatedWiredCamera> camera;
    QString movie;
    QUuid capture;
    const QUuid project = QUuid::createUuid();
    NoNearbyCoordinator coordinator;
    FakeRouterLinkEngine linkEngine;
    FakeRouterCameraService cameraService;
    FakeRouterLocalPreview localPreview;
    std::unique_ptr<KavroRouterAccountAdapter> accountAdapter;
    std::unique_ptr<KavroRouterWiredLinkAdapter> wire;
    std::unique_ptr<KavroCameraRouter> router;
};

TEST_F(CameraRouterWired, ClaimRecStopAndNextBringTheOriginalOverUsb)
{
    ASSERT_TRUE(run(router->selectCamera(camera->deviceID(), project, true)));
    ASSERT_EQ(router->error(), std::nullopt);
    ASSERT_TRUE(router->remoteSupportsTakeReview());
    ASSERT_TRUE(run(router->startRemoteRecording(capture)));
    ASSERT_TRUE(run(router->stopRemoteRecording(project)));
    ASSERT_TRUE(router->remoteTakeStopped());

    const auto next = await(router->collectRemoteOriginal(project, capture));
    ASSERT_TRUE(next->value) << next->text().toStdString();
    const KavroCollectedOriginal& original = *next->value;
    EXPECT_EQ(original.bytes, camera->cameraSide->receipt.bytes);
    EXPECT_EQ(original.sha256, camera->cameraSide->receipt.sha256);
    EXPECT_TRUE(original.sourceURL.startsWith(link->originalsDirectory() + QLatin1Char('/')));
    EXPECT_EQ(sha256HexText(readSmallFile(original.sourceURL, 1 << 26)), original.sha256);
    EXPECT_NO_THROW(original.matches(session.accountID, project, capture));
    EXPECT_EQ(router->status(), QStringLiteral("USB original verified."));
    EXPECT_EQ(router->originalCollectionProgress()->phase, Phase::awaitingCommit);
    EXPECT_FALSE(router->busy());

    // A receipt the file does not match: the link refuses the file, the
    // camera answers with the refusal, nothing is handed on.
    writeCorruptCopy(movie, movie + QStringLiteral(".bad"), QFileInfo(movie).size() / 2, 1);
    camera->cameraSide->original = movie + QStringLiteral(".bad");
    const auto refused = await(router->collectRemoteOriginal(project, capture));
    ASSERT_TRUE(refused->done);
    EXPECT_FALSE(refused->value);
    EXPECT_EQ(router->originalCollectionProgress()->phase, Phase::failed);
    EXPECT_EQ(router->remoteCaptureID(), capture);
    EXPECT_FALSE(router->busy());
}

} // namespace
} // namespace kavro::testing
