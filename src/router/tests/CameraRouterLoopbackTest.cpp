// A remote take end to end between two routers, one controlling and one
// serving as the camera, each over a real coordinator and link engine on
// loopback TLS: claim, REC, STOP and Next deliver the camera's original,
// verified against its receipt, and a file changed on the camera is never
// handed to the project.

#include "base/Crypto.h"
#include "base/Files.h"
#include "coordination/KavroLinkCoordinator.h"
#include "coordination/KavroLinkEngineFacade.h"
#include "coordination/tests/LinkCoordinatorTestSupport.h"
#include "link/tests/LinkTestSupport.h"
#include "router/KavroCameraRouter.h"
#include "router/KavroCameraRouterAdapters.h"
#include "testing/RouterFakes.h"
#include "testing/SyntheticMedia.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTimer>

namespace kavro::testing {
namespace {

using Phase = KavroOriginalCollectionProgress::Phase;

QString sha256OfFile(const QString& path)
{
    return sha256HexText(readSmallFile(path, 1 << 26));
}

// The outcome of one asynchronous router operation.
template <typename T>
struct Outcome {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr failure;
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

QString failureText(const std::exception_ptr& failure)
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

class CameraRouterLoopback : public LinkLoopbackTest {
protected:
    struct Node {
        std::unique_ptr<LinkDevice> device;
        std::unique_ptr<KavroLinkCoordinator> coordinator;
        std::unique_ptr<KavroRouterAccountAdapter> account;
        std::unique_ptr<KavroRouterCoordinatorAdapter> coordinatorAdapter;
        std::unique_ptr<KavroRouterLinkEngineAdapter> linkEngine;
        FakeRouterCameraService service;
        FakeRouterWiredLink wire;
        FakeRouterLocalPreview localPreview;
        QTemporaryDir support;
        std::unique_ptr<KavroCameraRouter> router;
        QString id() const { return device->session.deviceID; }
        VrelLinkEngine& engine() const
        {
            return static_cast<KavroVrelLinkEngineFacade&>(coordinator->engine()).engine();
        }
    };

    static bool verifies(const Node& node, const Node& peer)
    {
        for (const VrelLinkPeer& row : node.engine().peers()) {
            if (row.id == peer.id())
                return row.isConnected && row.isAccountVerified && node.engine().verifiedSession(peer.id());
        }
        return false;
    }

    std::unique_ptr<Node> makeNode(const QString& accountID, KavroDeviceRole role)
    {
        auto node = std::make_unique<Node>();
        node->device = makeDevice(accountID);
        node->device->settings.setValue(QString::fromLatin1(KavroLinkCoordinator::kDeviceRoleKey), rawValue(role));
        auto facade = std::make_unique<KavroVrelLinkEngineFacade>(std::move(node->device->engine));
        node->coordinator = std::make_unique<KavroLinkCoordinator>(*node->device->account, node->device->settings,
                                                                   std::move(facade), clock);
        node->account = std::make_unique<KavroRouterAccountAdapter>(*node->device->account);
        node->coordinatorAdapter = std::make_unique<KavroRouterCoordinatorAdapter>(*node->coordinator);
        node->linkEngine = std::make_unique<KavroRouterLinkEngineAdapter>(node->engine());
        KavroCameraRouterOptions options;
        options.applicationSupportPath = [path = node->support.path()](const QString& relative) {
            return QDir::cleanPath(path + QLatin1Char('/') + relative);
        };
        options.handOverPoll = std::chrono::milliseconds(5);
        node->router = std::make_unique<KavroCameraRouter>(
            KavroCameraRouterCollaborators{*node->account, *node->coordinatorAdapter, *node->linkEngine,
                                           node->service, node->wire, node->localPreview, clock},
            std::move(options));
        return node;
    }

    void SetUp() override
    {
        service.pairingSecret = QString(64, QLatin1Char('d'));
        control = makeNode({}, KavroDeviceRole::control);
        camera = makeNode(control->device->session.accountID, KavroDeviceRole::camera);
        ASSERT_TRUE(waitFor([&] {
            control->engine().watchdogTick();
            camera->engine().watchdogTick();
            return verifies(*control, *camera) && verifies(*camera, *control)
                && control->engine().sessionCount() == 1 && camera->engine().sessionCount() == 1;
        }));
        ASSERT_TRUE(run(control->router->activate()));
        ASSERT_TRUE(run(camera->router->activate()));
        ASSERT_TRUE(run(control->router->selectCamera(camera->id(), project, false)));
        ASSERT_EQ(control->router->error(), std::nullopt);
        ASSERT_TRUE(control->router->remoteSupportsTakeReview());
    }

    template <typename T>
    std::shared_ptr<Outcome<T>> start(QCoro::Task<T> task)
    {
        auto outcome = std::make_shared<Outcome<T>>();
        follow(std::move(task), outcome);
        return outcome;
    }
    template <typename T>
    std::shared_ptr<Outcome<T>> await(QCoro::Task<T> task)
    {
        auto outcome = start(std::move(task));
        EXPECT_TRUE(waitFor([&] { return outcome->done; }, 30'000));
        return outcome;
    }
    bool run(QCoro::Task<void> task)
    {
        const auto outcome = await(finished(std::move(task)));
        EXPECT_EQ(outcome->failure, nullptr) << failureText(outcome->failure).toStdString();
        return outcome->value.has_value();
    }

    // REC and STOP of one take; the camera's recording leaves a synthetic
    // movie and its receipt, as its camera service would.
    QUuid recordTake()
    {
        const QUuid capture = QUuid::createUuid();
        EXPECT_TRUE(run(control->router->startRemoteRecording(capture)));
        EXPECT_EQ(camera->service.pendingCapture, capture);
        movie = camera->support.path() + QStringLiteral("/Captures/") + capture.toString(QUuid::WithoutBraces)
            + QStringLiteral(".mov");
        QDir().mkpath(QFileInfo(movie).path());
        SyntheticMovie synthetic;
        synthetic.duration = 1.0;
        writeSyntheticMovie(movie, synthetic);
        VrelV2OriginalReceipt receipt;
        receipt.captureID = capture;
        receipt.sourceDeviceID = camera->id();
        receipt.sourceObjectID = QFileInfo(movie).fileName();
        receipt.bytes = QFileInfo(movie).size();
        receipt.sha256 = sha256OfFile(movie);
        receipt.localURL = movie;
        camera->service.receipts.insert(capture, receipt);
        camera->service.captureStopped = true;
        EXPECT_TRUE(run(control->router->stopRemoteRecording(project)));
        EXPECT_TRUE(control->router->remoteTakeStopped());
        EXPECT_EQ(control->router->remoteStoppedReceipt()->sha256, receipt.sha256);
        return capture;
    }

    // After a session ended: both verify each other again over one
    // connection each, the camera is idle and the Control has it selected.
    bool relinked()
    {
        return waitFor([&] {
            control->engine().refreshDiscovery();
            control->engine().watchdogTick();
            camera->engine().watchdogTick();
            return verifies(*control, *camera) && verifies(*camera, *control) && control->engine().sessionCount() == 1
                && camera->engine().sessionCount() == 1 && !camera->router->dispatching()
                && !control->router->busy();
        }, 30'000);
    }

    const QUuid project = QUuid::createUuid();
    std::unique_ptr<Node> control;
    std::unique_ptr<Node> camera;
    QString movie;
};

TEST_F(CameraRouterLoopback, NextDeliversTheVerifiedOriginalAndReleasesTheCamerasCapture)
{
    const QUuid capture = recordTake();
    const auto next = await(control->router->collectRemoteOriginal(project, capture));
    ASSERT_TRUE(next->value) << failureText(next->failure).toStdString();
    const KavroCollectedOriginal& original = *next->value;
    const VrelV2OriginalReceipt receipt = camera->service.receipts.value(capture);
    EXPECT_EQ(original.bytes, receipt.bytes);
    EXPECT_EQ(original.sha256, *receipt.sha256);
    EXPECT_NO_THROW(original.matches(control->device->session.accountID, project, capture));
    EXPECT_NE(original.sourceURL, movie) << "the controller's own copy";
    EXPECT_EQ(sha256OfFile(original.sourceURL), *receipt.sha256);
    EXPECT_EQ(control->router->originalCollectionProgress()->phase, Phase::awaitingCommit);
    EXPECT_EQ(control->router->status(), QStringLiteral("Original received and verified."));
    EXPECT_FALSE(control->router->busy());

    // The camera released its saved capture only after the verification.
    EXPECT_EQ(camera->service.released, QList<QUuid>{project});
    EXPECT_EQ(camera->service.pendingCapture, std::nullopt);
    EXPECT_FALSE(camera->router->dispatching());
    EXPECT_FALSE(control->engine().expectsOriginal(*control->router->originalCollectionProgress()->transferID));

    // A second Next after the release finds the same file again.
    const auto again = await(control->router->collectRemoteOriginal(project, capture));
    ASSERT_TRUE(again->value) << failureText(again->failure).toStdString();
    EXPECT_EQ(again->value->sha256, original.sha256);
    EXPECT_EQ(camera->service.released, QList<QUuid>{project}) << "nothing left to release";
}

// A file changed on the camera is cancelled in place of its end, which ends
// the session: the Next fails, the capture stays saved, and once the two are
// linked again a Next with the file whole hands it over.
TEST_F(CameraRouterLoopback, AFileChangedOnTheCameraIsNeverHandedOver)
{
    const QUuid capture = recordTake();
    const QString kept = movie + QStringLiteral(".kept");
    ASSERT_TRUE(QFile::copy(movie, kept));
    QFile::remove(movie);
    writeCorruptCopy(kept, movie, QFileInfo(kept).size() / 2, 1);

    const auto next = await(control->router->collectRemoteOriginal(project, capture));
    ASSERT_TRUE(next->done);
    EXPECT_FALSE(next->value);
    EXPECT_EQ(failureText(next->failure), VrelV2PeerFailure::disconnected().message());
    EXPECT_EQ(control->router->originalCollectionProgress()->phase, Phase::failed);
    EXPECT_FALSE(control->router->busy());
    EXPECT_TRUE(camera->service.released.isEmpty()) << "the capture stays saved on the camera";
    EXPECT_EQ(camera->service.pendingCapture, capture);
    EXPECT_EQ(control->router->remoteCaptureID(), capture);
    EXPECT_TRUE(control->engine().receivedFiles().isEmpty());
    ASSERT_TRUE(waitFor([&] { return !camera->router->dispatching(); }));
    EXPECT_EQ(camera->router->error(), VrelV2PeerFailure::identity().message());

    // Next again once the camera's file is whole and the two are linked again.
    QFile::remove(movie);
    ASSERT_TRUE(QFile::copy(kept, movie));
    ASSERT_TRUE(relinked());
    const auto again = await(control->router->collectRemoteOriginal(project, capture));
    ASSERT_TRUE(again->value) << failureText(again->failure).toStdString();
    EXPECT_EQ(camera->service.released, QList<QUuid>{project});
}

// The Control gives its Next up before the camera's offer arrives: the offer
// is stopped with a cancel, so the camera's hand-over wait ends at once with
// that text (not after the hour), and the capture and its file stay saved.
TEST_F(CameraRouterLoopback, AnOriginalTheControlGaveUpEndsTheCamerasWaitAtOnce)
{
    const QUuid capture = recordTake();
    std::optional<QUuid> givenUp;
    QElapsedTimer sinceGivenUp;
    const QMetaObject::Connection watching =
        QObject::connect(control->router.get(), &KavroCameraRouter::changed, control->router.get(), [&] {
            const auto& progress = control->router->originalCollectionProgress();
            if (givenUp || !progress || progress->phase != Phase::preparingTransfer || !progress->transferID)
                return;
            givenUp = progress->transferID;
            // After the request went out in this turn, before the offer can come.
            QTimer::singleShot(0, control->router.get(), [&] {
                control->engine().forgetExpectedOriginal(*givenUp);
                sinceGivenUp.start();
            });
        });
    const auto next = start(control->router->collectRemoteOriginal(project, capture));
    ASSERT_TRUE(waitFor([&] { return sinceGivenUp.isValid() && camera->router->error().has_value(); }, 30'000));
    const qint64 waited = sinceGivenUp.elapsed();
    QObject::disconnect(watching);
    EXPECT_EQ(camera->router->error(), QStringLiteral("The other device cancelled. The camera original is retained."));
    EXPECT_LE(waited, 15'000) << "the camera stopped waiting " << waited << " ms after the Control gave up";
    RecordProperty("camera_wait_after_give_up_ms", int(waited));
    EXPECT_FALSE(camera->router->dispatching());
    EXPECT_TRUE(camera->engine().verifiedSentOriginals().isEmpty());
    EXPECT_TRUE(camera->service.released.isEmpty()) << "the capture stays saved on the camera";
    EXPECT_EQ(camera->service.pendingCapture, capture);
    EXPECT_TRUE(QFileInfo::exists(movie));
    EXPECT_TRUE(control->engine().receivedFiles().isEmpty());
    ASSERT_TRUE(waitFor([&] { return next->done; }, 30'000));
    EXPECT_FALSE(next->value);
    EXPECT_FALSE(control->router->busy());

    // Linked again, a Next hands the take over.
    ASSERT_TRUE(relinked());
    const auto again = await(control->router->collectRemoteOriginal(project, capture));
    ASSERT_TRUE(again->value) << failureText(again->failure).toStdString();
    EXPECT_EQ(camera->service.released, QList<QUuid>{project});
}

TEST_F(CameraRouterLoopback, SigningOutWhileTheOriginalIsOutstandingHandsNothingOn)
{
    const QUuid capture = recordTake();
    // Signed out once the request is on its way.
    bool signedOut = false;
    const QMetaObject::Connection watching =
        QObject::connect(control->router.get(), &KavroCameraRouter::changed, control->router.get(), [&] {
            const auto& progress = control->router->originalCollectionProgress();
            if (signedOut || !progress || progress->phase != Phase::preparingTransfer)
                return;
            signedOut = true;
            QTimer::singleShot(0, control->router.get(),
                               [&] { control->device->account->publishSession(std::nullopt); });
        });
    const auto next = await(control->router->collectRemoteOriginal(project, capture));
    QObject::disconnect(watching);
    ASSERT_TRUE(signedOut);
    ASSERT_TRUE(next->done);
    EXPECT_FALSE(next->value) << "nothing handed on after the account changed";
    EXPECT_FALSE(control->router->busy());

    // The sign-out takes effect on a later turn (the links stop then): a
    // sign-in published before it would find the old sessions still
    // verified, and a Next sent on them would end with them.
    ASSERT_TRUE(waitFor([&] { return !control->engine().isRunning(); }, 30'000));
    // Signed in again, the take is taken up from disk and Next works.
    control->device->account->publishSession(control->device->session);
    ASSERT_TRUE(waitFor([&] {
        // The camera's offer of the given-up transfer may still come on the
        // new session, which its cancel ends: time passes for the back-off.
        clock.advance(0.005);
        control->engine().watchdogTick();
        camera->engine().watchdogTick();
        // The returning camera is selected again (claim, state, preview) on its own.
        // Both dial on sign-in: one connection each, or the duplicate's end
        // can still take the next request with it.
        return verifies(*control, *camera) && verifies(*camera, *control) && control->engine().sessionCount() == 1
            && camera->engine().sessionCount() == 1 && !camera->router->dispatching()
            && !control->router->busy() && control->router->remoteCaptureID() == capture;
    }, 30'000)) << "control verifies the camera: " << verifies(*control, *camera)
                << ", camera verifies the control: " << verifies(*camera, *control)
                << ", camera dispatching: " << camera->router->dispatching()
                << ", control busy: " << control->router->busy()
                << ", capture kept: " << (control->router->remoteCaptureID() == capture)
                << ", control error: " << control->router->error().value_or(QString()).toStdString()
                << ", camera error: " << camera->router->error().value_or(QString()).toStdString()
                << ", control status: " << control->router->status().toStdString();
    const auto again = await(control->router->collectRemoteOriginal(project, capture));
    ASSERT_TRUE(again->value) << failureText(again->failure).toStdString();
    EXPECT_EQ(again->value->sha256, *camera->service.receipts.value(capture).sha256);
}

} // namespace
} // namespace kavro::testing
