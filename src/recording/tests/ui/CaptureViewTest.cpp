/*
 * Tests the capture screen over fakes. SetUp creates a project in a ProjectStore in a temporary
 * folder, then builds a KavroCaptureScreenModel over the fake camera, router and prompter, an
 * in-memory settings store and a manual sleeper, and shows a KavroCaptureView. Each test sets
 * fields on a fake, publishes them and reads the screen through widget object names and visible
 * texts. The fakes share one Log, and tests search it for the calls the screen made, such as
 * "router.select a".
 */
#include "recording/ui/KavroCaptureView.h"

#include "platform/SettingsStore.h"
#include "projects/ProjectStore.h"
#include "recording/tests/CaptureScreenFakes.h"
#include "recording/ui/KavroRecordingOrientationPicker.h"
#include "style/GuidedPrimaryButton.h"
#include "style/KavroAppearance.h"
#include "testing/WaitUntil.h"

#include <QtCore/QDir>
#include <QtCore/QPointer>
#include <QtCore/QTemporaryDir>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtTest/QTest>
#include <gtest/gtest.h>

namespace kavro {
namespace {

using namespace kavro::capturetest;

class CaptureViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
        projects = std::make_unique<ProjectStore>(dir.path());
        projects->setAccount(kAccount);
        prompter.account = kAccount;
        // The project's script and the one given to the model are the same text.
        project = projects->createProject(QStringLiteral("Take"), QStringLiteral("Hello there."));
        // The fake camera reports service controls from the start, and the screen is shown over
        // this state.
        camera.state.serviceHasControls = true;
        auto model = KavroCaptureScreenModel::create(project, QStringLiteral("Hello there."), {},
                                                     {&camera, &router, &prompter, projects.get(), &settings,
                                                      &sleeper, nullptr});
        view = std::make_unique<KavroCaptureView>(model, 320, false, KavroCaptureViewParts{});
        view->resize(640, 1100);
        view->show();
        QCoreApplication::processEvents();
    }
    void TearDown() override
    {
        // The closed screen's Sony preview loop ends when its last sleep does.
        view.reset();
        sleeper.release();
    }

    // Searches labels and push buttons only. It is true when one of them has exactly this text and
    // is visible within the view.
    bool shown(const QString& text) const
    {
        for (QLabel* label : view->findChildren<QLabel*>())
            if (label->text() == text && label->isVisibleTo(view.get()))
                return true;
        for (QPushButton* button : view->findChildren<QPushButton*>())
            if (button->text() == text && button->isVisibleTo(view.get()))
                return true;
        return false;
    }
    // Finds a widget by its object name, which is how the screen's rows are addressed in these
    // tests.
    QWidget* named(const char* name) const { return view->findChild<QWidget*>(QLatin1String(name)); }
    bool visible(const char* name) const { return named(name)->isVisibleTo(view.get()); }

    // Writes one light and one dark image per name. It switches the shared appearance for each and
    // processes events so the screen restyles before it is grabbed.
    void screenshot(const QString& name)
    {
        const QString folder = qEnvironmentVariable("KAVRO_SCREENSHOT_DIR");
        if (folder.isEmpty())
            return;
        QDir().mkpath(folder);
        for (const auto scheme : {KavroColorScheme::light, KavroColorScheme::dark}) {
            KavroAppearance::shared().setColorScheme(scheme);
            QCoreApplication::processEvents();
            view->grab().save(folder + QStringLiteral("/capture-") + name
                              + (scheme == KavroColorScheme::dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png")));
        }
    }

    // Makes the camera report a held take. The service is not ready, it is recording unless the
    // take is stopped, and the take belongs to the given owner project. The state is then
    // published.
    void holdTake(QUuid capture, bool stopped, std::optional<QUuid> owner)
    {
        camera.state.serviceReady = false;
        camera.state.serviceRecording = !stopped;
        camera.state.serviceCaptureStopped = stopped;
        camera.state.serviceOwner = owner;
        camera.state.pendingCaptureID = capture;
        camera.publish();
    }

    QTemporaryDir dir;
    Log log;
    FakeCaptureCamera camera{log};
    FakeCaptureRouter router{log};
    FakePrompter prompter{log};
    InMemorySettingsStore settings;
    ManualSleeper sleeper;
    std::unique_ptr<ProjectStore> projects;
    QUuid project;
    std::unique_ptr<KavroCaptureView> view;
};

TEST_F(CaptureViewTest, RowsFollowTheTake)
{
    // Ready with this computer's camera: the overlay carries Record.
    EXPECT_TRUE(shown(QStringLiteral("Record your script")));
    EXPECT_TRUE(shown(QStringLiteral("System cameras include webcams. Select a Kavro camera device to use the camera "
                                     "and recording controls in Kavro Vrel on that device.")));
    EXPECT_FALSE(visible("takePanel"));
    EXPECT_FALSE(visible("otherProjectWarning"));
    EXPECT_FALSE(visible("recordButton"));
    EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("statusLine"))->text(), QStringLiteral("camera status"));
    EXPECT_FALSE(view->backHidden());
    screenshot(QStringLiteral("ready"));

    // A stopped take of this project: the take panel with Start Over and Next.
    holdTake(QUuid::createUuid(), true, project);
    EXPECT_TRUE(visible("takePanel"));
    EXPECT_TRUE(shown(QStringLiteral("This take is stopped and retained.")));
    EXPECT_TRUE(shown(QStringLiteral("Start Over")));
    for (QPushButton* button : view->findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("Start Over")) {
            EXPECT_TRUE(button->isEnabled());
        }
    EXPECT_TRUE(view->backHidden());
    EXPECT_FALSE(view->findChild<QComboBox*>(QStringLiteral("cameraPicker"))->isEnabled());
    screenshot(QStringLiteral("stopped"));

    // Another project's capture: the warning, no take panel, the way back kept.
    holdTake(QUuid::createUuid(), true, QUuid::createUuid());
    EXPECT_TRUE(visible("otherProjectWarning"));
    EXPECT_FALSE(visible("takePanel"));
    EXPECT_FALSE(view->backHidden());
    // A capture that cannot be acted on shows the disabled primary button.
    EXPECT_TRUE(visible("recordButton"));
    EXPECT_FALSE(named("recordButton")->isEnabled());
    screenshot(QStringLiteral("another-project"));
}

TEST_F(CaptureViewTest, ErrorLineFallsBackToTheServiceAndOutsideTextStaysPlain)
{
    EXPECT_FALSE(visible("errorLine"));
    camera.errorText = QStringLiteral("<b>camera</b> failed");
    camera.publish();
    auto* error = view->findChild<QLabel*>(QStringLiteral("errorLine"));
    EXPECT_TRUE(error->isVisibleTo(view.get()));
    EXPECT_EQ(error->textFormat(), Qt::PlainText);
    EXPECT_EQ(error->text(), QStringLiteral("<b>camera</b> failed"));
    // A very long peer name neither widens the screen nor becomes markup.
    const int width = view->minimumSizeHint().width();
    prompter.peers = {{QStringLiteral("p1"), QStringLiteral("<i>") + QString(400, QLatin1Char('W')), true}};
    prompter.publish();
    EXPECT_LE(view->minimumSizeHint().width(), width);
}

TEST_F(CaptureViewTest, CameraPickerListsEveryCameraWithItsIdentifier)
{
    prompter.peers = {{QStringLiteral("a"), QStringLiteral("Phone A"), true},
                      {QStringLiteral("t"), QStringLiteral("Pad"), false}};
    prompter.wired = KavroCapturePeer{QStringLiteral("w/1"), QStringLiteral("Phone W"), true};
    prompter.publish();
    auto* picker = view->findChild<QComboBox*>(QStringLiteral("cameraPicker"));
    // Peer "t" has its third field false and gets no entry. That leaves four entries: local, Sony,
    // one peer and the wired camera.
    ASSERT_EQ(picker->count(), 4);
    const QStringList expected{QStringLiteral("local"), QStringLiteral("sony"), QStringLiteral("peer:a"),
                               QStringLiteral("usb:w/1")};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(picker->itemData(i).toString(), expected[i]);
    EXPECT_EQ(picker->itemText(0), QStringLiteral("System camera / webcam"));
    EXPECT_EQ(picker->itemText(3), QStringLiteral("Kavro camera · Phone W · USB"));
    // Choosing one stores it for this project and account.
    picker->activated(2);
    QCoreApplication::processEvents();
    EXPECT_EQ(settings.string(captureSelectionDefaultsKey(kAccount, project)), QStringLiteral("peer:a"));
    EXPECT_TRUE(log.contains(QStringLiteral("router.select a")));
    EXPECT_TRUE(shown(QStringLiteral("Live preview is separate from the original recorded on the camera device.")));
}

// A Sony camera on this computer with originals to choose from.
TEST_F(CaptureViewTest, SonyOriginalsAreChosenWhileTheLiveViewPublishes)
{
    // Builds a movie whose id and file name are the same text.
    const auto movie = [](QString name) {
        SonyCameraMovie m;
        m.id = name;
        m.fileName = std::move(name);
        return m;
    };
    auto* cameras = view->findChild<QComboBox*>(QStringLiteral("cameraPicker"));
    cameras->activated(cameras->findData(QStringLiteral("sony")));
    camera.state.serviceSonySource = true;
    camera.candidates = {movie(QStringLiteral("C0001.MP4"))};
    camera.publish();
    // Deletes widgets already scheduled for deletion, so findChildren sees only the buttons built
    // for the current list.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const auto choices = [this] { return view->findChildren<QPushButton*>(QStringLiteral("sonyOriginalChoice")); };
    ASSERT_EQ(choices().size(), 1);
    EXPECT_TRUE(shown(QStringLiteral("Choose the original for this recording")));
    screenshot(QStringLiteral("sony"));
    const int width = view->minimumSizeHint().width();

    // A long name from the camera: one cut line, whole in tooltip and accessible name.
    const QString longName = QString(300, QLatin1Char('A')) + QStringLiteral("&.MP4");
    camera.candidates.append(movie(longName));
    camera.publish();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(choices().size(), 2);
    QPushButton* longButton = choices().at(1);
    EXPECT_EQ(longButton->accessibleName(), longName);
    EXPECT_TRUE(longButton->toolTip().contains(longName.toHtmlEscaped()));
    // The button text is cut to fit sonyNameWidth, with the width of one "&" allowed beyond it.
    // The screen's minimum width must not grow either.
    EXPECT_LE(longButton->fontMetrics().horizontalAdvance(longButton->text()),
              KavroCaptureView::sonyNameWidth + longButton->fontMetrics().horizontalAdvance(QLatin1Char('&')));
    EXPECT_LE(view->minimumSizeHint().width(), width);
    EXPECT_EQ(choices().at(0)->text(), QStringLiteral("C0001.MP4"));

    // The live view publishes between press and release: the click still counts.
    QPointer<QPushButton> first = choices().at(0);
    QTest::mousePress(first, Qt::LeftButton);
    for (int i = 0; i < 3; ++i) {
        camera.publish();
        // What the running event loop does between two stills.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    ASSERT_FALSE(first.isNull());
    QTest::mouseRelease(first, Qt::LeftButton);
    EXPECT_TRUE(log.contains(QStringLiteral("camera.sonyChoice C0001.MP4"))) << log.join(QLatin1Char('\n')).toStdString();
}

TEST_F(CaptureViewTest, OrientationOfferedForEveryKindOfCamera)
{
    using O = KavroRecordingOrientation;
    auto* picker = view->findChild<KavroRecordingOrientationPicker*>();
    ASSERT_NE(picker, nullptr);
    struct Row {
        const char* name;
        bool sony;
        std::optional<QList<O>> remote; // a remote camera's reported orientations
        QList<O> offered;
    };
    const Row rows[] = {
        {"system camera", false, std::nullopt, {O::portrait, O::landscape}},
        {"Sony camera here", true, std::nullopt, {O::portrait, O::landscape}},
        {"remote camera reporting one", false, QList<O>{O::landscape}, {O::landscape}},
        {"remote camera reporting none", false, QList<O>{}, {}},
    };
    prompter.peers = {{QStringLiteral("a"), QStringLiteral("Phone A"), true}};
    prompter.publish();
    auto* cameras = view->findChild<QComboBox*>(QStringLiteral("cameraPicker"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        camera.state.serviceSonySource = row.sony;
        // Local rows give the router an empty list, while remote rows give the camera's reported
        // orientations. The row then selects "peer:a" or "local".
        router.view.supportedOrientations = row.remote.value_or(QList<O>{});
        cameras->activated(cameras->findData(row.remote ? QStringLiteral("peer:a") : QStringLiteral("local")));
        camera.publish();
        QCoreApplication::processEvents();
        EXPECT_EQ(picker->inputs().supported, row.offered);
        EXPECT_EQ(picker->unsupportedNote()->isVisibleTo(view.get()), row.offered.isEmpty());
        // A segment counts as offered only if it exists and is visible. nullptr counts as not
        // offered.
        for (const O o : {O::portrait, O::landscape})
            EXPECT_EQ(picker->segment(o) != nullptr && picker->segment(o)->isVisibleTo(view.get()),
                      row.offered.contains(o));
    }
    // Choosing Landscape for this computer's camera turns the camera.
    cameras->activated(cameras->findData(QStringLiteral("local")));
    camera.state.serviceSonySource = false;
    camera.publish();
    QCoreApplication::processEvents();
    ASSERT_NE(picker->segment(O::landscape), nullptr);
    ASSERT_TRUE(picker->segment(O::landscape)->isEnabled());
    // With the system camera chosen and no Sony source, the click reaches the camera as an
    // orientation change in the log.
    picker->segment(O::landscape)->click();
    EXPECT_TRUE(log.contains(QStringLiteral("camera.orientation landscape"))) << log.join(QLatin1Char('\n')).toStdString();
}

// With no camera on this computer the screen says so next to the picker,
// for this computer's camera only.
TEST_F(CaptureViewTest, NoSystemCameraIsSaidNextToThePicker)
{
    auto* cameras = view->findChild<QComboBox*>(QStringLiteral("cameraPicker"));
    prompter.peers = {{QStringLiteral("a"), QStringLiteral("Phone A"), true}};
    prompter.publish();
    const struct {
        const char* name;
        bool noCamera;
        const char* selection;
        bool sonySource;
        bool said;
    } rows[] = {
        {"a webcam", false, "local", false, false},
        {"no camera", true, "local", false, true},
        {"no camera, Sony chosen", true, "sony", true, false},
        {"no camera, a Kavro camera chosen", true, "peer:a", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The line shows only when no camera is present, "local" is chosen and Sony is not the
        // source.
        camera.noCamera = row.noCamera;
        camera.state.serviceSonySource = row.sonySource;
        cameras->activated(cameras->findData(QString::fromLatin1(row.selection)));
        camera.publish();
        QCoreApplication::processEvents();
        EXPECT_EQ(visible("noCameraLine"), row.said);
        if (row.said) {
            EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("noCameraLine"))->text(), KavroCaptureView::noCameraText());
            screenshot(QStringLiteral("no-camera"));
        }
    }
}

// The teleprompter preview has round corners, also after a resize.
TEST_F(CaptureViewTest, ThePrompterPreviewIsRounded)
{
    KavroCaptureViewParts parts;
    // The canvas factory puts a plain widget in place of the prompter. It is shown by a second
    // screen over the same model.
    parts.prompterCanvas = [] { return new QWidget; };
    KavroCaptureView screen(view->model().shared_from_this(), 320, false, std::move(parts));
    screen.resize(500, 1100);
    screen.show();
    QCoreApplication::processEvents();
    auto* canvas = screen.findChild<QWidget*>(QStringLiteral("prompterPreview"));
    ASSERT_NE(canvas, nullptr);
    // At both widths the corner pixels fall outside the mask and the edge midpoints fall inside
    // it. This shows that the mask is recomputed on each resize.
    for (const int width : {300, 460}) {
        canvas->resize(width, canvas->height());
        const QRegion mask = canvas->mask();
        EXPECT_FALSE(mask.contains(QPoint(1, 1)));
        EXPECT_FALSE(mask.contains(QPoint(width - 2, canvas->height() - 2)));
        EXPECT_TRUE(mask.contains(QPoint(width / 2, 1)));
        EXPECT_TRUE(mask.contains(QPoint(width - 2, canvas->height() / 2)));
    }
}

TEST_F(CaptureViewTest, RecordingSettingsDialog)
{
    view->showSettings();
    QDialog* dialog = view->settingsDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Recording settings"));
    EXPECT_GE(dialog->minimumWidth(), 600);
    EXPECT_GE(dialog->minimumHeight(), 650);
    QPushButton* done = nullptr;
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("Done"))
            done = button;
    ASSERT_NE(done, nullptr);
    // Done must close and delete the dialog. WAIT_UNTIL waits for the QPointer to become null,
    // after which the view no longer returns a dialog.
    const QPointer<QDialog> closed(dialog);
    done->click();
    WAIT_UNTIL(!closed);
    EXPECT_EQ(view->settingsDialog(), nullptr);

    // Closed, it opens afresh.
    view->showSettings();
    ASSERT_NE(view->settingsDialog(), nullptr);
    EXPECT_TRUE(view->settingsDialog()->isVisible());
}

} // namespace
} // namespace kavro
