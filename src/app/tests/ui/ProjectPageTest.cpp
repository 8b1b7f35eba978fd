/*
 * Tests the project page at two levels. KavroProjectModel is driven directly against a
 * ProjectStore in a temporary directory and the fake coordinator, router and camera from
 * ShellFakes, and KavroProjectView is checked for the widget that each model face produces. Each
 * test gets a fresh project bound to one account in SetUp. collected() writes a source file of
 * known bytes with its SHA-256 and begins a recording, so the store will adopt that original.
 * Saving goes on after originalRecorded returns, so tests poll until collecting() is false before
 * they check the face, the error and the router's log of clearCameraRecovery calls.
 */
#include "ShellFakes.h"

#include "app/KavroShellServices.h"
#include "model/KavroCollectedOriginal.h"
#include "recording/KavroRecordingActionState.h"
#include "app/KavroNavigationStack.h"
#include "app/KavroProjectModel.h"
#include "app/KavroProjectView.h"
#include "app/KavroRootView.h"
#include "base/Crypto.h"
#include "base/Files.h"
#include "editor/KavroEditModel.h"
#include "editor/ui/KavroEditView.h"
#include "platform/SettingsStore.h"
#include "projects/ProjectStore.h"
#include "recording/ui/KavroOriginalCollectionProgressPanel.h"
#include "style/KavroAlert.h"
#include "testing/FakePreviewPlayer.h"
#include "testing/ProjectStoreTestAccess.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>
#include <gtest/gtest.h>
#include "testing/WaitUntil.h"

namespace kavro {
namespace {

using namespace shelltest;
using Face = KavroProjectModel::Face;
using BarKind = KavroProjectModel::CameraBar::Kind;

// Fixture giving each test its own temporary store, source directory and fakes, with one project
// already created for a fixed account.
class ProjectPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The store is bound to the account before the project is created, so the project belongs
        // to the same account that collected() stamps on each original.
        store.setAccount(account);
        projectID = store.createProject(QStringLiteral("Pitch"), QStringLiteral("We make videos."));
    }
    // The closed capture screens' Sony preview loops end when their last
    // sleep does.
    void TearDown() override { fakes.captureSleeper.release(); }

    // A verified original of this project on disk, as the capture screen hands it over.
    KavroCollectedOriginal collected(const QByteArray& bytes = QByteArray(4096, 'v'))
    {
        // A fresh name on each call keeps two originals made in one test from overwriting each
        // other's source file.
        const QString path = sources.filePath(QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".mov"));
        QFile file(path);
        // EXPECT rather than ASSERT, because GoogleTest's fatal assertions can only be used in
        // functions returning void, and this one returns the original.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        KavroCollectedOriginal original;
        original.accountID = account;
        original.projectID = projectID;
        // Each original gets a new capture ID, and the beginRecording below makes it the project's
        // active capture, so a later call replaces the earlier one as the capture the store will
        // accept.
        original.captureID = QUuid::createUuid();
        // The store adopts only the original of the project's active capture.
        store.beginRecording(projectID, original.captureID);
        original.sourceURL = path;
        // Size and hash come from the same buffer that was written, so the store's check of its
        // copy passes unless a test changes one of them afterwards.
        original.bytes = bytes.size();
        original.sha256 = sha256HexText(bytes);
        return original;
    }

    QTemporaryDir dir;
    QTemporaryDir sources;
    // Members are built in declaration order, so dir already exists when the store is constructed
    // on its path.
    ProjectStore store{dir.path()};
    FakeServices fakes;
    const QString account = QStringLiteral("account-1");
    QUuid projectID;
};

// Face rules: an ID the store does not know gives unavailable, a fresh project starts on choice
// until continueToCamera, and a project whose recording was begun opens directly on capture
// without the recording setup step.
TEST_F(ProjectPageTest, FaceChoiceFollowsTheProjectAndThePageState)
{
    // A random ID that was never created in the store.
    KavroProjectModel unknown(store, fakes.coordinator, fakes.router, QUuid::createUuid());
    EXPECT_EQ(unknown.face(), Face::unavailable);

    KavroProjectModel page(store, fakes.coordinator, fakes.router, projectID);
    EXPECT_EQ(page.face(), Face::choice);
    page.continueToCamera();
    EXPECT_EQ(page.face(), Face::capture);

    // A project whose recording was under way opens on the capture face.
    const QUuid recordingProject = store.createProject(QStringLiteral("Rec"), QStringLiteral("Text."));
    store.beginRecording(recordingProject, QUuid::createUuid());
    KavroProjectModel recording(store, fakes.coordinator, fakes.router, recordingProject);
    EXPECT_EQ(recording.face(), Face::capture);
    EXPECT_FALSE(recording.recordingSetup());
}

// cameraBar() is read again after each change to the fake coordinator, with no publish in between,
// so it computes the bar from the coordinator's current state on every call.
TEST_F(ProjectPageTest, CameraBarRules)
{
    KavroProjectModel page(store, fakes.coordinator, fakes.router, projectID);
    EXPECT_EQ(page.cameraBar().kind, BarKind::continueButton);
    EXPECT_TRUE(page.cameraBar().buttonEnabled);
    EXPECT_TRUE(page.cameraBar().caption.isEmpty());

    // Once a prompter device is present, the button stays disabled with the waiting caption until
    // that prompter reports it is ready.
    fakes.coordinator.prompter = QStringLiteral("ipad-1");
    EXPECT_FALSE(page.cameraBar().buttonEnabled);
    EXPECT_EQ(page.cameraBar().caption, QString::fromUtf8(KavroProjectModel::waitingCaption));
    fakes.coordinator.promptReady = true;
    EXPECT_TRUE(page.cameraBar().buttonEnabled);

    // A busy hook reporting true switches the bar to the recording caption kind. After it is
    // reset, a recording in progress gives the same kind with the recording text.
    fakes.coordinator.busyHook = true;
    EXPECT_EQ(page.cameraBar().kind, BarKind::recordingCaption);
    fakes.coordinator.busyHook.reset();
    fakes.coordinator.isRecording = true;
    EXPECT_EQ(page.cameraBar().caption, QString::fromUtf8(KavroProjectModel::recordingCaption));

    // An import request of this page wins over everything else.
    const QUuid request = QUuid::createUuid();
    page.importActivityChanged(request, true);
    EXPECT_EQ(page.cameraBar().kind, BarKind::importCaption);
    EXPECT_TRUE(page.backHidden());
    // Ending a request with a different ID must leave this page's request in place, so a late end
    // of an older import cannot unblock the camera.
    page.importActivityChanged(QUuid::createUuid(), false); // a late end of another request
    EXPECT_EQ(page.videoImportRequest(), std::optional<QUuid>(request));
    page.importActivityChanged(request, false);
    EXPECT_FALSE(page.videoImportRequest().has_value());
    EXPECT_FALSE(page.backHidden());

    // Another project's import in flight also blocks the camera.
    const ProjectStore::AttachmentKey other{account, QUuid::createUuid()};
    // Begins an import for an unrelated project through test access, so only the store knows about
    // it. The page still shows the import caption, because an import in flight anywhere blocks the
    // camera.
    ASSERT_TRUE(ProjectStoreTestAccess::beginVideoImport(store, other));
    EXPECT_EQ(page.cameraBar().kind, BarKind::importCaption);
    ProjectStoreTestAccess::endVideoImport(store, other);
}

// The save path: originalRecorded starts collecting on the saveOriginal face with Back hidden.
// When the save ends, the page becomes the editor, drops its pending source and releases camera
// recovery only after the store holds the original.
TEST_F(ProjectPageTest, ASavedOriginalTurnsThePageIntoTheEditorAndReleasesRecoveryAfterTheStoreReturns)
{
    KavroProjectModel page(store, fakes.coordinator, fakes.router, projectID);
    page.continueToCamera();
    // The router records whether the store already held the original when asked.
    bool savedWhenReleased = false;
    // Runs on every changed signal. Once the router's release appears in the log, it samples
    // hasSavedOriginal until that reads true, so the final check proves the original was already
    // saved around the time of the release.
    QObject::connect(&page, &KavroProjectModel::changed, [&] {
        if (fakes.log.calls.contains(QStringLiteral("router.clearCameraRecovery")) && !savedWhenReleased)
            savedWhenReleased = store.hasSavedOriginal(projectID);
    });
    page.originalRecorded(collected());
    EXPECT_TRUE(page.collecting());
    EXPECT_EQ(page.face(), Face::saveOriginal);
    EXPECT_EQ(page.savePanelText(), QString::fromUtf8(KavroProjectModel::addingText));
    EXPECT_TRUE(page.backHidden());

    // Up to twenty seconds, since the copy and its verification run while the test keeps the event
    // loop turning.
    WAIT_UNTIL_FOR(!page.collecting(), 20000);
    EXPECT_FALSE(page.error().has_value()) << page.error().value_or(QString()).toStdString();
    EXPECT_EQ(page.face(), Face::editor);
    EXPECT_FALSE(page.pendingSourceURL().has_value());
    // At least one release, so a second release call would not fail the test.
    EXPECT_GE(fakes.log.calls.count(QStringLiteral("router.clearCameraRecovery")), 1);
    EXPECT_TRUE(savedWhenReleased);
}

// A hash mismatch ends collecting with an error, but the page stays on the save face with the
// retained text and keeps the source path, so the take can be saved again. Recovery is not
// released, and dismissError only clears the error.
TEST_F(ProjectPageTest, AFailedSaveKeepsTheOriginalForARetry)
{
    KavroProjectModel page(store, fakes.coordinator, fakes.router, projectID);
    KavroCollectedOriginal bad = collected();
    bad.sha256 = QString(64, QLatin1Char('0')); // the copy will not verify
    page.originalRecorded(bad);
    WAIT_UNTIL_FOR(!page.collecting(), 20000);
    ASSERT_TRUE(page.error().has_value());
    EXPECT_EQ(page.face(), Face::saveOriginal);
    EXPECT_EQ(page.savePanelText(), QString::fromUtf8(KavroProjectModel::retainedText));
    EXPECT_TRUE(page.pendingSourceURL().has_value());
    EXPECT_FALSE(fakes.log.calls.contains(QStringLiteral("router.clearCameraRecovery")));
    page.dismissError();
    EXPECT_FALSE(page.error().has_value());
}

// A rename failure after the copy was verified leaves a pending record in the store.
// retrySavingOriginal resumes from that record, reaches the editor and then releases recovery.
TEST_F(ProjectPageTest, ARetryAfterAFailedCommitResumesTheRecordAndReleasesRecovery)
{
    KavroProjectModel page(store, fakes.coordinator, fakes.router, projectID);
    {
        // The verified copy cannot be put in place: the record stays on disk.
        FileSystemFaults faults(FileOperation::rename, QStringLiteral("original.mov"));
        page.originalRecorded(collected());
        WAIT_UNTIL_FOR(!page.collecting(), 20000);
    }
    ASSERT_TRUE(page.error().has_value());
    ASSERT_TRUE(store.hasPendingOriginal(projectID));
    // The error is dismissed first so that the later check of error() sees only what the retry
    // produced.
    page.dismissError();

    page.retrySavingOriginal();
    WAIT_UNTIL_FOR(!page.collecting(), 20000);
    EXPECT_FALSE(page.error().has_value()) << page.error().value_or(QString()).toStdString();
    EXPECT_EQ(page.face(), Face::editor);
    EXPECT_TRUE(fakes.log.calls.contains(QStringLiteral("router.clearCameraRecovery")));
}

// With neither a pending record nor a source path, a retry starts nothing and must not release
// recovery, because the project has no saved original yet.
TEST_F(ProjectPageTest, ARetryWithNothingToSaveNeverReleasesRecoveryOfAProjectWithoutItsOriginal)
{
    KavroProjectModel page(store, fakes.coordinator, fakes.router, projectID);
    page.retrySavingOriginal();
    EXPECT_FALSE(page.collecting());
    EXPECT_FALSE(page.pendingSourceURL().has_value());
    EXPECT_FALSE(fakes.log.calls.contains(QStringLiteral("router.clearCameraRecovery")));
}

// A release that fails leaves a banner made of releaseFailurePrefix and the router's own message.
// A later releaseCameraRecovery that succeeds clears it.
TEST_F(ProjectPageTest, AFailedReleaseShowsTheBannerUntilARetrySucceeds)
{
    {
        // The saving model lives only in this block, so the page under test starts from a store
        // that already holds the original.
        KavroProjectModel saver(store, fakes.coordinator, fakes.router, projectID);
        saver.originalRecorded(collected());
        WAIT_UNTIL_FOR(!saver.collecting(), 20000);
    }
    fakes.router.failRelease = true;
    KavroProjectModel page(store, fakes.coordinator, fakes.router, projectID);
    // appeared() is where the page tries the release for a project whose original is already
    // saved.
    page.appeared();
    ASSERT_TRUE(page.collectionMessage().has_value());
    EXPECT_EQ(*page.collectionMessage(),
              QString::fromUtf8(KavroProjectModel::releaseFailurePrefix) +
                  QStringLiteral("The remote response did not match this capture’s identity."));
    fakes.router.failRelease = false;
    page.releaseCameraRecovery();
    EXPECT_FALSE(page.collectionMessage().has_value());
}

// The preview bound is computed from the height it is given. A height of 300 yields 240 and a
// height of 700 yields 525, and 240 is also the value the window test below expects small faces to
// settle at.
TEST(ProjectPagePreview, HeightBound)
{
    EXPECT_DOUBLE_EQ(KavroProjectModel::maximumPreviewHeight(300), 240);
    EXPECT_DOUBLE_EQ(KavroProjectModel::maximumPreviewHeight(700), 525);
}

// View level: each face is a child widget found by its objectName. An unknown project gets the
// unavailable face and no title, and a known one gets its title and starts on the choice face.
TEST_F(ProjectPageTest, TheViewShowsEachFaceWithItsTexts)
{
    KavroProjectView unknown(store, fakes.services(), QUuid::createUuid());
    EXPECT_EQ(unknown.currentFace()->objectName(), QStringLiteral("unavailableFace"));
    EXPECT_TRUE(unknown.navigationTitle().isEmpty());

    KavroProjectView view(store, fakes.services(), projectID);
    view.resize(780, 800);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_EQ(view.currentFace()->objectName(), QStringLiteral("choiceFace"));
    EXPECT_EQ(view.navigationTitle(), QStringLiteral("Pitch"));

    // "Use an existing video" opens and closes through the page's state.
    auto* useExisting = view.findChild<QAbstractButton*>(QStringLiteral("useExistingVideo"));
    ASSERT_NE(useExisting, nullptr);
    EXPECT_EQ(useExisting->text(), QStringLiteral("Use an existing video"));
    // The button is checkable and follows showingVideoImport both ways: one click opens the import
    // control and the next click closes it.
    useExisting->click();
    EXPECT_TRUE(view.model().showingVideoImport());
    EXPECT_TRUE(useExisting->isChecked());
    useExisting->click();
    EXPECT_FALSE(view.model().showingVideoImport());
    EXPECT_FALSE(useExisting->isChecked());

    fakes.coordinator.prompter = QStringLiteral("ipad-1");
    // publish lets the view refresh from the changed fake state. The caption and the disabled
    // continue button then follow the same rules as the model's cameraBar.
    fakes.coordinator.publish();
    auto* caption = view.findChild<QLabel*>(QStringLiteral("cameraBarCaption"));
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(caption->text(), QString::fromUtf8(KavroProjectModel::waitingCaption));
    EXPECT_FALSE(view.findChild<QAbstractButton*>(QStringLiteral("continueToCamera"))->isEnabled());
    fakes.coordinator.prompter.reset();
    fakes.coordinator.publish();
    // With the prompter gone and published, the continue button is enabled again and moves the
    // view to the capture face.
    view.findChild<QAbstractButton*>(QStringLiteral("continueToCamera"))->click();
    EXPECT_EQ(view.currentFace()->objectName(), QStringLiteral("captureFace"));
}

// A project that already names an original file opens on the editor face. The view asks
// services.makeEditView for that face, and this override builds a real KavroEditView on the same
// store with a fake player and records the ID it was asked for.
TEST_F(ProjectPageTest, AProjectWithAnOriginalOpensTheEditor)
{
    store.update(projectID, [](KavroProject& project) { project.originalFileName = QStringLiteral("original.mov"); });
    // The settings file sits inside the store's temporary directory, so it is removed together
    // with it.
    IniSettingsStore settings(dir.filePath(QStringLiteral("settings.ini")));
    KavroShellServices services = fakes.services();
    std::optional<QUuid> opened;
    services.makeEditView = [&](QUuid id) -> KavroPage* {
        opened = id;
        KavroEditCollaborators editor;
        editor.projects = &store;
        editor.settings = &settings;
        editor.player = std::make_unique<FakePreviewPlayer>();
        return new KavroEditView(std::make_unique<KavroEditModel>(id, std::move(editor)));
    };
    KavroProjectView view(store, services, projectID);
    auto* editor = qobject_cast<KavroEditView*>(view.currentFace());
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->objectName(), QStringLiteral("editorFace"));
    EXPECT_EQ(opened, std::optional<QUuid>(projectID));
    EXPECT_EQ(editor->model().projectID(), projectID);
    EXPECT_EQ(view.navigationTitle(), QStringLiteral("Edit & export"));
}

// While saving, the save face shows its own progress panel with the saving header. After the save
// ends, no progress panel anywhere in the view is visible, including the one on the capture
// screen.
TEST_F(ProjectPageTest, TheSaveFaceShowsTheCollectionPanelWhileSaving)
{
    KavroProjectView view(store, fakes.services(), projectID);
    view.resize(780, 800);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.model().originalRecorded(collected());
    ASSERT_TRUE(view.model().collecting());
    EXPECT_EQ(view.currentFace()->objectName(), QStringLiteral("saveFace"));
    // The save face's own panel (the capture screen has one of its own).
    auto* panel = view.currentFace()->findChild<KavroOriginalCollectionProgressPanel*>();
    ASSERT_NE(panel, nullptr);
    // A widget added to a shown one is shown on the next turn of the event loop.
    WAIT_UNTIL(panel->isVisible());
    EXPECT_EQ(panel->headerText(), QStringLiteral("Saving original\u2026"));
    WAIT_UNTIL_FOR(!view.model().collecting(), 20000);
    // Checks every panel in the view, not only the save face's, so a panel left visible elsewhere
    // would also fail the test.
    for (auto* after : view.findChildren<KavroOriginalCollectionProgressPanel*>())
        EXPECT_FALSE(after->isVisible());
}

// The router throws something that is not a standard exception after the original is saved. The
// page still leaves collecting and reaches the editor, because the save itself succeeded, and it
// reports the failed release through the banner message.
TEST_F(ProjectPageTest, ASaveNeverSticksInCollectingWhateverIsThrown)
{
    // The router fails with something that is neither an error of ours nor a
    // standard exception, right after the store saved the original.
    fakes.router.failUnexpectedly = true;
    KavroProjectModel page(store, fakes.coordinator, fakes.router, projectID);
    page.originalRecorded(collected());
    WAIT_UNTIL_FOR(!page.collecting(), 20000);
    EXPECT_EQ(page.face(), Face::editor);
    ASSERT_TRUE(page.collectionMessage().has_value());
    EXPECT_TRUE(page.collectionMessage()->startsWith(QString::fromUtf8(KavroProjectModel::releaseFailurePrefix)));
}

// A save that fails on a file whose name contains markup: the view raises the Recording alert with
// the model's error text, every label in the alert is plain text and opens no links, and its first
// button dismisses the error.
TEST_F(ProjectPageTest, TheRecordingAlertShowsTheFailureLiterally)
{
    KavroProjectView view(store, fakes.services(), projectID);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // The failure names the source file, whose name reads as markup (a file
    // name cannot hold "/", so no closing tags).
    KavroCollectedOriginal bad = collected();
    // The real file is removed and the source now names a path that was never written, so the save
    // fails and its error names that path.
    QFile::remove(bad.sourceURL);
    const QString name = QStringLiteral("<b>x<a href=https:example.invalid>clip.mov");
    bad.sourceURL = sources.filePath(name);
    view.model().originalRecorded(bad);
    WAIT_UNTIL_FOR(view.alert() != nullptr, 20000);
    KavroAlert* alert = view.alert();
    EXPECT_EQ(alert->title(), QStringLiteral("Recording"));
    // The alert shows exactly the model's error text.
    EXPECT_EQ(alert->message(), view.model().error().value_or(QString()));
    EXPECT_TRUE(alert->message().contains(name)) << alert->message().toStdString();
    for (QLabel* label : alert->findChildren<QLabel*>()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_FALSE(label->openExternalLinks());
    }
    alert->buttons().first()->click();
    WAIT_UNTIL(!view.model().error().has_value());
}

// Through the view: the release banner shows the prefix followed by the router's failure text
// character for character, in a plain text label.
TEST_F(ProjectPageTest, TheReleaseBannerShowsOutsideTextLiterally)
{
    {
        KavroProjectModel saver(store, fakes.coordinator, fakes.router, projectID);
        saver.originalRecorded(collected());
        WAIT_UNTIL_FOR(!saver.collecting(), 20000);
    }
    fakes.router.failRelease = true;
    fakes.router.releaseFailure = QStringLiteral("<b>x</b><a href=\"https://example.invalid/\">camera</a>");
    KavroProjectView view(store, fakes.services(), projectID);
    auto* banner = view.findChild<QLabel*>(QStringLiteral("bannerText"));
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->text(), QString::fromUtf8(KavroProjectModel::releaseFailurePrefix) + fakes.router.releaseFailure);
    EXPECT_EQ(banner->textFormat(), Qt::PlainText);
}

// The capture view's preview bound is recomputed from the face's height whenever the window is
// resized.
TEST_F(ProjectPageTest, ThePreviewBoundFollowsTheWindow)
{
    KavroProjectView view(store, fakes.services(), projectID);
    view.resize(600, 500);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.model().continueToCamera();
    ASSERT_NE(view.captureView(), nullptr);
    QWidget* face = view.currentFace();
    ASSERT_EQ(face->objectName(), QStringLiteral("captureFace"));
    // Heights that grow, shrink and grow again, so the bound must follow in both directions.
    // WAIT_UNTIL is needed because the new size reaches the face through the event loop.
    for (const int windowHeight : {900, 400, 700}) {
        SCOPED_TRACE(windowHeight);
        view.resize(600, windowHeight);
        WAIT_UNTIL((view.captureView()->maximumPreviewHeight()) == (KavroProjectModel::maximumPreviewHeight(face->height())));
    }
    // The last height, 700, leaves room for a bound above the 240 that small windows settle at.
    EXPECT_GT(view.captureView()->maximumPreviewHeight(), 240);
    view.resize(600, 300);
    // A 300-pixel window leaves the face too short, and the bound settles at 240.
    WAIT_UNTIL((view.captureView()->maximumPreviewHeight()) == (240.0));
}

// The capture face is a KavroCaptureView for this same project, visible within the page. Showing
// it restores the camera, which the fake capture log records as pad.show.
TEST_F(ProjectPageTest, TheCaptureFaceIsTheCaptureScreenOfThisProject)
{
    KavroProjectView view(store, fakes.services(), projectID);
    view.resize(600, 900);
    view.show();
    view.model().continueToCamera();
    KavroCaptureView* capture = view.captureView();
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(capture->model().projectID(), projectID);
    EXPECT_TRUE(capture->isVisibleTo(&view));
    // The screen restores its camera when shown: the pad opens for this project.
    WAIT_UNTIL(fakes.captureLog.contains(QStringLiteral("pad.show")));
}

// A project page pushed on a navigation stack inside a real window. While this project's take is
// under way, Back is hidden and the keys do nothing. Once the take is over, Back shows again and
// each key sends one back request.
TEST_F(ProjectPageTest, ATakeOnTheCaptureScreenKeepsThePage)
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* stack = new KavroNavigationStack;
    layout->addWidget(stack);
    stack->setRoot(new FakeScreen(QStringLiteral("Projects")));
    auto* page = new KavroProjectView(store, fakes.services(), projectID);
    stack->setPushed({page});
    QList<int> requested;
    QObject::connect(stack, &KavroNavigationStack::backRequested, [&](int depth) { requested.append(depth); });
    window.resize(640, 900);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    page->model().continueToCamera();
    ASSERT_NE(page->captureView(), nullptr);
    EXPECT_TRUE(stack->backVisible());

    // Clears the requests, puts the focus on the page, sends Escape and then Alt+Left to whichever
    // widget holds the focus, and returns how many back requests arrived: 0 when both are blocked,
    // 2 when both work.
    const auto keys = [&] {
        requested.clear();
        page->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Left, Qt::AltModifier);
        return requested.size();
    };
    // A take under way on this computer's camera: no way back by button or key.
    capturetest::FakeCaptureCamera& camera = fakes.captureCamera;
    camera.state.serviceReady = false;
    camera.state.serviceRecording = true;
    // The service's owner is this project, which is what ties the take to this page and hides its
    // Back.
    camera.state.serviceOwner = projectID;
    camera.state.pendingCaptureID = QUuid::createUuid();
    camera.publish();
    EXPECT_TRUE(page->backHidden());
    EXPECT_FALSE(stack->backVisible());
    EXPECT_EQ(keys(), 0);

    // The take is over: Back shows again, and Escape and Alt+Left each go back.
    camera.state = {};
    camera.state.serviceReady = true;
    camera.state.serviceHasControls = true;
    camera.publish();
    EXPECT_FALSE(page->backHidden());
    EXPECT_TRUE(stack->backVisible());
    EXPECT_EQ(keys(), 2);
}

// A page opened on a take already under way hides Back from the start.
TEST_F(ProjectPageTest, APageOpenedDuringATakeHidesBack)
{
    // The take is set before the view is built, so the page must read it at creation time with no
    // publish.
    fakes.captureCamera.state.serviceReady = false;
    fakes.captureCamera.state.serviceRecording = true;
    fakes.captureCamera.state.serviceOwner = projectID;
    fakes.captureCamera.state.pendingCaptureID = QUuid::createUuid();
    KavroProjectView page(store, fakes.services(), projectID);
    page.model().continueToCamera();
    ASSERT_NE(page.captureView(), nullptr);
    EXPECT_TRUE(page.captureView()->backHidden());
    EXPECT_TRUE(page.backHidden());
}

// What the symbol set says about names it lacks; other messages go on as before.
QStringList missingSymbols;
// The handler that was installed before the test, used to forward other messages and restored at
// the end.
QtMessageHandler previousHandler = nullptr;
// Collects messages of the kavro.symbols category and forwards every other message unchanged.
void recordMissingSymbols(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // The category pointer can be null, so it is checked before the strings are compared.
    if (context.category && qstrcmp(context.category, "kavro.symbols") == 0)
        missingSymbols << message;
    else if (previousHandler)
        previousHandler(type, context, message);
}

// Paints every screen state while collecting symbol warnings, and fails if any were logged. Four
// stages, each with and without an original, give eight projects on the home list, which is then
// drawn under each device role. After that, each face of the project page is drawn, including the
// import control and the save in progress.
TEST_F(ProjectPageTest, EverySymbolTheScreensNameExists)
{
    missingSymbols.clear();
    previousHandler = qInstallMessageHandler(recordMissingSymbols);

    // The home list with a project in every state it draws, under every role.
    using Stage = KavroProject::Stage;
    for (const Stage stage : {Stage::setup, Stage::recording, Stage::editing, Stage::exported}) {
        for (const bool original : {false, true}) {
            const QUuid id = store.createProject(QStringLiteral("State"), QStringLiteral("Text."));
            store.update(id, [&](KavroProject& project) {
                project.stage = stage;
                if (original)
                    project.originalFileName = QStringLiteral("original.mov");
            });
        }
    }
    fakes.account.setSession(account);
    KavroRootView root(store, fakes.services());
    root.resize(780, 840);
    root.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
    // grab renders the widget into a pixmap, which forces the painting that looks up symbols even
    // for screens that are not on top.
    root.grab();
    for (const KavroDeviceRole role : {KavroDeviceRole::teleprompter, KavroDeviceRole::camera, KavroDeviceRole::control}) {
        fakes.coordinator.m_role = role;
        // Each role is published so that the root redraws its first tab as that role's screen
        // before the next grab.
        fakes.coordinator.publish();
        root.grab();
    }

    // Every face of the project page, the import control's included.
    KavroProjectView unknown(store, fakes.services(), QUuid::createUuid());
    unknown.grab();
    KavroProjectView page(store, fakes.services(), projectID);
    page.resize(780, 840);
    page.model().setShowingVideoImport(true);
    page.grab();
    page.model().continueToCamera();
    page.grab();
    page.model().originalRecorded(collected());
    page.grab();
    WAIT_UNTIL_FOR(!page.model().collecting(), 20000);
    page.grab();

    // The previous handler is restored before the assertion, so the failure message and later
    // tests go through it.
    qInstallMessageHandler(previousHandler);
    EXPECT_TRUE(missingSymbols.isEmpty()) << missingSymbols.join(QLatin1Char('\n')).toStdString();
}

} // namespace
} // namespace kavro
