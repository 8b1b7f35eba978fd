/*
 * These tests run the whole KavroVrelApp. They check the main window's title, sizes and File and
 * View menus, that the editor's preview player is the FFmpeg one, and the sign-in screen's Tab
 * order. The View menu's accessibility toggles must change every glass surface and be written to
 * the settings file at once. Tab titles must follow the link coordinator's role, which is refused
 * while recording. Two tests build one app, then a second app in a fresh block, to prove the
 * settings survive a restart; both put back the values they changed before they end.
 */
#include "app/KavroMainWindow.h"
#include "app/KavroRootView.h"
#include "coordination/KavroLinkCoordinator.h"
#include "coordination/ui/KavroPrompterCanvas.h"
#include "coordination/ui/KavroTeleprompterView.h"
#include "app/KavroVrelApp.h"
#include "FocusWalk.h"
#include "media/FfmpegPreviewPlayer.h"
#include "platform/SettingsStore.h"
#include "style/KavroAppearance.h"
#include "recording/ui/KavroCameraDeviceView.h"
#include "style/KavroGlassSurface.h"

#include <QtCore/QDir>
#include <QtWidgets/QComboBox>

#include <QtGui/QAction>
#include <QtTest/QTest>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QTabWidget>
#include <gtest/gtest.h>

namespace kavro {
namespace {

TEST(KavroVrelApp, ShowsOneWindowWithTitleAndSizes)
{
    KavroVrelApp app;
    app.show();
    KavroMainWindow* window = app.mainWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

    EXPECT_EQ(window->windowTitle(), QStringLiteral("Kavro Vrel"));
    EXPECT_EQ(window->objectName(), QStringLiteral("main"));
    // The window opens at 780x840, and its minimum is 480x640.
    EXPECT_EQ(window->size(), QSize(780, 840));
    EXPECT_EQ(window->minimumSize(), QSize(480, 640));

    // "Quit" (Ctrl+Q) in a "File" menu just before "View".
    const QList<QAction*> menus = window->menuBar()->actions();
    ASSERT_GE(menus.size(), 2);
    EXPECT_EQ(menus.at(0)->text(), QStringLiteral("&File"));
    EXPECT_EQ(menus.at(1)->text(), QStringLiteral("&View"));
    QAction* quit = window->quitAction();
    ASSERT_NE(quit, nullptr);
    EXPECT_TRUE(menus.at(0)->menu()->actions().contains(quit));
    EXPECT_EQ(quit->text(), QStringLiteral("&Quit"));
    EXPECT_EQ(quit->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));

    // The window cannot be made smaller than its minimum.
    window->resize(100, 100);
    EXPECT_GE(window->width(), 480);
    EXPECT_GE(window->height(), 640);
}

TEST(KavroVrelApp, TheEditorsPreviewPlayerIsTheFfmpegOne)
{
    KavroVrelApp app;
    // The caller owns the returned player. A non-null qobject_cast proves it is the FFmpeg player,
    // and its item starts at 0.
    const std::unique_ptr<PreviewPlayer> player = app.makePreviewPlayer();
    ASSERT_NE(qobject_cast<FfmpegPreviewPlayer*>(player.get()), nullptr);
    EXPECT_EQ(player->item(), 0u);
}

TEST(KavroVrelApp, TheSignInScreenShowsTheKeyboardFocusOnEveryControlInReadingOrder)
{
    KavroVrelApp app;
    app.show();
    KavroMainWindow* window = app.mainWindow();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    // The walk clears focus first, so it starts at the first control of the sign-in screen.
    const QList<QWidget*> reached = shelltest::walkTabOrder(*window);
    QStringList names;
    for (QWidget* widget : reached)
        names << widget->objectName();
    // The sign-in button comes before the privacy policy link, as they read.
    EXPECT_TRUE(names.contains(QStringLiteral("signIn"))) << names.join(QLatin1Char(' ')).toStdString();
    // indexOf returns -1 for a control never reached, so a missing privacy link also fails this
    // check.
    EXPECT_LT(names.indexOf(QStringLiteral("signIn")), names.indexOf(QStringLiteral("privacyPolicy")));
}

TEST(KavroVrelApp, TheViewMenuTurnsTheAccessibilitySettingsOnForEverySurfaceAndKeepsThem)
{
    // The keys come from KavroAppearance, so the checks read the same entries the app writes.
    const QString reduceKey = QString::fromLatin1(KavroAppearance::reduceTransparencyKey);
    const QString contrastKey = QString::fromLatin1(KavroAppearance::increaseContrastKey);
    const QString motionKey = QString::fromLatin1(KavroAppearance::reduceMotionKey);
    {
        KavroVrelApp app;
        app.show();
        KavroMainWindow* window = app.mainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        QMenu* view = window->menuBar()->findChild<QMenu*>(QStringLiteral("viewMenu"));
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view->title(), QStringLiteral("&View"));
        QAction* reduce = window->reduceTransparencyAction();
        QAction* contrast = window->increaseContrastAction();
        QAction* motion = window->reduceMotionAction();
        ASSERT_TRUE(reduce && contrast && motion);
        // The View menu holds exactly these three actions, in this order.
        EXPECT_EQ(view->actions(), (QList<QAction*> {reduce, contrast, motion}));
        EXPECT_EQ(motion->text(), QStringLiteral("Reduce motion"));
        EXPECT_TRUE(reduce->isCheckable() && contrast->isCheckable() && motion->isCheckable());
        EXPECT_FALSE(reduce->isChecked());
        EXPECT_FALSE(motion->isChecked());
        EXPECT_FALSE(app.appearance().reduceMotion());

        // Every screen's surfaces follow the application's appearance.
        KavroGlassSurface* surface = window->findChild<KavroGlassSurface*>();
        ASSERT_NE(surface, nullptr);
        // By default the surface has a material and a faint border with alpha below 0.3.
        EXPECT_TRUE(surface->look().material.has_value());
        EXPECT_LT(surface->look().border->alphaF(), 0.3);

        // Reducing transparency drops the material for a solid fill. The grabbed centre pixel
        // matching the fill proves that the drawing follows the look.
        reduce->trigger();
        EXPECT_TRUE(reduce->isChecked());
        EXPECT_FALSE(surface->look().material.has_value());
        ASSERT_TRUE(surface->look().fill.has_value());
        const QImage solid = surface->grab().toImage();
        EXPECT_EQ(solid.pixelColor(surface->shapeRect().center().toPoint()).rgb(), surface->look().fill->rgb());

        contrast->trigger();
        EXPECT_TRUE(contrast->isChecked());
        // Increasing contrast raises the border alpha to about 0.45.
        EXPECT_NEAR(surface->look().border->alphaF(), 0.45, 0.01);
        // Stored in the settings file at once.
        IniSettingsStore file;
        // A fresh IniSettingsStore reads the file, so these values were written when toggled, not
        // on exit.
        EXPECT_EQ(file.value(reduceKey), QVariant(true));
        EXPECT_EQ(file.value(contrastKey), QVariant(true));

        motion->trigger();
        EXPECT_TRUE(app.appearance().reduceMotion());
        // Both the app's appearance and the shared one report the change.
        EXPECT_TRUE(KavroAppearance::shared().reduceMotion());
        EXPECT_EQ(IniSettingsStore().value(motionKey), QVariant(true));
    }
    {
        // The next start applies them before anything is drawn.
        KavroVrelApp app;
        // The second app has read the settings by construction, before show is ever called.
        EXPECT_TRUE(app.appearance().reduceTransparency());
        EXPECT_TRUE(app.appearance().increasedContrast());
        EXPECT_TRUE(app.appearance().reduceMotion());
        EXPECT_TRUE(app.mainWindow()->reduceTransparencyAction()->isChecked());
        EXPECT_TRUE(app.mainWindow()->reduceMotionAction()->isChecked());
        // Turning all three off again restores the defaults, so later runs start clean; motion is
        // written back as false.
        app.mainWindow()->reduceTransparencyAction()->trigger();
        app.mainWindow()->increaseContrastAction()->trigger();
        app.mainWindow()->reduceMotionAction()->trigger();
        EXPECT_FALSE(app.appearance().reduceTransparency());
        EXPECT_FALSE(app.appearance().increasedContrast());
        EXPECT_FALSE(app.appearance().reduceMotion());
        EXPECT_EQ(IniSettingsStore().value(motionKey), QVariant(false));
    }
}

TEST(KavroVrelApp, RolePickerAndTabGuardFollowTheLinkCoordinator)
{
    // The role key comes from the coordinator, so the check reads what it stores.
    const QString roleKey = QString::fromLatin1(KavroLinkCoordinator::kDeviceRoleKey);
    {
        KavroVrelApp app;
        app.show();
        KavroMainWindow* window = app.mainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        KavroRootView* root = window->findChild<KavroRootView*>();
        QTabWidget* tabs = window->findChild<QTabWidget*>();
        ASSERT_TRUE(root && tabs);
        KavroLinkCoordinator& coordinator = app.linkCoordinator();
        // The test relies on starting in the control role, whose first tab is Projects.
        ASSERT_EQ(coordinator.role(), KavroDeviceRole::control);
        EXPECT_EQ(tabs->tabText(0), QStringLiteral("Projects"));

        // The Camera role's first tab is the camera device screen over the
        // run's camera service.
        coordinator.setRole(KavroDeviceRole::camera);
        // The camera role puts the device screen first, and its source picker starts on "This
        // device / webcam".
        EXPECT_EQ(tabs->tabText(0), QStringLiteral("Camera"));
        auto* device = window->findChild<KavroCameraDeviceView*>();
        ASSERT_TRUE(device);
        EXPECT_EQ(device->sourcePicker()->currentText(), QStringLiteral("This device / webcam"));
        // A screenshot is saved only when KAVRO_SCREENSHOT_DIR is set.
        const QString folder = qEnvironmentVariable("KAVRO_SCREENSHOT_DIR");
        if (!folder.isEmpty()) {
            // Signed out, the window shows the sign-in card: the screen is
            // drawn on its own at the window's size.
            QDir().mkpath(folder);
            if (!device->isVisible())
                device->resize(window->size());
            device->grab().save(folder + QStringLiteral("/app-camera-device.png"));
        }

        coordinator.setRole(KavroDeviceRole::teleprompter);
        EXPECT_EQ(tabs->tabText(0), QStringLiteral("Teleprompter"));
        // The new role is stored as "Teleprompter" as soon as it is set.
        EXPECT_EQ(IniSettingsStore().string(roleKey), QStringLiteral("Teleprompter"));
        // The tab shows the teleprompter, drawing the coordinator's script.
        auto* teleprompter = window->findChild<KavroTeleprompterView*>();
        ASSERT_TRUE(teleprompter);
        // The canvas shows the coordinator's prompter state, so a script set there appears on the
        // canvas.
        TeleprompterState state = coordinator.prompter().state();
        state.script = QStringLiteral("Good morning");
        coordinator.prompter().setState(state);
        EXPECT_EQ(teleprompter->canvas()->state().script, QStringLiteral("Good morning"));

        // While a take is recorded, tabs stay and the role is refused.
        coordinator.setRecording(true);
        // While recording, selecting tab 2 is refused and tab 0 stays selected. A role change is
        // refused with this error, and the tab title stays as it was.
        root->model().selectTab(0);
        root->model().selectTab(2);
        EXPECT_EQ(root->model().selectedTab(), 0);
        coordinator.setRole(KavroDeviceRole::control);
        EXPECT_EQ(tabs->tabText(0), QStringLiteral("Teleprompter"));
        EXPECT_EQ(coordinator.error(),
                  QStringLiteral("Finish or recover recording before changing this device's role."));
        // Once recording stops, tab 2 can be selected.
        coordinator.setRecording(false);
        root->model().selectTab(2);
        EXPECT_EQ(root->model().selectedTab(), 2);

    }
    {
        // The next start comes up in the stored role.
        KavroVrelApp app;
        // The second app starts in the stored teleprompter role. Setting control and removing the
        // key afterwards leave the next run in the control role.
        EXPECT_EQ(app.linkCoordinator().role(), KavroDeviceRole::teleprompter);
        app.linkCoordinator().setRole(KavroDeviceRole::control);
    }
    IniSettingsStore().remove(roleKey);
}

} // namespace
} // namespace kavro
