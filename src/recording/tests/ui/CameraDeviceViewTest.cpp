// The camera device screen on the real camera service (scripted camera
// backend, the real account over in-memory stores) with fakes of the router
// and the USB link, and the Sony loop paced by a manual sleeper.
#include "recording/ui/KavroCameraDeviceView.h"

#include "camera/tests/CameraServiceTestSupport.h"
#include "recording/KavroCameraDeviceRouter.h"
#include "recording/KavroCameraSettingsRouter.h"
#include "recording/KavroWiredLinkStatus.h"
#include "recording/KavroRecordingSleeper.h"
#include "recording/tests/ManualRecordingSleeper.h"
#include "recording/ui/KavroCameraSettings.h"
#include "recording/ui/KavroLocalCameraPanel.h"
#include "recording/ui/KavroRecordingOrientationPicker.h"

#include <QtCore/QDir>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <gtest/gtest.h>

#include <coroutine>

namespace kavro {
namespace {

using cameratest::Access;
using cameratest::Pending;
using cameratest::Phase;
using cameratest::Source;
using cameratest::spinUntil;
using Orientation = KavroRecordingOrientation;

using ManualSleeper = testing::ManualRecordingSleeper;

// Every query reports nothing, except a "local" source, and every command completes at once with
// no effect. It is reached only through the device router.
class FakeSettingsRouter final : public KavroCameraSettingsRouter {
public:
    std::optional<KavroRecordingOrientation> remoteOrientation() const override { return std::nullopt; }
    QString remoteSource() const override { return QStringLiteral("local"); }
    QList<KavroRecordingOrientation> supportedRemoteOrientations() const override { return {}; }
    std::optional<VrelV2CaptureControls> remoteControls() const override { return std::nullopt; }
    std::optional<VrelV2CameraCapabilities> remoteCapabilities() const override { return std::nullopt; }
    QList<KavroSonySettingSnapshot> remoteSonySettings() const override { return {}; }
    std::optional<QUuid> remoteCaptureID() const override { return std::nullopt; }
    std::optional<QString> error() const override { return std::nullopt; }
    void setError(const QString&) override {}
    QCoro::Task<void> setRemoteOrientation(KavroRecordingOrientation) override { co_return; }
    QCoro::Task<void> setRemoteFormat(QString) override { co_return; }
    QCoro::Task<void> applyRemoteControls(VrelV2CaptureControlCommand) override { co_return; }
    QCoro::Task<void> sendRemoteControl(quint16, QByteArray) override { co_return; }
};

// Counts each activation before failing it. A test can then set activationFailure and see both a
// higher count and the thrown sentence on the screen.
class FakeDeviceRouter final : public KavroCameraDeviceRouter {
public:
    QCoro::Task<void> activate() override
    {
        ++activations;
        if (activationFailure)
            throw Error(*activationFailure);
        co_return;
    }
    std::optional<QString> error() const override { return errorText; }
    void setError(const QString& text) override
    {
        errorText = text;
        // The tests read the failure label right after setError, so the changed signal is what
        // lets the screen pick up the new text.
        emit changed();
    }
    KavroCameraSettingsRouter& settingsRouter() override { return settings; }

    int activations = 0;
    std::optional<QString> activationFailure;
    std::optional<QString> errorText;
    FakeSettingsRouter settings;
};

// A USB link whose status text and running flag the test sets. Each set() emits changed, and the
// link never reports using USB networking.
class FakeWire final : public KavroWiredLinkStatus {
public:
    QString status() const override { return text; }
    bool running() const override { return runs; }
    bool usesUSBNetwork() const override { return false; }
    void set(const QString& value, bool running = true)
    {
        text = value;
        runs = running;
        emit changed();
    }
    QString text = QStringLiteral("USB link idle.");
    bool runs = true;
};

// The movie's id is its content number as text, and every movie sits in slot 1.
SonyCameraMovie movie(const QString& fileName, quint32 content)
{
    SonyCameraMovie m;
    m.id = QString::number(content);
    m.fileName = fileName;
    m.slot = 1;
    m.content.contentID = content;
    return m;
}

class CameraDeviceViewTest : public cameratest::CameraServiceTest {
protected:
    // One fixed application font for the whole suite makes the width limits checked below depend
    // on a single known font.
    static void SetUpTestSuite() { QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10)); }

    void TearDown() override
    {
        // The screen goes first, and only then are its sleeps released. Released while the screen
        // still runs, the Sony loop would go round and start a new sleep; that sleep would never
        // end, and its coroutine frame would never be freed.
        view.reset();
        // The closed screen's Sony loop ends when its last sleep does.
        sleeper->release();
        cameratest::CameraServiceTest::TearDown();
    }

    KavroCameraDeviceView& make(QSize size = QSize(560, 720))
    {
        // The screen shares the fixture's sleeper, so the test decides when each Sony refresh wait
        // ends.
        view = std::make_unique<KavroCameraDeviceView>(*service, router, wire, sleeper);
        view->resize(size);
        view->show();
        // Showing the screen activates the router; processing events lets the work queued by show
        // run before the test reads anything.
        QCoreApplication::processEvents();
        return *view;
    }
    // Fields set through Access do not notify anyone by themselves; emitting changed makes the
    // screen re-read them.
    void publish() { emit service->changed(); }
    // Visibility is checked relative to the screen, and a null widget counts as not shown.
    bool shows(QWidget* widget) const { return widget && widget->isVisibleTo(view.get()); }
    void screenshot(const QString& name)
    {
        // Pictures are saved only when this variable names a folder; otherwise the call does
        // nothing.
        const QString folder = qEnvironmentVariable("KAVRO_SCREENSHOT_DIR");
        if (folder.isEmpty())
            return;
        QDir().mkpath(folder);
        view->grab().save(folder + QStringLiteral("/camera-device-") + name + QStringLiteral(".png"));
    }
    Pending pendingOf(std::optional<QUuid> project, Source source = Source::sony)
    {
        Pending pending;
        pending.accountID = kAccount;
        // Each call gets a fresh capture ID, so two pending records never share one.
        pending.captureID = QUuid::createUuid();
        pending.source = source;
        pending.projectID = project;
        return pending;
    }

    FakeDeviceRouter router;
    FakeWire wire;
    std::shared_ptr<ManualSleeper> sleeper = std::make_shared<ManualSleeper>();
    std::unique_ptr<KavroCameraDeviceView> view;
};

// The pickers wait while the service works, the state line then shows the
// service's status, and Stop / Recover is offered whenever a take is not ready.
TEST_F(CameraDeviceViewTest, BusyStateAndRecoveryFollowTheService)
{
    prepareLocalCamera();
    // The screen is made only once the local camera's controls are known.
    ASSERT_TRUE(spinUntil([&] { return service->local().controls().has_value(); }));
    KavroCameraDeviceView& v = make();
    const struct {
        const char* name;
        Phase phase;
        bool orientationChanging;
        bool busy;
        // In these rows the service is busy in every phase other than ready, and also in ready
        // while the orientation changes. Stop / Recover shows in every phase other than ready.
        bool recovery;
    } rows[] = {
        {"ready", Phase::ready, false, false, false},
        {"orientation changing", Phase::ready, true, true, false},
        {"starting", Phase::starting, false, true, true},
        {"recording", Phase::recording, false, true, true},
        {"uncertain", Phase::uncertain, false, true, true},
        {"back to ready", Phase::ready, false, false, false},
    };
    Access::setOrientation(*service, Orientation::landscape);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Access::setPhase(*service, row.phase);
        // Only the first flag, orientation changing, varies; the other three stay false
        // throughout.
        Access::setBusyFlags(*service, row.orientationChanging, false, false, false);
        publish();
        ASSERT_EQ(service->isBusy(), row.busy);
        EXPECT_EQ(v.sourcePicker()->isEnabled(), !row.busy);
        EXPECT_EQ(v.orientationPicker()->inputs().enabled, !row.busy);
        EXPECT_EQ(v.orientationPicker()->inputs().orientation, Orientation::landscape);
        // While busy, the state line repeats the service's status; otherwise it shows the screen's
        // own ready text.
        EXPECT_EQ(v.stateLabel()->text(), row.busy ? service->status() : KavroCameraDeviceView::readyText());
        EXPECT_EQ(shows(v.recoveryButton()), row.recovery);
    }
    // The final status must differ from the ready text. Were they equal, the two branches of the
    // state-line check above could not be told apart.
    EXPECT_NE(service->status(), KavroCameraDeviceView::readyText());
    EXPECT_EQ(v.recoveryButton()->text(), QStringLiteral("Stop / Recover on this device"));
    EXPECT_EQ(v.linkLabel()->text(), QStringLiteral("USB link idle."));
    wire.set(QStringLiteral("Connected over USB."));
    EXPECT_EQ(v.linkLabel()->text(), QStringLiteral("Connected over USB."));
    // Stopped for this role, the link keeps what it told the user in the
    // Control role; this device is the camera, so that is not repeated.
    wire.set(QStringLiteral("Plug in an unlocked iPhone/iPad in Camera mode. USB hotspot also works."), false);
    EXPECT_EQ(v.linkLabel()->text(), QStringLiteral("USB camera is not connected."));
}

// A computer without a camera says so, in the panel and on the state line,
// instead of a readiness it does not have; a webcam plugged in makes it ready.
TEST_F(CameraDeviceViewTest, WithoutACameraTheScreenSaysSoUntilOneIsReady)
{
    // The attached webcams are kept aside so the second half can plug them back in.
    const QList<kavro::testing::FakeCamera> webcams = fake->attached;
    fake->attached = {};
    KavroCameraDeviceView& v = make();
    EXPECT_NE(v.stateLabel()->text(), KavroCameraDeviceView::readyText());
    v.cameraPanel()->refreshButton()->click();
    // The wait lasts until the listing is done and the service is idle, so the panel's status is
    // final before it is read.
    ASSERT_TRUE(spinUntil([&] { return service->local().devicesListed() && !service->isBusy(); }));
    EXPECT_EQ(v.cameraPanel()->statusLabel()->text(), KavroLocalCameraPanel::noCameraText());
    EXPECT_EQ(v.stateLabel()->text(), KavroLocalCameraPanel::noCameraText());
    screenshot(QStringLiteral("no-camera"));

    fake->attached = webcams;
    v.cameraPanel()->refreshButton()->click();
    // Refreshing is asynchronous, so the test waits for the ready text instead of reading it at
    // once.
    ASSERT_TRUE(spinUntil([&] { return v.stateLabel()->text() == KavroCameraDeviceView::readyText(); }));
    EXPECT_EQ(v.cameraPanel()->statusLabel()->text(), service->local().status());
}

// Stop / Recover acts on the pending record's project, else the prepared one;
// without either it says so and calls nothing.
TEST_F(CameraDeviceViewTest, StopOrRecoverUsesThePendingElseThePreparingProject)
{
    signIn(kAccount);
    KavroCameraDeviceView& v = make();
    const QUuid pendingProject = QUuid::createUuid();
    const QUuid preparingProject = QUuid::createUuid();
    const struct {
        const char* name;
        std::optional<QUuid> pending; // the pending record's project; none: no record
        bool record;
        std::optional<QUuid> preparing;
        // The expected project is the pending record's project when it has one; otherwise it is
        // the preparing project, and if neither exists there is none.
        std::optional<QUuid> expected;
    } rows[] = {
        {"nothing", std::nullopt, false, std::nullopt, std::nullopt},
        {"record without project", std::nullopt, true, std::nullopt, std::nullopt},
        {"only preparing", std::nullopt, false, preparingProject, preparingProject},
        {"record without project, preparing", std::nullopt, true, preparingProject, preparingProject},
        {"record with project", pendingProject, true, preparingProject, pendingProject},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Access::setPending(*service, row.record ? std::optional<Pending>(pendingOf(row.pending)) : std::nullopt);
        Access::setPreparing(*service, row.preparing, std::nullopt);
        EXPECT_EQ(KavroCameraDeviceView::actionProjectID(*service), row.expected);
    }

    // No project: the sentence, and the service is not asked.
    Access::setPending(*service, pendingOf(std::nullopt));
    Access::setPreparing(*service, std::nullopt, std::nullopt);
    // Stop / Recover is shown in the uncertain phase, so the click below reaches its handler.
    Access::setPhase(*service, Phase::uncertain);
    publish();
    v.recoveryButton()->click();
    EXPECT_EQ(service->error(), KavroCameraDeviceView::noProjectText());
    EXPECT_EQ(v.failureLabel()->text(), KavroCameraDeviceView::noProjectText());
    // No collection progress is the evidence that the service was never asked.
    EXPECT_FALSE(service->originalCollectionProgress().has_value());

    // The pending record's project: the service starts the collection of
    // that project's take (and, with no Sony camera here, fails it).
    Access::setPending(*service, pendingOf(pendingProject));
    // Clearing the old error first makes the wait below end only on a new one.
    service->setError(std::nullopt);
    v.recoveryButton()->click();
    ASSERT_TRUE(spinUntil([&] { return service->error().has_value(); }));
    ASSERT_TRUE(service->originalCollectionProgress().has_value());
    // The progress carries the pending record's project, which shows the collection was started
    // for it.
    EXPECT_EQ(service->originalCollectionProgress()->projectID, pendingProject);
    EXPECT_NE(service->error(), KavroCameraDeviceView::noProjectText());
    EXPECT_EQ(v.failureLabel()->text(), *service->error());
}

TEST_F(CameraDeviceViewTest, OneButtonPerSonyCandidateWithTheFileNameAsPlainText)
{
    KavroCameraDeviceView& v = make();
    // With no candidates, there is either no button at all or the first one is hidden.
    EXPECT_FALSE(shows(v.sonyChoiceButtons().isEmpty() ? nullptr : v.sonyChoiceButtons().first()));

    // The name holds an ampersand, a markup tag and 300 unbroken letters, which tests text
    // handling and width together.
    const QString longName = QStringLiteral("C0001&<b>") + QString(300, QLatin1Char('W')) + QStringLiteral(".MP4");
    Access::setSonyCandidates(*service, {movie(QStringLiteral("C0007.MP4"), 7), movie(longName, 8)});
    publish();
    ASSERT_EQ(v.sonyChoiceButtons().size(), 2);
    EXPECT_EQ(v.sonyChoiceButtons().at(0)->text(), QStringLiteral("Use C0007.MP4"));
    QPushButton* outside = v.sonyChoiceButtons().at(1);
    // The accessible name keeps the full file name unchanged.
    EXPECT_EQ(outside->accessibleName(), QStringLiteral("Use ") + longName);
    // The shown text doubles the "&" so it is not read as a shortcut marker, and leaves "<b>" as
    // literal characters. Only its start is compared, because the long name is shortened.
    EXPECT_TRUE(outside->text().startsWith(QStringLiteral("Use C0001&&<b>")));
    // Shortening keeps the button within sonyNameWidth plus 60 pixels, so the screen stays within
    // its 560-pixel default width.
    EXPECT_LE(outside->sizeHint().width(), KavroCameraDeviceView::sonyNameWidth + 60);
    EXPECT_LE(v.scrollArea()->widget()->minimumSizeHint().width(), 560);
    screenshot(QStringLiteral("sony-candidates"));

    // Without a project the choice is refused with the identity sentence.
    outside->click();
    EXPECT_EQ(service->error(),
              QStringLiteral("The remote response did not match this capture’s identity."));

    // An empty candidate list removes the buttons rather than only hiding them.
    Access::setSonyCandidates(*service, {});
    publish();
    EXPECT_TRUE(v.sonyChoiceButtons().isEmpty());
}

TEST_F(CameraDeviceViewTest, TheServicesErrorHidesTheRoutersAndOutsideTextStaysPlain)
{
    KavroCameraDeviceView& v = make();
    EXPECT_FALSE(shows(v.failureLabel()));
    router.setError(QStringLiteral("Router <b>failed</b>"));
    EXPECT_TRUE(shows(v.failureLabel()));
    // The service's error wins over the router's; once the service error is cleared, the router's
    // text shows again.
    EXPECT_EQ(v.failureLabel()->text(), QStringLiteral("Router <b>failed</b>"));
    // Plain text format makes "<b>" appear literally instead of as bold.
    EXPECT_EQ(v.failureLabel()->textFormat(), Qt::PlainText);
    service->setError(QStringLiteral("Camera failed."));
    EXPECT_EQ(v.failureLabel()->text(), QStringLiteral("Camera failed."));
    service->setError(std::nullopt);
    EXPECT_EQ(v.failureLabel()->text(), QStringLiteral("Router <b>failed</b>"));

    // A status from the camera side never widens the screen.
    Access::setPhase(*service, Phase::uncertain);
    publish();
    // Four hundred characters with no break point still leave the screen no wider than 560.
    wire.set(QString(400, QLatin1Char('x')));
    EXPECT_EQ(v.linkLabel()->textFormat(), Qt::PlainText);
    EXPECT_LE(v.scrollArea()->widget()->minimumSizeHint().width(), 560);
}

TEST_F(CameraDeviceViewTest, PreviewHeightIsThreeQuartersOfTheScreenAtLeast180)
{
    // The limit is three quarters of the height, but never below 180: 200 gives 150, raised to
    // 180; 400 gives 300; 0 gives 180.
    EXPECT_DOUBLE_EQ(KavroCameraDeviceView::maximumPreviewHeight(200), 180);
    EXPECT_DOUBLE_EQ(KavroCameraDeviceView::maximumPreviewHeight(400), 300);
    EXPECT_DOUBLE_EQ(KavroCameraDeviceView::maximumPreviewHeight(0), 180);

    KavroCameraDeviceView& v = make(QSize(560, 400));
    // The viewport takes the screen's full 400-pixel height, so the current limit is 0.75 × 400 =
    // 300.
    EXPECT_EQ(v.scrollArea()->viewport()->height(), 400);
    EXPECT_DOUBLE_EQ(v.currentMaximumPreviewHeight(), 300);
    ASSERT_NE(v.cameraPanel()->previewFrame(), nullptr);
    v.resize(560, 200);
    // The resize reaches the screen through events, so they are processed before the limit is read
    // again.
    QCoreApplication::processEvents();
    EXPECT_DOUBLE_EQ(v.currentMaximumPreviewHeight(), 180);
}

// Every show activates the router; the Sony loop runs while shown, starts
// afresh when the source changes and ends when the screen hides.
TEST_F(CameraDeviceViewTest, ActivationAndTheSonyLoopFollowTheScreen)
{
    KavroCameraDeviceView& v = make();
    EXPECT_EQ(router.activations, 1);
    // Showing the screen starts one Sony loop, which is now waiting out sonyRefreshInterval.
    ASSERT_EQ(sleeper->pendingSleeps(), 1);
    EXPECT_EQ(sleeper->history().first(), KavroCameraDeviceView::sonyRefreshInterval);
    // The gate resumes the loop inside release(), and the loop has already started its next sleep
    // by the time release() returns.
    sleeper->release();
    EXPECT_EQ(sleeper->pendingSleeps(), 1) << "the loop goes round";

    publish(); // a change that keeps the source keeps the loop
    EXPECT_EQ(sleeper->pendingSleeps(), 1);

    Access::setSource(*service, Source::sony);
    publish();
    // The old loop's sleep is still pending next to the new loop's. Released, the old loop ends
    // without sleeping again, while the new one goes round.
    EXPECT_EQ(sleeper->pendingSleeps(), 2) << "a new loop for the new source";
    sleeper->release();
    EXPECT_EQ(sleeper->pendingSleeps(), 1) << "the old loop ended";

    v.hide();
    // Once the screen is hidden, releasing ends the loop, and no new sleep begins.
    sleeper->release();
    EXPECT_EQ(sleeper->pendingSleeps(), 0);
    Access::setSource(*service, Source::local);
    publish();
    EXPECT_EQ(sleeper->pendingSleeps(), 0) << "no loop while hidden";

    v.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(router.activations, 2);
    EXPECT_EQ(sleeper->pendingSleeps(), 1);

    // A failed activation is the router's to show.
    v.hide();
    router.activationFailure = QStringLiteral("USB link unavailable.");
    // activate() counts the call before throwing, so the count still rises to 3. The sentence
    // appears in the failure label while the service's error stays empty.
    v.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(router.activations, 3);
    EXPECT_EQ(v.failureLabel()->text(), QStringLiteral("USB link unavailable."));
    EXPECT_FALSE(service->error().has_value());
}

TEST_F(CameraDeviceViewTest, SourceAndOrientationChangesGoToTheServiceWhichMayRefuse)
{
    KavroCameraDeviceView& v = make();
    ASSERT_EQ(v.sourcePicker()->count(), 2);
    EXPECT_EQ(v.sourcePicker()->itemText(0), QStringLiteral("This device / webcam"));
    EXPECT_EQ(v.sourcePicker()->itemText(1), QStringLiteral("Sony camera"));
    EXPECT_EQ(v.sourcePicker()->currentIndex(), 0);

    // Busy: the service changes nothing and the picker goes back.
    Access::setPhase(*service, Phase::recording);
    publish();
    // activated is emitted as a user's pick would emit it. The service, busy recording, refuses,
    // and the picker returns to index 0.
    emit v.sourcePicker()->activated(1);
    QCoreApplication::processEvents();
    EXPECT_EQ(service->source(), Source::local);
    EXPECT_EQ(v.sourcePicker()->currentIndex(), 0);

    Access::setPhase(*service, Phase::ready);
    publish();
    emit v.sourcePicker()->activated(1);
    // The source change completes asynchronously, so the test waits for it.
    ASSERT_TRUE(spinUntil([&] { return service->source() == Source::sony; }));
    EXPECT_EQ(v.sourcePicker()->currentIndex(), 1);
    EXPECT_TRUE(v.orientationPicker()->inputs().sony);
    // For the Sony source, both orientations are offered, portrait first.
    const QList<Orientation> offered{Orientation::portrait, Orientation::landscape};
    EXPECT_EQ(v.orientationPicker()->inputs().supported, offered);

    // Signed out: the orientation change is refused with its sentence and
    // nothing else changes.
    ASSERT_EQ(service->orientation(), Orientation::portrait);
    QAbstractButton* landscape = v.orientationPicker()->segment(Orientation::landscape);
    ASSERT_NE(landscape, nullptr);
    landscape->click();
    // The refusal arrives asynchronously as the service's error.
    ASSERT_TRUE(spinUntil([&] { return service->error().has_value(); }));
    EXPECT_EQ(service->error(),
              QStringLiteral("Sign in and collect the current original before changing recording orientation."));
    EXPECT_EQ(service->orientation(), Orientation::portrait);
    EXPECT_EQ(v.orientationPicker()->inputs().orientation, Orientation::portrait);
    // The portrait segment is checked again even though the click had checked landscape, so the
    // picker follows the service.
    EXPECT_TRUE(v.orientationPicker()->segment(Orientation::portrait)->isChecked());
    EXPECT_EQ(service->source(), Source::sony);
}

TEST_F(CameraDeviceViewTest, CameraSettingsOpenInASheetUntilDone)
{
    KavroCameraDeviceView& v = make();
    EXPECT_EQ(v.settingsButton()->text(), QStringLiteral("Camera settings"));
    EXPECT_EQ(v.settingsSheet(), nullptr);
    v.settingsButton()->click();
    // The click returns with the sheet already shown, so the sheet opens without blocking.
    ASSERT_TRUE(v.settingsShown());
    QDialog* sheet = v.settingsSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->windowTitle(), QStringLiteral("Camera settings"));
    EXPECT_GE(sheet->minimumWidth(), 550);
    EXPECT_GE(sheet->minimumHeight(), 600);
    auto* settings = sheet->findChild<KavroCameraSettings*>();
    ASSERT_NE(settings, nullptr);
    EXPECT_LE(settings->maximumWidth(), 720);
    auto* done = sheet->findChild<QPushButton*>(QStringLiteral("cameraSettingsDone"));
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->text(), QStringLiteral("Done"));
    done->click();
    // Done hides the sheet at once, but the sheet object is gone only after pending events run.
    EXPECT_FALSE(v.settingsShown());
    QCoreApplication::processEvents();
    EXPECT_EQ(v.settingsSheet(), nullptr);

    // Closed any other way, it opens again on the next click.
    v.settingsButton()->click();
    ASSERT_NE(v.settingsSheet(), nullptr);
    // Rejecting closes the sheet without Done, and the next click opens a new one.
    v.settingsSheet()->reject();
    EXPECT_FALSE(v.settingsShown());
    v.settingsButton()->click();
    EXPECT_NE(v.settingsSheet(), nullptr);
}

TEST_F(CameraDeviceViewTest, Screenshot)
{
    // The phase, candidate and router error are set before the screen is made, so its first layout
    // already holds all three.
    Access::setPhase(*service, Phase::uncertain);
    Access::setSonyCandidates(*service, {movie(QStringLiteral("C0007.MP4"), 7)});
    router.errorText = QStringLiteral("Camera disconnected. Its original and capture identity are retained.");
    KavroCameraDeviceView& v = make(QSize(560, 900));
    // What the pictures are meant to show: the stuck take's recovery, the
    // Sony choice and the router's failure, none of them wider than the screen.
    EXPECT_TRUE(shows(v.recoveryButton()));
    ASSERT_EQ(v.sonyChoiceButtons().size(), 1);
    EXPECT_TRUE(shows(v.sonyChoiceButtons().first()));
    EXPECT_EQ(v.failureLabel()->text(), *router.errorText);
    // The content must fit the viewport's own width at this size, not a fixed 560.
    EXPECT_LE(v.scrollArea()->widget()->minimumSizeHint().width(), v.scrollArea()->viewport()->width());
    screenshot(QStringLiteral("uncertain"));
    // After scrolling to the failure label, its whole rectangle, mapped into the viewport, must
    // lie inside the viewport; its top is streamed on failure.
    v.scrollArea()->ensureWidgetVisible(v.failureLabel());
    QCoreApplication::processEvents();
    const QRect failure(v.failureLabel()->mapTo(v.scrollArea()->viewport(), QPoint(0, 0)), v.failureLabel()->size());
    EXPECT_TRUE(v.scrollArea()->viewport()->rect().contains(failure)) << failure.y();
    screenshot(QStringLiteral("uncertain-end"));
}

} // namespace
} // namespace kavro
