// The shell's view of the recording camera service: the real service, read
// back from its records, answers which project's take it holds.
#include "ShellFakes.h"

#include "app/KavroHomeModel.h"
#include "app/KavroHomeView.h"
#include "app/KavroRootView.h"
#include "app/KavroShellAdapters.h"
#include "camera/tests/CameraServiceTestSupport.h"
#include "projects/ProjectStore.h"

#include <QtCore/QTemporaryDir>
#include <QtGui/QAction>
#include <QtTest/QTest>
#include <gtest/gtest.h>

namespace kavro {
namespace {

using CameraServiceAdapterTest = cameratest::CameraServiceTest;

// The pending record on disk decides the held project while it exists. Once the session ends and
// the service reloads, the project being prepared is the one held.
TEST_F(CameraServiceAdapterTest, TheHomeScreenSeesThePendingTakeThenThePreparedOne)
{
    QTemporaryDir dir;
    ProjectStore projects(dir.path());
    projects.setAccount(kAccount);
    const QUuid recorded = projects.createProject(QStringLiteral("Recorded"), QStringLiteral("Script one."));
    const QUuid prepared = projects.createProject(QStringLiteral("Prepared"), QStringLiteral("Script two."));

    // The adapter wraps the fixture's real service, and the home model asks it which project is
    // busy.
    KavroShellCameraServiceAdapter adapter(*service);
    shelltest::CallLog log;
    shelltest::FakeRouter router(log);
    KavroHomeModel home(projects, adapter, router, nullptr);
    int announcements = 0;
    QObject::connect(&adapter, &KavroShellCameraService::changed, [&] { ++announcements; });
    EXPECT_FALSE(home.isProjectBusy(recorded) || home.isProjectBusy(prepared));

    // A take of this account left uncertain by an earlier run.
    createFolder(folder());
    // The record is written for kAccount before sign-in. The reloadState call after sign-in is
    // what reads it.
    writeRecordFile(pendingPath(kAccount), JsonWriter::encode(pendingRecord(QUuid::createUuid(), recorded, false)));
    signIn(kAccount);
    service->reloadState();
    // Reloading must emit the adapter's changed signal, or the home model would keep its old
    // answer.
    EXPECT_GT(announcements, 0);
    EXPECT_EQ(adapter.captureProjectID(), recorded);
    EXPECT_TRUE(home.isProjectBusy(recorded));
    EXPECT_FALSE(home.isProjectBusy(prepared));

    // Without a pending record the project being prepared is the one held.
    account.publishSession(std::nullopt);
    // With the session cleared, the reload drops the pending take, so nothing is held until a
    // preparation is set.
    service->reloadState();
    EXPECT_EQ(adapter.captureProjectID(), std::nullopt);
    // Setting a prepared project with a new capture id makes that project the held one, and the
    // recorded project is free again.
    cameratest::Access::setPreparing(*service, prepared, QUuid::createUuid());
    EXPECT_EQ(adapter.captureProjectID(), prepared);
    EXPECT_TRUE(home.isProjectBusy(prepared));
    EXPECT_FALSE(home.isProjectBusy(recorded));
}

// The root view is built with the adapter over the real service. It disables deletion only on the
// card of the project whose take the signed-in account holds.
TEST_F(CameraServiceAdapterTest, TheShellLoadsTheHeldTakeOfTheAccountSignedIn)
{
    QTemporaryDir dir;
    ProjectStore projects(dir.path());
    projects.setAccount(kAccount);
    const QUuid held = projects.createProject(QStringLiteral("Held"), QStringLiteral("Script one."));
    const QUuid other = projects.createProject(QStringLiteral("Other"), QStringLiteral("Script two."));
    // A take an earlier run of the application left uncertain.
    createFolder(folder());
    writeRecordFile(pendingPath(kAccount), JsonWriter::encode(pendingRecord(QUuid::createUuid(), held, false)));
    signIn(kAccount);

    // The fakes supply every other service; only cameraService is replaced by the adapter over the
    // real one.
    shelltest::FakeServices fakes;
    fakes.account.setSession(kAccount);
    KavroShellCameraServiceAdapter adapter(*service);
    KavroShellServices services = fakes.services();
    services.cameraService = &adapter;
    KavroRootView view(projects, services);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

    // The record left by an earlier run keeps the service in the uncertain phase.
    EXPECT_EQ(service->phase(), cameratest::Phase::uncertain);
    // removal returns the card's "deleteProject" action. It returns null when the home view, the
    // card or the action is not there.
    const auto removal = [&](const QUuid& id) -> QAction* {
        auto* home = view.findChild<KavroHomeView*>();
        QWidget* card = home ? home->projectCard(id) : nullptr;
        return card ? card->findChild<QAction*>(QStringLiteral("deleteProject")) : nullptr;
    };
    ASSERT_TRUE(removal(held) && removal(other));
    EXPECT_FALSE(removal(held)->isEnabled()) << "its take is held";
    EXPECT_TRUE(removal(other)->isEnabled());

    // Signing out lets go of it.
    account.publishSession(std::nullopt);
    // Both the fixture's account and the fakes' account are signed out. No reloadState call
    // follows, so the service lets go of the take on the session change alone.
    fakes.account.setSession(std::nullopt);
    EXPECT_EQ(service->pending(), std::nullopt);
    EXPECT_EQ(adapter.captureProjectID(), std::nullopt);
}

} // namespace
} // namespace kavro
