// The shell's view of the camera router: the coordinator's busy answer and
// the video import control follow the router's remote capture in flight.
#include "app/KavroShellAdapters.h"
#include "base/Files.h"
#include "base/UuidText.h"
#include "coordination/tests/LinkCoordinatorTestSupport.h"
#include "projects/KavroVideoImportModel.h"
#include "projects/ProjectStore.h"
#include "router/KavroCameraRouter.h"
#include "router/KavroCameraRouterAdapters.h"
#include "testing/RouterFakes.h"

#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

namespace kavro::testing {
namespace {

class CameraRouterAdapterTest : public LinkCoordinatorFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        makeCoordinator();
        coordinatorAdapter = std::make_unique<KavroRouterCoordinatorAdapter>(*coordinator);
        KavroCameraRouterOptions options;
        options.applicationSupportPath = [path = dir.path()](const QString& relative) {
            return path + QStringLiteral("/Support/") + relative;
        };
        router = std::make_unique<KavroCameraRouter>(
            KavroCameraRouterCollaborators{accountAdapter, *coordinatorAdapter, linkEngine, service, wire,
                                           localPreview, clock},
            std::move(options));
        shellRouter = std::make_unique<KavroShellCameraRouterAdapter>(*router);
        shellCoordinator = std::make_unique<KavroShellCoordinatorAdapter>(*coordinator);
    }

    QTemporaryDir dir;
    KavroRouterAccountAdapter accountAdapter{*account};
    std::unique_ptr<KavroRouterCoordinatorAdapter> coordinatorAdapter;
    FakeRouterLinkEngine linkEngine;
    FakeRouterCameraService service;
    FakeRouterWiredLink wire;
    FakeRouterLocalPreview localPreview;
    std::unique_ptr<KavroCameraRouter> router;
    std::unique_ptr<KavroShellCameraRouterAdapter> shellRouter;
    std::unique_ptr<KavroShellCoordinatorAdapter> shellCoordinator;
};

TEST_F(CameraRouterAdapterTest, ARemoteCaptureInFlightHoldsTheShellUntilItsOriginalIsSaved)
{
    const QString accountID = QStringLiteral("9F0E1D2C-3B4A-4596-8877-665544332211");
    ProjectStore projects(dir.path() + QStringLiteral("/Projects"));
    projects.setAccount(accountID);
    const QUuid project = projects.createProject(QStringLiteral("Remote"), QStringLiteral("Script."));
    KavroVideoImportModel import(project, {}, &projects, nullptr, shellRouter.get());
    int announcements = 0;
    QObject::connect(&import, &KavroVideoImportModel::changed, [&] { ++announcements; });

    // Until the router is reloaded or activated, the shell reads "not busy".
    EXPECT_EQ(shellCoordinator->cameraIsBusy(), std::nullopt);
    EXPECT_TRUE(import.canImport());

    // A capture an earlier run left in flight on a camera of this account.
    signIn(accountID);
    const QUuid capture = QUuid::createUuid();
    writeFileAtomically(router->remoteCaptureURL(),
                        JsonWriter::encode(QMap<QString, QString>{{"account", accountID},
                                                                  {"capture", uuidUpperString(capture)},
                                                                  {"project", uuidUpperString(project)},
                                                                  {"peer", "camera-device"},
                                                                  {"wired", "no"},
                                                                  {"stopped", "yes"}}));
    shellRouter->reloadForAccount();
    EXPECT_EQ(shellCoordinator->cameraIsBusy(), std::optional<bool>(true));
    EXPECT_EQ(shellRouter->captureProjectID(), project);
    EXPECT_GT(announcements, 0);
    EXPECT_FALSE(import.canImport());

    shellRouter->clearCameraRecovery(project);
    EXPECT_EQ(shellCoordinator->cameraIsBusy(), std::optional<bool>(false));
    EXPECT_EQ(shellRouter->captureProjectID(), std::nullopt);
    EXPECT_TRUE(import.canImport());
}

} // namespace
} // namespace kavro::testing
