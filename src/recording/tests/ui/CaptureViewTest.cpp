#include "recording/ui/KavroCaptureView.h"

#include "platform/SettingsStore.h"
#include "projects/ProjectStore.h"
#include "recording/tests/CaptureScreenFakes.h"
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
        project = projects->createProject(QStringLiteral("Take"), QStringLiteral("Hello there."));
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
    QWidget* named(const char* name) const { return view->findChild<QWidget*>(QLatin1String(name)); }
    bool visible(const char* name) const { return named(name)->isVisibleTo(view.get()); }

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
